// main() of every gpu and render test executable: validation layer on,
// every test failed that made the layer report anything.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/device.h"
#include "validation.h"

namespace qm_test {
void init_validation();
void remove_validation_dir();
}  // namespace qm_test

namespace {

class ValidationListener : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override { qm_test::take_validation_messages(); }
  // Listeners see OnTestEnd in reverse order of registration, so this runs
  // before the result printer and the failure lands on the test itself.
  void OnTestEnd(const testing::TestInfo&) override {
    const std::string text = qm_test::take_validation_messages();
    if (!text.empty()) ADD_FAILURE() << "The validation layer reported:\n" << text;
  }
};

}  // namespace

int main(int argc, char** argv) {
  qm_test::init_validation();
  // Every test's command buffers check their barriers' states.
  qm::set_barrier_checks_default(true);
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new ValidationListener);
  int result = RUN_ALL_TESTS();
  // Objects destroyed after the last test (static lifetimes) still count.
  const std::string late = qm_test::take_validation_messages();
  if (!late.empty()) {
    std::fprintf(stderr, "The validation layer reported after the tests:\n%s\n", late.c_str());
    result = 1;
  }
  qm_test::remove_validation_dir();
  return result;
}
