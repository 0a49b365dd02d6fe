#pragma once
// One Application (window, renderer, the built-in scene) per test, and the
// key state of a frame for driving its switches without X events.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "app/application.h"
#include "bench_runner.h"
#include "validation.h"

namespace qm_test {

class ApplicationTest : public testing::Test {
 protected:
  std::unique_ptr<qm::Application> app;

  void SetUp() override { app = std::make_unique<qm::Application>(); }
  // Every frame draws through the bindless set, which this layer version
  // reports as accesses to all of its images (see
  // without_bindless_false_positives); anything else fails the test.
  void TearDown() override {
    app.reset();
    EXPECT_EQ(without_bindless_false_positives(take_validation_messages()), "");
  }

  qm::Swapchain& swapchain() { return *app->context->swapchain; }

  // Frames until `done` holds (at most 100 frames).
  bool frames_until(const std::function<bool()>& done) {
    for (int i = 0; i < 100; ++i) {
      app->frame();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The key state of a frame in which `key` went down (or is held, for a
  // modifier) and every other key is up.
  void press(int key, int held = -1) {
    qm::InputState& input = *app->window->input;
    input.keys.fill(false);
    input.previous_keys.fill(false);
    input.went_down.fill(false);
    input.went_up.fill(false);
    input.keys.at(size_t(key)) = true;
    if (held >= 0) input.keys.at(size_t(held)) = input.previous_keys.at(size_t(held)) = true;
  }
  // The switch keys of that frame, as handle_input applies them.
  void apply(int key, int held = -1) {
    press(key, held);
    app->switches.apply_keys(*app->window, *app->renderer);
    app->window->input->keys.fill(false);
    app->window->input->previous_keys.fill(false);
  }
};

}  // namespace qm_test
