/*
 * Checks the camera matrices, the fly camera and the path camera against values worked out by
 * hand. The math tests call the matrix functions directly; the others get a fresh window from the
 * fixture and feed input straight into the static Window callbacks. A fly camera frame runs in a
 * fixed order: begin_frame(), then the input, then update(), which turns input into yaw, pitch,
 * position and forward, then update_matrices(), which fills camera_state from them. A path camera
 * needs just update() with the elapsed time, which also fills camera_state. Matrices are
 * column-major and world up is +z throughout.
 */
#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <array>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include "app/camera.h"
#include "app/window.h"
#include "camera/camera_path_table.h"

namespace {

// Tangent of 35 degrees, half the default vertical field of view of 70, so it is the expected
// length of the frustum down vector; the right vector is this times the aspect.
constexpr float TAN_35 = 0.70020753f;

// Multiplies a column vector by a column-major matrix: column k starts at index 4k, so element 12
// is the x translation. There is no divide by w; callers that need depth do it themselves.
std::array<float, 4> transform(const qm::Mat4& m, std::array<float, 4> v) {
  std::array<float, 4> r{};
  for (int row = 0; row < 4; ++row) {
    for (int k = 0; k < 4; ++k) r[row] += m[k * 4 + row] * v[k];
  }
  return r;
}

void expect_near(qm::Vec3 actual, qm::Vec3 expected, float tolerance) {
  EXPECT_NEAR(actual.x, expected.x, tolerance);
  EXPECT_NEAR(actual.y, expected.y, tolerance);
  EXPECT_NEAR(actual.z, expected.z, tolerance);
}

// A 400 x 200 window (aspect 2) and a way to act as the event pump:
// begin_frame() pumps, then the callbacks deliver this frame's input.
class CameraTest : public testing::Test {
 protected:
  std::unique_ptr<qm::Window> window = std::make_unique<qm::Window>(400, 200, "Camera test");

