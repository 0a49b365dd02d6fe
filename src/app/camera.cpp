/*
 * Turns keys and mouse, or time spent along a list of segments, into the CameraState a frame is
 * drawn with. For the fly camera, update changes position, angles and forward, and update_matrices
 * derives the matrices from them, so it has to run second for a frame to show its own input.
 * frame_scene sets the same fields from a bounding box, and later updates steer on from there. The
 * path camera needs one call: its update stores the eye position, then passes the blended rotation
 * to its own update_matrices, which reads that position back.
 */
#include "app/camera.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "app/window.h"
#include "scene/scene.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

namespace qm {
namespace {

float aspect_of(const Window& window) {
  return float(window.get_width()) / float(window.get_height());
}

}  // namespace

// Moves come before the mouse look, so a step follows the forward vector left by the previous
// call, and this frame's mouse motion turns the next step.
void FlyCamera::update(Window& window, float frame_time) {
  float speed = move_speed;
  // The factors multiply: with both keys held, 4 * 0.25 gives the plain speed again.
  if (window.key_down(GLFW_KEY_LEFT_SHIFT)) speed *= 4.0f;
  if (window.key_down(GLFW_KEY_LEFT_ALT)) speed *= 0.25f;

  // Escape toggles the capture only while the window has focus. Losing focus releases a captured
  // cursor, so the mouse is free for other windows.
  if (window.is_focused()) {
    if (window.key_pressed(GLFW_KEY_ESCAPE)) {
      if (window.is_cursor_captured()) {
        window.release_cursor();
      } else {
        window.capture_cursor();
      }
    }
  } else if (window.is_cursor_captured()) {
    window.release_cursor();
  }

  float sensitivity = mouse_sensitivity;
  zoom = window.key_down(GLFW_KEY_C);
  // A quarter of the sensitivity goes with the quarter field of view in update_matrices, so the
  // picture moves about as fast under the mouse as without zoom.
  if (zoom) sensitivity *= 0.25f;

  if (window.is_cursor_captured()) {
    const Vec3 f = forward;
    const float k = speed * frame_time;
    if (window.key_down(GLFW_KEY_W)) position = position + f * k;
    if (window.key_down(GLFW_KEY_S)) position = position - f * k;
    const Vec3 right = normalize(cross(f, world_up));
    if (window.key_down(GLFW_KEY_A)) position = position - right * k;
    if (window.key_down(GLFW_KEY_D)) position = position + right * k;
    // Not normalised: its length is the cosine of the pitch.
    const Vec3 camera_up = cross(cross(f, world_up), f);
    if (window.key_down(GLFW_KEY_SPACE)) position = position + camera_up * k;
    if (window.key_down(GLFW_KEY_LEFT_CONTROL)) position = position - camera_up * k;
    // The limit of 85 degrees keeps forward from becoming parallel to world_up, where the cross
    // product behind the sideways step would be zero and have no direction.
    pitch = std::clamp(pitch + float(window.mouse_delta_y()) * sensitivity, -85.0f, 85.0f);
    yaw = yaw + float(window.mouse_delta_x()) * sensitivity;
  }

  // Runs without a captured cursor too, so angles set from outside, as frame_scene does, take
  // effect. Positive pitch looks down. Yaw 180 with pitch 0 gives y = 90 degrees and forward (0,
  // 1, 0); yaw 0 gives (0, -1, 0).
  const float p = pitch * DEGREES_TO_RADIANS;
  const float y = (yaw - 90.0f) * DEGREES_TO_RADIANS;
  forward = {std::cos(p) * -std::cos(y), std::cos(p) * std::sin(y), -std::sin(p)};
}

void FlyCamera::update_matrices(Window& window) {
  const float aspect = aspect_of(window);
  // Zoom turns the default 70 degrees into 17.5.
  const float phi = (zoom ? fov * 0.25f : fov) * DEGREES_TO_RADIANS;
  camera_state.projection = perspective(phi, aspect, near_plane);
  camera_state.view = look_at(position, position + forward, world_up);
  camera_state.near_plane = near_plane;
  camera_state.far_plane = NO_FAR_PLANE;
  camera_state.vertical_fov = phi;
  // Zooming narrows the projection but not the frustum vectors.
  set_frustum_vectors(camera_state, forward, world_up, aspect,
                      std::tan(fov * DEGREES_TO_RADIANS / 2.0f));
  camera_state.forward = forward;
  camera_state.view_projection = multiply(camera_state.projection, camera_state.view);
  camera_state.position = position;
  camera_state.world_up = world_up;
}

// Uses the sphere around the box: it touches a view edge at half angle h when the eye is radius /
// sin(h) from the centre. With a field of view of 70 degrees and aspect 16:9 the half angles are
// 35 and about 51 degrees; the smaller decides, so radius 10 gives a distance of about 17.4.
void frame_scene(FlyCamera& camera, const SceneBounds& bounds, float aspect) {
  constexpr float PITCH = 20.0f;    // degrees below the horizon
  constexpr float SMALLEST = 1e-4f;  // radius of a box that is one point
  if (bounds.empty()) return;
  const Vec3 low{bounds.min[0], bounds.min[1], bounds.min[2]};
  const Vec3 high{bounds.max[0], bounds.max[1], bounds.max[2]};
  const Vec3 centre = (low + high) * 0.5f;
  // The lower limit keeps the distance, and with it the near plane and the speed, above zero for a
  // box without extent.
  const float radius = std::max(length(high - low) * 0.5f, SMALLEST);
  const float half_height = camera.fov * 0.5f * DEGREES_TO_RADIANS;
  const float half_width = std::atan(std::tan(half_height) * aspect);
  const float distance = radius / std::sin(std::min(half_height, half_width));
  // Angles and forward have to agree, since the next update recomputes forward from yaw and pitch
  // and would otherwise turn the view away.
  camera.yaw = 180.0f;  // looking along +y
  camera.pitch = PITCH;
  const float p = PITCH * DEGREES_TO_RADIANS;
  camera.forward = {0.0f, std::cos(p), -std::sin(p)};
  camera.position = centre - camera.forward * distance;
  // The near plane only shrinks here: with 0.1 set, that happens at distances below 2.
  camera.near_plane = std::min(camera.near_plane, 0.05f * distance);
  camera.move_speed = 0.5f * distance;
}

PathCamera::PathCamera(std::vector<CameraPathSegment> path) : segments(std::move(path)) {}

namespace {

using Quat = std::array<float, 4>;

// Blends two unit quaternions at constant angular speed. A quaternion and its negative are the
// same rotation, so a negative dot product flips the end to take the shorter way round.
Quat slerp(const Quat& start, Quat end, float u) {
  float d = start[0] * end[0] + start[1] * end[1] + start[2] * end[2] + start[3] * end[3];
  if (d < 0.0f) {
    for (float& c : end) c = -c;
    d = -d;
  }
  Quat r{};
  // Close to 1 the sine below nears zero and would spoil the division, and a dot product rounded
  // above 1 would make acos return NaN.
  if (d > 0.99999988f) {
    // Nearly parallel: component-wise blend, not normalised.
    for (int i = 0; i < 4; ++i) r[i] = start[i] * (1.0f - u) + end[i] * u;
    return r;
  }
  const float theta = std::acos(d);
  const float a = std::sin((1.0f - u) * theta);
  const float b = std::sin(u * theta);
  const float s = std::sin(theta);
  for (int i = 0; i < 4; ++i) r[i] = (a * start[i] + b * end[i]) / s;
  return r;
}

}  // namespace

void PathCamera::update(Window& window, float frame_time) {
  const size_t n = segments.size();
  const CameraPathSegment* segment = &segments.at(segment_index);
  float t = segment_time + frame_time;
  // The time past the end carries into the next segment; a frame longer than
  // the next segment keeps moving on, at most once around the path.
  for (size_t step = 0; step < n && t > segment->duration; ++step) {
    // For example, 1.9 s plus a frame of 0.2 s in a segment of 2 s leaves 0.1 s for the next one.
    // A time equal to the duration stays in its segment, so the end point itself is reached.
    t -= segment->duration;
    segment_index = uint32_t((segment_index + 1) % n);
    segment = &segments[segment_index];
  }
  segment_time = t;
  const float u = t / segment->duration;
  camera_state.position = path_position(*segment, u);

  update_matrices(window, slerp(segment->start_rotation, segment->end_rotation, u));
}

void PathCamera::update_matrices(Window& window, const std::array<float, 4>& q) {
  const float aspect = aspect_of(window);
  camera_state.world_up = {0.0f, 0.0f, 1.0f};
  // 1.2217305 is 70 degrees in radians and 0.70020753 below is the tangent of half of it; a new
  // angle has to change both, and vertical_fov too.
  camera_state.projection = perspective(1.2217305f, aspect, near_plane);

  const float x = q[0], y = q[1], z = q[2], w = q[3];
  const Mat4 rotation{1.0f - 2.0f * (y * y + z * z), 2.0f * (x * y + z * w), 2.0f * (x * z - y * w), 0.0f,
                      2.0f * (x * y - z * w), 1.0f - 2.0f * (x * x + z * z), 2.0f * (y * z + x * w), 0.0f,
                      2.0f * (x * z + y * w), 2.0f * (y * z - x * w), 1.0f - 2.0f * (x * x + y * y), 0.0f,
                      0.0f, 0.0f, 0.0f, 1.0f};
  const Vec3 p = camera_state.position;
  const Mat4 translation{1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f,
                         0.0f, 0.0f, 1.0f, 0.0f, -p.x, -p.y, -p.z, 1.0f};
  // The matrices are column by column, so elements 8 to 10 of the inverse are the view's z axis in
  // world space.
  const Mat4 camera_to_world = inverse(multiply(rotation, translation));
  // The world-space direction of the view's -z axis.
  const Vec3 forward{-camera_to_world[8], -camera_to_world[9], -camera_to_world[10]};

  // The look-at drops any roll that the keyframe rotations contain.
  camera_state.view = look_at(p, p + forward, camera_state.world_up);
  camera_state.near_plane = near_plane;
  camera_state.far_plane = NO_FAR_PLANE;
  camera_state.vertical_fov = 1.2217305f;
  set_frustum_vectors(camera_state, forward, camera_state.world_up, aspect, 0.70020753f);
  camera_state.forward = forward;
  camera_state.view_projection = multiply(camera_state.projection, camera_state.view);
}

}  // namespace qm
