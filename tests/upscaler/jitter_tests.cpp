// The jitter sequence: phase counts from the width ratio and Halton (2, 3)
// offsets within half a pixel that repeat after the phase count.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <utility>

#include "upscaler/upscaler.h"

namespace {

using namespace qm::upscaler;

TEST(JitterPhaseCount, FollowsTheSquaredWidthRatio) {
  struct Case {
    int32_t render;
    int32_t display;
    int32_t phases;
  };
  // The expected count is 8 * (display / render)^2 with the fraction dropped: 1280 -> 1920 gives 8
  // * 2.25 = 18, and 1097 -> 1920 gives about 24.5, so 24 rather than 25.
  const Case cases[] = {{1920, 1920, 8}, {1280, 1920, 18}, {1097, 1920, 24}, {960, 1920, 32},
                        {640, 1920, 72}, {64, 128, 32},    {1, 1, 8}};
  for (const Case& c : cases) {
    EXPECT_EQ(get_jitter_phase_count(c.render, c.display), c.phases) << c.render << " -> " << c.display;
  }
}

TEST(JitterPhaseCount, ZeroForNonPositiveWidths) {
  EXPECT_EQ(get_jitter_phase_count(0, 1920), 0);
  EXPECT_EQ(get_jitter_phase_count(960, 0), 0);
  EXPECT_EQ(get_jitter_phase_count(-960, 1920), 0);
}

TEST(JitterOffset, FirstPointsOfHaltonTwoThree) {
  // Points 1, 2, 3 of the sequence: (1/2, 1/3), (1/4, 2/3), (3/4, 1/9).
  const std::pair<float, float> expected[] = {{0.0f, 1.0f / 3.0f - 0.5f},
                                              {-0.25f, 2.0f / 3.0f - 0.5f},
                                              {0.25f, 1.0f / 9.0f - 0.5f}};
  for (int32_t i = 0; i < 3; ++i) {
    // 99 lies outside the half-pixel range, so an output left unwritten fails the comparisons
    // below.
    float x = 99.0f;
    float y = 99.0f;
    // Index i yields point i + 1 of the sequence, minus 0.5 per axis: index 0 gives x = 1/2 - 0.5
    // = 0.
    ASSERT_EQ(get_jitter_offset(&x, &y, i, 32), OK);
    EXPECT_FLOAT_EQ(x, expected[i].first) << i;
    EXPECT_FLOAT_EQ(y, expected[i].second) << i;
  }
}

TEST(JitterOffset, WithinHalfAPixelDistinctAndPeriodic) {
  for (int32_t phases : {8, 18, 24, 32, 72}) {
    std::set<std::pair<float, float>> seen;
    for (int32_t i = 0; i < phases; ++i) {
      float x = 0.0f, y = 0.0f, x2 = 0.0f, y2 = 0.0f;
      ASSERT_EQ(get_jitter_offset(&x, &y, i, phases), OK);
      ASSERT_EQ(get_jitter_offset(&x2, &y2, i + 5 * phases, phases), OK);
      EXPECT_GE(x, -0.5f);
      // The upper bound is strict because Halton points stay below 1 before 0.5 is subtracted.
      EXPECT_LT(x, 0.5f);
      EXPECT_GE(y, -0.5f);
      EXPECT_LT(y, 0.5f);
      // Exact comparison: an index five periods later has to give the same floats, not merely
      // close ones.
      EXPECT_EQ(x, x2);
      EXPECT_EQ(y, y2);
      seen.insert({x, y});
    }
    // The set drops duplicates, so its size equals the phase count only if no offset pair occurs
    // twice.
    EXPECT_EQ(seen.size(), size_t(phases)) << "phases " << phases;
  }
}

TEST(JitterOffset, NegativeIndexWrapsIntoThePeriod) {
  float x = 0.0f, y = 0.0f, x2 = 0.0f, y2 = 0.0f;
  ASSERT_EQ(get_jitter_offset(&x, &y, -1, 32), OK);
  // -1 has to land on -1 + 32 = 31; the plain C++ remainder would leave it at -1.
  ASSERT_EQ(get_jitter_offset(&x2, &y2, 31, 32), OK);
  EXPECT_EQ(x, x2);
  EXPECT_EQ(y, y2);
}

TEST(JitterOffset, RejectsBadArguments) {
  float x = 0.0f, y = 0.0f;
  EXPECT_EQ(get_jitter_offset(&x, &y, 3, 0), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(get_jitter_offset(&x, &y, 3, -8), ERROR_INVALID_ARGUMENT);
  // The phase count is valid here, so the null pointer is the one cause of the error.
  EXPECT_EQ(get_jitter_offset(nullptr, &y, 3, 8), ERROR_INVALID_POINTER);
}

}  // namespace
