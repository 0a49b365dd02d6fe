#pragma once
// The renderer's per-frame input: the scene's draws, built once after the
// upload, and the program's switches, which the application overwrites
// every frame.
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "scene/scene_draws.h"
#include "shaders/gpu_types.h"

namespace qm {

struct FrameInfo : SceneDraws {
  // The shading toggles in the order of their keys 0, 1, 2, Shift+2 and 3,
  // each 0 or 1. PROGRAM_TOGGLE gives each one's place in the shading
  // programs' DrawPushConstants::toggles (the TOGGLE_ indices of
  // gpu_types.h), where the renderer puts it.
  enum Toggle : size_t { OCCLUSION_ONLY, NO_SUN_SHADOWS, CASCADE_COLOURS, SHADING_NORMALS, NO_POINT_LIGHTS };
  static constexpr std::array<uint32_t, TOGGLE_COUNT> PROGRAM_TOGGLE = {
      TOGGLE_OCCLUSION_ONLY, TOGGLE_NO_SHADOWS, TOGGLE_CASCADE_COLOURS, TOGGLE_NORMALS, TOGGLE_NO_POINT_LIGHTS};
  std::array<int32_t, TOGGLE_COUNT> toggles{};
  bool reset_history = false;
  bool fog_flag = false;
  bool bypass_upscaler = false;

  FrameInfo() = default;
  // The scene's part, every switch off (implicit: a scene's draws are a
  // frame's input).
  FrameInfo(SceneDraws scene) : SceneDraws(std::move(scene)) {}
};

}  // namespace qm
