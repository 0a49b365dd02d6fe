#pragma once
// Small vector maths and a seeded random generator for the forest generator.
// Everything here is deterministic: the same seed gives the same numbers on
// every run, independent of the standard library's distributions.
#include <cmath>
#include <cstdint>

#include "camera/vector.h"

namespace forest {

struct Vec2 {
  float x = 0.0f;
  float y = 0.0f;
};

// The cameras' vector and its arithmetic (src/camera/vector.h).
using Vec3 = qm::Vec3;
using qm::cross;
using qm::dot;
using qm::length;

// A zero vector becomes +z. (The cameras' normalize in camera/camera_state.h
// gives non-finite values instead; the generator does not include that
// header, where the two would be ambiguous.)
inline Vec3 normalize(Vec3 a) {
  const float len = length(a);
  return len > 0.0f ? a * (1.0f / len) : Vec3{0.0f, 0.0f, 1.0f};
}
inline Vec3 lerp(Vec3 a, Vec3 b, float t) { return a + (b - a) * t; }

// Any unit vector perpendicular to unit vector n.
inline Vec3 any_perpendicular(Vec3 n) {
  const Vec3 helper = std::fabs(n.z) < 0.9f ? Vec3{0.0f, 0.0f, 1.0f} : Vec3{1.0f, 0.0f, 0.0f};
  return normalize(cross(helper, n));
}

// Rotates v about the z axis by `angle` radians.
inline Vec3 rotate_z(Vec3 v, float angle) {
  const float c = std::cos(angle);
  const float s = std::sin(angle);
  return {c * v.x - s * v.y, s * v.x + c * v.y, v.z};
}

// Distance from point p to the segment a-b.
inline float distance_to_segment(Vec3 p, Vec3 a, Vec3 b) {
  const Vec3 ab = b - a;
  const float len2 = dot(ab, ab);
  float t = len2 > 0.0f ? dot(p - a, ab) / len2 : 0.0f;
  t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
  return length(p - (a + ab * t));
}

inline float clamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }
inline float smoothstep(float e0, float e1, float v) {
  const float t = clamp01((v - e0) / (e1 - e0));
  return t * t * (3.0f - 2.0f * t);
}

inline constexpr float PI = 3.14159265358979f;

// SplitMix64: tiny, fast and fully specified, so sequences never change.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next_u64() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1).
  float uniform() { return static_cast<float>(next_u64() >> 40) * (1.0f / 16777216.0f); }
  float uniform(float lo, float hi) { return lo + (hi - lo) * uniform(); }
  // Uniform integer in [0, n).
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(next_u64() % n); }

 private:
  uint64_t state_;
};

// Stateless hash of integer coordinates into [0, 1): lattice values for noise.
inline float hash01(int32_t x, int32_t y, uint32_t seed) {
  uint64_t h = static_cast<uint64_t>(static_cast<uint32_t>(x)) * 0x8da6b343ull ^
               static_cast<uint64_t>(static_cast<uint32_t>(y)) * 0xd8163841ull ^
               static_cast<uint64_t>(seed) * 0xcb1ab31full;
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 32;
  return static_cast<float>(h & 0xffffffu) * (1.0f / 16777216.0f);
}

}  // namespace forest
