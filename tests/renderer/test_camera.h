#pragma once
// A camera for the renderer tests that run the Renderer in-process.
#include "camera/camera_state.h"

namespace qm_test {

// A camera at `eye` looking along -y, as the fly camera builds it.
inline qm::CameraState camera_at(qm::Vec3 eye, float aspect) {
  qm::CameraState camera;
  camera.near_plane = 0.1f;
  camera.vertical_fov = 70.0f * qm::DEGREES_TO_RADIANS;
  camera.forward = {0.0f, -1.0f, 0.0f};
  camera.view = qm::look_at(eye, {eye.x, eye.y - 1.0f, eye.z}, {0, 0, 1});
  camera.projection = qm::perspective(camera.vertical_fov, aspect, camera.near_plane);
  camera.view_projection = qm::multiply(camera.projection, camera.view);
  camera.position = eye;
  camera.world_up = {0, 0, 1};
  camera.frustum_right = {-aspect * 0.7002075f, 0, 0};
  camera.frustum_down = {0, 0, -0.7002075f};
  return camera;
}

}  // namespace qm_test
