/*
 * Checks the renderer's CPU-side arithmetic against numbers worked out by hand, without creating a
 * Vulkan device. The first tests cover image, dispatch and buffer sizes, where the direction of
 * rounding matters. Later ones cover the seeded SSAO data, the light table, the column-major
 * matrices, and the camera slots, toggles and statistics text. Results that must be reproducible
 * are compared exactly or byte by byte, and tolerances are kept for matrix inverses and similar
 * rounded values. The tests share no state, so they can run in any order.
 */
#include "renderer/render_math.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

using qm::gpu::mat4;

struct RenderSizeCase {
  VkExtent2D display;
  float factor;
  VkExtent2D expected;
};

TEST(RenderSize, TruncatesPerAxis) {
  // 1920 / 1.75 is 1097.14 and 1080 / 1.75 is 617.14, which give 1097x617. The last case shows
  // that the result is not clamped: a 1x1 display at factor 2 gives 0x0.
  const RenderSizeCase cases[] = {
      {{1920, 1080}, 1.0f, {1920, 1080}}, {{1920, 1080}, 1.5f, {1280, 720}}, {{1920, 1080}, 1.75f, {1097, 617}},
      {{1920, 1080}, 2.0f, {960, 540}},   {{1920, 1080}, 3.0f, {640, 360}},  {{320, 180}, 2.0f, {160, 90}},
      {{321, 181}, 2.0f, {160, 90}},      {{1, 1}, 2.0f, {0, 0}},
  };
  for (const auto& c : cases) {
    const VkExtent2D size = qm::render_size(c.display, c.factor);
    EXPECT_EQ(size.width, c.expected.width) << c.display.width << " / " << c.factor;
    EXPECT_EQ(size.height, c.expected.height) << c.display.height << " / " << c.factor;
  }
}

TEST(ScreenDispatch, OneGroupPer16Pixels) {
  EXPECT_EQ(qm::screen_dispatch_size({960, 540}).width, 60u);
  EXPECT_EQ(qm::screen_dispatch_size({960, 540}).height, 34u);
  EXPECT_EQ(qm::screen_dispatch_size({1097, 617}).width, 69u);
  EXPECT_EQ(qm::screen_dispatch_size({1097, 617}).height, 39u);
  EXPECT_EQ(qm::screen_dispatch_size({16, 17}).width, 1u);
  EXPECT_EQ(qm::screen_dispatch_size({16, 17}).height, 2u);
}

// The blur programs cover each cascade exactly with these grids; the sizes
// follow from the programs' numbers (shaders/constants.h).
TEST(EsmDispatch, BothPassesCoverTheCascade) {
  // constexpr makes the build fail if the sizes can no longer be computed at compile time. The
  // second pass has the grid of the first with its axes swapped.
  constexpr qm::EsmDispatch groups = qm::esm_dispatch_sizes();
  EXPECT_EQ(groups.first.width, 32u);
  EXPECT_EQ(groups.first.height, 2048u);
  EXPECT_EQ(groups.second.width, 2048u);
  EXPECT_EQ(groups.second.height, 32u);
}

// Tiles are 48 pixels wide and high, rounded up, and take 8 bytes each. 960x540 has 20 x 12 = 240
// tiles and so 1920 bytes.
TEST(DepthLimits, OnePairPerTile) {
  EXPECT_EQ(qm::depth_limits_size({960, 540}), 1920u);
  EXPECT_EQ(qm::depth_limits_size({48, 48}), 8u);
  EXPECT_EQ(qm::depth_limits_size({1920, 1080}), 40u * 23u * 8u);
}

// `first` is the group grid of the pass over the image; `subsequent` lists the passes that reduce
// its output, each as a group count and the number of inputs it reads.
struct PlanCase {
  VkExtent2D render;
  VkExtent2D first;
  std::vector<qm::ReductionPass> subsequent;
};

