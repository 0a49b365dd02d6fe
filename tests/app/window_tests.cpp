/*
 * Opens a real qm::Window through GLFW and checks what its input, size, focus and close queries
 * report. Most tests call the window's static callbacks themselves, straight after a pump, so the
 * outcome does not depend on when the X server delivers anything. The callbacks change the input
 * state, poll_events starts a new frame by making that state the past, and the queries compare the
 * two. So the order in a test matters: pump, callback, query. One test sends true X events through
 * xdotool instead, and the last takes the display away to see the constructor fail.
 */
#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/window.h"
#include "window_errors.h"
#include "x_input.h"

namespace {

// Callbacks called right after poll_events act as if GLFW had delivered the
// events inside that pump: the queries then see "the state after this pump".
class WindowTest : public testing::Test {
 protected:
  // gtest builds a new fixture for each test, so every test gets its own window and no held key or
  // button carries over.
  std::unique_ptr<qm::Window> window = std::make_unique<qm::Window>(320, 200, "Window test");
  GLFWwindow* handle() const { return window->glfw_handle(); }
  // Takes effect at once, without GLFW's event queue. Scancode and modifiers are passed as 0.
  void key(int key, int action) { qm::Window::key_callback(handle(), key, 0, action, 0); }
  void button(int button, int action) { qm::Window::mouse_button_callback(handle(), button, action, 0); }
};

TEST_F(WindowTest, StartsWithTheRequestedSizeTitleAndAFreeCursor) {
  EXPECT_EQ(window->get_width(), 320u);
  EXPECT_EQ(window->get_height(), 200u);
  EXPECT_EQ(window->get_title(), "Window test");
  EXPECT_TRUE(window->is_focused());
  EXPECT_FALSE(window->is_cursor_captured());
  // A GLFW callback receives only the GLFWwindow*, so the user pointer has to lead to the very
  // input object that the queries read.
  EXPECT_EQ(glfwGetWindowUserPointer(handle()), window->input.get());
  EXPECT_NE(window->native_handle().window, 0u);
  EXPECT_NE(window->native_handle().display, nullptr);
}

TEST_F(WindowTest, HeldKeyIsDownEveryFrameButPressedOnlyOnTheFirst) {
  window->poll_events();
  key(GLFW_KEY_W, GLFW_PRESS);
  EXPECT_TRUE(window->key_down(GLFW_KEY_W));
  EXPECT_TRUE(window->key_pressed(GLFW_KEY_W));
  for (int frame = 0; frame < 3; ++frame) {
    // After this pump W is down in the past state as well, so the press is no longer new although
    // the key is still held.
    window->poll_events();
    key(GLFW_KEY_W, GLFW_REPEAT);  // auto-repeat adds nothing
    EXPECT_TRUE(window->key_down(GLFW_KEY_W));
    EXPECT_FALSE(window->key_pressed(GLFW_KEY_W));
    EXPECT_FALSE(window->key_released(GLFW_KEY_W));
  }
  window->poll_events();
  key(GLFW_KEY_W, GLFW_RELEASE);
  EXPECT_FALSE(window->key_down(GLFW_KEY_W));
  EXPECT_TRUE(window->key_released(GLFW_KEY_W));
  window->poll_events();
  EXPECT_FALSE(window->key_released(GLFW_KEY_W));
}

// A tap shorter than a frame: the key went down and up within one pump. It
// is pressed (and released) in that frame but never down, and the next
// frame sees nothing of it.
TEST_F(WindowTest, PressAndReleaseWithinOnePumpArePressedAndReleasedButNotDown) {
  window->poll_events();
  key(GLFW_KEY_M, GLFW_PRESS);
  key(GLFW_KEY_M, GLFW_RELEASE);
  // The key is up before and after the pump, so comparing the down states of two frames would miss
  // the tap. The edges have to be kept apart from the held state.
  EXPECT_FALSE(window->key_down(GLFW_KEY_M));
  EXPECT_TRUE(window->key_pressed(GLFW_KEY_M));
  EXPECT_TRUE(window->key_released(GLFW_KEY_M));
  window->poll_events();
  EXPECT_FALSE(window->key_pressed(GLFW_KEY_M));
  EXPECT_FALSE(window->key_released(GLFW_KEY_M));

  // A held key let go and pressed again within one pump is pressed again.
  key(GLFW_KEY_W, GLFW_PRESS);
  // Makes the first press part of the past, so that the press seen below can only come from the
  // second one.
  window->poll_events();
  key(GLFW_KEY_W, GLFW_RELEASE);
  key(GLFW_KEY_W, GLFW_PRESS);
  // Down before and down after, yet both edges are reported: a release and a new press in one pump
  // do not cancel out.
  EXPECT_TRUE(window->key_down(GLFW_KEY_W));
  EXPECT_TRUE(window->key_pressed(GLFW_KEY_W));
  EXPECT_TRUE(window->key_released(GLFW_KEY_W));
}

TEST_F(WindowTest, UnknownAndOutOfRangeKeysChangeNothing) {
  window->poll_events();
  const qm::InputState before = *window->input;
  // GLFW_KEY_UNKNOWN is -1 and would index in front of the key table. 512 and 100000 are above
  // GLFW's last key code, 348.
  key(GLFW_KEY_UNKNOWN, GLFW_PRESS);
  key(512, GLFW_PRESS);
  key(100000, GLFW_PRESS);
  EXPECT_EQ(window->input->keys, before.keys);
  // The callback ignores a bad key, because an exception must not travel through GLFW's C code. A
  // query is called by C++ code and throws instead.
  EXPECT_THROW((void)window->key_down(512), std::out_of_range);
  EXPECT_THROW((void)window->key_pressed(-1), std::out_of_range);
}

TEST_F(WindowTest, MouseButtonsHaveEdgesAndButtonsFiveToSevenChangeNothing) {
  window->poll_events();
  button(GLFW_MOUSE_BUTTON_LEFT, GLFW_PRESS);
  // Index 4 is the highest button that is stored; the loop below shows that 5 is already ignored.
  button(4, GLFW_PRESS);
  EXPECT_TRUE(window->button_down(GLFW_MOUSE_BUTTON_LEFT));
  EXPECT_TRUE(window->button_pressed(GLFW_MOUSE_BUTTON_LEFT));
  EXPECT_TRUE(window->button_pressed(4));

  window->poll_events();
  // Copied after the pump, when the left button and button 4 are held in both the current and the
  // previous state, so a stray write to either one would show.
  const qm::InputState before = *window->input;
  // GLFW numbers its mouse buttons 0 to 7, so these three can arrive from a real mouse and must be
  // dropped without touching a neighbour.
  for (int b = 5; b <= 7; ++b) {
    button(b, GLFW_PRESS);
    button(b, GLFW_RELEASE);
  }
  button(-1, GLFW_PRESS);
  EXPECT_EQ(window->input->mouse_buttons, before.mouse_buttons);
  EXPECT_EQ(window->input->previous_mouse_buttons, before.previous_mouse_buttons);
  EXPECT_TRUE(window->button_down(GLFW_MOUSE_BUTTON_LEFT));
  EXPECT_FALSE(window->button_pressed(GLFW_MOUSE_BUTTON_LEFT));

  button(GLFW_MOUSE_BUTTON_LEFT, 7);  // neither press nor release
  EXPECT_TRUE(window->button_down(GLFW_MOUSE_BUTTON_LEFT));
  button(GLFW_MOUSE_BUTTON_LEFT, GLFW_RELEASE);
  EXPECT_TRUE(window->button_released(GLFW_MOUSE_BUTTON_LEFT));
}

TEST_F(WindowTest, CursorMotionIsMeasuredFromThePositionAtTheStartOfThePump) {
  // Moves the real cursor before the pump, which then takes (100, 50) as the starting point for
  // this frame's motion.
  glfwSetCursorPos(handle(), 100.0, 50.0);
  window->poll_events();
  EXPECT_EQ(window->input->last_cursor_position, (std::array<int32_t, 2>{100, 50}));
  EXPECT_EQ(window->mouse_delta_x(), 0);
  EXPECT_EQ(window->mouse_delta_y(), 0);
  // Overwritten, not added up; coordinates are floored.
  qm::Window::cursor_position_callback(handle(), 103.0, 40.0);
  // Only the latest position counts: 110.75 floors to 110 and 110 - 100 = 10; 44.25 floors to 44
  // and 44 - 50 = -6.
  qm::Window::cursor_position_callback(handle(), 110.75, 44.25);
  EXPECT_EQ(window->mouse_delta_x(), 10);
  EXPECT_EQ(window->mouse_delta_y(), -6);
  // The negative coordinate tells floor from truncation: -0.5 floors to -1, and -1 - 50 = -51,
  // where truncation would give -50.
  qm::Window::cursor_position_callback(handle(), 99.5, -0.5);
  EXPECT_EQ(window->mouse_delta_x(), -1);
  EXPECT_EQ(window->mouse_delta_y(), -51);
  window->poll_events();
  EXPECT_EQ(window->mouse_delta_x(), 0);
  EXPECT_EQ(window->mouse_delta_y(), 0);
}

TEST_F(WindowTest, CapturedMotionIsMeasuredFromTheFixedPoint) {
  window->capture_cursor();
  EXPECT_TRUE(window->is_cursor_captured());
  for (int frame = 0; frame < 3; ++frame) {
    window->poll_events();
    double x = 0.0, y = 0.0;
    // Asks GLFW itself, not the window's stored state: after every pump the cursor is back at the
    // fixed point, so motion cannot pile up over the frames.
    glfwGetCursorPos(handle(), &x, &y);
    EXPECT_EQ(x, -10000.0);
    EXPECT_EQ(y, -10000.0);
  }
  // No motion during a pump: (0, 0).
  EXPECT_EQ(window->mouse_delta_x(), 0);
  EXPECT_EQ(window->mouse_delta_y(), 0);
  EXPECT_EQ(window->input->last_cursor_position, (std::array<int32_t, 2>{-10000, -10000}));
  // -9993 - (-10000) = 7 and -10004 - (-10000) = -4.
  qm::Window::cursor_position_callback(handle(), -9993.0, -10004.0);
  EXPECT_EQ(window->mouse_delta_x(), 7);
  EXPECT_EQ(window->mouse_delta_y(), -4);
  window->release_cursor();
  EXPECT_FALSE(window->is_cursor_captured());
}

TEST_F(WindowTest, ResizedFlagLastsExactlyOnePumpAndCountsOnce) {
  window->poll_events();
  qm::Window::framebuffer_size_callback(handle(), 300, 200);
  // A second callback in the same pump, even with a size of 0 by 0, leaves the flag set.
  qm::Window::framebuffer_size_callback(handle(), 0, 0);
  EXPECT_TRUE(window->input->framebuffer_resized);
  window->poll_events();
  EXPECT_FALSE(window->input->framebuffer_resized);
}

TEST_F(WindowTest, FocusAndCloseCallbacksSetTheirFlags) {
  window->poll_events();
  qm::Window::focus_callback(handle(), GLFW_FALSE);
  EXPECT_FALSE(window->is_focused());
  // Any non-zero value means focused; a comparison with GLFW_TRUE, which is 1, would fail here.
  qm::Window::focus_callback(handle(), 2);
  EXPECT_TRUE(window->is_focused());
  qm::Window::close_callback(handle());
  // poll_events returns whether closing was requested, and pumping does not clear the request.
  EXPECT_TRUE(window->poll_events());
  EXPECT_TRUE(window->poll_events());  // the request stays
}

TEST_F(WindowTest, CursorInWindowIncludesBothEdges) {
  struct Case {
    double x, y;
    bool inside;
  };
  // Both 0 and the full size count as inside, so x = 320 is in and 321 is out.
  const Case cases[] = {{0, 0, true}, {320, 200, true}, {160, 100, true},
                        {321, 100, false}, {160, 201, false}, {-1, 0, false}, {0, -1, false}};
  // Away from the screen's corner, so that positions left of and above the
  // window exist.
  glfwSetWindowPos(handle(), 40, 40);
  window->poll_events();
  for (const Case& c : cases) {
    // No pump runs inside the loop, so the three queries have to follow the cursor without one.
    glfwSetCursorPos(handle(), c.x, c.y);
    EXPECT_EQ(window->cursor_in_window(), c.inside) << c.x << ", " << c.y;
    EXPECT_EQ(window->cursor_x(), int32_t(c.x));
    EXPECT_EQ(window->cursor_y(), int32_t(c.y));
  }
}

TEST_F(WindowTest, SettersReplaceOneDimensionAndKeepTheRequestedSize) {
  window->set_width(300);
  EXPECT_EQ(window->get_width(), 300u);
  EXPECT_EQ(window->get_height(), 200u);
  window->set_height(150);
  EXPECT_EQ(window->get_width(), 300u);
  EXPECT_EQ(window->get_height(), 150u);
  // The public fields keep the size asked for at construction, while the getters follow the
  // setters.
  EXPECT_EQ(window->width, 320u);
  EXPECT_EQ(window->height, 200u);
}

// Real X events from xdotool, delivered by the pump.
TEST_F(WindowTest, RealKeyAndResizeEventsGoThroughThePump) {
  // Key events go to the window that has the focus; without this W would never arrive.
  qm_test::focus_window(*window);
  qm_test::xdotool("keydown w");
  // Pumping stops in the frame that first shows W down. One pump more and key_pressed below would
  // already be false.
  ASSERT_TRUE(qm_test::pump_until(*window, [&] { return window->key_down(GLFW_KEY_W); }));
  EXPECT_TRUE(window->key_pressed(GLFW_KEY_W));
  window->poll_events();
  EXPECT_TRUE(window->key_down(GLFW_KEY_W));
  EXPECT_FALSE(window->key_pressed(GLFW_KEY_W));
  qm_test::xdotool("keyup w");
  ASSERT_TRUE(qm_test::pump_until(*window, [&] { return !window->key_down(GLFW_KEY_W); }));
  EXPECT_TRUE(window->key_released(GLFW_KEY_W));

  // Both events reach the server before the pump: a tap, pressed in that
  // frame but not down.
  qm_test::xdotool("keydown d keyup d");
  // Gives both events time to arrive without pumping. A pump in between could split the tap over
  // two frames.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  window->poll_events();
  EXPECT_FALSE(window->key_down(GLFW_KEY_D));
  EXPECT_TRUE(window->key_pressed(GLFW_KEY_D));
  window->poll_events();
  EXPECT_FALSE(window->key_pressed(GLFW_KEY_D));

  // --sync waits until the pointer has moved, so the button goes down over this window.
  qm_test::xdotool("mousemove --sync --window " + std::to_string(window->native_handle().window) +
                   " 10 10 mousedown 1");
  ASSERT_TRUE(qm_test::pump_until(*window, [&] { return window->button_down(GLFW_MOUSE_BUTTON_LEFT); }));
  qm_test::xdotool("mouseup 1");
  ASSERT_TRUE(qm_test::pump_until(*window, [&] { return window->button_released(GLFW_MOUSE_BUTTON_LEFT); }));

  window->set_width(256);
  ASSERT_TRUE(qm_test::pump_until(*window, [&] { return window->input->framebuffer_resized; }));
  window->poll_events();
  EXPECT_FALSE(window->input->framebuffer_resized);
}

// Does not use the fixture: its window would keep GLFW initialised, and glfwInit then succeeds at
// once without looking for a display.
TEST(WindowCreation, WithoutADisplayGlfwInitFailsWithGlfwsReason) {
  const char* display = std::getenv("DISPLAY");
  ASSERT_NE(display, nullptr);
  // A copy, because the pointer from getenv need not survive the unsetenv below.
  const std::string saved = display;
  unsetenv("DISPLAY");
  try {
    qm::Window window(64, 64, "no display");
    // Records the failure without leaving the test, so DISPLAY is still restored below.
    ADD_FAILURE() << "the window was created without a display";
  } catch (const std::runtime_error& error) {
    // GLFW's own reason, and what the program needs.
    EXPECT_TRUE(qm_test::is_no_display_error(error.what())) << error.what();
  }
  setenv("DISPLAY", saved.c_str(), 1);
  // GLFW works again once the display is back.
  qm::Window window(64, 64, "display back");
  EXPECT_EQ(window.get_width(), 64u);
}

}  // namespace
