// The frame loop where there is nothing to draw: a frame skipped for want of
// a swapchain image, and a minimised window.
#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "application_fixture.h"
#include "core/swapchain.h"

// Xlib last: its macros (None, Window, ...) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using qm_test::ApplicationTest;

// What a window manager does to minimise and restore a window (there is no
// window manager on the test's X server): the ICCCM WM_STATE property goes
// to IconicState or back to NormalState.
void set_window_manager_state(const qm::Window& window, long state) {
  Display* display = static_cast<Display*>(window.native_handle().display);
  const Atom wm_state = XInternAtom(display, "WM_STATE", False);
  const long data[2] = {state, None};
  XChangeProperty(display, ::Window(window.native_handle().window), wm_state, wm_state, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(data), 2);
  XSync(display, False);
}

// A frame whose swapchain has no image to give (out of date, or without
// area at the moment of the acquire) is skipped; the history reset asked for
// before it reaches the next frame that is submitted.
TEST_F(ApplicationTest, AHistoryResetOutlivesAFrameSkippedForWantOfASwapchainImage) {
  app->frame();
  const uint64_t frames = swapchain().get_frame_count();
  app->switches.reset_history = true;
  swapchain().extent = {0, 0};  // as a swapchain built for a window without area: the acquire gives nothing
  app->frame();
  ASSERT_EQ(swapchain().get_frame_count(), frames) << "the frame was not skipped";
  EXPECT_TRUE(app->switches.reset_history);

  app->frame();
  ASSERT_EQ(swapchain().get_frame_count(), frames + 1);
  EXPECT_TRUE(app->frame_info.reset_history);  // the submitted frame reset the history
  EXPECT_FALSE(app->switches.reset_history);
  app->frame();
  EXPECT_FALSE(app->frame_info.reset_history);
}

// Minimised, the loop draws nothing and sleeps until an event arrives
// instead of spinning; restored, it draws again.
TEST_F(ApplicationTest, AMinimisedWindowSleepsUntilTheNextEventAndDrawsNothing) {
  app->frame();
  const uint64_t frames = swapchain().get_frame_count();
  set_window_manager_state(*app->window, IconicState);
  ASSERT_TRUE(glfwGetWindowAttrib(app->window->glfw_handle(), GLFW_ICONIFIED));

  std::atomic<bool> event_sent{false};
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    event_sent = true;
    glfwPostEmptyEvent();
  });
  app->frame();
  const bool waited = event_sent;
  sender.join();
  EXPECT_TRUE(waited) << "the loop went on before any event arrived";
  EXPECT_EQ(swapchain().get_frame_count(), frames) << "a frame was drawn while minimised";

  set_window_manager_state(*app->window, NormalState);
  app->frame();
  EXPECT_EQ(swapchain().get_frame_count(), frames + 1);
}

// Minimised, the loop also wakes for a stop signal from the terminal and
// ends without drawing.
TEST_F(ApplicationTest, AMinimisedWindowWakesForAStopSignal) {
  app->frame();
  const uint64_t frames = swapchain().get_frame_count();
  set_window_manager_state(*app->window, IconicState);
  ASSERT_TRUE(glfwGetWindowAttrib(app->window->glfw_handle(), GLFW_ICONIFIED));
  std::thread sender([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(getpid(), SIGTERM);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(app->run(), 0);
  const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
  sender.join();
  EXPECT_LT(waited.count(), 10.0) << "the stop signal did not wake the loop";
  EXPECT_EQ(swapchain().get_frame_count(), frames);
}

}  // namespace
