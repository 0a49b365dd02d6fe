#include "renderer/renderer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/check.h"
#include "core/context.h"

namespace qm {

namespace {

const std::filesystem::path SHADER_DIRECTORY = "./src/shaders/bin/";

constexpr VkFormat NORMALS_FORMAT = VK_FORMAT_R16_UINT;
constexpr VkFormat MOTION_FORMAT = VK_FORMAT_R16G16_SFLOAT;
constexpr VkFormat COLOUR_FORMAT = VK_FORMAT_R16G16B16A16_SFLOAT;
constexpr VkFormat DEPTH_FORMAT = VK_FORMAT_D32_SFLOAT;
constexpr VkExtent2D SHADOW_ATLAS_SIZE = {CASCADE_SIZE * CASCADE_COUNT, CASCADE_SIZE};

constexpr ImageMipArraySlice COLOUR_SLICE{0, 1, 0, 1, VK_IMAGE_ASPECT_COLOR_BIT};
constexpr ImageMipArraySlice DEPTH_SLICE{0, 1, 0, 1, VK_IMAGE_ASPECT_DEPTH_BIT};
constexpr ImageMipArraySlice CASCADE_LAYERS_SLICE{0, 1, 0, CASCADE_COUNT, VK_IMAGE_ASPECT_COLOR_BIT};

constexpr VkPipelineStageFlags2 FRAGMENT_TESTS =
    VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT;
constexpr VkAccessFlags2 DEPTH_READ_WRITE =
    VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
constexpr VkAccessFlags2 SHADER_READ_WRITE = VK_ACCESS_2_SHADER_READ_BIT | VK_ACCESS_2_SHADER_WRITE_BIT;
constexpr MemoryBarrierInfo COMPUTE_TO_COMPUTE{VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, SHADER_READ_WRITE,
                                               VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, SHADER_READ_WRITE};

double milliseconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

bool same_extent(VkExtent2D a, VkExtent2D b) { return a.width == b.width && a.height == b.height; }

// The SPIR-V file of a pipeline stage; a missing file is named in the error.
std::filesystem::path shader_path(const char* file) {
  std::filesystem::path path = SHADER_DIRECTORY / file;
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    throw std::runtime_error(
        fmt::format("[ERROR][Renderer::create_pipelines()] Shader file not found: {}", path.string()));
  }
  return path;
}

GraphicsPipelineInfo graphics_pipeline(const std::shared_ptr<Device>& device, const char* vertex,
                                       const char* fragment, std::vector<VkFormat> colour_formats,
                                       DepthTestInfo depth, bool depth_clamp, uint32_t push_constant_size,
                                       const char* name) {
  GraphicsPipelineInfo info;
  info.device = device;
  info.vertex_shader_path = shader_path(vertex);
  info.fragment_shader_path = shader_path(fragment);
  for (VkFormat format : colour_formats) info.color_attachments.push_back({format, std::nullopt});
  info.depth_test = depth;
  info.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  info.primitive_restart_enable = false;
  info.raster = RasterInfo{};
  info.raster.depth_clamp_enable = depth_clamp;
  info.entry_point = "main";
  info.push_constant_size = push_constant_size;
  info.name = name;
  return info;
}

ComputePipelineInfo compute_pipeline(const std::shared_ptr<Device>& device, const char* file,
                                     uint32_t push_constant_size, const char* name) {
  return {device, shader_path(file), "main", push_constant_size, name};
}

ImageInfo image_info(VkFormat format, VkExtent2D extent, uint32_t layers, VkImageUsageFlags usage,
                     VkImageAspectFlags aspect, const char* name) {
  ImageInfo info;
  info.dimensions = 2;
  info.format = format;
  info.extent = {extent.width, extent.height, 1};
  info.array_layer_count = layers;
  info.usage = usage;
  info.aspect = aspect;
  info.name = name;
  return info;
}

void transition(CommandBuffer& cmd, ImageId image, const ImageMipArraySlice& slice, VkImageLayout from,
                VkImageLayout to, VkPipelineStageFlags2 src_stages, VkAccessFlags2 src_access,
                VkPipelineStageFlags2 dst_stages, VkAccessFlags2 dst_access) {
  cmd.cmd_image_memory_transition_barrier({src_stages, src_access, dst_stages, dst_access, from, to, slice, image});
}

VkRect2D full_area(VkExtent2D extent) { return {{0, 0}, extent}; }

// One indexed, instanced draw per record, each after pushing the block with
// the record's draw index (DrawPushConstants or ShadowPushConstants).
template <typename PushConstants>
void draw_list(CommandBuffer& cmd, const std::vector<MeshDraw>& draws, PushConstants& push) {
  for (const MeshDraw& draw : draws) {
    push.draw_index = draw.draw_index;
    cmd.cmd_push_constants(push);
    cmd.cmd_draw_indexed({draw.index_count, draw.instance_count, draw.first_index, 0, 0});
  }
}

void bind_index_buffer(CommandBuffer& cmd, const FrameInfo& info) {
  // An empty scene has no index buffer; its passes only clear.
  if (info.draws.empty() && info.foliage_draws.empty()) return;
  cmd.cmd_set_index_buffer({info.index_buffer, 0, VK_INDEX_TYPE_UINT32});
}

void blit_whole(CommandBuffer& cmd, ImageId source, VkExtent2D source_size, ImageId target, VkExtent2D target_size) {
  BlitImageInfo blit;
  blit.src_image = source;
  blit.dst_image = target;
  blit.src_image_layout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
  blit.dst_image_layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  blit.src_offsets[1] = {int32_t(source_size.width), int32_t(source_size.height), 1};
  blit.dst_offsets[1] = {int32_t(target_size.width), int32_t(target_size.height), 1};
  cmd.cmd_blit_image(blit);
}

}  // namespace

