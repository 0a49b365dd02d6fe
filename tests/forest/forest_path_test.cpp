// The built-in camera path: its fixed rows, its continuity, and its clearance
// from the forest's solids and ground, sampled every 10 ms.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "camera/camera_path_table.h"
#include "forest_gen/forest_layout.h"

namespace {

using forest::Vec3;
using qm::BUILT_IN_CAMERA_PATH;

// Eye positions every 10 ms of one loop, advancing segment by segment the way
// the path camera does (time past a segment's end carries into the next).
std::vector<Vec3> samples_every_10ms() {
  std::vector<Vec3> out;
  size_t index = 0;
  float t = 0.0f;
  // 10550 steps of 0.01 s make 105.5 s, the total that KeepsTheDurations pins. If the table's
  // length changes, this count has to change with it, or the samples stop short of the loop's end
  // or run into a second lap.
  for (int frame = 0; frame < 10550; ++frame) {
    t += 0.01f;
    // One subtraction per step is enough because the shortest segment lasts 1 s, far longer than a
    // step. For example, t = 4.005 in the 4 s segment 0 becomes 0.005 in segment 1. The strict
    // comparison lets t equal the duration, which samples the segment's very end.
    if (t > BUILT_IN_CAMERA_PATH[index].duration) {
      t -= BUILT_IN_CAMERA_PATH[index].duration;
      // The wrap keeps the index in range if rounding in the accumulated t finishes the last
      // segment a step early.
      index = (index + 1) % BUILT_IN_CAMERA_PATH.size();
    }
    out.push_back(qm::path_position(BUILT_IN_CAMERA_PATH[index], t / BUILT_IN_CAMERA_PATH[index].duration));
  }
  return out;
}

// N is deduced from the actual array alone, since a braced list takes no part in deduction. A list
// shorter than N would be padded with zeros, so callers write out all components.
template <size_t N>
void expect_near(const std::array<float, N>& actual, const std::array<float, N>& expected, const char* what) {
  for (size_t i = 0; i < N; ++i) EXPECT_FLOAT_EQ(actual[i], expected[i]) << what << " component " << i;
}

TEST(CameraPath, KeepsTheDurations) {
  const std::array<float, 23> durations{4, 3, 4, 1, 4, 2, 4, 1.5f, 4, 4, 4, 5, 5, 6, 6, 6, 2, 7, 6, 6, 6, 10, 5};
  float total = 0.0f;
  for (size_t i = 0; i < durations.size(); ++i) {
    // Whole and half seconds are exact in float, so plain equality works here.
    EXPECT_EQ(BUILT_IN_CAMERA_PATH[i].duration, durations[i]) << "segment " << i;
    total += BUILT_IN_CAMERA_PATH[i].duration;
  }
  EXPECT_FLOAT_EQ(total, 105.5f);
}

TEST(CameraPath, KeepsTheFixedRows) {
  const auto& s0 = BUILT_IN_CAMERA_PATH[0];
  expect_near(s0.start_rotation, {0.128218f, 0.492242f, 0.833163f, -0.217021f}, "segment 0 start rotation");
  expect_near(s0.end_rotation, {0.232486f, 0.831277f, 0.486246f, -0.13599f}, "segment 0 end rotation");
  for (const auto* p : {&s0.p0, &s0.p1, &s0.p2, &s0.p3}) expect_near(*p, {-2.35023f, 12.2953f, 0.564202f}, "segment 0");

  const auto& s15 = BUILT_IN_CAMERA_PATH[15];
  expect_near(s15.start_rotation, {-0.255131f, 0.663762f, 0.656275f, 0.252253f}, "segment 15 start rotation");
  expect_near(s15.end_rotation, {-0.622649f, 0.326549f, 0.330276f, 0.629755f}, "segment 15 end rotation");
  expect_near(s15.p0, {-2.23784f, -4.61766f, 0.487981f}, "segment 15 P0");
  expect_near(s15.p1, {-2.23784f, -4.61766f, 0.487981f}, "segment 15 P1");
  expect_near(s15.p2, {-1.34f, -7.466f, 0.487759f}, "segment 15 P2");
  expect_near(s15.p3, {0.316152f, -7.53709f, 0.487759f}, "segment 15 P3");

  const auto& s22 = BUILT_IN_CAMERA_PATH[22];
  expect_near(s22.start_rotation, {-0.296492f, 0.566546f, 0.681198f, 0.356494f}, "segment 22 start rotation");
  expect_near(s22.end_rotation, {-0.296492f, 0.566546f, 0.681198f, 0.356494f}, "segment 22 end rotation");
  for (const auto* p : {&s22.p0, &s22.p1, &s22.p2, &s22.p3}) {
    expect_near(*p, {-10.7375f, 6.54357f, 3.39998f}, "segment 22");
  }
}

TEST(CameraPath, EachSegmentStartsWhereThePreviousEnds) {
  // Joins are checked up to segment 21 only. Segment 22 is a still shot with its own fixed row,
  // and the step from it back to segment 0 is a cut: x goes from -10.7375 to -2.35023.
  for (size_t i = 1; i < 22; ++i) {
    SCOPED_TRACE("segment " + std::to_string(i));
    EXPECT_EQ(BUILT_IN_CAMERA_PATH[i].p0, BUILT_IN_CAMERA_PATH[i - 1].p3);
    EXPECT_EQ(BUILT_IN_CAMERA_PATH[i].start_rotation, BUILT_IN_CAMERA_PATH[i - 1].end_rotation);
  }
}

TEST(CameraPath, RotationsAreUnitAndLevel) {
  for (size_t i = 0; i < BUILT_IN_CAMERA_PATH.size(); ++i) {
    for (const auto& q : {BUILT_IN_CAMERA_PATH[i].start_rotation, BUILT_IN_CAMERA_PATH[i].end_rotation}) {
      const float x = q[0], y = q[1], z = q[2], w = q[3];
      // The tolerance leaves room for table values rounded to six digits. Segment 0's start
      // rotation has squares 0.01644 + 0.24230 + 0.69416 + 0.04710, which is 1 to within about
      // 1e-6.
      EXPECT_NEAR(x * x + y * y + z * z + w * w, 1.0f, 2e-5f) << "segment " << i;
      // The view's x axis (row 0 of the rotation) stays horizontal: no roll.
      EXPECT_NEAR(2.0f * (x * z + y * w), 0.0f, 2e-5f) << "segment " << i;
    }
  }
}

TEST(CameraPath, KeepsClearOfTrunksBranchesRocksLogsAndGround) {
  const std::vector<forest::Obstacle> obstacles = forest::forest_obstacles(forest::forest_layout());
  // Without obstacles worst_solid would keep its starting 1e9 and the clearance check would pass
  // without testing anything.
  ASSERT_FALSE(obstacles.empty());
  float worst_solid = 1e9f;
  float worst_ground = 1e9f;
  Vec3 worst_at;
  for (const Vec3& p : samples_every_10ms()) {
    worst_ground = std::min(worst_ground, p.z - forest::terrain_height(p.x, p.y));
    for (const forest::Obstacle& o : obstacles) {
      // An obstacle is the segment a-b thickened by its radius, so this is the distance to its
      // surface, negative when the eye is inside.
      const float d = forest::distance_to_segment(p, o.a, o.b) - o.radius;
      if (d < worst_solid) {
        worst_solid = d;
        worst_at = p;
      }
    }
  }
  EXPECT_GE(worst_solid, 0.3f) << "at " << worst_at.x << ", " << worst_at.y << ", " << worst_at.z;
  EXPECT_GE(worst_ground, 0.3f);
}

TEST(CameraPath, StaysInsideTheForest) {
  float reach = 0.0f;
  // The axes are measured separately, so the limit is a square of half-width 15 around the origin,
  // not a circle.
  for (const Vec3& p : samples_every_10ms()) reach = std::max({reach, std::fabs(p.x), std::fabs(p.y)});
  EXPECT_LT(reach, 15.0f);
}

TEST(ForestLayout, LightsAreFreeAndAboveGround) {
  const std::vector<forest::Obstacle> obstacles = forest::forest_obstacles(forest::forest_layout());
  for (const Vec3& light : forest::LIGHT_POSITIONS) {
    EXPECT_GE(light.z - forest::terrain_height(light.x, light.y), 0.1f);
    for (const forest::Obstacle& o : obstacles) {
      EXPECT_GE(forest::distance_to_segment(light, o.a, o.b) - o.radius, 0.2f)
          << "light at " << light.x << ", " << light.y;
    }
  }
}

TEST(ForestLayout, TerrainHeightFollowsTheGridTriangles) {
  // At grid vertices the surface passes through the vertex heights; halfway
  // along a cell's diagonal it is the mean of the diagonal's ends.
  for (const auto& [i, j] : {std::pair{0, 0}, std::pair{40, 40}, std::pair{13, 57}, std::pair{79, 79}}) {
    const Vec3 v = forest::terrain_vertex(i, j);
    EXPECT_NEAR(forest::terrain_height(v.x, v.y), v.z, 1e-5f);
    const Vec3 w = forest::terrain_vertex(i + 1, j + 1);
    // This midpoint pins which way a cell is split: with the other diagonal, the height here would
    // be the mean of the other two corners. The pair 79, 79 reaches vertex 80, 80.
    EXPECT_NEAR(forest::terrain_height(0.5f * (v.x + w.x), 0.5f * (v.y + w.y)), 0.5f * (v.z + w.z), 1e-5f);
  }
}

}  // namespace
