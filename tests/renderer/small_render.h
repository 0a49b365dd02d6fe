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
#include <vector>

#include "bench_runner.h"

namespace qm_test {

// How a small frame is taken: the bench's camera, window size and further
// options.
struct SmallFrame {
  std::string camera = "pose:0,-1,2.5,0,60";
  uint32_t width = 64;
  uint32_t height = 48;
  std::vector<std::string> options = {"--factor", "1", "--bypass"};
};

// Two frames of `scene` (64 x 48 by default); the run must succeed with the
// layer silent. The captured image, or nothing when the run failed; the
// run's output through `output`.
inline std::optional<Image> render_small_frame(const std::string& name, const std::filesystem::path& scene,
                                               const SmallFrame& frame = {}, std::string* output = nullptr) {
  const std::filesystem::path capture = test_directory(name + "_capture") / "capture.png";
  std::vector<std::string> arguments = {"--scene",  scene.string(),           "--width",  std::to_string(frame.width),
                                        "--height", std::to_string(frame.height), "--frames", "2",
                                        "--camera", frame.camera,             "--capture", capture.string()};
  arguments.insert(arguments.end(), frame.options.begin(), frame.options.end());
  const BenchRun run = run_bench(name, arguments);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(without_bindless_false_positives(run.validation_messages), "") << name;
  if (output) *output = run.output;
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