Renderer::Renderer(std::shared_ptr<Context> shared_context)
    : context(std::move(shared_context)), fsr(context->device) {
  create_pipelines();
  create_static_resources();
  create_resolution_targets();
}

Renderer::~Renderer() {
  Device& device = *context->device;
  device.destroy_buffer(camera_info_buffer);
  device.destroy_buffer(ssao_kernel);
  device.destroy_buffer(shadowmap_cascade_data);
  if (display_size.width != 0) device.destroy_buffer(depth_limits);
  device.destroy_buffer(lights_info);
  device.destroy_image(ssao_kernel_noise);
  if (display_size.width != 0) {
    device.destroy_image(depth_buffer);
    device.destroy_image(ambient_occlusion);
    device.destroy_image(ss_normals);
  }
  device.destroy_image(esm_shadowmap);
  device.destroy_image(esm_tmp_shadowmap);
  device.destroy_image(shadowmap);
  if (display_size.width != 0) {
    device.destroy_image(fsr_target);
    device.destroy_image(offscreen);
    device.destroy_image(motion_vectors);
  }
  device.destroy_sampler(repeat_sampler);
  device.destroy_sampler(linear_sampler);
  device.destroy_sampler(no_mip_sampler);
  if (pending_capture) {
    device.destroy_image(pending_capture->image);
    device.destroy_buffer(pending_capture->buffer);
  }
  if (query_pool != VK_NULL_HANDLE) {
    // Query pools have no deferred destruction: wait for the frames using it.
    device.wait_idle();
    vkDestroyQueryPool(device.device, query_pool, nullptr);
  }
  // The members go in reverse order: the Fsr, the compute pipelines from fog
  // back to the first depth pass, the graphics pipelines from mesh draw back
  // to prepass, and the Context reference last.
}

void Renderer::create_pipelines() {
  const std::shared_ptr<Device>& device = context->device;
  const DepthTestInfo reversed_depth{DEPTH_FORMAT, true, VK_COMPARE_OP_GREATER, 0.0f, 1.0f};
  const DepthTestInfo shadow_depth{DEPTH_FORMAT, true, VK_COMPARE_OP_LESS_OR_EQUAL, 0.0f, 1.0f};
  const DepthTestInfo equal_depth{DEPTH_FORMAT, false, VK_COMPARE_OP_EQUAL, 0.0f, 1.0f};
  prepass_pipeline = Pipeline(graphics_pipeline(device, "prepass.vert.spv", "prepass.frag.spv", {NORMALS_FORMAT},
                                                reversed_depth, false, 96, "prepass pipeline"));
  prepass_discard_pipeline =
      Pipeline(graphics_pipeline(device, "prepass.vert.spv", "prepass_discard.frag.spv", {NORMALS_FORMAT},
                                 reversed_depth, false, 96, "prepass pipeline"));
  shadow_pipeline = Pipeline(graphics_pipeline(device, "shadow_pass.vert.spv", "shadow_pass.frag.spv", {},
                                               shadow_depth, true, 32, "shadow pass pipeline"));
  shadow_discard_pipeline =
      Pipeline(graphics_pipeline(device, "shadow_pass.vert.spv", "shadow_pass_discard.frag.spv", {}, shadow_depth,
                                 true, 32, "shadow pass discard pipeline"));
  mesh_draw_pipeline =
      Pipeline(graphics_pipeline(device, "mesh_draw.vert.spv", "mesh_draw.frag.spv", {COLOUR_FORMAT, MOTION_FORMAT},
                                 equal_depth, false, 96, "mesh draw pipeline"));
  ssao_pipeline = Pipeline(compute_pipeline(device, "ssao.comp.spv", 48, "ssao pipeline"));
  fog_pipeline = Pipeline(compute_pipeline(device, "fog_pass.comp.spv", 48, "fog pass pipeline"));
  first_depth_pass_pipeline =
      Pipeline(compute_pipeline(device, "minmax_first_pass.comp.spv", 32, "first depth pass pipeline"));
  subsequent_depth_pass_pipeline =
      Pipeline(compute_pipeline(device, "minmax_subseq_pass.comp.spv", 32, "subsequent depth pass pipeline"));
  write_shadow_matrices_pipeline =
      Pipeline(compute_pipeline(device, "write_shadow_matrices.comp.spv", 48, "write shadow matrices pipeline"));
  first_esm_pass_pipeline = Pipeline(compute_pipeline(device, "esm_first_pass.comp.spv", 24, "first esm pass pipeline"));
  second_esm_pass_pipeline =
      Pipeline(compute_pipeline(device, "esm_second_pass.comp.spv", 24, "second esm pass pipeline"));
}

