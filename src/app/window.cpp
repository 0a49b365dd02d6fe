/*
 * Wraps a GLFW window and gathers its events into an InputState that the rest of the program
 * queries. The callbacks find that record through the window's user pointer and only write to it.
 * Once per frame poll_events moves the current state into the previous one, clears the marks of
 * the last frame and then lets GLFW deliver events; the pressed and released queries compare the
 * two. wait_events clears nothing, so what arrives during the wait adds to the same frame.
 * Constructor and destructor also start and end GLFW itself.
 */
#include "app/window.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>

#include "platform/stop_signal.h"

namespace qm {
namespace {

// Valid only after the constructor has set the user pointer, which it does before it registers the
// callbacks. The pointer is a raw one to the object that input owns, so that object must not be
// replaced while the window lives.
InputState& input_of(GLFWwindow* window) {
  return *static_cast<InputState*>(glfwGetWindowUserPointer(window));
}

// Floored and clamped to the 32-bit range, so that no coordinate the window
// system reports can overflow the conversion.
int32_t floor_to_int(double value) {
  // Floor rounds down below zero too: -0.5 becomes -1, where a plain cast would give 0. Converting
  // a double outside the integer's range is undefined, hence the clamp before the cast.
  return static_cast<int32_t>(std::clamp(std::floor(value), -2147483648.0, 2147483647.0));
}

// GLFW tells why a call failed only through its error callback.
std::string last_glfw_error;

// Copies the text, because GLFW guarantees the pointer only until the callback returns.
void record_glfw_error(int, const char* description) { last_glfw_error = description ? description : ""; }

// "<what>: <GLFW's reason>", then `hint`.
[[noreturn]] void fail(const std::string& what, const std::string& hint = "") {
  const std::string reason = last_glfw_error.empty() ? "GLFW gave no reason" : last_glfw_error;
  throw std::runtime_error("[ERROR][Window::Window()] " + what + ": " + reason + hint);
}

struct Size {
  int width = 0;
  int height = 0;
};

Size window_size(GLFWwindow* window) {
  Size size;
  glfwGetWindowSize(window, &size.width, &size.height);
  return size;
}

}  // namespace

Window::Window(uint32_t width_, uint32_t height_, const std::string& title_)
    : input(std::make_unique<InputState>()), width(width_), height(height_), title(title_) {
  last_glfw_error.clear();
  // GLFW allows this before glfwInit, and it has to come first for the reason of a failed start to
  // be recorded.
  glfwSetErrorCallback(record_glfw_error);
  if (!glfwInit()) {
    fail("glfwInit failed",
         " (the program needs a display: on Linux an X server; scripts/run.sh starts Xvfb when there is none)");
  }
  // Vulkan draws into the window, so GLFW must not create an OpenGL context for it.
  glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
  window = glfwCreateWindow(int(width), int(height), title.c_str(), nullptr, nullptr);
  if (!window) {
    // A constructor that throws gets no destructor call, so GLFW is ended here. The message
    // survives that, being a copy.
    glfwTerminate();
    fail("could not create the window");
  }
  glfwSetWindowUserPointer(window, input.get());
  glfwSetWindowCloseCallback(window, close_callback);
  glfwSetFramebufferSizeCallback(window, framebuffer_size_callback);
  glfwSetKeyCallback(window, key_callback);
  glfwSetMouseButtonCallback(window, mouse_button_callback);
  glfwSetCursorPosCallback(window, cursor_position_callback);
  glfwSetWindowFocusCallback(window, focus_callback);
  platform::style_window(window);
}

Window::~Window() {
  // The window goes first: input is a member and is freed only after this body, so the user
  // pointer stays valid for as long as the window exists.
  glfwDestroyWindow(window);
  glfwTerminate();
}

bool Window::poll_events() {
  input->framebuffer_resized = false;
  // These copies and resets must come before glfwPollEvents; after it they would wipe out the
  // events just delivered, and a press would never differ from the previous state.
  input->previous_keys = input->keys;
  input->went_down.fill(false);
  input->went_up.fill(false);
  input->previous_mouse_buttons = input->mouse_buttons;
  // The start point for this frame's motion, which the cursor callback subtracts. For a captured
  // cursor it is the fixed point set at the end of the previous poll.
  input->last_cursor_position = {cursor_x(), cursor_y()};
  input->cursor_motion = {0, 0};
  glfwPollEvents();
  // Captured motion is measured from the same fixed point every frame.
  if (is_cursor_captured()) glfwSetCursorPos(window, -10000.0, -10000.0);
  return input->close_requested;
}

bool Window::wait_events() {
  // GLFW's wait goes on through a signal, so it sleeps in slices and looks
  // at the stop flag between them. A slice that ends early was ended by an
  // event or by a signal (which interrupts the wait on X11); one that ends
  // on time may still have pumped events, which show in the input state or
  // in a restored window.
  constexpr double SLICE_SECONDS = 0.5;
  // Copied before the first slice, so a key, click, resize or close request that arrives in any
  // slice shows up as a difference.
  const InputState before = *input;
  const int iconified = glfwGetWindowAttrib(window, GLFW_ICONIFIED);
  // With a stop already requested this does not sleep at all, and the frame loop can end.
  while (!platform::stop_requested()) {
    const auto start = std::chrono::steady_clock::now();
    glfwWaitEventsTimeout(SLICE_SECONDS);
    const std::chrono::duration<double> slept = std::chrono::steady_clock::now() - start;
    if (slept.count() < SLICE_SECONDS || !(*input == before) ||
        glfwGetWindowAttrib(window, GLFW_ICONIFIED) != iconified) {
      break;
    }
  }
  if (is_cursor_captured()) glfwSetCursorPos(window, -10000.0, -10000.0);
  return input->close_requested;
}

platform::NativeWindow Window::native_handle() const { return platform::native_window(window); }

bool Window::is_focused() const { return input->focused; }
// A negative key turns into a huge index, for which at throws std::out_of_range.
bool Window::key_down(int key) const { return input->keys.at(size_t(key)); }
bool Window::key_pressed(int key) const {
  // The mark catches a key that went down and up within one poll, when the current and the
  // previous state are both up and the comparison alone would see nothing.
  return input->went_down.at(size_t(key)) || (input->keys[size_t(key)] && !input->previous_keys[size_t(key)]);
}
bool Window::key_released(int key) const {
  return input->went_up.at(size_t(key)) || (input->previous_keys[size_t(key)] && !input->keys[size_t(key)]);
}
bool Window::button_down(int button) const { return input->mouse_buttons.at(size_t(button)); }
bool Window::button_pressed(int button) const {
  return input->mouse_buttons.at(size_t(button)) && !input->previous_mouse_buttons.at(size_t(button));
}
bool Window::button_released(int button) const {
  return input->previous_mouse_buttons.at(size_t(button)) && !input->mouse_buttons.at(size_t(button));
}

int32_t Window::cursor_x() const {
  double x = 0.0, y = 0.0;
  glfwGetCursorPos(window, &x, &y);
  return floor_to_int(x);
}

int32_t Window::cursor_y() const {
  double x = 0.0, y = 0.0;
  glfwGetCursorPos(window, &x, &y);
  return floor_to_int(y);
}

int32_t Window::mouse_delta_x() const { return input->cursor_motion[0]; }
int32_t Window::mouse_delta_y() const { return input->cursor_motion[1]; }

bool Window::cursor_in_window() const {
  double x = 0.0, y = 0.0;
  glfwGetCursorPos(window, &x, &y);
  const Size size = window_size(window);
  return x >= 0.0 && x <= double(size.width) && y >= 0.0 && y <= double(size.height);
}

void Window::capture_cursor() { glfwSetInputMode(window, GLFW_CURSOR, GLFW_CURSOR_DISABLED); }
void Window::release_cursor() { glfwSetInputMode(window, GLFW_CURSOR, GLFW_CURSOR_NORMAL); }
bool Window::is_cursor_captured() const {
  return glfwGetInputMode(window, GLFW_CURSOR) == GLFW_CURSOR_DISABLED;
}

// Asks GLFW for the size each time, so the result follows a resize; the value is in screen
// coordinates, which can differ from framebuffer pixels.
uint32_t Window::get_width() const { return uint32_t(window_size(window).width); }
uint32_t Window::get_height() const { return uint32_t(window_size(window).height); }

void Window::set_width(uint32_t new_width) {
  // GLFW sets both dimensions together, so the other one is read back and passed on unchanged.
  glfwSetWindowSize(window, int(new_width), window_size(window).height);
}

void Window::set_height(uint32_t new_height) {
  glfwSetWindowSize(window, window_size(window).width, int(new_height));
}

void Window::close_callback(GLFWwindow* window) { input_of(window).close_requested = true; }

void Window::framebuffer_size_callback(GLFWwindow* window, int, int) {
  input_of(window).framebuffer_resized = true;
}

void Window::key_callback(GLFWwindow* window, int key, int, int action, int) {
  InputState& input = input_of(window);
  // GLFW reports a key it does not know as -1, which must not index the arrays.
  if (key < 0 || size_t(key) >= input.keys.size()) return;
  // Key repeat is neither of the two actions and changes nothing, so a held key counts as pressed
  // once. A release leaves the mark of the press in place, and a quick tap shows as both.
  if (action == GLFW_PRESS) input.keys[size_t(key)] = input.went_down[size_t(key)] = true;
  if (action == GLFW_RELEASE) {
    input.keys[size_t(key)] = false;
    input.went_up[size_t(key)] = true;
  }
}

void Window::mouse_button_callback(GLFWwindow* window, int button, int action, int) {
  InputState& input = input_of(window);
  if (button < 0 || size_t(button) >= input.mouse_buttons.size()) return;
  if (action == GLFW_PRESS) input.mouse_buttons[size_t(button)] = true;
  if (action == GLFW_RELEASE) input.mouse_buttons[size_t(button)] = false;
}

void Window::cursor_position_callback(GLFWwindow* window, double x, double y) {
  InputState& input = input_of(window);
  // Measured from the start of the frame, not from the last event, so the newest event holds the
  // whole motion: from 100, events at 103 and 110 store 3 and then 10.
  input.cursor_motion = {floor_to_int(x) - input.last_cursor_position[0],
                         floor_to_int(y) - input.last_cursor_position[1]};
}

void Window::focus_callback(GLFWwindow* window, int focused) {
  input_of(window).focused = focused != 0;
}

}  // namespace qm
