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

namespace {

// Determinant of the 3 x 3 minor of m without the given column and row.
float minor_determinant(const Mat4& m, int skip_column, int skip_row) {
  float e[3][3];
  for (int c = 0, i = 0; c < 4; ++c) {
    if (c == skip_column) continue;
    for (int r = 0, j = 0; r < 4; ++r) {
      if (r == skip_row) continue;
      e[i][j++] = m[4 * c + r];
    }
    ++i;
  }
  return e[0][0] * (e[1][1] * e[2][2] - e[2][1] * e[1][2]) - e[1][0] * (e[0][1] * e[2][2] - e[2][1] * e[0][2]) +
         e[2][0] * (e[0][1] * e[1][2] - e[1][1] * e[0][2]);
}

}  // namespace

Mat4 inverse(const Mat4& m) {
  // inverse = adjugate / determinant; the adjugate's [c][r] is the cofactor
  // of element [r][c].
  Mat4 adjugate{};
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) {
      const float sign = ((c + r) % 2 == 0) ? 1.0f : -1.0f;
      adjugate[4 * c + r] = sign * minor_determinant(m, r, c);
    }
  }
  // Expansion along column 0: sum of m[0][r] times its cofactor.
  float determinant = 0.0f;
  for (int r = 0; r < 4; ++r) determinant += m[r] * adjugate[4 * r];
  const float inverse_determinant = 1.0f / determinant;
  for (float& value : adjugate) value *= inverse_determinant;
  return adjugate;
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
