#pragma once
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/native_window.h"

struct GLFWwindow;

namespace qm {

// What the GLFW callbacks record between two pumps. The GLFW window's user
// pointer points at it.
struct InputState {
  bool close_requested = false;
  bool focused = true;
  bool framebuffer_resized = false;
  std::array<bool, 5> previous_mouse_buttons{};
  std::array<bool, 5> mouse_buttons{};
  std::array<bool, 512> keys{};
  std::array<bool, 512> previous_keys{};
  // Keys that went down (up) during this pump, also when they came up
  // (down) again before it ended: a tap shorter than a frame still counts.
  std::array<bool, 512> went_down{};
  std::array<bool, 512> went_up{};
  std::array<int32_t, 2> last_cursor_position{};
  std::array<int32_t, 2> cursor_motion{};

  bool operator==(const InputState&) const = default;
};

// One GLFW window without a graphics-API context, and its input. GLFW is
// initialised by the constructor and terminated by the destructor, so the
// program holds one Window at a time.
struct Window {
  std::unique_ptr<InputState> input;
  uint32_t width = 0;   // as requested; the getters report the current size
  uint32_t height = 0;
  std::string title;
  GLFWwindow* window = nullptr;

  Window(uint32_t width, uint32_t height, const std::string& title);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Rolls the input over to a new frame, pumps the events and returns the
  // close-requested flag.
  bool poll_events();
  // Sleeps until at least one event arrives, or a stop signal
  // (platform/stop_signal.h), and pumps the events into the current frame's
  // input (no roll-over); returns the close-requested flag.
  bool wait_events();
  platform::NativeWindow native_handle() const;
  GLFWwindow* glfw_handle() const { return window; }

  bool is_focused() const;
  bool key_down(int key) const;
  bool key_pressed(int key) const;
  bool key_released(int key) const;
  bool button_down(int button) const;
  bool button_pressed(int button) const;
  bool button_released(int button) const;
  int32_t cursor_x() const;
  int32_t cursor_y() const;
  int32_t mouse_delta_x() const;
  int32_t mouse_delta_y() const;
  bool cursor_in_window() const;
  void capture_cursor();
  void release_cursor();
  bool is_cursor_captured() const;

  // Current window size in window coordinates (not framebuffer pixels).
  uint32_t get_width() const;
  uint32_t get_height() const;
  void set_width(uint32_t new_width);
  void set_height(uint32_t new_height);
  const std::string& get_title() const { return title; }

  // The callbacks; each finds the InputState through the user pointer.
  static void close_callback(GLFWwindow* window);
  static void framebuffer_size_callback(GLFWwindow* window, int width, int height);
  static void key_callback(GLFWwindow* window, int key, int scancode, int action, int mods);
  static void mouse_button_callback(GLFWwindow* window, int button, int action, int mods);
  static void cursor_position_callback(GLFWwindow* window, double x, double y);
  static void focus_callback(GLFWwindow* window, int focused);
};

}  // namespace qm