  void begin_frame() {
    window->poll_events();
    // Comes after the pump, so that a focus event delivered by poll_events() cannot leave the
    // window unfocused: without focus, key presses are ignored.
    qm::Window::focus_callback(window->glfw_handle(), GLFW_TRUE);
  }
  void press(int key) { qm::Window::key_callback(window->glfw_handle(), key, 0, GLFW_PRESS, 0); }
  void release(int key) { qm::Window::key_callback(window->glfw_handle(), key, 0, GLFW_RELEASE, 0); }
  void move_mouse(int dx, int dy) {
    const auto& start = window->input->last_cursor_position;
    // The callback takes an absolute position, so the offset is added to the last one recorded. At
    // the default sensitivity 20 pixels turn the camera by 1 degree.
    qm::Window::cursor_position_callback(window->glfw_handle(), start[0] + dx, start[1] + dy);
  }
  // Escape toggles the capture in a frame of its own.
  void capture(qm::FlyCamera& camera) {
    // Call this with the cursor free: on a captured window the same key press would release it and
    // the assertion would fail. The zero time step keeps the camera in place, and releasing Escape
    // afterwards lets a later press count as a new one.
    begin_frame();
    press(GLFW_KEY_ESCAPE);
    camera.update(*window, 0.0f);
    release(GLFW_KEY_ESCAPE);
    ASSERT_TRUE(window->is_cursor_captured());
  }
};

TEST(CameraMath, ProjectionIsInfiniteReversedAndFlipped) {
  const float fov = 1.2217305f;
  const qm::Mat4 p = qm::perspective(fov, 2.0f, 0.1f);
  const float g = 1.0f / std::tan(fov / 2.0f);
  EXPECT_NEAR(g, 1.428148f, 1e-5f);
  for (int i = 0; i < 16; ++i) {
    // Column-major: 0 and 5 scale x and y, with the minus flipping y; 11 copies -z into w; 14 puts
    // the near distance into z. Depth is therefore near / -z: 0.1 / 0.1 = 1 on the near plane and
    // 0.1 / 1e6 = 1e-7 at the far point.
    const float expected = i == 0 ? g / 2.0f : i == 5 ? -g : i == 11 ? -1.0f : i == 14 ? 0.1f : 0.0f;
    EXPECT_FLOAT_EQ(p[i], expected) << "element " << i;
  }
  // Depth 1 on the near plane, falling toward 0 far away.
  const auto near_point = transform(p, {0.0f, 0.0f, -0.1f, 1.0f});
  EXPECT_FLOAT_EQ(near_point[2] / near_point[3], 1.0f);
  const auto far_point = transform(p, {0.0f, 0.0f, -1.0e6f, 1.0f});
  EXPECT_NEAR(far_point[2] / far_point[3], 0.0f, 1e-6f);
}

TEST(CameraMath, LookAtMapsTheEyeToTheOriginAndTheTargetOntoMinusZ) {
  const qm::Vec3 eye{1.0f, 2.0f, 3.0f};
  // Unit length (0.36 + 0.64 = 1) and level, so the target lies exactly one unit ahead and must
  // land on z = -1, and a point straight above the eye must land on view y = 1.
  const qm::Vec3 forward{0.6f, -0.8f, 0.0f};
  const qm::Mat4 view = qm::look_at(eye, {eye.x + forward.x, eye.y + forward.y, eye.z}, {0, 0, 1});
  const auto origin = transform(view, {eye.x, eye.y, eye.z, 1.0f});
  EXPECT_NEAR(origin[0], 0.0f, 1e-6f);
  EXPECT_NEAR(origin[1], 0.0f, 1e-6f);
  EXPECT_NEAR(origin[2], 0.0f, 1e-6f);
  const auto ahead = transform(view, {eye.x + forward.x, eye.y + forward.y, eye.z, 1.0f});
  EXPECT_NEAR(ahead[2], -1.0f, 1e-6f);
  const auto above = transform(view, {eye.x, eye.y, eye.z + 1.0f, 1.0f});
  EXPECT_NEAR(above[1], 1.0f, 1e-6f);  // world up is view up
}

// Frustum right and down as the shaders rebuild view rays from them: both
// finite; right along forward x world up, of length aspect x t; down
// perpendicular to forward and to right, toward the bottom of the screen
// (away from the screen's up, right x forward), of length t.
void expect_frustum_vectors(const qm::CameraState& s, qm::Vec3 forward, float aspect, float t) {
  const qm::Vec3 right = s.frustum_right, down = s.frustum_down;
  for (const float v : {right.x, right.y, right.z, down.x, down.y, down.z}) ASSERT_TRUE(std::isfinite(v));
  EXPECT_NEAR(length(right), aspect * t, 1e-5f);
  EXPECT_NEAR(length(down), t, 1e-5f);
  // The dot products with zero fix the axes but not their sense; this sign check and the last one
  // reject vectors that are mirrored.
  EXPECT_GT(qm::dot(right, qm::cross(forward, {0, 0, 1})), 0.0f);
  EXPECT_NEAR(qm::dot(right, forward), 0.0f, 1e-5f);
  EXPECT_NEAR(qm::dot(down, forward), 0.0f, 1e-5f);
  EXPECT_NEAR(qm::dot(down, right), 0.0f, 1e-5f);
  EXPECT_LT(qm::dot(down, qm::cross(right, forward)), 0.0f);
}

TEST(CameraMath, FrustumDownIsPerpendicularToForwardAndRightForForwardsAlongTheAxes) {
  // Level and tilted forwards along +-x and +-y, where components are exactly
  // zero, and one off the axes.
  const qm::Vec3 headings[] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0.6f, -0.8f, 0}};
  for (const qm::Vec3 h : headings) {
    // 85 degrees is the steepest pitch the fly camera allows. Forward never becomes parallel to
    // world up here, so their cross product keeps a usable length.
    for (const float pitch : {0.0f, 30.0f, -30.0f, 85.0f}) {
      const float p = pitch * qm::DEGREES_TO_RADIANS;
      // Positive pitch looks down, hence the minus on z. The headings have unit length, so forward
      // has too.
      const qm::Vec3 forward{h.x * std::cos(p), h.y * std::cos(p), -std::sin(p)};
      SCOPED_TRACE(testing::Message() << "forward " << forward.x << ", " << forward.y << ", " << forward.z);
      qm::CameraState state;
      qm::set_frustum_vectors(state, forward, {0, 0, 1}, 1.5f, TAN_35);
      expect_frustum_vectors(state, forward, 1.5f, TAN_35);
    }
  }
}

