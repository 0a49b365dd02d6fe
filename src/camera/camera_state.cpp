/*
 * Supplies the matrix and frustum arithmetic the cameras share. Matrices are column-major and act
 * on column vectors: the element at a row and column sits at column * 4 + row. look_at and
 * perspective build the two transforms that multiply joins, and set_frustum_vectors describes the
 * same view as plain vectors.
 */
#include "camera/camera_state.h"

#include <cmath>

namespace qm {

// Computes a * b, which applies b to a vector first and then a; swapping the arguments changes the
// result.
Mat4 multiply(const Mat4& a, const Mat4& b) {
  Mat4 r{};
  for (int column = 0; column < 4; ++column) {
    for (int row = 0; row < 4; ++row) {
      float sum = 0.0f;
      for (int k = 0; k < 4; ++k) sum += a[k * 4 + row] * b[column * 4 + k];
      r[column * 4 + row] = sum;
    }
  }
  return r;
}

// Fills inv with the transposed cofactors and divides them by the determinant. The matrix has to
// be invertible: a determinant of 0 is not reported but gives infinities or NaN.
Mat4 inverse(const Mat4& m) {
  Mat4 inv{};
  inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] +
           m[9] * m[7] * m[14] + m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
  inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] -
           m[8] * m[7] * m[14] - m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
  inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] +
           m[8] * m[7] * m[13] + m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
  inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] -
            m[8] * m[6] * m[13] - m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
  inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] -
           m[9] * m[3] * m[14] - m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
  inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] +
           m[8] * m[3] * m[14] + m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
  inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] -
           m[8] * m[3] * m[13] - m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
  inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] +
            m[8] * m[2] * m[13] + m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
  inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] +
           m[5] * m[3] * m[14] + m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
  inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] -
           m[4] * m[3] * m[14] - m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
  inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] +
            m[4] * m[3] * m[13] + m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
  inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] -
            m[4] * m[2] * m[13] - m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
  inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] -
           m[5] * m[3] * m[10] - m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
  inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] +
           m[4] * m[3] * m[10] + m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
  inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] -
            m[4] * m[3] * m[9] - m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
  inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] +
            m[4] * m[2] * m[9] + m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
  // Expands along the first column of m with cofactors already computed, so it has to come before
  // the scaling. A rotation combined with a translation gives 1.
  const float det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
  const float inv_det = 1.0f / det;
  for (float& v : inv) v *= inv_det;
  return inv;
}

Mat4 look_at(Vec3 eye, Vec3 target, Vec3 up) {
  // Needs a target apart from the eye and a direction not parallel to up; otherwise one of the two
  // vectors to normalise is zero.
  const Vec3 f = normalize(target - eye);
  const Vec3 s = normalize(cross(f, up));
  // Already of unit length, since s and f are perpendicular unit vectors.
  const Vec3 v = cross(s, f);
  // The rows are right, up and backward, so a point 5 units straight ahead lands at z = -5. The
  // last column moves the eye to the origin.
  return Mat4{s.x, v.x, -f.x, 0.0f,
              s.y, v.y, -f.y, 0.0f,
              s.z, v.z, -f.z, 0.0f,
              -dot(s, eye), -dot(v, eye), dot(f, eye), 1.0f};
}

// Reversed depth with no far plane: after the division by w = -z, depth is near_plane / distance.
// With a near plane of 0.1 that is 1 at 0.1, 0.01 at 10, and approaches 0 far away.
Mat4 perspective(float vertical_fov, float aspect, float near_plane) {
  const float g = 1.0f / std::tan(vertical_fov / 2.0f);
  Mat4 m{};
  m[0] = g / aspect;
  // Divides by the aspect so that a wider window shows more at the sides while the vertical angle
  // stays the same.
  m[5] = -g;
  // Negative because y points down in Vulkan's clip space, while the view's y points up.
  m[11] = -1.0f;
  m[14] = near_plane;
  return m;
}

void set_frustum_vectors(CameraState& state, Vec3 forward, Vec3 world_up, float aspect, float t) {
  const Vec3 right = cross(forward, world_up);
  // t is the tangent of half the vertical angle, so this is half the picture's width at distance
  // 1, and the down vector half its height. At 70 degrees and 16:9 they are about 1.245 and 0.700
  // long.
  state.frustum_right = normalize(right) * (aspect * t);
  // Perpendicular to forward and to right. With world up +z, right is
  // (f.y, -f.x, 0): for a forward whose x and y are both non-zero the same
  // vector as a horizontal perpendicular of forward.
  state.frustum_down = normalize(cross(forward, right)) * t;
}

}  // namespace qm
