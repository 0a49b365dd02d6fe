#pragma once
// The two cameras and the math they share. Right-handed world with +z up;
// matrices are 4 x 4 floats stored column by column (m[column * 4 + row]);
// angles held by the cameras are degrees.
#include <array>
#include <cstdint>
#include <vector>

#include "app/camera_path_segment.h"

namespace qm {

struct Window;

struct Vec3 {
  float x = 0.0f, y = 0.0f, z = 0.0f;
};
using Mat4 = std::array<float, 16>;

inline constexpr float DEGREES_TO_RADIANS = 0.017453292f;
inline constexpr float NO_FAR_PLANE = 3.4028235e38f;  // the largest finite float

// The record both cameras write and the renderer reads.
struct CameraState {
  float near_plane = 0.0f;
  float far_plane = NO_FAR_PLANE;
  float vertical_fov = 0.0f;  // radians
  Mat4 view{};
  Mat4 projection{};  // without jitter
  Mat4 view_projection{};
  Vec3 position;
  Vec3 world_up;
  Vec3 frustum_right;  // unit right x aspect x tan(half field of view)
  Vec3 frustum_down;   // unit down x tan(half field of view)
  Vec3 forward;
};

Mat4 multiply(const Mat4& a, const Mat4& b);
// The general inverse by cofactors; a singular matrix gives non-finite values.
Mat4 inverse(const Mat4& m);
// World to view, looking from eye toward target.
Mat4 look_at(Vec3 eye, Vec3 target, Vec3 up);
// Infinite, reversed-depth perspective with y flipped: clip depth is
// near / -z_view.
Mat4 perspective(float vertical_fov, float aspect, float near_plane);
Vec3 perpendicular(Vec3 d);
// Writes frustum right and down from forward, world up, aspect and
// t = tan(half the field of view).
void set_frustum_vectors(CameraState& state, Vec3 forward, Vec3 world_up, float aspect, float t);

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
