/*
 * Owns the GPU resources of the renderer and drives one frame from swapchain acquire to present.
 * Samplers, shadow images, SSAO data and lights are made once, while the resolution targets are
 * rebuilt whenever the swapchain or the upscale factor changes. A non-zero display_size is the
 * shared sign that those targets exist. Each frame uploads a camera record, records the passes in
 * a fixed order, submits and presents. The frame counter picks the camera slot and the jitter, and
 * advances only after a presented frame.
 */
#include "renderer/renderer.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/context.h"
#include "renderer/targets.h"

namespace qm {

namespace {

double milliseconds(std::chrono::steady_clock::duration d) {
  // The double representation keeps fractions: 1500 microseconds become 1.5, not 1.
  return std::chrono::duration<double, std::milli>(d).count();
}

// The Vulkan C structs have no operator==, hence the comparison by field.
bool same_extent(VkExtent2D a, VkExtent2D b) { return a.width == b.width && a.height == b.height; }

}  // namespace

// The parameter has been moved from by the time fsr is built, so fsr reads the member. That needs
// context to be declared before fsr in the class, since members are initialised in declaration
// order.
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
  // The width test stands for "the resolution targets exist". After destroy_resolution_targets it
  // is 0, so nothing is destroyed twice here, and a renderer that was minimised from the start has
  // no targets to release.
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
  // A capture that was recorded but not yet collected still owns its image and buffer.
  if (pending_capture) {
    device.destroy_image(pending_capture->image);
    device.destroy_buffer(pending_capture->buffer);
  }
  if (query_pool != VK_NULL_HANDLE) {
    // Query pools have no deferred destruction: wait for the frames using it
    // (a destructor throws nothing; a lost device uses it no more).
    device.wait_idle_for_release();
    vkDestroyQueryPool(device.device, query_pool, nullptr);
  }
  // The members go in reverse order: the Fsr, the compute pipelines from fog
  // back to the first depth pass, the graphics pipelines from mesh draw back
  // to prepass, and the Context reference last.
}

void Renderer::create_static_resources() {
  Device& device = *context->device;

  // The mip bias is computed from the factor in force at this moment, so current_upscale_factor
  // must be set before this call.
  repeat_sampler = device.create_sampler(repeat_sampler_info(current_upscale_factor));
  linear_sampler = device.create_sampler(linear_sampler_info());
  no_mip_sampler = device.create_sampler(no_mip_sampler_info());

  // One record per slot, so writing the record of frame n leaves those of the two frames before it
  // intact.
  camera_info_buffer = device.create_buffer({CAMERA_SLOT_COUNT * sizeof(gpu::CameraInfo), 0, "camera info buffer"});
  ssao_kernel = device.create_buffer({SSAO_KERNEL_SIZE * sizeof(gpu::vec3), 0, "SSAO kernel"});
  shadowmap_cascade_data = device.create_buffer({CASCADE_DATA_SIZE, 0, "shadowmap cascade data"});

  const VkImageUsageFlags depth_usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
  shadowmap = device.create_image(
      image_2d_info(DEPTH_FORMAT, SHADOW_ATLAS_SIZE, depth_usage, VK_IMAGE_ASPECT_DEPTH_BIT, SHADOWMAP_NAME));
  const VkExtent2D cascade_extent{CASCADE_SIZE, CASCADE_SIZE};
  const VkImageUsageFlags esm_usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
  // Both ESM images have one layer per cascade, unlike the shadow map, which is a single atlas
  // image.
  esm_shadowmap = device.create_image(image_2d_info(VK_FORMAT_R16_UNORM, cascade_extent, esm_usage,
                                                    VK_IMAGE_ASPECT_COLOR_BIT, ESM_SHADOWMAP_NAME, CASCADE_COUNT));
  esm_tmp_shadowmap = device.create_image(image_2d_info(VK_FORMAT_R16_UNORM, cascade_extent, esm_usage,
                                                        VK_IMAGE_ASPECT_COLOR_BIT, ESM_TMP_SHADOWMAP_NAME,
                                                        CASCADE_COUNT));

  // Each block of data is first written to a host-visible staging buffer, because the destination
  // buffers are created without host access flags. The copies themselves are recorded in
  // upload_static_data.
  const SsaoData ssao = generate_ssao_data();
  const BufferId kernel_staging =
      device.create_buffer({sizeof(ssao.kernel), MEMORY_HOST_ACCESS_RANDOM, "SSAO kernel staging"});
  std::memcpy(device.get_buffer_host_pointer(kernel_staging), ssao.kernel.data(), sizeof(ssao.kernel));
  const BufferId noise_staging =
      device.create_buffer({sizeof(ssao.noise), MEMORY_HOST_ACCESS_SEQUENTIAL_WRITE, "SSAO kernel noise staging"});
  std::memcpy(device.get_buffer_host_pointer(noise_staging), ssao.noise.data(), sizeof(ssao.noise));
  // The 4 x 4 texels of four floats match the 16 vec4 entries of the noise array, row after row
  // without padding.
  ssao_kernel_noise = device.create_image(image_2d_info(VK_FORMAT_R32G32B32A32_SFLOAT, {4, 4},
                                                        VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_STORAGE_BIT,
                                                        VK_IMAGE_ASPECT_COLOR_BIT, SSAO_NOISE_NAME));

  // Shaders get this count in the push constants, so the two zero slots at the end of the buffer
  // stay outside it. A ninth light needs the count raised along with the table.
  light_count = BUILT_IN_LIGHT_COUNT;
  const auto lights = built_in_lights();
  lights_info = device.create_buffer({sizeof(lights), 0, "Lights info"});
  const BufferId lights_staging = device.create_buffer({sizeof(lights), MEMORY_HOST_ACCESS_RANDOM, "Lights info staging"});
  std::memcpy(device.get_buffer_host_pointer(lights_staging), lights.data(), sizeof(lights));

  upload_static_data(kernel_staging, noise_staging, lights_staging);
}