TEST(CameraMath, FrustumDownOfAHorizontalForwardPointsStraightDown) {
  // The second forward is only about 0.22 long (the root of 0.05). The same lengths are expected
  // for both, so the result must not depend on the length of forward.
  for (const qm::Vec3 forward : {qm::Vec3{0.6f, -0.8f, 0.0f}, qm::Vec3{-0.1f, 0.2f, 0.0f}}) {
    qm::CameraState state;
    qm::set_frustum_vectors(state, forward, {0, 0, 1}, 1.5f, TAN_35);
    expect_near(state.frustum_down, {0.0f, 0.0f, -TAN_35}, 1e-6f);
    EXPECT_NEAR(length(state.frustum_right), 1.5f * TAN_35, 1e-6f);
  }
}

TEST(CameraMath, InverseUndoesATransform) {
  // Columns (2, 0, 0), (0, 0, 3), (0, -1, 0) and the translation (4, 5, 6): a quarter turn about x
  // with uneven scales. A transpose of the upper 3 x 3 part would not pass for its inverse.
  const qm::Mat4 m{2, 0, 0, 0, 0, 0, 3, 0, 0, -1, 0, 0, 4, 5, 6, 1};
  const qm::Mat4 identity = qm::multiply(m, qm::inverse(m));
  // Multiples of 5 (0, 5, 10, 15) are the diagonal of a 4 x 4 matrix.
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(identity[i], i % 5 == 0 ? 1.0f : 0.0f, 1e-6f) << i;
}

TEST_F(CameraTest, FlyCameraStartsWithItsDefaultsAndLooksAlongMinusY) {
  qm::FlyCamera camera;
  EXPECT_FLOAT_EQ(camera.fov, 70.0f);
  EXPECT_FLOAT_EQ(camera.near_plane, 0.1f);
  EXPECT_FLOAT_EQ(camera.mouse_sensitivity, 0.05f);
  EXPECT_FLOAT_EQ(camera.move_speed, 2.0f);
  expect_near(camera.position, {0, 1, 0}, 0.0f);
  // Forward stays zero until the first update() derives it from yaw and pitch, so
  // update_matrices() must not come before that.
  expect_near(camera.forward, {0, 0, 0}, 0.0f);

  begin_frame();
  camera.update(*window, 0.016f);
  camera.update_matrices(*window);
  expect_near(camera.forward, {0, -1, 0}, 1e-6f);
  const qm::CameraState& s = camera.camera_state;
  EXPECT_FLOAT_EQ(s.far_plane, 3.4028235e38f);
  EXPECT_FLOAT_EQ(s.near_plane, 0.1f);
  EXPECT_NEAR(s.vertical_fov, 1.2217305f, 1e-6f);
  EXPECT_FLOAT_EQ(s.projection[0], s.projection[5] / -2.0f);  // aspect 400 / 200
  expect_near(s.world_up, {0, 0, 1}, 0.0f);
  expect_near(s.position, {0, 1, 0}, 0.0f);
  // The view is on the right, so it is applied to a point first and the projection second.
  const qm::Mat4 expected = qm::multiply(s.projection, s.view);
  for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(s.view_projection[i], expected[i]);
  // Looking along -y, right is forward x up = (-1, 0, 0).
  expect_near(s.frustum_right, {-2.0f * TAN_35, 0, 0}, 1e-5f);
  expect_near(s.frustum_down, {0, 0, -TAN_35}, 1e-6f);
}

TEST_F(CameraTest, FlyCameraAtYawNinetyHasAFrustumDownPerpendicularToForwardAndRight) {
  // Yaw 90 (90 frames of 20 pixels to the right) looks along exactly -x.
  for (const float pitch : {0.0f, 30.0f, -30.0f}) {
    SCOPED_TRACE(testing::Message() << "pitch " << pitch);
    qm::FlyCamera camera;
    // Set directly, since the cursor is free and update() then leaves yaw and pitch alone but
    // still recomputes forward.
    camera.yaw = 90.0f;
    camera.pitch = pitch;
    begin_frame();
    camera.update(*window, 0.016f);
    camera.update_matrices(*window);
    // Compared without tolerance: the case of interest is a component that is exactly zero, and a
    // small rounding remainder would turn it into a different case.
    EXPECT_EQ(camera.forward.y, 0.0f);
    expect_frustum_vectors(camera.camera_state, camera.forward, 2.0f, TAN_35);
  }
}