void Renderer::create_static_resources() {
  Device& device = *context->device;

  SamplerInfo repeat;
  repeat.address_mode_u = VK_SAMPLER_ADDRESS_MODE_REPEAT;
  repeat.address_mode_v = VK_SAMPLER_ADDRESS_MODE_REPEAT;
  repeat.address_mode_w = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  repeat.mip_lod_bias = std::log2(1.0f / upscale_factor) - 1.0f;
  repeat.enable_anisotropy = true;
  repeat.max_anisotropy = 16.0f;
  repeat.border_color = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
  repeat.name = "repeat sampler";
  repeat_sampler = device.create_sampler(repeat);

  SamplerInfo linear;
  linear.address_mode_u = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
  linear.address_mode_v = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
  linear.address_mode_w = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  linear.mip_lod_bias = 0.5f;
  linear.border_color = VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK;
  linear.name = "linear sampler";
  linear_sampler = device.create_sampler(linear);

  SamplerInfo no_mip;
  no_mip.mip_lod_bias = 0.0f;
  no_mip.name = "no mip sampler";
  no_mip_sampler = device.create_sampler(no_mip);

  camera_info_buffer = device.create_buffer({CAMERA_SLOT_COUNT * sizeof(gpu::CameraInfo), 0, "camera info buffer"});
  ssao_kernel = device.create_buffer({SSAO_KERNEL_SIZE * sizeof(gpu::vec3), 0, "SSAO kernel"});
  shadowmap_cascade_data = device.create_buffer({CASCADE_DATA_SIZE, 0, "shadowmap cascade data"});

  shadowmap = device.create_image(image_info(DEPTH_FORMAT, SHADOW_ATLAS_SIZE, 1,
                                             VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                                             VK_IMAGE_ASPECT_DEPTH_BIT, "shadowmap"));
  const VkExtent2D cascade_extent{CASCADE_SIZE, CASCADE_SIZE};
  const VkImageUsageFlags esm_usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
  esm_shadowmap = device.create_image(image_info(VK_FORMAT_R16_UNORM, cascade_extent, CASCADE_COUNT, esm_usage,
                                                 VK_IMAGE_ASPECT_COLOR_BIT, "esm shadowmap"));
  esm_tmp_shadowmap = device.create_image(image_info(VK_FORMAT_R16_UNORM, cascade_extent, CASCADE_COUNT, esm_usage,
                                                     VK_IMAGE_ASPECT_COLOR_BIT, "esm tmp shadowmap"));

  const SsaoData ssao = generate_ssao_data();
  const BufferId kernel_staging =
      device.create_buffer({sizeof(ssao.kernel), MEMORY_HOST_ACCESS_RANDOM, "SSAO kernel staging"});
  std::memcpy(device.get_buffer_host_pointer(kernel_staging), ssao.kernel.data(), sizeof(ssao.kernel));
  const BufferId noise_staging =
      device.create_buffer({sizeof(ssao.noise), MEMORY_HOST_ACCESS_SEQUENTIAL_WRITE, "SSAO kernel noise staging"});
  std::memcpy(device.get_buffer_host_pointer(noise_staging), ssao.noise.data(), sizeof(ssao.noise));
  ssao_kernel_noise = device.create_image(image_info(VK_FORMAT_R32G32B32A32_SFLOAT, {4, 4}, 1,
                                                     VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_STORAGE_BIT,
                                                     VK_IMAGE_ASPECT_COLOR_BIT, "ssao kernel noise"));

  light_count = BUILT_IN_LIGHT_COUNT;
  const auto lights = built_in_lights();
  lights_info = device.create_buffer({sizeof(lights), 0, "Lights info"});
  const BufferId lights_staging = device.create_buffer({sizeof(lights), MEMORY_HOST_ACCESS_RANDOM, "Lights info staging"});
  std::memcpy(device.get_buffer_host_pointer(lights_staging), lights.data(), sizeof(lights));

  upload_static_data(kernel_staging, noise_staging, lights_staging);
}

