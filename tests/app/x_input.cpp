/*
 * Feeds a window real X input by running xdotool as a shell command, then polls the window's
 * events until a caller's condition holds or the tries run out.
 */
#include "x_input.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace qm_test {

void xdotool(const std::string& arguments) {
  const std::string command = "xdotool " + arguments;
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

void focus_window(const qm::Window& window) {
  xdotool("windowfocus --sync " + std::to_string(window.native_handle().window));
}

bool pump_until(qm::Window& window, const std::function<bool()>& done) {
  for (int i = 0; i < 200; ++i) {
    // Polling comes before the check, so events already waiting count in the first round.
    window.poll_events();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace qm_test