TEST_F(CameraTest, EscapeTogglesTheCaptureAndFocusLossReleasesIt) {
  qm::FlyCamera camera;
  capture(camera);
  begin_frame();
  camera.update(*window, 0.0f);
  EXPECT_TRUE(window->is_cursor_captured());  // held Escape toggles once
  begin_frame();
  press(GLFW_KEY_ESCAPE);
  camera.update(*window, 0.0f);
  EXPECT_FALSE(window->is_cursor_captured());
  release(GLFW_KEY_ESCAPE);

  capture(camera);
  begin_frame();
  // Has to follow begin_frame(), which gives the focus back. If the Escape press below still
  // counted, it would capture the cursor again and the final check would fail.
  qm::Window::focus_callback(window->glfw_handle(), GLFW_FALSE);
  press(GLFW_KEY_ESCAPE);  // ignored without focus
  camera.update(*window, 0.0f);
  EXPECT_FALSE(window->is_cursor_captured());
}

TEST_F(CameraTest, PitchIsClampedAndYawGrowsWithoutBound) {
  qm::FlyCamera camera;
  capture(camera);
  begin_frame();
  move_mouse(10000, 2000);  // 0.05 degrees per pixel
  camera.update(*window, 0.0f);
  // 2000 pixels x 0.05 = 100 degrees, cut to 85, while 10000 x 0.05 = 500 is kept whole in yaw.
  EXPECT_FLOAT_EQ(camera.pitch, 85.0f);
  EXPECT_FLOAT_EQ(camera.yaw, 500.0f);
  begin_frame();
  move_mouse(0, -5000);
  camera.update(*window, 0.0f);
  // 85 - 250 = -165, cut to -85. What the clamp removes is not remembered: the next move of +170
  // degrees starts from -85 and arrives at 85, where an unclamped sum would give 100 - 250 + 170 =
  // 20.
  EXPECT_FLOAT_EQ(camera.pitch, -85.0f);
  // Positive pitch looks down, positive yaw turns right.
  begin_frame();
  move_mouse(1800, 3400);
  camera.update(*window, 0.0f);
  EXPECT_FLOAT_EQ(camera.pitch, 85.0f);
  EXPECT_LT(camera.forward.z, -0.99f);
}

TEST_F(CameraTest, ModifiersScaleTheSpeedAndBothTogetherGiveTheBaseSpeed) {
  struct Case {
    bool shift, alt;
    float distance;
  };
  // Shift multiplies the speed by 4 and Alt by 0.25, so both together give 1. The base distance is
  // 2 x 0.5 s = 1, and with Shift y goes from 1 to -3.
  const Case cases[] = {{false, false, 1.0f}, {true, false, 4.0f}, {false, true, 0.25f}, {true, true, 1.0f}};
  for (const Case& c : cases) {
    qm::FlyCamera camera;
    capture(camera);  // also sets forward to (0, -1, 0)
    begin_frame();
    press(GLFW_KEY_W);
    if (c.shift) press(GLFW_KEY_LEFT_SHIFT);
    if (c.alt) press(GLFW_KEY_LEFT_ALT);
    camera.update(*window, 0.5f);  // 2 units per second for half a second
    expect_near(camera.position, {0.0f, 1.0f - c.distance, 0.0f}, 1e-6f);
    // The window outlives the camera of each case. Keys left down would leak into the next case,
    // and a cursor left captured would make the next capture() release it.
    for (int key : {GLFW_KEY_W, GLFW_KEY_LEFT_SHIFT, GLFW_KEY_LEFT_ALT}) release(key);
    window->release_cursor();
  }
}

