#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/ids.h"

namespace qm {

// One indexed, instanced draw of a primitive.
struct MeshDraw {
  uint32_t draw_index = 0;  // index of the primitive's MeshDescriptor
  uint32_t vertex_count = 0;
  uint32_t index_count = 0;
  uint32_t first_index = 0;
  uint32_t instance_count = 0;
};
static_assert(sizeof(MeshDraw) == 20);

// The renderer's per-frame input. The scene part is built once after the
// upload; the application overwrites the toggles and flags every frame.
struct FrameInfo {
  // The shading toggles in the order of their keys 0, 1, 2, Shift+2 and 3,
  // each 0 or 1.
  enum Toggle : size_t { OCCLUSION_ONLY, NO_SUN_SHADOWS, CASCADE_COLOURS, SHADING_NORMALS, NO_POINT_LIGHTS };
  std::array<int32_t, 5> toggles{};
  bool reset_history = false;
  bool fog_flag = false;
  bool bypass_upscaler = false;
  uint64_t scene_descriptor_address = 0;
  BufferId index_buffer;
  std::vector<MeshDraw> draws;
  std::vector<MeshDraw> foliage_draws;
};

}  // namespace qm
