#pragma once
// The renderer's CPU-side arithmetic: sizes and dispatch plans, the seeded
// SSAO kernel and noise, the built-in lights, matrix helpers and the
// statistics line. Pure functions, no GPU objects.
#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "camera/camera_state.h"
#include "core/resources.h"
#include "renderer/frame_info.h"
#include "shaders/constants.h"
#include "shaders/gpu_types.h"

namespace qm {

// Unit length, 45 degrees above the x-y plane.
inline constexpr gpu::vec3 SUN_DIRECTION{-0.46219581f, -0.53514016f, 0.70710677f};

// The numbers the shader programs share (group sizes, cascades, light
// slots) are in shaders/constants.h.
inline constexpr uint32_t CAMERA_SLOT_COUNT = 3;
inline constexpr uint32_t BUILT_IN_LIGHT_COUNT = 8;
inline constexpr uint32_t SSAO_KERNEL_SIZE = 32;
inline constexpr uint32_t SSAO_NOISE_SIZE = 16;
inline constexpr uint32_t SSAO_SEED = 747474;
inline constexpr uint32_t CASCADE_DATA_SIZE = 272;

// Each axis: float(display) / factor in single precision, truncated.
VkExtent2D render_size(VkExtent2D display, float factor);

// The groups of `group` pixels (or texels) each that cover `size`, per axis.
// Every dispatch size of the frame comes from here.
constexpr VkExtent2D dispatch_size(VkExtent2D size, VkExtent2D group) {
  return {group_count(size.width, group.width), group_count(size.height, group.height)};
}

// Groups of the SCREEN_TILE x SCREEN_TILE SSAO and fog dispatches.
VkExtent2D screen_dispatch_size(VkExtent2D render);

// One (minimum, maximum) pair of floats per DEPTH_TILE x DEPTH_TILE tile.
uint64_t depth_limits_size(VkExtent2D render);

// The ESM blur's groups per cascade (esm_first_pass.comp and
// esm_second_pass.comp say what a group does): the first pass runs one group
// per ESM_SEGMENT texels of every row; the second one per ESM_BLOCK x
// ESM_BLOCK block, the blocks laid out in as many rows of groups as the
// first pass has columns.
struct EsmDispatch {
  VkExtent2D first{};
  VkExtent2D second{};
};
constexpr EsmDispatch esm_dispatch_sizes() {
  const VkExtent2D first = dispatch_size({CASCADE_SIZE, CASCADE_SIZE}, {ESM_SEGMENT, 1});
  const uint32_t blocks = group_count(CASCADE_SIZE, ESM_BLOCK) * group_count(CASCADE_SIZE, ESM_BLOCK);
  return {first, {blocks / first.width, first.width}};
}

struct ReductionPass {
  uint32_t groups = 0;
  uint32_t previous_count = 0;
  friend bool operator==(const ReductionPass&, const ReductionPass&) = default;
};

// The first pass runs one group per tile; every subsequent pass reduces the
// previous pass's pairs, DEPTH_PAIRS_PER_GROUP per group, until one group
// remains. At least one subsequent pass always runs.
struct ReductionPlan {
  VkExtent2D first_groups{};
  std::vector<ReductionPass> subsequent;
};
ReductionPlan depth_reduction_plan(VkExtent2D render);

// The SSAO sample kernel (32 offsets in the +z hemisphere, growing with the
// index) and the 4 x 4 rotation noise, from one MT19937 seeded 747474.
struct SsaoData {
  std::array<gpu::vec3, SSAO_KERNEL_SIZE> kernel{};
  std::array<gpu::vec4, SSAO_NOISE_SIZE> noise{};
};
SsaoData generate_ssao_data();
// float(u) * 2^-32: a generator output as a value in [0, 1].
float unit_value(uint32_t u);

// The renderer's three samplers. Material textures repeat, anisotropic, with
// a mip bias of log2(1 / factor) - 1 for the upscale factor at start;
// screen-space targets clamp to an opaque black border; the shadow atlas has
// no mip bias.
SamplerInfo repeat_sampler_info(float upscale_factor);
SamplerInfo linear_sampler_info();
SamplerInfo no_mip_sampler_info();

// Ten slots; the first eight hold the built-in lights, the last two zero.
std::array<gpu::LightInfo, LIGHT_SLOT_COUNT> built_in_lights();

// The camera's matrix product and inverse (camera_state.h) on the shaders'
// record type: 4 x 4 column-major, element [column][row] is
// m[4 * column + row].
gpu::mat4 multiply(const gpu::mat4& a, const gpu::mat4& b);
gpu::mat4 inverse(const gpu::mat4& m);
// T x projection, T the identity with column 3 rows 0 and 1 set to
// (2 jitter.x / width, 2 jitter.y / height).
gpu::mat4 jitter_projection(const gpu::mat4& projection, std::array<float, 2> jitter, VkExtent2D render);

// A camera matrix as the shaders' record type.
gpu::mat4 to_gpu_matrix(const Mat4& m);

// Camera record n lives in slot n mod 3 of "camera info buffer".
constexpr uint32_t camera_slot(uint32_t frame) { return frame % CAMERA_SLOT_COUNT; }
constexpr uint32_t camera_slot_offset(uint32_t frame) {
  return camera_slot(frame) * uint32_t(sizeof(gpu::CameraInfo));
}

// The frame's camera record: the state's vectors and matrices, their CPU
// inverses, the jittered projection and the previous frame's
// view-projection.
gpu::CameraInfo make_camera_info(const CameraState& camera, const gpu::mat4& jittered_projection,
                                 const gpu::mat4& previous_view_projection);

// The toggles from FrameInfo's key order to the shading programs' order
// (FrameInfo::PROGRAM_TOGGLE).
std::array<int32_t, TOGGLE_COUNT> shading_toggle_order(const std::array<int32_t, TOGGLE_COUNT>& frame_toggles);

// "CPU frame time {}ms FPS {}" with 1000 x and 1 / frame_time in double.
std::string stats_line(float frame_time);

}  // namespace qm