void Renderer::upload_static_data(BufferId kernel_staging, BufferId noise_staging, BufferId lights_staging) {
  Device& device = *context->device;
  CommandBuffer cmd(context->device);
  cmd.begin();
  cmd.cmd_copy_buffer({kernel_staging, 0, ssao_kernel, 0, SSAO_KERNEL_SIZE * uint32_t(sizeof(gpu::vec3))});
  transition(cmd, ssao_kernel_noise, COLOUR_SLICE, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
             VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, VK_ACCESS_2_NONE, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
             VK_ACCESS_2_TRANSFER_WRITE_BIT);
  CopyBufferToImageInfo noise_copy;
  noise_copy.buffer = noise_staging;
  noise_copy.buffer_offset = 0;
  noise_copy.image = ssao_kernel_noise;
  noise_copy.image_layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  noise_copy.image_slice = {0, 0, 1, VK_IMAGE_ASPECT_COLOR_BIT};
  noise_copy.image_extent = {4, 4, 1};
  cmd.cmd_copy_buffer_to_image(noise_copy);
  transition(cmd, ssao_kernel_noise, COLOUR_SLICE, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL,
             VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT,
             VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
  cmd.cmd_copy_buffer({lights_staging, 0, lights_info, 0, LIGHT_SLOT_COUNT * uint32_t(sizeof(gpu::LightInfo))});
  cmd.end();
  const VkCommandBuffer handle = cmd.get_recorded_command_buffer();
  SubmitInfo submit;
  submit.command_buffers = {&handle, 1};
  device.submit(submit);
  device.destroy_buffer(kernel_staging);
  device.destroy_buffer(noise_staging);
  device.destroy_buffer(lights_staging);
  device.wait_idle();
  device.cleanup_resources();
}

void Renderer::create_resolution_targets() {
  Device& device = *context->device;
  const VkExtent2D display = context->swapchain->extent;
  if (display.width == 0 || display.height == 0) return;  // minimised: keep the last targets
  // A window smaller than the factor still gets one-pixel targets.
  VkExtent2D render = render_size(display, upscale_factor);
  render = {std::max(render.width, 1u), std::max(render.height, 1u)};
  display_size = display;
  current_render_size = render;
  fsr.create_context(render, display);

  depth_buffer = device.create_image(image_info(DEPTH_FORMAT, render, 1,
                                                VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                                                VK_IMAGE_ASPECT_DEPTH_BIT, "depth buffer"));
  ss_normals = device.create_image(
      image_info(NORMALS_FORMAT, render, 1,
                 VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                 VK_IMAGE_ASPECT_COLOR_BIT, "ss normals"));
  ambient_occlusion =
      device.create_image(image_info(VK_FORMAT_R16_SFLOAT, render, 1, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT,
                                     VK_IMAGE_ASPECT_COLOR_BIT, "ambient occlusion"));
  offscreen = device.create_image(image_info(COLOUR_FORMAT, render, 1,
                                             VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                                                 VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                                             VK_IMAGE_ASPECT_COLOR_BIT, "offscreen"));
  fsr_target = device.create_image(image_info(COLOUR_FORMAT, display, 1,
                                              VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                                  VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT |
                                                  VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                                              VK_IMAGE_ASPECT_COLOR_BIT, "fsr target"));
  motion_vectors = device.create_image(
      image_info(MOTION_FORMAT, render, 1,
                 VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                 VK_IMAGE_ASPECT_COLOR_BIT, "motion vectors"));
  depth_limits = device.create_buffer({depth_limits_size(render), 0, "depth limits"});
}

void Renderer::destroy_resolution_targets() {
  if (display_size.width == 0) return;  // never built
  Device& device = *context->device;
  device.destroy_image(depth_buffer);
  device.destroy_image(ss_normals);
  device.destroy_image(ambient_occlusion);
  device.destroy_image(offscreen);
  device.destroy_image(fsr_target);
  device.destroy_image(motion_vectors);
  device.destroy_buffer(depth_limits);
  display_size = {};
  current_render_size = {};
}

void Renderer::resize() {
  Swapchain& swapchain = *context->swapchain;
  swapchain.recreate();
  if (swapchain.needs_recreate) return;  // no surface area (minimised): keep the current targets
  destroy_resolution_targets();
  create_resolution_targets();
}

void Renderer::set_upscale_factor(float factor) {
  upscale_factor = factor;
  resize();
}

void Renderer::render(const FrameInfo& info, const CameraState& camera, float frame_time) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  Device& device = *context->device;
  Swapchain& swapchain = *context->swapchain;
  // Acquire or present found the swapchain out of date or suboptimal.
  if (swapchain.needs_recreate) resize();

  const auto acquire_start = clock::now();
  const std::optional<ImageId> acquired = swapchain.acquire_next_image();
  double wait_ms = milliseconds(clock::now() - acquire_start);
  if (!acquired) {
    // Out of date or minimised: rebuild (when there is a size) and skip.
    resize();
    last_cpu_time = {milliseconds(clock::now() - start), wait_ms};
    return;
  }

  const VkExtent3D image_extent = device.info_image(*acquired).extent;
  const VkExtent2D display{image_extent.width, image_extent.height};
  if (!same_extent(display, display_size)) {
    // The swapchain was rebuilt under us (out of date on acquire): the
    // targets follow once the frames using them have finished.
    device.wait_idle();
    destroy_resolution_targets();
    create_resolution_targets();
  }

  FrameTargets frame{*acquired, display_size, current_render_size, camera_slot(frame_counter)};
  CommandBuffer cmd(context->device);

  jitter = fsr.get_jitter(frame_counter);
  const gpu::mat4 projection = to_gpu_matrix(camera.projection);
  const gpu::mat4 jittered = info.bypass_upscaler ? projection : jitter_projection(projection, jitter, frame.render);
  const gpu::CameraInfo camera_info = make_camera_info(camera, jittered, previous_view_projection);
  const BufferId camera_staging = device.create_buffer(
      {sizeof(gpu::CameraInfo), MEMORY_HOST_ACCESS_SEQUENTIAL_WRITE, "camera info staging"});
  std::memcpy(device.get_buffer_host_pointer(camera_staging), &camera_info, sizeof(camera_info));

  cmd.begin();
  record_frame(cmd, info, camera, frame_time, frame, camera_staging);
  cmd.end();

  const VkCommandBuffer handle = cmd.get_recorded_command_buffer();
  const VkSemaphore acquire_semaphore = swapchain.get_acquire_semaphore();
  const VkSemaphore present_semaphore = swapchain.get_present_semaphore();
  const SemaphoreValue frame_done{swapchain.get_timeline_semaphore(), swapchain.get_frame_count()};
  SubmitInfo submit;
  submit.command_buffers = {&handle, 1};
  submit.wait_binary_semaphores = {&acquire_semaphore, 1};
  submit.signal_binary_semaphores = {&present_semaphore, 1};
  submit.signal_timeline_semaphores = {&frame_done, 1};
  device.submit(submit);

  device.destroy_buffer(camera_staging);
  const auto present_start = clock::now();
  swapchain.present({&present_semaphore, 1});  // an out-of-date result marks the swapchain for the next frame
  wait_ms += milliseconds(clock::now() - present_start);
  device.cleanup_resources();

  previous_view_projection = to_gpu_matrix(camera.view_projection);
  if (print_stats) {
    // One write per frame, also when standard output is a pipe or a file.
    fmt::print("{}\n", stats_line(frame_time));
    std::fflush(stdout);
  }
  ++frame_counter;
  last_cpu_time = {milliseconds(clock::now() - start), wait_ms};
}

