#pragma once
// Runs quenmire_bench as a child process under the validation layer and
// reads back the images it captures.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bindless_filter.h"

namespace qm_test {

struct BenchRun {
  int exit_code = -1;
  std::string output;               // standard output and error
  std::string validation_messages;  // everything the layer reported
  bool layer_loaded = false;        // the layer opened its log (it does so in every instance)
};

// Runs the tool with `arguments` (each one argument) in the source tree, or
// in `working_directory` when one is given.
BenchRun run_bench(const std::string& name, const std::vector<std::string>& arguments,
                   const std::filesystem::path& working_directory = {});
// The same for another program of the project (the renderer itself), with
// `environment` added to this process's.
BenchRun run_program(const std::filesystem::path& executable, const std::string& name,
                     const std::vector<std::string>& arguments, const std::filesystem::path& working_directory = {},
                     const std::map<std::string, std::string>& environment = {});

// An sRGB image in 0..1 per channel, rows top to bottom.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<std::array<float, 3>> pixels;

  const std::array<float, 3>& at(uint32_t x, uint32_t y) const { return pixels[size_t(y) * width + x]; }
  float luma(uint32_t x, uint32_t y) const {
    const auto& p = at(x, y);
    return 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2];
  }
};

Image read_png(const std::filesystem::path& path);

// A fresh directory for one test's files.
std::filesystem::path test_directory(const std::string& name);

}  // namespace qm_test