TEST(DepthReductionPlan, PassesFollowTheTileCount) {
  // A later pass takes up to 2304 inputs per group, and passes follow until one group is left.
  // 3840x2160 has 80 x 45 = 3600 tiles, which need 2 groups, and their 2 results need one more
  // pass. Even a single tile gets one such pass.
  const PlanCase cases[] = {
      {{960, 540}, {20, 12}, {{1, 240}}},
      {{48, 48}, {1, 1}, {{1, 1}}},
      {{10, 3}, {1, 1}, {{1, 1}}},
      {{1920, 1080}, {40, 23}, {{1, 920}}},
      {{3840, 2160}, {80, 45}, {{2, 3600}, {1, 2}}},
      {{2304 * 48, 48 * 2304}, {2304, 2304}, {{2304, 2304 * 2304}, {1, 2304}}},
  };
  for (const auto& c : cases) {
    const auto plan = qm::depth_reduction_plan(c.render);
    EXPECT_EQ(plan.first_groups.width, c.first.width) << c.render.width;
    EXPECT_EQ(plan.first_groups.height, c.first.height) << c.render.height;
    EXPECT_EQ(plan.subsequent, c.subsequent) << c.render.width << "x" << c.render.height;
  }
}

// Divides by 2^32, so 0x80000000 gives 0.5. The upper end is included, and the ranges checked
// further down have to allow exactly 1.
TEST(SsaoData, UnitValueIsTheScaledOutput) {
  EXPECT_EQ(qm::unit_value(0), 0.0f);
  EXPECT_EQ(qm::unit_value(0x80000000u), 0.5f);
  // float(2^32 - 1) rounds to 2^32.
  EXPECT_EQ(qm::unit_value(0xFFFFFFFFu), 1.0f);
}

TEST(SsaoData, KernelFollowsTheSeededGenerator) {
  const auto data = qm::generate_ssao_data();
  // Recompute the first sample and the first noise entry from the generator.
  std::mt19937 generator(747474);
  // Separate statements fix the order of the draws, which decides the result: the first goes to z,
  // the second to y and the third to x. Scaling by a power of two adds no rounding, so exact
  // comparison works.
  const float u1 = float(generator()) * 0x1p-32f;
  const float u2 = float(generator()) * 0x1p-32f;
  const float u3 = float(generator()) * 0x1p-32f;
  EXPECT_EQ(data.kernel[0].z, (u1 * 0.8f + 0.2f) * 0.1f);
  EXPECT_EQ(data.kernel[0].y, (2.0f * u2 - 1.0f) * 0.1f);
  EXPECT_EQ(data.kernel[0].x, (2.0f * u3 - 1.0f) * 0.1f);
  // The 32 kernel samples use 96 draws. Three are taken above, so 93 are skipped to reach the
  // first noise entry.
  for (int skipped = 0; skipped < 31 * 3; ++skipped) generator();
  const float n1 = float(generator()) * 0x1p-32f;
  const float n2 = float(generator()) * 0x1p-32f;
  const float n3 = float(generator()) * 0x1p-32f;
  EXPECT_EQ(data.noise[0].x, 2.0f * n3 - 1.0f);
  EXPECT_EQ(data.noise[0].y, 2.0f * n2 - 1.0f);
  EXPECT_EQ(data.noise[0].z, 2.0f * n1 - 1.0f);
}