TEST_F(CameraTest, MovesFollowForwardRightAndTheTiltedUpVector) {
  struct Case {
    int key;
    float pitch;
    qm::Vec3 expected;  // displacement over one second at speed 2
  };
  const float c85 = std::cos(85.0f * qm::DEGREES_TO_RADIANS);
  const float s85 = std::sin(85.0f * qm::DEGREES_TO_RADIANS);
  // The last row is world up minus its part along forward, left unnormalised: with forward (0,
  // -cos 85, -sin 85) that gives about (0, -0.087, 0.0076), doubled by the speed. Climbing
  // therefore slows down as the camera tilts.
  const Case cases[] = {
      {GLFW_KEY_S, 0.0f, {0, 2, 0}},
      {GLFW_KEY_D, 0.0f, {-2, 0, 0}},
      {GLFW_KEY_A, 0.0f, {2, 0, 0}},
      {GLFW_KEY_SPACE, 0.0f, {0, 0, 2}},
      {GLFW_KEY_LEFT_CONTROL, 0.0f, {0, 0, -2}},
      // At pitch 85 the up vector has length cos 85 (about 0.087).
      {GLFW_KEY_SPACE, 85.0f, {0, -2 * c85 * s85, 2 * c85 * c85}},
  };
  for (const Case& c : cases) {
    qm::FlyCamera camera;
    camera.pitch = c.pitch;
    capture(camera);
    begin_frame();
    press(c.key);
    camera.update(*window, 1.0f);
    release(c.key);
    // The camera starts at (0, 1, 0), hence the 1 added to y.
    expect_near(camera.position, {c.expected.x, 1.0f + c.expected.y, c.expected.z}, 1e-5f);
    window->release_cursor();
  }
}

TEST_F(CameraTest, WithTheCursorFreeKeysAndMouseDoNothingButMatricesAreRebuilt) {
  qm::FlyCamera camera;
  begin_frame();
  press(GLFW_KEY_W);
  press(GLFW_KEY_D);
  move_mouse(300, 300);
  // A full second at speed 2 would show clearly if the keys were heeded.
  camera.update(*window, 1.0f);
  expect_near(camera.position, {0, 1, 0}, 0.0f);
  EXPECT_EQ(camera.yaw, 0.0f);
  EXPECT_EQ(camera.pitch, 0.0f);
  camera.update_matrices(*window);
  camera.position = {5, 6, 7};
  // Called again without an update() between, so the new position can reach camera_state only if
  // the matrices are rebuilt from the public fields on every call.
  camera.update_matrices(*window);
  expect_near(camera.camera_state.position, {5, 6, 7}, 0.0f);
  EXPECT_FLOAT_EQ(camera.camera_state.view[12], 5.0f);  // -s.e with s = (-1, 0, 0)
}

TEST_F(CameraTest, ZoomNarrowsProjectionAndSensitivityButNotTheFrustumVectors) {
  qm::FlyCamera camera;
  capture(camera);
  begin_frame();
  press(GLFW_KEY_C);
  move_mouse(0, 100);
  camera.update(*window, 0.0f);
  camera.update_matrices(*window);
  EXPECT_TRUE(camera.zoom);
  // The zoom already applies to mouse movement in the frame where C goes down. It divides both the
  // sensitivity (0.05 / 4 = 0.0125) and the field of view (70 / 4 = 17.5 degrees) by 4.
  EXPECT_FLOAT_EQ(camera.pitch, 1.25f);  // 100 pixels x 0.0125
  const float phi = 17.5f * qm::DEGREES_TO_RADIANS;
  EXPECT_FLOAT_EQ(camera.camera_state.vertical_fov, phi);
  EXPECT_NEAR(camera.camera_state.projection[5], -1.0f / std::tan(phi / 2.0f), 1e-4f);
  // Both lengths still belong to the full 70 degrees, although the projection uses 17.5.
  EXPECT_NEAR(length(camera.camera_state.frustum_down), TAN_35, 1e-6f);
  EXPECT_NEAR(length(camera.camera_state.frustum_right), 2.0f * TAN_35, 1e-6f);

  begin_frame();
  release(GLFW_KEY_C);
  camera.update(*window, 0.0f);
  camera.update_matrices(*window);
  // Zoom lasts only while C is held; it is not a toggle.
  EXPECT_FALSE(camera.zoom);
  EXPECT_NEAR(camera.camera_state.vertical_fov, 1.2217305f, 1e-6f);
}

qm::CameraPathSegment still_segment(std::array<float, 4> start, std::array<float, 4> end, float duration) {
  // With all four control points equal the curve stays at one point, so just the rotation changes
  // over the segment.
  const std::array<float, 3> p{1.0f, 2.0f, 0.5f};
  return qm::CameraPathSegment{start, end, p, p, p, p, duration};
}

