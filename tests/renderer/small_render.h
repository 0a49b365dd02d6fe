#pragma once
// A small frame of a fixture scene seen from above its ground, rendered by
// quenmire_bench at the render size (factor 1, upscaler bypassed), and the
// colour at its centre.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "bench_runner.h"

namespace qm_test {

// Two frames of `scene` at 64 x 48; the run must succeed with the layer
// silent. The captured image, or nothing when the run failed.
inline std::optional<Image> render_small_frame(const std::string& name, const std::filesystem::path& scene) {
  const std::filesystem::path capture = test_directory(name + "_capture") / "capture.png";
  const BenchRun run = run_bench(name, {"--scene", scene.string(), "--width", "64", "--height", "48", "--frames", "2",
                                        "--factor", "1", "--bypass", "--camera", "pose:0,-1,2.5,0,60", "--capture",
                                        capture.string()});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(without_bindless_false_positives(run.validation_messages), "") << name;
  if (run.exit_code != 0) return std::nullopt;
  return read_png(capture);
}

// The mean colour of the 5 x 5 pixels at the centre.
inline std::array<float, 3> centre_colour(const Image& image) {
  std::array<float, 3> sum{};
  for (uint32_t y = image.height / 2 - 2; y <= image.height / 2 + 2; ++y) {
    for (uint32_t x = image.width / 2 - 2; x <= image.width / 2 + 2; ++x) {
      for (int c = 0; c < 3; ++c) sum[c] += image.at(x, y)[c] / 25.0f;
    }
  }
  return sum;
}

}  // namespace qm_test