TEST(SsaoData, SamplesLieInTheirScaledHemisphere) {
  const auto data = qm::generate_ssao_data();
  const auto& first = data.kernel[0];
  EXPECT_LE(std::abs(first.x), 0.1f);
  EXPECT_LE(std::abs(first.y), 0.1f);
  EXPECT_GE(first.z, 0.02f);
  EXPECT_LE(first.z, 0.1f);
  for (uint32_t j = 0; j < qm::SSAO_KERNEL_SIZE; ++j) {
    // 0.03125 is 1/32, so the scale grows with the square of j / 32: 0.1 for sample 0, 0.325 for
    // sample 16 and about 0.945 for sample 31. More samples thus lie close to the origin.
    const float t = float(j) * 0.03125f;
    const float scale = t * t * 0.9f + 0.1f;
    const auto& s = data.kernel[j];
    EXPECT_LE(std::abs(s.x), scale) << j;
    EXPECT_LE(std::abs(s.y), scale) << j;
    // z never gets below a fifth of the scale, which keeps the samples off the plane of the
    // surface.
    EXPECT_GE(s.z, 0.2f * scale) << j;
    EXPECT_LE(s.z, scale) << j;
  }
  EXPECT_NEAR(0.03125f * 31 * 0.03125f * 31 * 0.9f + 0.1f, 0.9446f, 1e-4f);
  for (const auto& n : data.noise) {
    EXPECT_EQ(n.w, 0.0f);
    for (float v : {n.x, n.y, n.z}) {
      EXPECT_GE(v, -1.0f);
      EXPECT_LE(v, 1.0f);
    }
  }
}

TEST(SsaoData, TwoRunsAreByteIdentical) {
  const auto a = qm::generate_ssao_data();
  const auto b = qm::generate_ssao_data();
  // 32 samples of 12 bytes and 16 noise entries of 16 bytes, with no padding whose content could
  // upset the byte comparison.
  static_assert(sizeof(a.kernel) == 384 && sizeof(a.noise) == 256);
  EXPECT_EQ(std::memcmp(a.kernel.data(), b.kernel.data(), sizeof(a.kernel)), 0);
  EXPECT_EQ(std::memcmp(a.noise.data(), b.noise.data(), sizeof(a.noise)), 0);
  // The noise is not a copy of the kernel's stream start.
  EXPECT_NE(a.noise[0].z, 2.0f * (a.kernel[0].z / 0.1f - 0.2f) / 0.8f - 1.0f);
}

TEST(Lights, EightBuiltInAndTwoZeroSlots) {
  const auto lights = qm::built_in_lights();
  // Ten slots of ten floats, 40 bytes each. The two unused slots therefore start at byte 320.
  static_assert(sizeof(lights) == 400);
  EXPECT_EQ(lights[0].f[0], 4.0f);
  EXPECT_EQ(lights[0].f[9], 0.5f);
  EXPECT_EQ(lights[7].f[1], 5.2f);
  EXPECT_EQ(lights[7].f[2], 0.55f);
  EXPECT_EQ(lights[3].f[1], 0.0f);
  const auto* bytes = reinterpret_cast<const unsigned char*>(lights.data());
  for (int i = 320; i < 400; ++i) EXPECT_EQ(bytes[i], 0) << i;
  for (int slot = 0; slot < 8; ++slot) EXPECT_EQ(lights[slot].f[3], 0.8f) << slot;
}

mat4 identity() {
  mat4 m{};
  // Indices 0, 5, 10 and 15 are the diagonal.
  for (int i = 0; i < 4; ++i) m.m[5 * i] = 1.0f;
  return m;
}

void expect_near_identity(const mat4& m, float tolerance) {
  const mat4 id = identity();
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(m.m[i], id.m[i], tolerance) << "element " << i;
}

TEST(Matrices, MultiplyIsColumnMajor) {
  mat4 translation = identity();
  translation.m[12] = 3.0f;  // column 3, row 0
  mat4 scale = identity();
  scale.m[0] = 2.0f;
  // translation x scale applied to (1, 0, 0, 1): scale first -> (2,0,0,1), then +3 -> 5.
  const mat4 ts = qm::multiply(translation, scale);
  EXPECT_EQ(ts.m[0], 2.0f);
  EXPECT_EQ(ts.m[12], 3.0f);
  // In the other order the translation comes first and is then scaled, 3 * 2 = 6. This tells the
  // two argument orders apart.
  const mat4 st = qm::multiply(scale, translation);
  EXPECT_EQ(st.m[12], 6.0f);
}