// Takes over the three staging buffers and destroys them itself; the caller must not use them
// afterwards. It blocks until the copies are done, which is acceptable for a single upload at
// start.
void Renderer::upload_static_data(BufferId kernel_staging, BufferId noise_staging, BufferId lights_staging) {
  Device& device = *context->device;
  CommandBuffer cmd(context->device);
  cmd.begin();
  // The byte count has to equal the staging buffer's size, sizeof(ssao.kernel), which is the same
  // 32 vec3 entries.
  cmd.cmd_copy_buffer({kernel_staging, 0, ssao_kernel, 0, SSAO_KERNEL_SIZE * uint32_t(sizeof(gpu::vec3))});
  // Starting from the undefined layout is fine for a new image, as there are no contents to keep.
  // The copy below needs the transfer destination layout.
  cmd.cmd_barrier({.image = ssao_kernel_noise,
                   .from = {VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, VK_ACCESS_2_NONE, VK_IMAGE_LAYOUT_UNDEFINED},
                   .to = TRANSFER_DESTINATION});
  CopyBufferToImageInfo noise_copy;
  noise_copy.buffer = noise_staging;
  noise_copy.buffer_offset = 0;
  noise_copy.image = ssao_kernel_noise;
  noise_copy.image_layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  noise_copy.image_slice = {0, 0, 1, VK_IMAGE_ASPECT_COLOR_BIT};
  noise_copy.image_extent = {4, 4, 1};
  cmd.cmd_copy_buffer_to_image(noise_copy);
  // Storage images are accessed in the general layout. No frame barrier touches this image again,
  // so it stays in that layout for good.
  cmd.cmd_barrier({.image = ssao_kernel_noise,
                   .from = TRANSFER_DESTINATION,
                   .to = {VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT,
                          VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT, VK_IMAGE_LAYOUT_GENERAL}});
  cmd.cmd_copy_buffer({lights_staging, 0, lights_info, 0, LIGHT_SLOT_COUNT * uint32_t(sizeof(gpu::LightInfo))});
  cmd.end();
  const VkCommandBuffer handle = cmd.get_recorded_command_buffer();
  SubmitInfo submit;
  // The submit info only points at handle, so that variable has to outlive the submit call.
  submit.command_buffers = {&handle, 1};
  device.submit(submit);
  // The copies may still be running here. Destroying the buffers now relies on the device
  // deferring the release; the idle wait and the cleanup then follow.
  device.destroy_buffer(kernel_staging);
  device.destroy_buffer(noise_staging);
  device.destroy_buffer(lights_staging);
  device.wait_idle();
  device.cleanup_resources();
}

