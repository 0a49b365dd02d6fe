// Smallest enclosing sphere: Welzl's algorithm with the move-to-front
// heuristic, in double precision, over the points in a shuffled order (the
// vertex order of a mesh is spatially coherent, the algorithm's slow case).
#include "scene/bounds.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace qm {
namespace {

struct Vec {
  double x, y, z;
};

Vec operator+(Vec a, Vec b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec operator-(Vec a, Vec b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec operator*(Vec a, double s) { return {a.x * s, a.y * s, a.z * s}; }
double dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec cross(Vec a, Vec b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }

// A ball by its squared radius; negative for the empty ball.
struct Ball {
  Vec centre{0.0, 0.0, 0.0};
  double radius2 = -1.0;
};

// Containment with a relative tolerance, so that points on the boundary of
// the ball they define count as inside despite rounding.
bool holds(const Ball& ball, Vec p) {
  if (ball.radius2 < 0.0) return false;
  const Vec d = p - ball.centre;
  return dot(d, d) <= ball.radius2 * (1.0 + 1e-10) + 1e-20;
}

bool holds_all(const Ball& ball, const Vec* q, int n) {
  for (int i = 0; i < n; ++i) {
    if (!holds(ball, q[i])) return false;
  }
  return true;
}

Ball ball_on(const Vec* q, int n);

// For boundary points that are not in general position (collinear, or
// coplanar four): the smallest ball on a subset that holds them all.
Ball smallest_sub_ball(const Vec* q, int n) {
  Ball best;
  for (int mask = 1; mask < (1 << n) - 1; ++mask) {
    Vec subset[4];
    int count = 0;
    for (int i = 0; i < n; ++i) {
      if ((mask & (1 << i)) != 0) subset[count++] = q[i];
    }
    const Ball ball = ball_on(subset, count);
    if (holds_all(ball, q, n) && (best.radius2 < 0.0 || ball.radius2 < best.radius2)) best = ball;
  }
  return best;
}

// The smallest ball with the n (at most four) points on its boundary.
Ball ball_on(const Vec* q, int n) {
  if (n == 0) return {};
  if (n == 1) return {q[0], 0.0};
  if (n == 2) {
    const Vec centre = (q[0] + q[1]) * 0.5;
    const Vec d = q[0] - centre;
    return {centre, dot(d, d)};
  }
  const Vec a = q[1] - q[0];
  const Vec b = q[2] - q[0];
  if (n == 3) {
    const Vec w = cross(a, b);
    const double w2 = dot(w, w);
    if (w2 <= 1e-20 * dot(a, a) * dot(b, b)) return smallest_sub_ball(q, n);
    const Vec offset = cross(b * dot(a, a) - a * dot(b, b), w) * (0.5 / w2);
    return {q[0] + offset, dot(offset, offset)};
  }
  const Vec c = q[3] - q[0];
  const Vec bc = cross(b, c);
  const double det = dot(a, bc);
  const double scale = std::sqrt(dot(a, a) * dot(b, b) * dot(c, c));
  if (std::abs(det) <= 1e-10 * scale) return smallest_sub_ball(q, n);
  const Vec offset = (bc * dot(a, a) + cross(c, a) * dot(b, b) + cross(a, b) * dot(c, c)) * (0.5 / det);
  return {q[0] + offset, dot(offset, offset)};
}

// The smallest ball that holds points[0, end) with the nb boundary points on
// its boundary. Points found outside move to the front.
Ball welzl(std::vector<Vec>& points, size_t end, Vec* boundary, int nb) {
  Ball ball = ball_on(boundary, nb);
  if (nb == 4) return ball;
  for (size_t i = 0; i < end; ++i) {
    if (holds(ball, points[i])) continue;
    boundary[nb] = points[i];
    ball = welzl(points, i, boundary, nb + 1);
    std::rotate(points.begin(), points.begin() + std::ptrdiff_t(i), points.begin() + std::ptrdiff_t(i) + 1);
  }
  return ball;
}

}  // namespace

gpu::vec4 smallest_enclosing_sphere(const std::vector<gpu::vec3>& input) {
  if (input.empty()) return {0.0f, 0.0f, 0.0f, 0.0f};
  std::vector<Vec> points;
  points.reserve(input.size());
  for (const gpu::vec3& p : input) points.push_back({p.x, p.y, p.z});
  // Fisher-Yates with a fixed linear congruential sequence: the same order
  // (and so the same rounding) on every run and platform.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (size_t i = points.size(); i > 1; --i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    std::swap(points[i - 1], points[size_t((state >> 33) % i)]);
  }
  Vec boundary[4];
  const Ball ball = welzl(points, points.size(), boundary, 0);
  const gpu::vec3 centre{float(ball.centre.x), float(ball.centre.y), float(ball.centre.z)};
  // The radius from the stored centre, rounded up to a float.
  double radius2 = 0.0;
  for (const gpu::vec3& p : input) {
    const Vec d{double(p.x) - centre.x, double(p.y) - centre.y, double(p.z) - centre.z};
    radius2 = std::max(radius2, dot(d, d));
  }
  const double radius = std::sqrt(radius2);
  float stored = float(radius);
  if (double(stored) < radius) stored = std::nextafter(stored, std::numeric_limits<float>::infinity());
  return {centre.x, centre.y, centre.z, stored};
}

}  // namespace qm
