#pragma once
#include <cstdint>
#include <memory>

#include "app/camera.h"
#include "app/window.h"
#include "core/context.h"

namespace qm {

// Owns every long-lived object of the program, builds them in order, runs
// the frame loop and releases them in reverse order of declaration.
struct Application {
  float frame_time = 0.016666f;         // seconds; the previous frame's duration
  int64_t last_frame_timestamp = 0;     // steady clock, nanoseconds
  bool running = true;
  bool fly_mode = false;                // false: the path camera drives the view
  std::unique_ptr<Window> window;
  std::shared_ptr<Context> context;
  FlyCamera fly_camera;
  PathCamera path_camera;

  Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The frame loop; returns 0 once the window has asked to close.
  int run();
  // One iteration of the loop; returns whether the loop goes on.
  bool frame();

 private:
  void handle_input();
  void resize();
  void render(const CameraState& camera);
};

}  // namespace qm
