// The tools' --help: exit status 0, printed before the tool does any work
// (no window, no scene, no test document), and every option named with its
// range and default.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct ToolRun {
  int status = -1;
  std::string output;
};

// Runs the command with its standard error dropped and no display, so that
// a tool that opened a window before its help would fail.
ToolRun run(const std::string& command) {
  FILE* pipe = popen(("env -u DISPLAY " + command + " 2>/dev/null").c_str(), "r");
  ToolRun result;
  if (pipe == nullptr) return result;
  std::array<char, 512> chunk{};
  while (fgets(chunk.data(), int(chunk.size()), pipe)) result.output += chunk.data();
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

struct Tool {
  const char* name;
  std::string command;
  std::vector<std::string> texts;  // options with their ranges and defaults
};

TEST(ToolHelp, EachToolListsItsOptionsAndExitsAtOnce) {
  std::vector<Tool> tools = {
      {"forest_gen",
       FOREST_GEN_EXE,
       {"usage: forest_gen DIR [--density N]", "DIR ", "--density N", "from 1 to 16", "(default 1", "--help"}},
      {"quenmire_bench",
       QM_BENCH_EXE,
       {"--scene PATH", "--width W --height H", "(default 1920 x 1080)", "--frames N", "(default 100)",
        "leaves out the first 5", "--factor F", "1.0 or more (default 2.0)", "--bypass", "--camera path:T",
        "--camera pose:X,Y,Z,YAW,PITCH", "--path-start T", "(default 0)", "--path-speed S", "(default 1/60)",
        "--toggle K", "0, 1, 2, shift2 or 3", "--fog", "--reset", "--at N:ACTION", "--capture FILE", "--json",
        "--stats", "--config SPEC", "--run N", "2 or more", "(default 3)", "--spread", "--help"}},
#ifdef GLTF_BENCH_EXE
      {"gltf_bench",
       GLTF_BENCH_EXE,
       {"usage: gltf_bench", "--benchmark_filter=REGEX", "(default: all)", "--benchmark_list_tests",
        "--benchmark_min_time=SECONDS", "(default 0.5)", "--benchmark_repetitions=N", "1 or more",
        "--benchmark_format={console|json|csv}", "--benchmark_out=FILE", "--benchmark_out_format", "--help"}},
#endif
  };
  for (const Tool& tool : tools) {
    SCOPED_TRACE(tool.name);
    // Also after other arguments, which are not looked at.
    for (const std::string& arguments : {std::string(" --help"), std::string(" out --density 99 --help")}) {
      const ToolRun help = run(tool.command + arguments);
      EXPECT_EQ(help.status, 0) << arguments << "\n" << help.output;
      for (const std::string& text : tool.texts) EXPECT_NE(help.output.find(text), std::string::npos) << text;
    }
  }
}

// The help comes before the test document of gltf_bench is built: nothing
// else is printed.
TEST(ToolHelp, GltfBenchPrintsOnlyItsHelp) {
#ifdef GLTF_BENCH_EXE
  const ToolRun help = run(std::string(GLTF_BENCH_EXE) + " --help");
  EXPECT_EQ(help.output.find("JSON 19"), std::string::npos) << help.output;
  EXPECT_EQ(help.output.rfind("usage: gltf_bench", 0), 0u) << help.output;
#else
  GTEST_SKIP() << "gltf_bench is not built here (needs libbenchmark-dev and libtinygltf-dev)";
#endif
}

}  // namespace