// Expects that no targets exist, because the handles are overwritten without being released.
// Callers run destroy_resolution_targets first.
void Renderer::create_resolution_targets() {
  Device& device = *context->device;
  const VkExtent2D display = context->swapchain->extent;
  if (display.width == 0 || display.height == 0) return;  // minimised: keep the last targets
  // A window smaller than the factor still gets one-pixel targets.
  VkExtent2D render = render_size(display, current_upscale_factor);
  // For example, a 1280 x 1 window at factor 2 truncates to 640 x 0 and becomes 640 x 1. Images of
  // zero extent are not valid in Vulkan.
  render = {std::max(render.width, 1u), std::max(render.height, 1u)};
  // Set only after the early return above, so a zero-sized swapchain never makes display_size
  // claim that targets exist.
  display_size = display;
  current_render_size = render;
  fsr.create_context(render, display);

  depth_buffer = device.create_image(image_2d_info(
      DEPTH_FORMAT, render, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
      VK_IMAGE_ASPECT_DEPTH_BIT, DEPTH_BUFFER_NAME));
  ss_normals = device.create_image(image_2d_info(
      NORMALS_FORMAT, render,
      VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
      VK_IMAGE_ASPECT_COLOR_BIT, SS_NORMALS_NAME));
  ambient_occlusion = device.create_image(image_2d_info(VK_FORMAT_R16_SFLOAT, render,
                                                        VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT,
                                                        VK_IMAGE_ASPECT_COLOR_BIT, AMBIENT_OCCLUSION_NAME));
  offscreen = device.create_image(image_2d_info(COLOUR_FORMAT, render,
                                                VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                                                    VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                                                VK_IMAGE_ASPECT_COLOR_BIT, OFFSCREEN_NAME));
  // The one target at display size, as it receives the upscaled picture; the other images here use
  // the render size.
  fsr_target = device.create_image(image_2d_info(COLOUR_FORMAT, display,
                                                 VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                                     VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT |
                                                     VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                                                 VK_IMAGE_ASPECT_COLOR_BIT, FSR_TARGET_NAME));
  motion_vectors = device.create_image(image_2d_info(
      MOTION_FORMAT, render,
      VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
      VK_IMAGE_ASPECT_COLOR_BIT, MOTION_VECTORS_NAME));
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
  // Clearing the size makes a second call return at once and keeps the destructor from releasing
  // the same handles again. It also makes the extent check in render fail until new targets are
  // built.
  display_size = {};
  current_render_size = {};
}

void Renderer::resize() {
  Swapchain& swapchain = *context->swapchain;
  swapchain.recreate();
  // The flag is tested after recreate, so it being still set means the rebuild did not happen. The
  // next call to render sees the flag and tries again.
  if (swapchain.needs_recreate) return;  // no surface area (minimised): keep the current targets
  destroy_resolution_targets();
  create_resolution_targets();
}

void Renderer::set_upscale_factor(float factor) {
  // With no surface area the factor is stored but the targets keep their old size; the next
  // successful resize applies it. The factor must be above zero because render_size divides by it.
  current_upscale_factor = factor;
  resize();
}

