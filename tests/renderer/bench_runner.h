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
#include "validation.h"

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

// A program of the project started in the background under the validation
// layer, as run_program starts it, its standard output and error read as
// they come. The destructor kills a program that is still running.
class RunningProgram {
 public:
  RunningProgram(const std::filesystem::path& executable, const std::string& name,
                 const std::vector<std::string>& arguments, const std::filesystem::path& working_directory = {},
                 const std::map<std::string, std::string>& environment = {});
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // Reads output until a line equal to `line` (or starting with it, with
  // `prefix`) has come after the lines already taken, and takes the lines
  // up to it; false when the program ended or `seconds` passed first.
  bool wait_for_line(const std::string& line, double seconds, bool prefix = false);
  // The complete lines read so far.
  const std::vector<std::string>& lines() const { return lines_; }
  void send_signal(int signal);
  // Reads to the end of the output and waits for the program to end; after
  // `seconds` it is killed (exit code -1).
  BenchRun finish(double seconds);

 private:
  bool read_some(double seconds);  // false at the end of the output or on time-out
  int pid_ = -1;
  int output_fd_ = -1;
  std::string partial_;  // the last line until its newline comes
  std::vector<std::string> lines_;
  size_t taken_ = 0;  // lines wait_for_line has gone past
  std::string output_;
  ChildValidation validation_;
};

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
