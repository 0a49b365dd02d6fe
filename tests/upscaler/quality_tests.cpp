// What the upscaler is for: sub-pixel detail that a render-size frame cannot
// hold converges, over the jitter sequence, closer to the display-size
// reference than the bilinear bypass; also under motion, where the history
// follows the motion vectors. A change of shading on a still view is taken
// up at once. Sharpening and hostile HDR input.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

#include "synthetic.h"
#include "upscaler_fixture.h"

namespace qm_upscaler_test {
namespace {

constexpr VkExtent2D RENDER{48, 48};
constexpr VkExtent2D DISPLAY{96, 96};
constexpr uint32_t FRAMES = 32;

using QualityTest = UpscalerTest;

struct Figures {
  double upscaled = 0.0;
  double bilinear = 0.0;
};

// FRAMES frames of the pattern moving by `velocity` display pixels per
// frame, with motion vectors `motion_scale` times the true ones; PSNR of the
// last frame against its own reference, for the upscaler and for the
// bilinear bypass of the same (unjittered) frame.
Figures run_sequence(UpscalerTest& test, const Pattern& pattern, const float velocity[2], float motion_scale,
                     VkExtent2D render = RENDER, VkExtent2D display = DISPLAY) {
  // Motion vector: previous - current position, in UV units.
  const std::array<float, 2> motion_uv{-velocity[0] / float(display.width) * motion_scale,
                                       -velocity[1] / float(display.height) * motion_scale};
  const FrameImages images = test.create_frame_images(render, display, 0.5f, motion_uv);
  qm::Fsr fsr(test.device);
  fsr.create_context(render, display);
  std::vector<float> upscaled;
  float shift[2] = {0.0f, 0.0f};
  for (uint32_t n = 0; n < FRAMES; ++n) {
    shift[0] = velocity[0] * float(n);
    shift[1] = velocity[1] * float(n);
    const auto jitter = fsr.get_jitter(n);
    const std::vector<float> color = render_frame(pattern, render, display, jitter.data(), shift);
    upscaled = test.upscale_frame(fsr, images, {.color = &color, .jitter = jitter, .read_back = n + 1 == FRAMES});
  }
  const std::vector<float> reference = reference_frame(pattern, display, shift);
  const float zero[2] = {0.0f, 0.0f};
  const std::vector<float> bilinear = test.bilinear_frame(images, render_frame(pattern, render, display, zero, shift));
  return {psnr(upscaled, reference, display), psnr(bilinear, reference, display)};
}

TEST_F(QualityTest, StaticSubPixelDetailConvergesBeyondBilinear) {
  const float still[2] = {0.0f, 0.0f};
  for (const auto& [name, pattern] : {std::pair{"checker", Pattern(fine_checker)}, std::pair{"lines", Pattern(thin_lines)}}) {
    const Figures f = run_sequence(*this, pattern, still, 1.0f);
    std::printf("[ static %-7s ] upscaler %.2f dB, bilinear %.2f dB\n", name, f.upscaled, f.bilinear);
    EXPECT_GT(f.upscaled, f.bilinear + 3.0) << name;
  }
}

// A still view accumulates every jitter position, and reconstructs with a
// narrower kernel than a moving one: the same static detail converges closer
// to the reference when nothing in the view moves than when something else
// does (a band of moving samples at the top, left out of the comparison).
TEST_F(QualityTest, AStillViewConvergesSharperThanAViewWhereSomethingMoves) {
  const FrameImages still = create_frame_images(RENDER, DISPLAY, 0.5f);
  const FrameImages elsewhere_moving = create_frame_images(RENDER, DISPLAY, 0.5f);
  std::vector<float> motion(size_t(RENDER.width) * RENDER.height * 2, 0.0f);
  for (size_t i = 0; i < size_t(RENDER.width) * 2; ++i) motion[2 * i] = 0.02f;
  upload_motion(elsewhere_moving, motion);
  const float zero[2] = {0.0f, 0.0f};
  const std::vector<float> reference = reference_frame(fine_checker, DISPLAY, zero);
  // Rows from 8 down (the moving band and what its motion reaches excluded).
  const auto lower_psnr = [&](const std::vector<float>& out) {
    const size_t skip = size_t(8) * DISPLAY.width * 4;
    const std::vector<float> a(out.begin() + std::ptrdiff_t(skip), out.end());
    const std::vector<float> b(reference.begin() + std::ptrdiff_t(skip), reference.end());
    return psnr(a, b, {DISPLAY.width, DISPLAY.height - 8});
  };
  double figures[2] = {};
  for (int k = 0; k < 2; ++k) {
    qm::Fsr fsr(device);
    fsr.create_context(RENDER, DISPLAY);
    std::vector<float> out;
    for (uint32_t n = 0; n < FRAMES; ++n) {
      const auto jitter = fsr.get_jitter(n);
      const std::vector<float> color = render_frame(fine_checker, RENDER, DISPLAY, jitter.data(), zero);
      out = upscale_frame(fsr, k == 0 ? still : elsewhere_moving,
                          {.color = &color, .jitter = jitter, .read_back = n + 1 == FRAMES});
    }
    figures[k] = lower_psnr(out);
  }
  std::printf("[ still view ] %.2f dB, with motion elsewhere %.2f dB\n", figures[0], figures[1]);
  EXPECT_GT(figures[0], figures[1] + 0.5);
}

// Each display pixel reconstructs its history texels from a block of render
// samples whose size follows from the factor: other factors, and sizes that
// are neither even nor multiples of the work-group size.
TEST_F(QualityTest, OtherFactorsAndOddSizesConverge) {
  const float still[2] = {0.0f, 0.0f};
  struct Case {
    VkExtent2D render;
    VkExtent2D display;
  };
  for (const Case& c : {Case{{64, 64}, {96, 96}}, Case{{32, 32}, {96, 96}}, Case{{37, 29}, {75, 59}}, Case{{71, 53}, {71, 53}}}) {
    const Figures f = run_sequence(*this, thin_lines, still, 1.0f, c.render, c.display);
    std::printf("[ %ux%u -> %ux%u ] upscaler %.2f dB, bilinear %.2f dB\n", c.render.width, c.render.height,
                c.display.width, c.display.height, f.upscaled, f.bilinear);
    EXPECT_GT(f.upscaled, f.bilinear + 2.0) << c.render.width << "x" << c.render.height << " -> "
                                                 << c.display.width << "x" << c.display.height;
  }
}

TEST_F(QualityTest, MovingContentFollowsTheMotionVectors) {
  const float velocity[2] = {0.71f, 0.37f};
  const Figures right = run_sequence(*this, thin_lines, velocity, 1.0f);
  const Figures none = run_sequence(*this, thin_lines, velocity, 0.0f);
  const Figures reversed = run_sequence(*this, thin_lines, velocity, -1.0f);
  std::printf("[ moving lines ] upscaler %.2f dB, bilinear %.2f dB; without motion vectors %.2f dB, reversed %.2f dB\n",
              right.upscaled, right.bilinear, none.upscaled, reversed.upscaled);
  EXPECT_GT(right.upscaled, right.bilinear + 1.5);
  EXPECT_GT(right.upscaled, none.upscaled + 1.0);
  EXPECT_GT(right.upscaled, reversed.upscaled + 1.0);
}

// PSNR over the display pixels inside (or, with `inside` false, outside) the
// rectangle [x0, x1) x [y0, y1).
double psnr_where(const std::vector<float>& a, const std::vector<float>& b, VkExtent2D size,
                  std::array<uint32_t, 4> rect, bool inside) {
  double sum = 0.0;
  size_t count = 0;
  for (uint32_t y = 0; y < size.height; ++y) {
    for (uint32_t x = 0; x < size.width; ++x) {
      if ((x >= rect[0] && x < rect[1] && y >= rect[2] && y < rect[3]) != inside) continue;
      for (size_t i = (size_t(y) * size.width + x) * 4, c = 0; c < 3; ++c) sum += std::pow(double(a[i + c]) - b[i + c], 2.0);
      count += 3;
    }
  }
  return sum <= 0.0 ? 1000.0 : 10.0 * std::log10(double(count) / sum);
}

// A change of shading on a still view that no reset announces (a light goes
// out, fog comes in, a lamp goes out over part of it): four frames after it
// the changed pixels show what a context that only saw the new shading
// shows, as after a disocclusion, and the rest keeps its history.
TEST_F(QualityTest, AStillViewTakesUpAChangeOfShadingAtOnce) {
  constexpr uint32_t BEFORE = 40;
  constexpr uint32_t AFTER = 4;
  // The lamp's patch, render pixels (a few percent of the frame), and the
  // display pixels whose footprints lie inside it or outside it (those on
  // its edge see both shadings).
  constexpr std::array<uint32_t, 4> PATCH{16, 24, 20, 28};
  constexpr std::array<uint32_t, 4> INSIDE_PATCH{34, 46, 42, 54};
  constexpr std::array<uint32_t, 4> AROUND_PATCH{28, 52, 36, 60};
  struct Case {
    const char* name;
    std::function<void(float* rgba, uint32_t x, uint32_t y)> change;
    bool whole;
  };
  const Case cases[] = {
      {"light out", [](float* c, uint32_t, uint32_t) { for (int k = 0; k < 3; ++k) c[k] *= 0.4f; }, true},
      {"fog", [](float* c, uint32_t, uint32_t) { for (int k = 0; k < 3; ++k) c[k] += 0.6f * (0.55f + 0.05f * k - c[k]); },
       true},
      {"lamp out",
       [&](float* c, uint32_t x, uint32_t y) {
         if (x >= PATCH[0] && x < PATCH[1] && y >= PATCH[2] && y < PATCH[3]) for (int k = 0; k < 3; ++k) c[k] *= 0.4f;
       },
       false},
  };
  // Cells of 5 display pixels: detail the frame resolves, with edges between.
  const Pattern checker = [](float x, float y) { return (int(std::floor(x / 5.0f)) + int(std::floor(y / 5.0f))) % 2 ? 0.8f : 0.2f; };
  const FrameImages images = create_frame_images(RENDER, DISPLAY);
  const float zero[2] = {0.0f, 0.0f};
  for (const Case& c : cases) {
    // Frame n of the still view, after the change or before it.
    const auto frame = [&](qm::Fsr& fsr, uint32_t n, bool changed) {
      const auto jitter = fsr.get_jitter(n);
      std::vector<float> color = render_frame(checker, RENDER, DISPLAY, jitter.data(), zero);
      for (uint32_t y = 0; changed && y < RENDER.height; ++y) {
        for (uint32_t x = 0; x < RENDER.width; ++x) c.change(&color[(size_t(y) * RENDER.width + x) * 4], x, y);
      }
      return upscale_frame(fsr, images, {.color = &color, .jitter = jitter, .read_back = n + 1 == BEFORE + AFTER});
    };
    qm::Fsr switched(device), fresh(device), unchanged(device);
    for (qm::Fsr* fsr : {&switched, &fresh, &unchanged}) fsr->create_context(RENDER, DISPLAY);
    std::vector<float> out, new_shading, old_shading;
    for (uint32_t n = 0; n < BEFORE + AFTER; ++n) {
      out = frame(switched, n, n >= BEFORE);
      if (n >= BEFORE) new_shading = frame(fresh, n, true);
      if (!c.whole) old_shading = frame(unchanged, n, false);
    }
    const double changed = psnr_where(out, new_shading, DISPLAY, c.whole ? std::array<uint32_t, 4>{0, 0, 0, 0} : INSIDE_PATCH,
                                      !c.whole);
    std::printf("[ %-9s ] changed pixels against the new shading alone %.2f dB\n", c.name, changed);
    EXPECT_GT(changed, 40.0) << c.name;
    if (!c.whole) {
      const double kept = psnr_where(out, old_shading, DISPLAY, AROUND_PATCH, false);
      std::printf("[ %-9s ] the rest against no change %.2f dB\n", c.name, kept);
      EXPECT_GT(kept, 60.0) << c.name;
    }
  }
}

// Local contrast: the sum of absolute differences between horizontal and
// vertical neighbours.
double contrast(const std::vector<float>& rgba, VkExtent2D size) {
  double sum = 0.0;
  for (uint32_t y = 1; y < size.height; ++y) {
    for (uint32_t x = 1; x < size.width; ++x) {
      const size_t i = (size_t(y) * size.width + x) * 4;
      sum += std::abs(rgba[i] - rgba[i - 4]) + std::abs(rgba[i] - rgba[i - size.width * 4]);
    }
  }
  return sum;
}

TEST_F(QualityTest, SharpeningRaisesContrastWithoutOvershoot) {
  const FrameImages images = create_frame_images(RENDER, DISPLAY);
  const float zero[2] = {0.0f, 0.0f};
  std::vector<float> plain;
  std::vector<float> sharpened;
  for (bool sharpen : {false, true}) {
    qm::Fsr fsr(device);
    fsr.create_context(RENDER, DISPLAY);
    for (uint32_t n = 0; n < 8; ++n) {
      const auto jitter = fsr.get_jitter(n);
      const std::vector<float> color = render_frame(thin_lines, RENDER, DISPLAY, jitter.data(), zero);
      (sharpen ? sharpened : plain) = upscale_frame(
          fsr, images, {.color = &color, .jitter = jitter, .sharpen = sharpen, .sharpness = 1.0f, .read_back = n == 7});
    }
  }
  EXPECT_GT(contrast(sharpened, DISPLAY), 1.05 * contrast(plain, DISPLAY));
  const auto [low, high] = std::minmax_element(plain.begin(), plain.end());
  for (float v : sharpened) {
    ASSERT_GE(v, *low - 1e-3f);
    ASSERT_LE(v, *high + 1e-3f);
  }
}

// A NaN, an infinity and a very bright texel in one frame: the output stays
// finite and, a few frames after the bad frame, is back to what clean
// input gives.
TEST_F(QualityTest, NonFiniteInputDoesNotPoisonTheHistory) {
  const FrameImages images = create_frame_images(RENDER, DISPLAY);
  const float zero[2] = {0.0f, 0.0f};
  std::vector<float> results[2];
  for (int bad = 0; bad < 2; ++bad) {
    qm::Fsr fsr(device);
    fsr.create_context(RENDER, DISPLAY);
    for (uint32_t n = 0; n < 40; ++n) {
      const auto jitter = fsr.get_jitter(n);
      std::vector<float> color = render_frame(fine_checker, RENDER, DISPLAY, jitter.data(), zero);
      if (bad && n == 3) {
        color[(10 * RENDER.width + 10) * 4] = std::nanf("");
        color[(20 * RENDER.width + 20) * 4 + 1] = INFINITY;
        color[(30 * RENDER.width + 30) * 4 + 2] = 60000.0f;
      }
      results[bad] = upscale_frame(fsr, images, {.color = &color, .jitter = jitter, .read_back = n == 3 || n == 39});
      if (bad && n == 3) {
        for (float v : results[bad]) ASSERT_TRUE(std::isfinite(v));
      }
    }
  }
  for (float v : results[1]) ASSERT_TRUE(std::isfinite(v));
  EXPECT_GT(psnr(results[1], results[0], DISPLAY), 30.0);
}

}  // namespace
}  // namespace qm_upscaler_test