void Renderer::record_frame(CommandBuffer& cmd, const FrameInfo& info, const CameraState& camera, float frame_time,
                            const FrameTargets& frame, BufferId camera_staging) {
  Device& device = *context->device;
  if (query_pool != VK_NULL_HANDLE) {
    collect_timings(frame.slot);
    vkCmdResetQueryPool(cmd.command_buffer, query_pool, frame.slot * (PASS_COUNT + 1), PASS_COUNT + 1);
    query_frames[frame.slot] = frame_counter;
    write_timestamp(cmd, frame.slot, 0);
  }
  const auto pass_done = [&](Pass pass) {
    if (query_pool != VK_NULL_HANDLE) write_timestamp(cmd, frame.slot, uint32_t(pass) + 1);
  };

  cmd.cmd_copy_buffer({camera_staging, 0, camera_info_buffer, camera_slot_offset(frame_counter),
                       uint32_t(sizeof(gpu::CameraInfo))});
  cmd.cmd_memory_barrier({VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                          VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_SHADER_READ_BIT});
  record_frame_start_barriers(cmd, frame.swapchain_image);

  gpu::DrawPushConstants push{};
  push.scene_descriptor = info.scene_descriptor_address;
  push.camera_info = device.get_buffer_device_address(camera_info_buffer);
  push.cascade_data = device.get_buffer_device_address(shadowmap_cascade_data);
  push.lights = device.get_buffer_device_address(lights_info);
  push.ss_normals_image = ss_normals.index;
  push.ambient_occlusion_image = ambient_occlusion.index;
  push.esm_shadowmap_image = esm_shadowmap.index;
  push.camera_slot = frame.slot;
  push.draw_index = 0;
  push.repeat_sampler = repeat_sampler.index;
  push.linear_sampler = linear_sampler.index;
  push.sun_direction = SUN_DIRECTION;
  const auto toggles = shading_toggle_order(info.toggles);
  std::copy(toggles.begin(), toggles.end(), push.toggles);
  push.light_count = light_count;

  record_prepass(cmd, info, push, frame.render);
  pass_done(Pass::prepass);

  transition(cmd, ss_normals, COLOUR_SLICE, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
             VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
             VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
             VK_ACCESS_2_SHADER_READ_BIT);
  transition(cmd, depth_buffer, DEPTH_SLICE, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
             VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, FRAGMENT_TESTS, DEPTH_READ_WRITE,
             VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_READ_BIT);
  // Orders the prepass's texture reads before the ambient occlusion writes:
  // the validation layer counts every bindless image as read by those draws.
  cmd.cmd_memory_barrier({VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_NONE,
                          VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_NONE});
  record_ssao(cmd, frame.slot, frame.render);
  pass_done(Pass::ssao);

  record_depth_reduction(cmd, frame.render);
  pass_done(Pass::depth_reduce);

  record_cascades(cmd, frame.slot);
  pass_done(Pass::cascades);

  record_shadow_pass(cmd, info);
  pass_done(Pass::shadow);

  record_esm_blur(cmd);
  pass_done(Pass::esm);

  record_main_pass(cmd, info, push, frame.render);
  pass_done(Pass::main);

  record_fog(cmd, info, frame.slot, frame.render);
  pass_done(Pass::fog);

  const VkPipelineStageFlags2 upscaler_stages =
      VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_2_ALL_GRAPHICS_BIT;
  if (info.bypass_upscaler) {
    transition(cmd, offscreen, COLOUR_SLICE, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
               VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, SHADER_READ_WRITE, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
               VK_ACCESS_2_TRANSFER_READ_BIT);
  } else {
    transition(cmd, offscreen, COLOUR_SLICE, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
               VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, SHADER_READ_WRITE, upscaler_stages,
               VK_ACCESS_2_SHADER_READ_BIT);
  }
  transition(cmd, motion_vectors, COLOUR_SLICE, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
             VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
             VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, upscaler_stages, VK_ACCESS_2_SHADER_READ_BIT);

  ImageId copy_source = offscreen;
  VkExtent2D copy_source_size = frame.render;
  if (!info.bypass_upscaler) {
    UpscaleInfo upscale;
    upscale.command_buffer = &cmd;
    upscale.color_image = offscreen;
    upscale.depth_image = depth_buffer;
    upscale.motion_vector_image = motion_vectors;
    upscale.output_image = fsr_target;
    upscale.reset = info.reset_history;
    upscale.frame_time_delta = 1000.0f * frame_time;
    upscale.jitter = jitter;
    upscale.sharpening_enabled = false;
    upscale.sharpness = 0.0f;
    upscale.camera_near = camera.near_plane;
    upscale.camera_far = camera.far_plane;
    upscale.vertical_field_of_view = camera.vertical_fov;
    fsr.upscale(upscale);
    transition(cmd, fsr_target, COLOUR_SLICE, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
               upscaler_stages, VK_ACCESS_2_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
               VK_ACCESS_2_TRANSFER_READ_BIT);
    copy_source = fsr_target;
    copy_source_size = frame.display;
  }
  pass_done(Pass::upscale);

  blit_whole(cmd, copy_source, copy_source_size, frame.swapchain_image, frame.display);
  transition(cmd, frame.swapchain_image, COLOUR_SLICE, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
             VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
             VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT, VK_ACCESS_2_MEMORY_READ_BIT);
  pass_done(Pass::copy);

  if (capture_requested) record_capture(cmd, copy_source, copy_source_size, frame.display);
}

