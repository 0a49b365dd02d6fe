#pragma once
// Analytic test images for the upscaler: patterns defined over the display
// plane (in display pixels), point-sampled at render resolution with the
// frame's jitter as a rasterizer would, and box-filtered at display
// resolution as the reference.
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include <vulkan/vulkan.h>

namespace qm_upscaler_test {

// Colour at a display-plane position (display pixels, y down).
using Pattern = std::function<float(float x, float y)>;

// A checker with cells of 1.5 display pixels: above the render
// resolution's limit at factor 2, below the display's.
inline float fine_checker(float x, float y) {
  const bool odd = (int(std::floor(x / 1.5f)) + int(std::floor(y / 1.5f))) % 2 != 0;
  return odd ? 0.9f : 0.1f;
}

// Thin slanted lines, 0.8 display pixels wide, every 4.3 (a period and a
// slope that do not repeat with the render grid, so no frame sees all lines
// or none).
inline float thin_lines(float x, float y) {
  const float t = (x + 0.37f * y) / 4.3f;
  return t - std::floor(t) < 0.8f / 4.3f ? 0.95f : 0.05f;
}

// The RGBA texel a pattern value stands for: each channel a different ramp
// of it, alpha 1.
inline void store_rgba(float* out, float v) {
  out[0] = v;
  out[1] = 0.5f * v + 0.25f;
  out[2] = 1.0f - v;
  out[3] = 1.0f;
}

// RGBA, one float per channel, rows from the top: the pattern shifted by
// `shift` display pixels, sampled at the centres of a render-size grid
// jittered by `jitter` render pixels (pixel k shows position k + 0.5 - jitter).
inline std::vector<float> render_frame(const Pattern& pattern, VkExtent2D render, VkExtent2D display,
                                       const float jitter[2], const float shift[2]) {
  std::vector<float> rgba(size_t(render.width) * render.height * 4);
  const float sx = float(display.width) / float(render.width);
  const float sy = float(display.height) / float(render.height);
  for (uint32_t y = 0; y < render.height; ++y) {
    for (uint32_t x = 0; x < render.width; ++x) {
      const float px = (float(x) + 0.5f - jitter[0]) * sx - shift[0];
      const float py = (float(y) + 0.5f - jitter[1]) * sy - shift[1];
      store_rgba(&rgba[(size_t(y) * render.width + x) * 4], pattern(px, py));
    }
  }
  return rgba;
}

// The display-size reference: each pixel the mean of 8 x 8 point samples.
inline std::vector<float> reference_frame(const Pattern& pattern, VkExtent2D display, const float shift[2]) {
  std::vector<float> rgba(size_t(display.width) * display.height * 4);
  constexpr int n = 8;
  for (uint32_t y = 0; y < display.height; ++y) {
    for (uint32_t x = 0; x < display.width; ++x) {
      float sum = 0.0f;
      for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
          sum += pattern(float(x) + (float(i) + 0.5f) / n - shift[0], float(y) + (float(j) + 0.5f) / n - shift[1]);
        }
      }
      store_rgba(&rgba[(size_t(y) * display.width + x) * 4], sum / (n * n));
    }
  }
  return rgba;
}

// Peak signal-to-noise ratio over the RGB channels, peak 1, leaving out a
// border of `border` pixels where clamped sampling differs by construction.
inline double psnr(const std::vector<float>& a, const std::vector<float>& b, VkExtent2D size, uint32_t border = 2) {
  double sum = 0.0;
  size_t count = 0;
  for (uint32_t y = border; y + border < size.height; ++y) {
    for (uint32_t x = border; x + border < size.width; ++x) {
      for (int c = 0; c < 3; ++c) {
        const size_t i = (size_t(y) * size.width + x) * 4 + c;
        const double d = double(a[i]) - double(b[i]);
        sum += d * d;
        ++count;
      }
    }
  }
  const double mse = sum / double(count);
  return mse <= 0.0 ? 1000.0 : 10.0 * std::log10(1.0 / mse);
}

}  // namespace qm_upscaler_test
