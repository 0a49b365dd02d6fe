/*
 * Keeps the keyboard's switches between frames and copies them into each frame's FrameInfo.
 * apply_keys acts on the renderer at once for the upscale factor, while the other switches wait
 * for write_to. A history reset stays pending until frame_submitted, so that call belongs after a
 * frame that really went out.
 */
#include "app/render_switches.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <array>

#include "app/window.h"
#include "renderer/renderer.h"
#include "renderer/frame_info.h"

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

// Works only while the toggle is 0 or 1.
void flip(int32_t& toggle) { toggle = 1 - toggle; }

}  // namespace

bool RenderSwitches::apply_keys(const Window& window, Renderer& renderer) {
  bool rebuilt = false;
  if (window.key_pressed(GLFW_KEY_0)) flip(occlusion_only);
  if (window.key_pressed(GLFW_KEY_1)) flip(no_sun_shadows);
  if (window.key_pressed(GLFW_KEY_2)) {
    flip(cascade_colours);
    // Held, or tapped with 2 within this frame: a quick Shift+2 is over
    // before the frame sees it.
    if (window.key_down(GLFW_KEY_LEFT_SHIFT) || window.key_pressed(GLFW_KEY_LEFT_SHIFT)) {
      // Cleared, not flipped back, so Shift+2 ends with the cascade colours off whatever they were
      // before.
      cascade_colours = 0;
      flip(shading_normals);
    }
  }
  if (window.key_pressed(GLFW_KEY_3)) flip(no_point_lights);
  if (window.key_pressed(GLFW_KEY_4)) fog_flag = !fog_flag;
  for (const QualityKey& quality : QUALITY_KEYS) {
    if (window.key_pressed(quality.key)) {
      renderer.set_upscale_factor(quality.upscale_factor);
      reset_history = true;
      rebuilt = true;
    }
  }
  if (window.key_pressed(GLFW_KEY_MINUS)) {
    // The factor goes to 1 when the bypass is switched on and when it is switched off; an earlier
    // factor does not come back by itself.
    renderer.set_upscale_factor(1.0f);
    bypass_upscaler = !bypass_upscaler;
    rebuilt = true;
  }
  return rebuilt;
}

void RenderSwitches::write_to(FrameInfo& info) const {
  info.toggles[FrameInfo::OCCLUSION_ONLY] = occlusion_only;
  info.toggles[FrameInfo::NO_SUN_SHADOWS] = no_sun_shadows;
  info.toggles[FrameInfo::CASCADE_COLOURS] = cascade_colours;
  info.toggles[FrameInfo::SHADING_NORMALS] = shading_normals;
  info.toggles[FrameInfo::NO_POINT_LIGHTS] = no_point_lights;
  info.reset_history = reset_history;
  info.fog_flag = fog_flag;
  info.bypass_upscaler = bypass_upscaler;
}

void RenderSwitches::frame_submitted() { reset_history = false; }

}  // namespace qm
