// Keeps one X connection open for the whole test program. An X server
// without -noreset (xvfb-run's default) resets when its last client leaves,
// and refuses connections meanwhile; every Window of these tests opens and
// closes its own connection (glfwInit / glfwTerminate), so without this one
// a test could find the server in the middle of a reset.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

// After gtest: Xlib defines macros (None, Bool, ...) that gtest's names use.
#include <X11/Xlib.h>

namespace {

class XSession : public testing::Environment {
 public:
  void SetUp() override {
    for (int attempt = 0; attempt < 100 && !display_; ++attempt) {
      display_ = XOpenDisplay(nullptr);
      if (!display_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(display_, nullptr) << "no X display (DISPLAY is not set or the server refuses)";
  }
  void TearDown() override {
    if (display_) XCloseDisplay(display_);
    display_ = nullptr;
  }

 private:
  Display* display_ = nullptr;
};

[[maybe_unused]] testing::Environment* const x_session =
    testing::AddGlobalTestEnvironment(new XSession);

}  // namespace
