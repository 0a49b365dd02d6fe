#pragma once
// The camera path: segments of eye positions on cubic Bezier curves with a
// rotation from start to end, and the rule that places the eye on a segment.
// The path camera plays it; the forest generator places the forest around
// the built-in one (camera_path_table.h).
#include <array>

#include "camera/vector.h"

namespace qm {

// One segment of a camera path: a cubic Bezier of eye positions and a
// rotation slerped from start to end (quaternions x, y, z, w; the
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

// The eye position at u (0 at the start of the segment, 1 at its end):
// w^3 P0 + 3uw^2 P1 + 3u^2w P2 + u^3 P3 with w = 1 - u, the first two weights
// evaluated in double precision.
Vec3 path_position(const CameraPathSegment& segment, float u);

}  // namespace qm
