#pragma once
#include <array>

namespace qm {

// One segment of the built-in camera path: a cubic Bezier of eye positions
// and a rotation slerped from start to end (quaternions x, y, z, w; the
// world-to-view rotation).
struct CameraPathSegment {
  std::array<float, 4> start_rotation;
  std::array<float, 4> end_rotation;
  std::array<float, 3> p0;
  std::array<float, 3> p1;
  std::array<float, 3> p2;
  std::array<float, 3> p3;
  float duration;
};

}  // namespace qm
