/*
 * Works out the numbers the renderer hands to the GPU: sizes, dispatch counts, SSAO samples,
 * sampler settings, lights and camera records. The display size and upscale factor give the render
 * size, and the tile counts, depth limits size and reduction plan follow from that. Matrix work
 * converts to the camera's Mat4, uses its functions and converts back. Nothing is kept between
 * calls, so equal arguments give equal results.
 */
#include "renderer/render_math.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <cmath>
#include <random>

namespace qm {

VkExtent2D render_size(VkExtent2D display, float factor) {
  // 1920 x 1080 at factor 1.5 gives 1280 x 720. An axis smaller than the factor truncates to 0, so
  // the caller has to raise it to 1.
  return {uint32_t(float(display.width) / factor), uint32_t(float(display.height) / factor)};
}

VkExtent2D screen_dispatch_size(VkExtent2D render) { return dispatch_size(render, {SCREEN_TILE, SCREEN_TILE}); }

namespace {

VkExtent2D depth_tiles(VkExtent2D render) { return dispatch_size(render, {DEPTH_TILE, DEPTH_TILE}); }

}  // namespace

uint64_t depth_limits_size(VkExtent2D render) {
  const VkExtent2D tiles = depth_tiles(render);
  // Widening the first operand makes the whole product 64-bit. The 8 bytes are the two 4-byte
  // floats of one tile.
  return uint64_t(tiles.width) * tiles.height * 8;
}

ReductionPlan depth_reduction_plan(VkExtent2D render) {
  ReductionPlan plan;
  plan.first_groups = depth_tiles(render);
  uint32_t count = plan.first_groups.width * plan.first_groups.height;
  uint32_t groups = group_count(count, DEPTH_PAIRS_PER_GROUP);
  while (true) {
    // Pushing before the test is what guarantees a pass even for a single tile. If a group took
    // 100 pairs, 3600 tiles would give {36, 3600} and then {1, 36}.
    plan.subsequent.push_back({groups, count});
    if (groups <= 1) break;
    count = groups;
    groups = group_count(count, DEPTH_PAIRS_PER_GROUP);
  }
  return plan;
}

// The upper end is reachable: 0xFFFFFFFF rounds up to 2^32 as a float and gives exactly 1.
float unit_value(uint32_t u) { return float(u) * 0x1p-32f; }

SsaoData generate_ssao_data() {
  std::mt19937 generator(SSAO_SEED);
  SsaoData data;
  for (uint32_t j = 0; j < SSAO_KERNEL_SIZE; ++j) {
    const float t = float(j) * 0.03125f;
    // The scale runs from 0.1 at j = 0 through 0.325 at j = 16 to about 0.945 at j = 31, which
    // crowds the early samples near the origin.
    const float scale = t * t * 0.9f + 0.1f;
    // The first draw ends up in z and the third in x, so reordering these statements changes the
    // kernel for the same seed.
    const float u1 = unit_value(uint32_t(generator()));
    const float u2 = unit_value(uint32_t(generator()));
    const float u3 = unit_value(uint32_t(generator()));
    data.kernel[j] = {(2.0f * u3 - 1.0f) * scale, (2.0f * u2 - 1.0f) * scale, (u1 * 0.8f + 0.2f) * scale};
  }
  // The noise continues the generator after the kernel's 96 draws; a different kernel size would
  // change the noise as well.
  for (auto& entry : data.noise) {
    const float u1 = unit_value(uint32_t(generator()));
    const float u2 = unit_value(uint32_t(generator()));
    const float u3 = unit_value(uint32_t(generator()));
    entry = {2.0f * u3 - 1.0f, 2.0f * u2 - 1.0f, 2.0f * u1 - 1.0f, 0.0f};
  }
  return data;
}

SamplerInfo repeat_sampler_info(float upscale_factor) {
  // The mip bias is -1 at factor 1 and log2(0.5) - 1 = -2 at factor 2.
  return {.address_mode_u = VK_SAMPLER_ADDRESS_MODE_REPEAT,
          .address_mode_v = VK_SAMPLER_ADDRESS_MODE_REPEAT,
          .address_mode_w = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
          .mip_lod_bias = std::log2(1.0f / upscale_factor) - 1.0f,
          .enable_anisotropy = true,
          .max_anisotropy = 16.0f,
          .border_color = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK,
          .name = "repeat sampler"};
}

SamplerInfo linear_sampler_info() {
  return {.address_mode_u = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER,
          .address_mode_v = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER,
          .address_mode_w = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,
          .mip_lod_bias = 0.5f,
          .border_color = VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK,
          .name = "linear sampler"};
}

SamplerInfo no_mip_sampler_info() { return {.mip_lod_bias = 0.0f, .name = "no mip sampler"}; }

std::array<gpu::LightInfo, LIGHT_SLOT_COUNT> built_in_lights() {
  return {{
      {{4.0f, -4.5f, 0.3f, 0.8f, 0.451f, 0.278f, 0.6f, 0.05f, 0.02f, 0.5f}},
      {{3.0f, 3.5f, 0.5f, 0.8f, 0.451f, 0.278f, 0.4f, 0.05f, 0.02f, 0.01f}},
      {{2.7f, -1.0f, 0.3f, 0.8f, 0.451f, 0.278f, 0.4f, 0.05f, 0.02f, 0.01f}},
      {{-4.2f, 0.0f, 0.6f, 0.8f, 0.451f, 0.278f, 0.4f, 0.05f, 0.02f, 0.01f}},
      {{-2.5f, -2.0f, 0.4f, 0.8f, 0.451f, 0.278f, 0.5f, 0.05f, 0.02f, 0.5f}},
      {{1.0f, -7.0f, 0.6f, 0.8f, 0.451f, 0.278f, 0.6f, 0.05f, 0.02f, 0.01f}},
      {{-4.5f, -5.0f, 0.3f, 0.8f, 0.451f, 0.278f, 0.3f, 0.05f, 0.02f, 0.01f}},
      {{-4.7f, 5.2f, 0.55f, 0.8f, 0.451f, 0.278f, 0.5f, 0.05f, 0.02f, 0.01f}},
      {},
      {},
  }};
}

namespace {

Mat4 to_camera_matrix(const gpu::mat4& m) {
  Mat4 result{};
  std::copy(std::begin(m.m), std::end(m.m), result.begin());
  return result;
}

}  // namespace

gpu::mat4 multiply(const gpu::mat4& a, const gpu::mat4& b) {
  // Converting to Mat4 selects the camera's overload; passing a and b directly would call this
  // function again.
  return to_gpu_matrix(multiply(to_camera_matrix(a), to_camera_matrix(b)));
}

gpu::mat4 inverse(const gpu::mat4& m) { return to_gpu_matrix(inverse(to_camera_matrix(m))); }

gpu::mat4 jitter_projection(const gpu::mat4& projection, std::array<float, 2> jitter, VkExtent2D render) {
  gpu::mat4 translation{};
  // Indices 0, 5, 10 and 15 are the diagonal.
  for (int i = 0; i < 4; ++i) translation.m[5 * i] = 1.0f;
  // Clip space is 2 wide, so a jitter of 0.5 pixel at width 1280 becomes 1 / 1280. Multiplying
  // from the left scales the shift by w, and it stays constant on screen after the perspective
  // divide.
  translation.m[12] = 2.0f * jitter[0] / float(render.width);
  translation.m[13] = 2.0f * jitter[1] / float(render.height);
  return multiply(translation, projection);
}

gpu::mat4 to_gpu_matrix(const Mat4& m) {
  gpu::mat4 result{};
  std::copy(m.begin(), m.end(), result.m);
  return result;
}

namespace {

gpu::vec3 to_gpu(const Vec3& v) { return {v.x, v.y, v.z}; }

}  // namespace

gpu::CameraInfo make_camera_info(const CameraState& camera, const gpu::mat4& jittered_projection,
                                 const gpu::mat4& previous_view_projection) {
  gpu::CameraInfo info{};
  info.position = to_gpu(camera.position);
  info.frustum_right = to_gpu(camera.frustum_right);
  info.frustum_down = to_gpu(camera.frustum_down);
  info.forward = to_gpu(camera.forward);
  info.view = to_gpu_matrix(camera.view);
  info.inverse_view = inverse(info.view);
  info.projection = to_gpu_matrix(camera.projection);
  info.inverse_projection = inverse(info.projection);
  info.jittered_projection = jittered_projection;
  info.inverse_jittered_projection = inverse(jittered_projection);
  info.view_projection = to_gpu_matrix(camera.view_projection);
  info.inverse_view_projection = inverse(info.view_projection);
  info.previous_view_projection = previous_view_projection;
  info.jittered_view_projection = multiply(jittered_projection, info.view);
  return info;
}

std::array<int32_t, TOGGLE_COUNT> shading_toggle_order(const std::array<int32_t, TOGGLE_COUNT>& frame_toggles) {
  std::array<int32_t, TOGGLE_COUNT> toggles{};
  // PROGRAM_TOGGLE must hit every slot once: a repeated target would overwrite one toggle and
  // leave another slot at 0.
  for (size_t key = 0; key < TOGGLE_COUNT; ++key) toggles[FrameInfo::PROGRAM_TOGGLE[key]] = frame_toggles[key];
  return toggles;
}

std::string stats_line(float frame_time) {
  // 0.25 seconds gives 250 and 4.
  return fmt::format("CPU frame time {}ms FPS {}", 1000.0 * double(frame_time), 1.0 / double(frame_time));
}

}  // namespace qm