// Returns true when a frame was submitted and handed to present, and false when no image could be
// acquired. A skipped frame leaves the frame counter and the previous view-projection alone, so
// jitter and motion continue from the last frame that was drawn.
bool Renderer::render(const FrameInfo& info, const CameraState& camera, float frame_time) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  Device& device = *context->device;
  Swapchain& swapchain = *context->swapchain;
  // Acquire or present found the swapchain out of date or suboptimal.
  if (swapchain.needs_recreate) resize();

  const auto acquire_start = clock::now();
  const std::optional<ImageId> acquired = swapchain.acquire_next_image();
  // Time spent in acquire and present is summed apart from the total, so that blocking on the
  // display can be told from the CPU work.
  double wait_ms = milliseconds(clock::now() - acquire_start);
  if (!acquired) {
    // Out of date or minimised: rebuild (when there is a size) and skip.
    resize();
    last_cpu_time = {milliseconds(clock::now() - start), wait_ms};
    return false;
  }

  // The extent comes from the acquired image, not from the size stored at the last rebuild, since
  // acquiring may itself have replaced the swapchain.
  const VkExtent3D image_extent = device.info_image(*acquired).extent;
  const VkExtent2D display{image_extent.width, image_extent.height};
  if (!same_extent(display, display_size)) {
    // The swapchain was rebuilt under us (out of date on acquire): the
    // targets follow once the frames using them have finished.
    device.wait_idle();
    destroy_resolution_targets();
    create_resolution_targets();
  }

  // Built after the possible rebuild, so it holds the new sizes. The slot repeats every three
  // frames: counters 4, 5 and 6 give slots 1, 2 and 0.
  FrameTargets frame{*acquired, display_size, current_render_size, camera_slot(frame_counter)};
  CommandBuffer cmd(context->device);

  jitter = fsr.get_jitter(frame_counter);
  const gpu::mat4 projection = to_gpu_matrix(camera.projection);
  // With the upscaler bypassed the plain projection is used, so the picture does not shift from
  // frame to frame by the jitter.
  const gpu::mat4 jittered = info.bypass_upscaler ? projection : jitter_projection(projection, jitter, frame.render);
  const gpu::CameraInfo camera_info = make_camera_info(camera, jittered, previous_view_projection);
  // A new staging buffer per frame, because the copy from the previous one may not have run yet
  // when this frame is written.
  const BufferId camera_staging = device.create_buffer(
      {sizeof(gpu::CameraInfo), MEMORY_HOST_ACCESS_SEQUENTIAL_WRITE, "camera info staging"});
  std::memcpy(device.get_buffer_host_pointer(camera_staging), &camera_info, sizeof(camera_info));

  cmd.begin();
  record_frame(cmd, info, camera, frame_time, frame, camera_staging);
  cmd.end();

  const VkCommandBuffer handle = cmd.get_recorded_command_buffer();
  const VkSemaphore acquire_semaphore = swapchain.get_acquire_semaphore();
  const VkSemaphore present_semaphore = swapchain.get_present_semaphore();
  // The timeline semaphore reaches this frame's count once the GPU has finished the submission,
  // which tells the CPU side when the frame's resources are free.
  const SemaphoreValue frame_done{swapchain.get_timeline_semaphore(), swapchain.get_frame_count()};
  SubmitInfo submit;
  submit.command_buffers = {&handle, 1};
  // Rendering waits for the acquire semaphore before it touches the swapchain image, and present
  // waits for the other one before showing it.
  submit.wait_binary_semaphores = {&acquire_semaphore, 1};
  submit.signal_binary_semaphores = {&present_semaphore, 1};
  submit.signal_timeline_semaphores = {&frame_done, 1};
  device.submit(submit);

  device.destroy_buffer(camera_staging);
  const auto present_start = clock::now();
  swapchain.present({&present_semaphore, 1});  // an out-of-date result marks the swapchain for the next frame
  wait_ms += milliseconds(clock::now() - present_start);
  device.cleanup_resources();

  // Stored only after this frame's camera record was built from the old value. It is the matrix
  // without jitter.
  previous_view_projection = to_gpu_matrix(camera.view_projection);
  if (print_stats) {
    // One write per frame, also when standard output is a pipe or a file.
    fmt::print("{}\n", stats_line(frame_time));
    std::fflush(stdout);
  }
  // Must come after recording: record_frame derives the buffer offset from frame_counter while the
  // shaders use frame.slot, and the two have to agree.
  ++frame_counter;
  last_cpu_time = {milliseconds(clock::now() - start), wait_ms};
  return true;
}

