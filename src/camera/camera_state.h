#pragma once
// The record both cameras write and the renderer reads, and the math that
// builds it. Matrices are 4 x 4 floats stored column by column
// (m[column * 4 + row]); angles given in degrees are converted with
// DEGREES_TO_RADIANS.
#include <array>

#include "camera/vector.h"

namespace qm {

using Mat4 = std::array<float, 16>;

inline constexpr float DEGREES_TO_RADIANS = 0.017453292f;
inline constexpr float NO_FAR_PLANE = 3.4028235e38f;  // the largest finite float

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

// a / |a|; a zero vector gives non-finite values.
inline Vec3 normalize(Vec3 a) { return a * (1.0f / length(a)); }

Mat4 multiply(const Mat4& a, const Mat4& b);
// The general inverse by cofactors; a singular matrix gives non-finite values.
Mat4 inverse(const Mat4& m);
// World to view, looking from eye toward target.
Mat4 look_at(Vec3 eye, Vec3 target, Vec3 up);
// Infinite, reversed-depth perspective with y flipped: clip depth is
// near / -z_view.
Mat4 perspective(float vertical_fov, float aspect, float near_plane);
// Writes frustum right and down from forward, world up, aspect and
// t = tan(half the field of view): right along forward x world up, down along
// forward x right, perpendicular to both. Finite for every forward that is
// not parallel to world up.
void set_frustum_vectors(CameraState& state, Vec3 forward, Vec3 world_up, float aspect, float t);

}  // namespace qm
