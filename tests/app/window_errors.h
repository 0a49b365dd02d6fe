#pragma once
// What a window reports without a display: GLFW's own reason (its wording
// differs between GLFW versions: "X11: The DISPLAY environment variable is
// missing" in 3.3) between the failed call and what the program needs.
#include <string>
#include <string_view>

namespace qm_test {

inline bool is_no_display_error(std::string_view text) {
  constexpr std::string_view START = "[ERROR][Window::Window()] glfwInit failed: ";
  constexpr std::string_view END =
      " (the program needs a display: on Linux an X server; scripts/run.sh starts Xvfb when there is none)";
  if (!text.starts_with(START) || !text.ends_with(END)) return false;
  const std::string_view reason = text.substr(START.size(), text.size() - START.size() - END.size());
  return !reason.empty() && reason != "GLFW gave no reason";
}

}  // namespace qm_test