// Records the whole frame into cmd, which must already have begun. The start barriers set each
// target to the layout of its first use, so moving a pass means checking those barriers and the
// ones inside the passes.
void Renderer::record_frame(CommandBuffer& cmd, const FrameInfo& info, const CameraState& camera, float frame_time,
                            const FrameTargets& frame, BufferId camera_staging) {
  Device& device = *context->device;
  begin_frame_timestamps(cmd, frame.slot);
  // Called straight after each pass, so the gap between two neighbouring timestamps belongs to the
  // later pass.
  const auto pass_done = [&](Pass pass) { write_pass_timestamp(cmd, frame.slot, pass); };

  // Only this frame's slot is overwritten; slots that earlier frames may still be reading are left
  // alone.
  cmd.cmd_copy_buffer({camera_staging, 0, camera_info_buffer, camera_slot_offset(frame_counter),
                       uint32_t(sizeof(gpu::CameraInfo))});
  // Makes the copied record visible to shader reads in every later stage. Without it a pass could
  // read the slot's old contents.
  cmd.cmd_barrier(GlobalBarrier{.from = {VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT},
                                .to = {VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_SHADER_READ_BIT}});
  record_frame_start_barriers(cmd, frame.swapchain_image);

  // The prepass and the main pass are given this same block, so both see one camera slot, one set
  // of toggles and one light count.
  gpu::DrawPushConstants push{};
  push.scene_descriptor = info.scene_descriptor_address;
  push.camera_info = device.get_buffer_device_address(camera_info_buffer);
  push.cascade_data = device.get_buffer_device_address(shadowmap_cascade_data);
  push.lights = device.get_buffer_device_address(lights_info);
  // Images and samplers are passed as indices, buffers as device addresses. The target indices are
  // read anew each frame because a resize replaces the images.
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

  // The upscale step reports which image holds the final picture and its size. Both the copy and
  // the capture work from that answer, so neither needs to know whether the upscaler was bypassed.
  const CopySource copy_source = record_upscale(cmd, info, camera, frame_time, frame);
  pass_done(Pass::upscale);

  record_copy(cmd, copy_source, frame);
  pass_done(Pass::copy);

  // Recorded after the last pass timestamp, so a capture does not count towards the copy pass.
  if (capture_requested) record_capture(cmd, copy_source.image, copy_source.size, frame.display);
}

void Renderer::record_frame_start_barriers(CommandBuffer& cmd, ImageId swapchain_image) {
  // Every target starts the frame discarded, in the layout of its first use.
  cmd.cmd_barrier({.image = swapchain_image, .from = DISCARDED, .to = TRANSFER_DESTINATION});
  // Discarding means no pass may rely on what a target held in the previous frame. The SSAO noise
  // image is absent from this list because its one upload has to survive.
  cmd.cmd_barrier({.image = ss_normals, .from = DISCARDED, .to = COLOUR_ATTACHMENT});
  cmd.cmd_barrier({.image = ambient_occlusion, .from = DISCARDED, .to = COMPUTE_STORAGE_WRITE});
  // Depth images need a slice of their own, as a barrier must name the depth aspect and not
  // colour.
  cmd.cmd_barrier({.image = depth_buffer, .slice = DEPTH_SLICE, .from = DISCARDED, .to = DEPTH_ATTACHMENT});
  cmd.cmd_barrier({.image = shadowmap, .slice = DEPTH_SLICE, .from = DISCARDED, .to = DEPTH_ATTACHMENT});
  cmd.cmd_barrier(
      {.image = esm_shadowmap, .slice = CASCADE_LAYERS_SLICE, .from = DISCARDED, .to = COMPUTE_STORAGE_WRITE});
  cmd.cmd_barrier(
      {.image = esm_tmp_shadowmap, .slice = CASCADE_LAYERS_SLICE, .from = DISCARDED, .to = COMPUTE_STORAGE_WRITE});
  cmd.cmd_barrier({.image = offscreen, .from = DISCARDED, .to = COLOUR_ATTACHMENT});
  // This image starts in the general layout, open to writes from any shader stage, unlike the
  // render targets that begin as attachments.
  cmd.cmd_barrier({.image = fsr_target,
                   .from = DISCARDED,
                   .to = {ANY_SHADER, VK_ACCESS_2_MEMORY_WRITE_BIT, VK_IMAGE_LAYOUT_GENERAL}});
  cmd.cmd_barrier({.image = motion_vectors, .from = DISCARDED, .to = COLOUR_ATTACHMENT});
}

}  // namespace qm
