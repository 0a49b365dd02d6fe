#pragma once
// The two cameras: the fly camera steered with keys and mouse, and the path
// camera that plays a camera path. Both write a CameraState (camera/); the
// angles they hold are degrees.
#include <array>
#include <cstdint>
#include <vector>

#include "camera/camera_path.h"
#include "camera/camera_state.h"

namespace qm {

struct SceneBounds;
struct Window;

struct FlyCamera {
  CameraState camera_state;
  bool zoom = false;
  float fov = 70.0f;  // vertical, degrees
  float near_plane = 0.1f;
  float mouse_sensitivity = 0.05f;  // degrees per pixel
  float move_speed = 2.0f;          // units per second
  Vec3 world_up{0.0f, 0.0f, 1.0f};
  Vec3 forward{};  // zero until the first update
  Vec3 position{0.0f, 1.0f, 0.0f};
  float yaw = 0.0f;    // degrees, not wrapped
  float pitch = 0.0f;  // degrees, within [-85, 85]

  // Steering: cursor capture (Escape), moves and mouse look while captured.
  void update(Window& window, float frame_time);
  void update_matrices(Window& window);
};

// Places the fly camera so that the scene's bounds fill its view at the
// given aspect: it looks at their centre from the front (-y) and 20 degrees
// above, from where the box's bounding sphere touches the narrower side of
// the view. The near plane (at most its default 0.1) and the speed (half
// the distance per second) follow the distance, so small and large scenes
// handle alike. Empty bounds leave the camera as it is.
void frame_scene(FlyCamera& camera, const SceneBounds& bounds, float aspect);

struct PathCamera {
  CameraState camera_state;
  float near_plane = 0.1f;
  float segment_time = 0.0f;  // seconds into the current segment
  uint32_t segment_index = 0;
  std::vector<CameraPathSegment> segments;

  explicit PathCamera(std::vector<CameraPathSegment> path);

  // Advances along the path (looping) and rebuilds the camera state. Throws
  // std::out_of_range when the index is past the end of the list.
  void update(Window& window, float frame_time);
  // Fixed 70-degree field of view; q = (x, y, z, w) is the world-to-view
  // rotation.
  void update_matrices(Window& window, const std::array<float, 4>& q);
};

}  // namespace qm