// The view's -z axis of a world-to-view rotation (x, y, z, w).
qm::Vec3 forward_of(const std::array<float, 4>& q) {
  const float x = q[0], y = q[1], z = q[2], w = q[3];
  // This is the negated third row of the rotation matrix, and it has unit length only if q has.
  // The identity gives (0, 0, -1), and 90 degrees about x gives (0, -1, 0).
  return {-2.0f * (x * z - y * w), -2.0f * (y * z + x * w), -(1.0f - 2.0f * (x * x + y * y))};
}

std::array<float, 4> rotation_about_x(float degrees) {
  // A quaternion holds the sine and cosine of half the angle.
  const float half = degrees * qm::DEGREES_TO_RADIANS / 2.0f;
  return {std::sin(half), 0.0f, 0.0f, std::cos(half)};
}

TEST_F(CameraTest, BuiltInPathHasTheFixedRowsAndDurations) {
  const auto& path = qm::BUILT_IN_CAMERA_PATH;
  float total = 0.0f;
  for (const auto& segment : path) total += segment.duration;
  EXPECT_FLOAT_EQ(total, 105.5f);
  EXPECT_FLOAT_EQ(path[0].start_rotation[0], 0.128218f);
  EXPECT_FLOAT_EQ(path[15].p2[1], -7.466f);
  EXPECT_FLOAT_EQ(path[22].p0[0], -10.7375f);
  // Segments 1 to 21 must start exactly where the one before ends, in position and rotation, or
  // the camera would jump. The last segment, 22, is not held to this.
  for (size_t i = 1; i < 22; ++i) {
    EXPECT_EQ(path[i].p0, path[i - 1].p3) << "segment " << i;
    EXPECT_EQ(path[i].start_rotation, path[i - 1].end_rotation) << "segment " << i;
  }
}

TEST_F(CameraTest, SegmentZeroLooksWhereItsQuaternionSays) {
  qm::PathCamera camera({qm::BUILT_IN_CAMERA_PATH.begin(), qm::BUILT_IN_CAMERA_PATH.end()});
  camera.update(*window, 0.0f);
  const qm::CameraState& s = camera.camera_state;
  const qm::Vec3 expected = forward_of(qm::BUILT_IN_CAMERA_PATH[0].start_rotation);
  expect_near(s.forward, expected, 1e-5f);
  expect_near(s.position, {-2.35023f, 12.2953f, 0.564202f}, 1e-5f);
  // The view maps a point ahead onto -z and keeps world up in the y-z plane.
  const auto ahead = transform(s.view, {s.position.x + expected.x, s.position.y + expected.y,
                                        s.position.z + expected.z, 1.0f});
  EXPECT_NEAR(ahead[0], 0.0f, 1e-4f);
  EXPECT_NEAR(ahead[1], 0.0f, 1e-4f);
  // Uses the length of expected instead of 1, because the rounded quaternion in the table need not
  // have exactly unit length.
  EXPECT_NEAR(ahead[2], -length(expected), 1e-4f);
  EXPECT_NEAR(s.vertical_fov, 1.2217305f, 1e-7f);
  EXPECT_NEAR(s.projection[5], -1.428148f, 1e-5f);
  EXPECT_FLOAT_EQ(s.projection[0], -s.projection[5] / 2.0f);
  EXPECT_NEAR(length(s.frustum_down), TAN_35, 1e-5f);
  EXPECT_NEAR(length(s.frustum_right), 2.0f * TAN_35, 1e-5f);
}

TEST_F(CameraTest, PathEvaluatesTheCubicBezier) {
  qm::PathCamera camera({qm::BUILT_IN_CAMERA_PATH.begin(), qm::BUILT_IN_CAMERA_PATH.end()});
  camera.segment_index = 15;
  camera.update(*window, 1.5f);  // u = 0.25 of 6 s
  const auto& seg = qm::BUILT_IN_CAMERA_PATH[15];
  const double u = 0.25, w = 0.75;
  // Bernstein weights at u = 0.25: 0.421875, 0.421875, 0.140625 and 0.015625, which add up to 1.
  const double b[4] = {w * w * w, 3 * u * w * w, 3 * u * u * w, u * u * u};
  const std::array<float, 3>* points[4] = {&seg.p0, &seg.p1, &seg.p2, &seg.p3};
  double expected[3] = {};
  for (int k = 0; k < 4; ++k) {
    for (int i = 0; i < 3; ++i) expected[i] += b[k] * (*points[k])[size_t(i)];
  }
  expect_near(camera.camera_state.position, {float(expected[0]), float(expected[1]), float(expected[2])}, 1e-5f);
}