TEST(Matrices, InverseOfGeneralMatricesAndTheCameraProjection) {
  std::mt19937 generator(1);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  for (int trial = 0; trial < 20; ++trial) {
    mat4 m{};
    for (float& v : m.m) v = value(generator);
    // Moves the diagonal into the range 2 to 6, away from nearly singular matrices whose inverse
    // would miss the tolerance.
    for (int i = 0; i < 4; ++i) m.m[5 * i] += 4.0f;  // well conditioned
    expect_near_identity(qm::multiply(m, qm::inverse(m)), 1e-5f);
    expect_near_identity(qm::multiply(qm::inverse(m), m), 1e-5f);
  }
  // Infinite reversed-depth projection: [0][0] = g/a, [1][1] = -g, [2][3] = -1, [3][2] = n.
  mat4 p{};
  p.m[0] = 1.428148f / 1.7777778f;
  p.m[5] = -1.428148f;
  p.m[11] = -1.0f;
  p.m[14] = 0.1f;
  const mat4 inv = qm::inverse(p);
  expect_near_identity(qm::multiply(p, inv), 1e-6f);
  EXPECT_FLOAT_EQ(inv.m[11], 10.0f);   // [2][3] = 1/n
  EXPECT_FLOAT_EQ(inv.m[14], -1.0f);   // [3][2]
}

TEST(Matrices, JitterTranslatesClipSpace) {
  mat4 p{};
  p.m[0] = 1.0f;
  p.m[5] = -1.5f;
  p.m[11] = -1.0f;
  p.m[14] = 0.1f;
  // The jitter is in pixels and clip space is 2 wide, so 0.25 of 960 pixels is a shift of 2 * 0.25
  // / 960. The sign is negative because w is -z, and the perspective division turns it round
  // again.
  const mat4 j = qm::jitter_projection(p, {0.25f, -0.5f}, {960, 540});
  // Column 2 picks up -translation (w row of column 2 is -1).
  EXPECT_FLOAT_EQ(j.m[8], -2.0f * 0.25f / 960.0f);
  EXPECT_FLOAT_EQ(j.m[9], -2.0f * -0.5f / 540.0f);
  EXPECT_EQ(j.m[0], 1.0f);
  EXPECT_EQ(j.m[5], -1.5f);
  EXPECT_EQ(j.m[14], 0.1f);
  EXPECT_EQ(j.m[11], -1.0f);
  const mat4 zero = qm::jitter_projection(p, {0.0f, 0.0f}, {960, 540});
  // Comparing bytes also tells minus zero from zero, so no jitter must leave the matrix exactly as
  // it was.
  EXPECT_EQ(std::memcmp(&zero, &p, sizeof(p)), 0);
}

TEST(CameraSlots, CycleThroughThreeRecords) {
  // The records are 688 bytes apart, and frame 3 comes back to the first one.
  const uint32_t expected[] = {0, 688, 1376, 0, 688};
  for (uint32_t frame = 0; frame < 5; ++frame) EXPECT_EQ(qm::camera_slot_offset(frame), expected[frame]);
  EXPECT_EQ(qm::camera_slot(0xFFFFFFFFu), 0xFFFFFFFFu % 3);
}

TEST(ShadingToggles, ReorderedForTheShaders) {
  // Distinct inputs show where each toggle goes: the third and fourth move to the front, the first
  // and second follow, and the fifth stays last.
  const auto order = qm::shading_toggle_order({10, 11, 12, 13, 14});
  const std::array<int32_t, 5> expected{12, 13, 10, 11, 14};
  EXPECT_EQ(order, expected);
}

TEST(StatsLine, ShortestDoubleRepresentation) {
  // 0.015625 is 1/64 and exact in binary, so both numbers print without a rounding tail, and whole
  // values print without a decimal point.
  EXPECT_EQ(qm::stats_line(0.015625f), "CPU frame time 15.625ms FPS 64");
  EXPECT_EQ(qm::stats_line(0.5f), "CPU frame time 500ms FPS 2");
  // 0.016f is not exactly 0.016: the double product shows the float's error.
  EXPECT_EQ(qm::stats_line(0.016f), "CPU frame time 16.00000075995922ms FPS 62.499997031409436");
}

}  // namespace
