#pragma once
#include <cstdint>

namespace qm {

struct FrameInfo;
struct Renderer;
struct Window;

// The run-time switches the keyboard flips. They are handed to the renderer
// in every frame's FrameInfo; the upscale factor itself lives in the
// Renderer.
struct RenderSwitches {
  // The shading toggles, 0 or 1, with their keys.
  int32_t cascade_colours = 0;  // 2
  int32_t shading_normals = 0;  // Shift+2
  int32_t occlusion_only = 0;   // 0
  int32_t no_sun_shadows = 0;   // 1
  int32_t no_point_lights = 0;  // 3
  bool fog_flag = false;
  bool reset_history = false;  // true until a frame is submitted after a quality or camera-mode change
  bool bypass_upscaler = false;

  // The keys 0 to 9 and minus that went down this frame, in that order. A
  // quality key (5 to 9) or minus rebuilds the renderer's swapchain and
  // size-dependent targets at once; returns whether one did.
  bool apply_keys(const Window& window, Renderer& renderer);
  // Copies the toggles and flags into the frame info.
  void write_to(FrameInfo& info) const;
  // The renderer submitted a frame with these switches: the history reset
  // has been done. (A frame skipped for want of a swapchain image keeps it.)
  void frame_submitted();
};

}  // namespace qm
