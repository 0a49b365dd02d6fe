#pragma once
// Real X events for render tests: xdotool against the test's own window.
#include <cstdint>
#include <functional>
#include <string>

#include "app/window.h"

namespace qm_test {

// Runs "xdotool <arguments>"; fails the test when xdotool does.
void xdotool(const std::string& arguments);

// Gives the window the keyboard focus (there is no window manager).
void focus_window(const qm::Window& window);

// Pumps the window until `done` holds or about two seconds have passed;
// returns whether it held.
bool pump_until(qm::Window& window, const std::function<bool()>& done);

}  // namespace qm_test
