// The program itself, started as a person starts it, on the test program's
// own X server: the state lines it prints, real key taps shorter than a
// frame, a clean stop from the terminal, and where it must be started.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../renderer/bench_runner.h"
#include "bindless_filter.h"
#include "start_state_lines.h"
#include "x_input.h"

namespace {

constexpr double START_SECONDS = 120.0;  // start-up and the first frames, under the validation layer
constexpr double KEY_SECONDS = 60.0;     // until a tapped key's line comes

std::vector<std::string> state_lines_of(const std::vector<std::string>& lines) {
  std::vector<std::string> state;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(state),
               [](const std::string& line) { return line.starts_with("state: "); });
  return state;
}

// The program's window, given the keyboard focus (there is no window
// manager on the test's server).
void focus_program_window() {
  qm_test::xdotool("search --sync --name '^Quenmire$' windowfocus --sync");
}

void expect_clean_exit(const qm_test::BenchRun& run) {
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(run.output.find("[ERROR]"), std::string::npos) << run.output;
  EXPECT_EQ(qm_test::without_bindless_false_positives(run.validation_messages), "");
}

// Each key is tapped (xdotool key: down and up at once), which on this
// device is far shorter than a frame; each tap has its line.
TEST(Program, PrintsItsStateAtStartAndALineForEveryTappedSwitch) {
  qm_test::RunningProgram program(QUENMIRE_EXECUTABLE, "program_state_lines", {});
  ASSERT_TRUE(program.wait_for_line("CPU frame time", START_SECONDS, true)) << program.finish(0).output;
  EXPECT_EQ(state_lines_of(program.lines()), qm_test::START_STATE_LINES);
  focus_program_window();

  struct Tap {
    const char* key;
    std::vector<std::string> lines;
  };
  const Tap taps[] = {
      {"4", {"state: fog on"}},
      {"8", {"state: factor 2.0 render 960x540 display 1920x1080"}},  // the same factor, rebuilt again
      {"9", {"state: factor 3.0 render 640x360 display 1920x1080"}},
      {"minus", {"state: factor 1.0 render 1920x1080 display 1920x1080", "state: bypass on"}},
      {"0", {"state: toggle 0 on (ambient occlusion only)"}},
      {"shift+2", {"state: toggle shift+2 on (shading normals)"}},
      {"m", {"state: camera fly (press Escape to capture the mouse and move)"}},
      {"Escape", {"state: cursor captured"}},
      {"Escape", {"state: cursor free"}},
      {"m", {"state: camera path"}},
  };
  for (const Tap& tap : taps) {
    SCOPED_TRACE(tap.key);
    const size_t before = state_lines_of(program.lines()).size();
    qm_test::xdotool(std::string("key ") + tap.key);
    ASSERT_TRUE(program.wait_for_line(tap.lines.back(), KEY_SECONDS)) << "the tap was lost";
    const std::vector<std::string> state = state_lines_of(program.lines());
    EXPECT_EQ(std::vector<std::string>(state.begin() + std::ptrdiff_t(before), state.end()), tap.lines);
  }
  // The first line of the first frame in fly mode is the hint.
  const std::vector<std::string>& lines = program.lines();
  const auto fly = std::find(lines.begin(), lines.end(), taps[6].lines[0]);
  ASSERT_NE(fly, lines.begin());
  EXPECT_TRUE(std::prev(fly)->starts_with("CPU frame time")) << *std::prev(fly);

  program.send_signal(SIGTERM);
  expect_clean_exit(program.finish(START_SECONDS));
}

// SIGINT (Ctrl+C) and SIGTERM end the program as closing its window does:
// the frame in flight completes and the exit status is 0.
TEST(Program, StopsCleanlyOnSigintAndSigterm) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
    qm_test::RunningProgram program(QUENMIRE_EXECUTABLE, "program_stop_signal", {});
    ASSERT_TRUE(program.wait_for_line("CPU frame time", START_SECONDS, true));
    program.send_signal(signal);
    const qm_test::BenchRun run = program.finish(START_SECONDS);
    expect_clean_exit(run);
    // The output ends with a whole statistics line.
    ASSERT_FALSE(program.lines().empty());
    EXPECT_TRUE(program.lines().back().starts_with("CPU frame time")) << program.lines().back();
    EXPECT_TRUE(run.output.ends_with("\n"));
  }
}

// Started anywhere but the repository root (from build/, say), the program
// says where it looked for its shaders and where to start it.
TEST(Program, StartedOutsideTheRepositoryRootSaysWhereItLookedAndWhereToStart) {
  const std::filesystem::path elsewhere = qm_test::test_directory("program_elsewhere");
  qm_test::RunningProgram program(QUENMIRE_EXECUTABLE, "program_elsewhere", {}, elsewhere);
  const qm_test::BenchRun run = program.finish(START_SECONDS);
  EXPECT_EQ(run.exit_code, 1);
  const std::string looked_for = (std::filesystem::canonical(elsewhere) / "src/shaders/bin/prepass.vert.spv").string();
  EXPECT_NE(run.output.find("[ERROR][Renderer::create_pipelines()] Shader file not found: "
                            "./src/shaders/bin/prepass.vert.spv (looked for " +
                            looked_for +
                            ": shader paths are relative to the working directory; start the program from the "
                            "repository root)\n"),
            std::string::npos)
      << run.output;
}

// The SSAO program copied over the fog program (both valid, with 48-byte
// push-constant blocks) is refused naming the file, instead of crashing in
// the driver.
TEST(Program, AShaderFileInTheWrongPlaceIsRefusedNamingIt) {
  const std::filesystem::path root = qm_test::test_directory("program_swapped_shader");
  const std::filesystem::path bin = root / "src/shaders/bin";
  std::filesystem::create_directories(bin.parent_path());
  std::filesystem::copy(qm_test::source_dir() / "src/shaders/bin", bin);
  std::filesystem::create_directory_symlink(qm_test::source_dir() / "assets", root / "assets");
  std::filesystem::copy_file(bin / "ssao.comp.spv", bin / "fog_pass.comp.spv",
                             std::filesystem::copy_options::overwrite_existing);
  qm_test::RunningProgram program(QUENMIRE_EXECUTABLE, "program_swapped_shader", {}, root);
  const qm_test::BenchRun run = program.finish(START_SECONDS);
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_NE(run.output.find("[ERROR][Pipeline::Pipeline()] Wrong shader module: ./src/shaders/bin/fog_pass.comp.spv: "
                            "its push-constant block is SsaoPushConstants (48 bytes); the fog pass pipeline expects "
                            "FogPushConstants (48 bytes)\n"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(qm_test::without_bindless_false_positives(run.validation_messages), "");
}

}  // namespace
