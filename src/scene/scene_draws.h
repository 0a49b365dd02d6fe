#pragma once
// What the scene gives the renderer's frame: the scene descriptor, the index
// buffer and the two draw lists (the rest of the frame's input is the
// renderer's FrameInfo, renderer/frame_info.h).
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

// Built once after the upload (Scene::build_frame_info).
struct SceneDraws {
  uint64_t scene_descriptor_address = 0;
  BufferId index_buffer;
  std::vector<MeshDraw> draws;
  std::vector<MeshDraw> foliage_draws;
};

}  // namespace qm
