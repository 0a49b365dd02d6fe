// A device lost while the program runs: the error is reported and the
// process fails with status 1, also when the destructors that wait for the
// device, which run while the error unwinds the stack, fail once more. The
// loss comes from a preloaded library (lost_device_shim.cpp) that answers
// the program's Vulkan calls as a lost device does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../renderer/bench_runner.h"
#include "bindless_filter.h"

namespace {

const std::string CHECK_MESSAGE = "[ERROR][CORE::CHECK_VK_RESULT] VK_RESULT did not return success";

struct Case {
  const char* name;
  const char* executable;
  std::vector<std::string> arguments;
  const char* lose_device;  // QM_LOSE_DEVICE of the shim
  int frames_presented;     // statistics lines of the program; -1: not printed
};

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(LostDevice, TheProgramReportsTheErrorAndFails) {
  const Case cases[] = {
      {"program, start-up upload", QUENMIRE_EXECUTABLE, {}, "upload", 0},
      {"program, first frame", QUENMIRE_EXECUTABLE, {}, "frame:1", 0},
      {"program, shut-down after one frame", QUENMIRE_EXECUTABLE, {}, "close:1", 1},
      {"bench, second frame", QM_BENCH_PATH, {"--width", "160", "--height", "90", "--frames", "3"}, "frame:2", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const qm_test::BenchRun run = qm_test::run_program(
        c.executable, "lost_device", c.arguments, {}, {{"LD_PRELOAD", QM_LOST_DEVICE_SHIM}, {"QM_LOSE_DEVICE", c.lose_device}});
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_NE(run.output.find(CHECK_MESSAGE + "\n"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("terminate called"), std::string::npos) << run.output;
    if (c.frames_presented >= 0) {
      EXPECT_EQ(count_of(run.output, "CPU frame time"), c.frames_presented);
    }
    EXPECT_EQ(qm_test::without_bindless_false_positives(run.validation_messages), "");
  }
}

}  // namespace
