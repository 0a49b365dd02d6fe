#include "app/render_switches.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <array>

#include "app/window.h"
#include "renderer/renderer.h"
#include "scene/frame_info.h"

namespace qm {
namespace {

struct QualityKey {
  int key;
  float upscale_factor;
};
constexpr std::array<QualityKey, 5> QUALITY_KEYS{{
    {GLFW_KEY_5, 1.0f},
    {GLFW_KEY_6, 1.5f},
    {GLFW_KEY_7, 1.75f},
    {GLFW_KEY_8, 2.0f},
    {GLFW_KEY_9, 3.0f},
}};

void flip(int32_t& toggle) { toggle = 1 - toggle; }

}  // namespace

void RenderSwitches::apply_keys(const Window& window, Renderer& renderer) {
  if (window.key_pressed(GLFW_KEY_0)) flip(toggle_0);
  if (window.key_pressed(GLFW_KEY_1)) flip(toggle_1);
  if (window.key_pressed(GLFW_KEY_2)) {
    flip(toggle_2);
    if (window.key_down(GLFW_KEY_LEFT_SHIFT)) {
      toggle_2 = 0;
      flip(toggle_shift_2);
    }
  }
  if (window.key_pressed(GLFW_KEY_3)) flip(toggle_3);
  if (window.key_pressed(GLFW_KEY_4)) fog_flag = !fog_flag;
  for (const QualityKey& quality : QUALITY_KEYS) {
    if (window.key_pressed(quality.key)) {
      renderer.set_upscale_factor(quality.upscale_factor);
      reset_history = true;
    }
  }
  if (window.key_pressed(GLFW_KEY_MINUS)) {
    renderer.set_upscale_factor(1.0f);
    bypass_upscaler = !bypass_upscaler;
  }
}

void RenderSwitches::write_to(FrameInfo& info) const {
  info.toggles = {toggle_0, toggle_1, toggle_2, toggle_shift_2, toggle_3};
  info.reset_history = reset_history;
  info.fog_flag = fog_flag;
  info.bypass_upscaler = bypass_upscaler;
}

void RenderSwitches::frame_submitted() { reset_history = false; }

}  // namespace qm