void Renderer::record_frame_start_barriers(CommandBuffer& cmd, ImageId swapchain_image) {
  // Every target exists once and up to three frames run at a time: each
  // transition waits for all earlier commands and their writes.
  const VkPipelineStageFlags2 all = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
  const VkAccessFlags2 writes = VK_ACCESS_2_MEMORY_WRITE_BIT;
  const VkImageLayout undefined = VK_IMAGE_LAYOUT_UNDEFINED;
  const auto colour_attachment = [&](ImageId image) {
    transition(cmd, image, COLOUR_SLICE, undefined, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, all, writes,
               VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
  };
  const auto depth_attachment = [&](ImageId image) {
    // Both test stages: the clear happens in the early tests, the store in
    // the late ones.
    transition(cmd, image, DEPTH_SLICE, undefined, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, all, writes,
               FRAGMENT_TESTS, DEPTH_READ_WRITE);
  };
  const auto storage = [&](ImageId image, const ImageMipArraySlice& slice) {
    transition(cmd, image, slice, undefined, VK_IMAGE_LAYOUT_GENERAL, all, writes,
               VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
  };
  transition(cmd, swapchain_image, COLOUR_SLICE, undefined, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, all, writes,
             VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
  colour_attachment(ss_normals);
  storage(ambient_occlusion, COLOUR_SLICE);
  depth_attachment(depth_buffer);
  depth_attachment(shadowmap);
  storage(esm_shadowmap, CASCADE_LAYERS_SLICE);
  storage(esm_tmp_shadowmap, CASCADE_LAYERS_SLICE);
  colour_attachment(offscreen);
  transition(cmd, fsr_target, COLOUR_SLICE, undefined, VK_IMAGE_LAYOUT_GENERAL, all, writes,
             VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_2_ALL_GRAPHICS_BIT,
             VK_ACCESS_2_MEMORY_WRITE_BIT);
  colour_attachment(motion_vectors);
}

void Renderer::record_prepass(CommandBuffer& cmd, const FrameInfo& info, gpu::DrawPushConstants push,
                              VkExtent2D render) {
  RenderPassBeginInfo pass;
  VkClearValue clear_normals{};
  clear_normals.color = {{0.0f, 0.0f, 0.0f, 0.0f}};
  pass.color_attachments.push_back({ss_normals, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_ATTACHMENT_LOAD_OP_CLEAR,
                                    VK_ATTACHMENT_STORE_OP_STORE, clear_normals});
  VkClearValue clear_depth{};
  clear_depth.depthStencil = {0.0f, 0};
  pass.depth_attachment = RenderAttachmentInfo{depth_buffer, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                                               VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_STORE_OP_STORE, clear_depth};
  pass.render_area = full_area(render);
  cmd.cmd_begin_renderpass(pass);
  cmd.cmd_bind_graphics_pipeline(prepass_pipeline);
  bind_index_buffer(cmd, info);
  draw_list(cmd, info.draws, push);
  cmd.cmd_bind_graphics_pipeline(prepass_discard_pipeline);
  draw_list(cmd, info.foliage_draws, push);
  cmd.cmd_end_renderpass();
}

void Renderer::record_ssao(CommandBuffer& cmd, uint32_t slot, VkExtent2D render) {
  Device& device = *context->device;
  gpu::SsaoPushConstants push{};
  push.kernel = device.get_buffer_device_address(ssao_kernel);
  push.camera_info = device.get_buffer_device_address(camera_info_buffer);
  push.camera_slot = slot;
  push.ss_normals_image = ss_normals.index;
  push.noise_image = ssao_kernel_noise.index;
  push.depth_image = depth_buffer.index;
  push.ambient_occlusion_image = ambient_occlusion.index;
  push.render_size = {render.width, render.height};
  push.flag = 0;
  cmd.cmd_bind_compute_pipeline(ssao_pipeline);
  cmd.cmd_push_constants(push);
  const VkExtent2D groups = screen_dispatch_size(render);
  cmd.cmd_dispatch({groups.width, groups.height, 1});
}

void Renderer::record_depth_reduction(CommandBuffer& cmd, VkExtent2D render) {
  const ReductionPlan plan = depth_reduction_plan(render);
  gpu::DepthReducePushConstants push{};
  push.depth_limits = context->device->get_buffer_device_address(depth_limits);
  push.render_size = {render.width, render.height};
  push.linear_sampler = linear_sampler.index;
  push.previous_count = 0;
  push.depth_image = depth_buffer.index;
  cmd.cmd_bind_compute_pipeline(first_depth_pass_pipeline);
  cmd.cmd_push_constants(push);
  cmd.cmd_dispatch({plan.first_groups.width, plan.first_groups.height, 1});
  cmd.cmd_bind_compute_pipeline(subsequent_depth_pass_pipeline);
  for (const ReductionPass& pass : plan.subsequent) {
    cmd.cmd_memory_barrier(COMPUTE_TO_COMPUTE);
    push.previous_count = pass.previous_count;
    cmd.cmd_push_constants(push);
    cmd.cmd_dispatch({pass.groups, 1, 1});
  }
}

void Renderer::record_cascades(CommandBuffer& cmd, uint32_t slot) {
  Device& device = *context->device;
  gpu::ShadowMatricesPushConstants push{};
  push.camera_info = device.get_buffer_device_address(camera_info_buffer);
  push.camera_slot = slot;
  push.depth_limits = device.get_buffer_device_address(depth_limits);
  push.cascade_data = device.get_buffer_device_address(shadowmap_cascade_data);
  push.sun_direction = SUN_DIRECTION;
  cmd.cmd_memory_barrier(COMPUTE_TO_COMPUTE);
  cmd.cmd_bind_compute_pipeline(write_shadow_matrices_pipeline);
  cmd.cmd_push_constants(push);
  cmd.cmd_dispatch({1, 1, 1});
  // The shadow vertex program and the main shading fragment program read it.
  cmd.cmd_memory_barrier({VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_WRITE_BIT,
                          VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                          VK_ACCESS_2_SHADER_READ_BIT});
}

void Renderer::record_shadow_pass(CommandBuffer& cmd, const FrameInfo& info) {
  Device& device = *context->device;
  RenderPassBeginInfo pass;
  VkClearValue clear_depth{};
  clear_depth.depthStencil = {1.0f, 0};
  pass.depth_attachment = RenderAttachmentInfo{shadowmap, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                                               VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_STORE_OP_STORE, clear_depth};
  pass.render_area = full_area(SHADOW_ATLAS_SIZE);
  cmd.cmd_begin_renderpass(pass);

  gpu::ShadowPushConstants push{};
  push.scene_descriptor = info.scene_descriptor_address;
  push.cascade_data = device.get_buffer_device_address(shadowmap_cascade_data);
  push.no_mip_sampler = no_mip_sampler.index;
  const auto draw_cascades = [&](const std::vector<MeshDraw>& draws) {
    for (uint32_t cascade = 0; cascade < CASCADE_COUNT; ++cascade) {
      cmd.cmd_set_viewport({float(CASCADE_SIZE * cascade), 0.0f, float(CASCADE_SIZE), float(CASCADE_SIZE), 0.0f, 1.0f});
      push.cascade_index = cascade;
      draw_list(cmd, draws, push);
    }
  };
  cmd.cmd_bind_graphics_pipeline(shadow_pipeline);
  bind_index_buffer(cmd, info);
  draw_cascades(info.draws);
  cmd.cmd_bind_graphics_pipeline(shadow_discard_pipeline);
  draw_cascades(info.foliage_draws);
  cmd.cmd_end_renderpass();

  transition(cmd, shadowmap, DEPTH_SLICE, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
             VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, FRAGMENT_TESTS, DEPTH_READ_WRITE,
             VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_READ_BIT);
}

void Renderer::record_esm_blur(CommandBuffer& cmd) {
  gpu::EsmBlurPushConstants push{};
  push.esm_tmp_image = esm_tmp_shadowmap.index;
  push.esm_image = esm_shadowmap.index;
  push.shadowmap_image = shadowmap.index;
  // The two cascades of a pass touch different layers, but the validation
  // layer sees every dispatch through the bindless set as reading and writing
  // every image in it; a barrier between the cascades keeps its reports true.
  const auto between_cascades = [&](uint32_t cascade) {
    if (cascade > 0) cmd.cmd_memory_barrier(COMPUTE_TO_COMPUTE);
  };
  cmd.cmd_bind_compute_pipeline(first_esm_pass_pipeline);
  for (uint32_t cascade = 0; cascade < CASCADE_COUNT; ++cascade) {
    between_cascades(cascade);
    push.cascade_index = cascade;
    push.x_offset = CASCADE_SIZE * cascade;
    cmd.cmd_push_constants(push);
    cmd.cmd_dispatch({32, CASCADE_SIZE, 1});
  }
  transition(cmd, esm_tmp_shadowmap, CASCADE_LAYERS_SLICE, VK_IMAGE_LAYOUT_GENERAL,
             VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
             VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
             VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);  // the second pass samples it
  cmd.cmd_bind_compute_pipeline(second_esm_pass_pipeline);
  for (uint32_t cascade = 0; cascade < CASCADE_COUNT; ++cascade) {
    between_cascades(cascade);
    push.cascade_index = cascade;
    push.x_offset = 0;
    cmd.cmd_push_constants(push);
    cmd.cmd_dispatch({CASCADE_SIZE, 32, 1});
  }
}

void Renderer::record_main_pass(CommandBuffer& cmd, const FrameInfo& info, gpu::DrawPushConstants push,
                                VkExtent2D render) {
  // The equal test reads the depth in both test stages and the store op
  // writes it back.
  transition(cmd, depth_buffer, DEPTH_SLICE, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
             VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
             VK_ACCESS_2_SHADER_READ_BIT, FRAGMENT_TESTS, DEPTH_READ_WRITE);
  transition(cmd, ambient_occlusion, COLOUR_SLICE, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
             VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_WRITE_BIT,
             VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_READ_BIT);
  transition(cmd, esm_shadowmap, CASCADE_LAYERS_SLICE, VK_IMAGE_LAYOUT_GENERAL,
             VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
             VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
             VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);  // sampled by the shading program

  RenderPassBeginInfo pass;
  VkClearValue clear_colour{};
  clear_colour.color = {{0.00015f, 0.00015f, 0.00075f, 1.0f}};
  VkClearValue clear_motion{};
  clear_motion.color = {{0.0f, 0.0f, 0.0f, 1.0f}};
  pass.color_attachments.push_back({offscreen, VK_IMAGE_LAYOUT_ATTACHMENT_OPTIMAL, VK_ATTACHMENT_LOAD_OP_CLEAR,
                                    VK_ATTACHMENT_STORE_OP_STORE, clear_colour});
  pass.color_attachments.push_back({motion_vectors, VK_IMAGE_LAYOUT_ATTACHMENT_OPTIMAL, VK_ATTACHMENT_LOAD_OP_CLEAR,
                                    VK_ATTACHMENT_STORE_OP_STORE, clear_motion});
  pass.depth_attachment = RenderAttachmentInfo{depth_buffer, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                                               VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_STORE, {}};
  pass.render_area = full_area(render);
  cmd.cmd_begin_renderpass(pass);
  cmd.cmd_bind_graphics_pipeline(mesh_draw_pipeline);
  bind_index_buffer(cmd, info);
  draw_list(cmd, info.draws, push);
  draw_list(cmd, info.foliage_draws, push);
  cmd.cmd_end_renderpass();

  // Also after the earlier compute passes: none of them reads offscreen, but
  // the validation layer counts every dispatch through the bindless set as a
  // read of every image in it, and the upscaler really samples offscreen.
  transition(cmd, offscreen, COLOUR_SLICE, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL,
             VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
             VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, SHADER_READ_WRITE);
  transition(cmd, depth_buffer, DEPTH_SLICE, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
             VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, FRAGMENT_TESTS, DEPTH_READ_WRITE,
             VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_2_ALL_GRAPHICS_BIT,
             VK_ACCESS_2_SHADER_READ_BIT);
}

void Renderer::record_fog(CommandBuffer& cmd, const FrameInfo& info, uint32_t slot, VkExtent2D render) {
  gpu::FogPushConstants push{};
  push.camera_info = context->device->get_buffer_device_address(camera_info_buffer);
  push.camera_slot = slot;
  push.depth_image = depth_buffer.index;
  push.offscreen_image = offscreen.index;
  push.render_size = {render.width, render.height};
  push.sun_direction = SUN_DIRECTION;
  push.fog_flag = info.fog_flag ? 1u : 0u;
  cmd.cmd_bind_compute_pipeline(fog_pipeline);
  cmd.cmd_push_constants(push);
  const VkExtent2D groups = screen_dispatch_size(render);
  cmd.cmd_dispatch({groups.width, groups.height, 1});
}

void Renderer::record_capture(CommandBuffer& cmd, ImageId source, VkExtent2D source_size, VkExtent2D display) {
  Device& device = *context->device;
  capture_requested = false;
  if (pending_capture) {
    device.destroy_image(pending_capture->image);
    device.destroy_buffer(pending_capture->buffer);
  }
  const VkFormat format = context->swapchain->surface_format.format;
  PendingCapture capture;
  capture.extent = display;
  capture.format = format;
  capture.image = device.create_image(image_info(format, display, 1,
                                                 VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                                                 VK_IMAGE_ASPECT_COLOR_BIT, "capture image"));
  capture.buffer = device.create_buffer(
      {uint64_t(display.width) * display.height * 4, MEMORY_HOST_ACCESS_RANDOM, "capture readback"});
  pending_capture = capture;

  // The same blit as onto the swapchain image, into an image that can be
  // read back.
  transition(cmd, capture.image, COLOUR_SLICE, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
             VK_PIPELINE_STAGE_2_NONE, VK_ACCESS_2_NONE, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
             VK_ACCESS_2_TRANSFER_WRITE_BIT);
  blit_whole(cmd, source, source_size, capture.image, display);
  transition(cmd, capture.image, COLOUR_SLICE, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
             VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
             VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
  VkBufferImageCopy region{};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {display.width, display.height, 1};
  const auto& images = device.resource_table->images;
  const auto& buffers = device.resource_table->buffers;
  vkCmdCopyImageToBuffer(cmd.command_buffer, images.slot(capture.image).image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                         buffers.slot(capture.buffer).buffer, 1, &region);
  cmd.cmd_memory_barrier({VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                          VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT});
}

std::optional<Capture> Renderer::take_capture() {
  if (!pending_capture) return std::nullopt;
  Device& device = *context->device;
  device.wait_idle();
  Capture capture;
  capture.extent = pending_capture->extent;
  capture.format = pending_capture->format;
  capture.pixels.resize(size_t(capture.extent.width) * capture.extent.height * 4);
  std::memcpy(capture.pixels.data(), device.get_buffer_host_pointer(pending_capture->buffer), capture.pixels.size());
  device.destroy_image(pending_capture->image);
  device.destroy_buffer(pending_capture->buffer);
  pending_capture.reset();
  return capture;
}

void Renderer::enable_profiling() {
  if (query_pool != VK_NULL_HANDLE) return;
  Device& device = *context->device;
  VkQueryPoolCreateInfo info{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
  info.queryType = VK_QUERY_TYPE_TIMESTAMP;
  info.queryCount = CAMERA_SLOT_COUNT * (PASS_COUNT + 1);
  CORE::CHECK_VK_RESULT(vkCreateQueryPool(device.device, &info, nullptr, &query_pool));
  device.set_debug_name(VK_OBJECT_TYPE_QUERY_POOL, query_pool, "pass timestamps");
  timestamp_period_ns = double(device.physical_device_properties.properties.limits.timestampPeriod);
}

void Renderer::write_timestamp(CommandBuffer& cmd, uint32_t slot, uint32_t boundary) {
  vkCmdWriteTimestamp2(cmd.command_buffer, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, query_pool,
                       slot * (PASS_COUNT + 1) + boundary);
}

void Renderer::collect_timings(uint32_t slot) {
  // Called when the slot is about to be reused: its frame has been
  // submitted, so waiting for the results is bounded.
  if (!query_frames[slot]) return;
  std::array<uint64_t, PASS_COUNT + 1> stamps{};
  CORE::CHECK_VK_RESULT(vkGetQueryPoolResults(context->device->device, query_pool, slot * (PASS_COUNT + 1),
                                              PASS_COUNT + 1, sizeof(stamps), stamps.data(), sizeof(uint64_t),
                                              VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT));
  FrameTimings timings;
  timings.frame = *query_frames[slot];
  const double to_ms = timestamp_period_ns * 1e-6;
  for (uint32_t pass = 0; pass < PASS_COUNT; ++pass) {
    timings.pass_ms[pass] = double(stamps[pass + 1] - stamps[pass]) * to_ms;
  }
  timings.total_ms = double(stamps[PASS_COUNT] - stamps[0]) * to_ms;
  finished_timings.push_back(timings);
  query_frames[slot].reset();
}

std::vector<FrameTimings> Renderer::take_timings(bool wait) {
  if (query_pool != VK_NULL_HANDLE && wait) {
    std::array<uint32_t, CAMERA_SLOT_COUNT> slots{0, 1, 2};
    std::sort(slots.begin(), slots.end(), [&](uint32_t a, uint32_t b) {
      return query_frames[a].value_or(0) < query_frames[b].value_or(0);
    });
    for (uint32_t slot : slots) collect_timings(slot);
  }
  return std::exchange(finished_timings, {});
}

}  // namespace qm
