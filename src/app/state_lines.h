#pragma once
// The lines the program prints on standard output, besides the frame
// statistics: the state at start, then one line for every switch as it
// takes effect. Each line is "state: <switch> <value>", sometimes followed
// by a hint for people in parentheses; the README lists them.
#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shaders/gpu_types.h"

namespace qm {

struct ProgramState {
  float upscale_factor = 0.0f;
  VkExtent2D render_size{};
  VkExtent2D display_size{};
  bool bypass_upscaler = false;
  bool fly_mode = false;
  std::array<int32_t, TOGGLE_COUNT> toggles{};  // as FrameInfo::toggles: keys 0, 1, 2, Shift+2, 3
  bool fog_flag = false;
  bool cursor_captured = false;
};

// The lines that tell `now` from `before`, in the order factor, bypass,
// camera, toggles, fog, cursor; every line when there is no `before`. The
// factor line also comes when `targets_rebuilt` (a quality key sets the
// factor it already had).
std::vector<std::string> state_lines(const std::optional<ProgramState>& before, const ProgramState& now,
                                     bool targets_rebuilt = false);

}  // namespace qm
