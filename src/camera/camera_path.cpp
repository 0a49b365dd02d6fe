/*
 * Places the eye on a path segment by weighting its four Bezier control points.
 */
#include "camera/camera_path.h"

namespace qm {
namespace {

Vec3 to_vec3(const std::array<float, 3>& p) { return {p[0], p[1], p[2]}; }

}  // namespace

Vec3 path_position(const CameraPathSegment& segment, float u) {
  // At u = 0.5 the weights are 0.125, 0.375, 0.375 and 0.125; they sum to 1 up to rounding.
  const float w = 1.0f - u;
  const float b0 = float(double(w) * double(w) * double(w));
  const float b1 = float(3.0 * double(u) * double(w) * double(w));
  const float b2 = 3.0f * u * u * w;
  const float b3 = u * u * u;
  return to_vec3(segment.p0) * b0 + to_vec3(segment.p1) * b1 + to_vec3(segment.p2) * b2 +
         to_vec3(segment.p3) * b3;
}

}  // namespace qm