TEST_F(CameraTest, TimePastTheEndCarriesOverAndTheLastSegmentWrapsToTheFirst) {
  qm::PathCamera camera({qm::BUILT_IN_CAMERA_PATH.begin(), qm::BUILT_IN_CAMERA_PATH.end()});
  camera.update(*window, 3.5f);
  EXPECT_EQ(camera.segment_index, 0u);
  camera.update(*window, 0.5f);  // exactly the end: still segment 0
  EXPECT_EQ(camera.segment_index, 0u);
  camera.update(*window, 1.0f);
  EXPECT_EQ(camera.segment_index, 1u);
  // Segment 0 lasts 4 s: time 4 + 1 = 5 is past its end, and the 1 s left over carries into
  // segment 1.
  EXPECT_NEAR(camera.segment_time, 1.0f, 1e-6f);

  camera.segment_index = 22;
  camera.segment_time = 4.75f;
  camera.update(*window, 0.5f);
  EXPECT_EQ(camera.segment_index, 0u);
  // 4.75 + 0.5 = 5.25 in a segment of 5 s leaves 0.25 for the first one.
  EXPECT_NEAR(camera.segment_time, 0.25f, 1e-6f);

  // A frame longer than the next segment keeps moving on (segment 3 lasts
  // 1 s): the path is never evaluated past a segment's end.
  camera.segment_index = 2;
  camera.segment_time = 3.5f;
  camera.update(*window, 2.0f);
  EXPECT_EQ(camera.segment_index, 4u);
  // 3.5 + 2 = 5.5; taking off 4 s for segment 2 and 1 s for segment 3 leaves 0.5 in segment 4.
  EXPECT_NEAR(camera.segment_time, 0.5f, 1e-6f);
}

TEST_F(CameraTest, SlerpFollowsTheShortArcAndBlendsNearlyParallelRotations) {
  struct Case {
    std::array<float, 4> start, end;
    float time;  // of a 1 s segment
    std::array<float, 4> expected;
  };
  const auto r60 = rotation_about_x(60.0f), r120 = rotation_about_x(120.0f);
  // Negating all four components gives the same rotation, but its dot product with r60 becomes
  // negative (-cos 30). Interpolating without a sign flip would take the long way round and miss
  // 90 degrees.
  const std::array<float, 4> minus_r120{-r120[0], -r120[1], -r120[2], -r120[3]};
  const Case cases[] = {
      {r60, r120, 0.5f, rotation_about_x(90.0f)},
      {r60, r120, 0.25f, rotation_about_x(75.0f)},
      {r60, minus_r120, 0.5f, rotation_about_x(90.0f)},  // negated end: same arc
      {r60, r60, 0.5f, r60},                              // parallel: blend
  };
  for (const Case& c : cases) {
    qm::PathCamera camera({still_segment(c.start, c.end, 1.0f)});
    camera.update(*window, c.time);
    // Comparing forwards instead of quaternions makes the sign irrelevant, since q and -q give the
    // same vector.
    expect_near(camera.camera_state.forward, forward_of(c.expected), 1e-5f);
  }
}

TEST_F(CameraTest, AnIndexPastTheEndOrAnEmptyPathThrows) {
  qm::PathCamera empty({});
  // Index 0 is already past the end of an empty path.
  EXPECT_THROW(empty.update(*window, 0.1f), std::out_of_range);
  qm::PathCamera camera({qm::BUILT_IN_CAMERA_PATH.begin(), qm::BUILT_IN_CAMERA_PATH.end()});
  // One past the last row. Only running out of time wraps to the first segment; an index set out
  // of range throws.
  camera.segment_index = 23;
  EXPECT_THROW(camera.update(*window, 0.1f), std::out_of_range);
}

}  // namespace
