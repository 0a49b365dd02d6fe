#pragma once
#include <cstdint>
#include <memory>
#include <optional>

#include "app/camera.h"
#include "app/command_line.h"
#include "app/render_switches.h"
#include "app/state_lines.h"
#include "app/window.h"
#include "core/context.h"
#include "platform/stop_signal.h"
#include "renderer/renderer.h"
#include "renderer/frame_info.h"
#include "scene/scene.h"
#include "scene/scene_loader.h"

namespace qm {

// Owns every long-lived object of the program, builds them in order, runs
// the frame loop and releases them in reverse order of declaration: frame
// info, cameras, scene loader, scene, renderer, context, window.
struct Application {
  float frame_time = 0.016666f;         // seconds; the previous frame's duration
  int64_t last_frame_timestamp = 0;     // steady clock, nanoseconds
  bool running = true;
  RenderSwitches switches;
  bool fly_mode = false;                // false: the path camera drives the view
  platform::StopSignals stop_signals;   // SIGINT and SIGTERM end the loop as a close request does
  std::unique_ptr<Window> window;
  std::shared_ptr<Context> context;
  std::unique_ptr<Renderer> renderer;
  std::unique_ptr<Scene> scene;
  std::unique_ptr<SceneLoader> scene_loader;
  FlyCamera fly_camera;
  PathCamera path_camera;
  FrameInfo frame_info;
  std::optional<ProgramState> reported_state;  // as the last state lines told it

  // The built-in forest, along its camera path.
  Application();
  // A scene of the user's own starts in fly mode, framed by the fly camera.
  explicit Application(const LaunchOptions& options);
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The frame loop; returns 0 once the window has asked to close.
  int run();
  // One iteration of the loop; returns whether the loop goes on.
  bool frame();

 private:
  void load_scene(const LaunchOptions& options);
  // Returns whether a key rebuilt the renderer's targets.
  bool handle_input();
  void render(const CameraState& camera);
  // Prints a state line for every switch that changed since the last ones.
  void report_state(bool targets_rebuilt);
};

}  // namespace qm
