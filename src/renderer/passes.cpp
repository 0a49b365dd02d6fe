/*
 * Builds the renderer's pipelines and records the passes of a frame that bind them. Depth and
 * normals come first; compute passes derive occlusion, depth limits and cascade matrices from
 * them, the shadow atlas is drawn and blurred, and the main pass shades against the stored depth
 * before fog, upscaling and the copy to the swapchain image. The methods hand images on through
 * barriers whose source state is what earlier work left, so moving a pass or leaving one out means
 * revising the barriers of its neighbours.
 */
#include "renderer/renderer.h"

#include <array>
#include <filesystem>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/device.h"
#include "renderer/pipeline_table.h"
#include "renderer/targets.h"
#include "shaders/constants.h"

namespace qm {

namespace {

// The SPIR-V file of a pipeline stage; a missing file is named in the error.
std::filesystem::path shader_path(const std::filesystem::path& directory, const char* file) {
  return find_shader_file(directory / file, "Renderer::create_pipelines()");
}

// A row without graphics state becomes a compute pipeline from its first shader entry alone; a
// graphics row reads entry 0 as the vertex and entry 1 as the fragment stage.
Pipeline build_pipeline(const std::shared_ptr<Device>& device, const std::filesystem::path& directory,
                        const PipelineRow& row) {
  if (!row.graphics) {
    return Pipeline(
        ComputePipelineInfo{device, shader_path(directory, row.shaders[0].file), "main", row.push.size, row.name,
                            row.push.type_name});
  }
  GraphicsPipelineInfo info;
  info.device = device;
  info.vertex_shader_path = shader_path(directory, row.shaders[0].file);
  info.fragment_shader_path = shader_path(directory, row.shaders[1].file);
  // Unused format slots are undefined and skipped, so the shadow rows get no colour attachment,
  // the prepass rows one and the mesh draw row two.
  for (VkFormat format : row.graphics->colour_formats)
    if (format != VK_FORMAT_UNDEFINED) info.color_attachments.push_back({format, std::nullopt});
  info.depth_test = row.graphics->depth;
  info.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  info.primitive_restart_enable = false;
  info.raster = RasterInfo{};
  info.raster.depth_clamp_enable = row.graphics->depth_clamp;
  info.entry_point = "main";
  info.push_constant_size = row.push.size;
  info.name = row.name;
  info.push_constant_type = row.push.type_name;
  return Pipeline(info);
}

VkRect2D full_area(VkExtent2D extent) { return {{0, 0}, extent}; }

// One indexed, instanced draw per record, each after pushing the block with
// the record's draw index (DrawPushConstants or ShadowPushConstants).
template <typename PushConstants>
void draw_list(CommandBuffer& cmd, const std::vector<MeshDraw>& draws, PushConstants& push) {
  // push is a reference to the caller's block: the fields the caller set are sent again with each
  // draw, and draw_index keeps the last record's value afterwards.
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

}  // namespace

void Renderer::create_pipelines() { create_pipelines(SHADER_DIRECTORY); }

void Renderer::create_pipelines(const std::filesystem::path& directory) {
  // All are built before any replaces the current one, so a failure leaves
  // the renderer as it was.
  std::array<Pipeline, PIPELINES.size()> built;
  for (size_t i = 0; i < PIPELINES.size(); ++i) built[i] = build_pipeline(context->device, directory, PIPELINES[i]);
  // Each row writes through its pointer to member; the table's static_assert keeps two rows from
  // naming the same one, so no pipeline moved in here is overwritten by a later row.
  for (size_t i = 0; i < PIPELINES.size(); ++i) this->*PIPELINES[i].member = std::move(built[i]);
}

// push arrives by value, so the draw indices written while drawing stay out of the caller's copy.
// Both draw lists share one render pass, and the index buffer bound for the first stays bound when
// the pipeline changes.
void Renderer::record_prepass(CommandBuffer& cmd, const FrameInfo& info, gpu::DrawPushConstants push,
                              VkExtent2D render) {
  RenderPassBeginInfo pass;
  VkClearValue clear_normals{};
  clear_normals.color = {{0.0f, 0.0f, 0.0f, 0.0f}};
  pass.color_attachments.push_back({ss_normals, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_ATTACHMENT_LOAD_OP_CLEAR,
                                    VK_ATTACHMENT_STORE_OP_STORE, clear_normals});
  VkClearValue clear_depth{};
  // Depth is reversed, so 0 is the far end: with the greater test, a first fragment at 0.2 passes
  // against 0 and one at 0.1 behind it then fails.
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
  // The prepass outputs leave their attachment layouts here, and the depth stays readable by
  // compute for the reduction passes until record_main_pass takes it back.
  cmd.cmd_barrier({.image = ss_normals, .from = COLOUR_ATTACHMENT, .to = COMPUTE_READ});
  cmd.cmd_barrier({.image = depth_buffer, .slice = DEPTH_SLICE, .from = DEPTH_ATTACHMENT, .to = COMPUTE_READ});
  // Orders the prepass's texture reads before the ambient occlusion writes:
  // the validation layer counts every bindless image as read by those draws.
  cmd.cmd_barrier(GlobalBarrier{.from = {VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_NONE},
                                .to = {COMPUTE, VK_ACCESS_2_NONE}});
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
  // The dispatch counts work groups, so the render size in pixels is converted first; the pixel
  // size itself travels in the push block.
  const VkExtent2D groups = screen_dispatch_size(render);
  cmd.cmd_dispatch({groups.width, groups.height, 1});
}

// Reduces the depth buffer to its limits. The first pipeline reads the image; the later ones read
// what the previous pass left in the depth_limits buffer and are told how many entries that was.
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
    // Each pass reads its predecessor's results from the same buffer, hence a barrier before each.
    // None follows the last one here: record_cascades opens with it.
    cmd.cmd_barrier(COMPUTE_TO_COMPUTE);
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
  // Makes the last reduction's limits visible to the program that computes the matrices from them.
  cmd.cmd_barrier(COMPUTE_TO_COMPUTE);
  cmd.cmd_bind_compute_pipeline(write_shadow_matrices_pipeline);
  cmd.cmd_push_constants(push);
  cmd.cmd_dispatch({1, 1, 1});
  // The shadow vertex program and the main shading fragment program read it.
  cmd.cmd_barrier(GlobalBarrier{.from = {COMPUTE, VK_ACCESS_2_SHADER_WRITE_BIT},
                                .to = {VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                                       VK_ACCESS_2_SHADER_READ_BIT}});
}

void Renderer::record_shadow_pass(CommandBuffer& cmd, const FrameInfo& info) {
  Device& device = *context->device;
  RenderPassBeginInfo pass;
  VkClearValue clear_depth{};
  // The atlas uses conventional depth, where 1 is farthest, so the less-or-equal test needs the
  // opposite clear value to the prepass's 0.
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
      // Cascades lie side by side in the atlas: cascade 1 is drawn one CASCADE_SIZE to the right
      // of cascade 0. The viewport and cascade_index must change together, or geometry lands in
      // another cascade's square.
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

  cmd.cmd_barrier({.image = shadowmap, .slice = DEPTH_SLICE, .from = DEPTH_ATTACHMENT, .to = COMPUTE_READ});
}

// Blurs in two steps: the first pipeline reads the atlas and writes the temporary layered image,
// the second reads that and writes esm_shadowmap. Both are dispatched once per cascade.
void Renderer::record_esm_blur(CommandBuffer& cmd) {
  constexpr EsmDispatch groups = esm_dispatch_sizes();
  gpu::EsmBlurPushConstants push{};
  push.esm_tmp_image = esm_tmp_shadowmap.index;
  push.esm_image = esm_shadowmap.index;
  push.shadowmap_image = shadowmap.index;
  // The two cascades of a pass touch different layers, but the validation
  // layer sees every dispatch through the bindless set as reading and writing
  // every image in it; a barrier between the cascades keeps its reports true.
  const auto between_cascades = [&](uint32_t cascade) {
    if (cascade > 0) cmd.cmd_barrier(COMPUTE_TO_COMPUTE);
  };
  cmd.cmd_bind_compute_pipeline(first_esm_pass_pipeline);
  for (uint32_t cascade = 0; cascade < CASCADE_COUNT; ++cascade) {
    between_cascades(cascade);
    push.cascade_index = cascade;
    // The atlas is one wide image, so the source texels of cascade 1 begin CASCADE_SIZE to the
    // right; this must match the viewport offset in record_shadow_pass.
    push.x_offset = CASCADE_SIZE * cascade;
    cmd.cmd_push_constants(push);
    cmd.cmd_dispatch({groups.first.width, groups.first.height, 1});
  }
  // The first pass's writes must be finished before the second pipeline reads them, and the layout
  // changes from storage to sampled.
  cmd.cmd_barrier({.image = esm_tmp_shadowmap,
                   .slice = CASCADE_LAYERS_SLICE,
                   .from = COMPUTE_STORAGE_WRITE,
                   // the second pass samples it
                   .to = {COMPUTE, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL}});
  cmd.cmd_bind_compute_pipeline(second_esm_pass_pipeline);
  for (uint32_t cascade = 0; cascade < CASCADE_COUNT; ++cascade) {
    between_cascades(cascade);
    push.cascade_index = cascade;
    // The temporary image holds each cascade in its own layer, so cascade_index alone selects the
    // source.
    push.x_offset = 0;
    cmd.cmd_push_constants(push);
    cmd.cmd_dispatch({groups.second.width, groups.second.height, 1});
  }
}

void Renderer::record_main_pass(CommandBuffer& cmd, const FrameInfo& info, gpu::DrawPushConstants push,
                                VkExtent2D render) {
  // The equal test reads the depth in both test stages and the store op
  // writes it back.
  cmd.cmd_barrier({.image = depth_buffer, .slice = DEPTH_SLICE, .from = COMPUTE_READ, .to = DEPTH_ATTACHMENT});
  cmd.cmd_barrier({.image = ambient_occlusion,
                   .from = {COMPUTE, VK_ACCESS_2_SHADER_WRITE_BIT, VK_IMAGE_LAYOUT_GENERAL},
                   .to = {VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_READ_BIT,
                          VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL}});
  cmd.cmd_barrier({.image = esm_shadowmap,
                   .slice = CASCADE_LAYERS_SLICE,
                   .from = COMPUTE_STORAGE_WRITE,
                   // sampled by the shading program
                   .to = {VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                          VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL}});

  RenderPassBeginInfo pass;
  VkClearValue clear_colour{};
  clear_colour.color = {{0.00015f, 0.00015f, 0.00075f, 1.0f}};
  // Pixels that no mesh covers report zero motion to the upscaler.
  VkClearValue clear_motion{};
  clear_motion.color = {{0.0f, 0.0f, 0.0f, 1.0f}};
  pass.color_attachments.push_back({offscreen, VK_IMAGE_LAYOUT_ATTACHMENT_OPTIMAL, VK_ATTACHMENT_LOAD_OP_CLEAR,
                                    VK_ATTACHMENT_STORE_OP_STORE, clear_colour});
  pass.color_attachments.push_back({motion_vectors, VK_IMAGE_LAYOUT_ATTACHMENT_OPTIMAL, VK_ATTACHMENT_LOAD_OP_CLEAR,
                                    VK_ATTACHMENT_STORE_OP_STORE, clear_motion});
  // Loaded, not cleared: the equal test compares against the prepass's depth, and a clear would
  // leave the geometry nothing to match.
  pass.depth_attachment = RenderAttachmentInfo{depth_buffer, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                                               VK_ATTACHMENT_LOAD_OP_LOAD, VK_ATTACHMENT_STORE_OP_STORE, {}};
  pass.render_area = full_area(render);
  cmd.cmd_begin_renderpass(pass);
  cmd.cmd_bind_graphics_pipeline(mesh_draw_pipeline);
  bind_index_buffer(cmd, info);
  draw_list(cmd, info.draws, push);
  // Foliage needs no pipeline of its own here, unlike in the prepass: the equal test keeps only
  // fragments whose depth is the stored one, so those the prepass left without depth fail.
  draw_list(cmd, info.foliage_draws, push);
  cmd.cmd_end_renderpass();

  // Also after the earlier compute passes: none of them reads offscreen, but
  // the validation layer counts every dispatch through the bindless set as a
  // read of every image in it, and the upscaler really samples offscreen.
  constexpr Use SHADED{COLOUR_ATTACHMENT.stage | COMPUTE, COLOUR_ATTACHMENT.access, COLOUR_ATTACHMENT.layout};
  cmd.cmd_barrier({.image = offscreen, .from = SHADED, .to = COMPUTE_READ_WRITE});
  cmd.cmd_barrier({.image = depth_buffer, .slice = DEPTH_SLICE, .from = DEPTH_ATTACHMENT, .to = ANY_SHADER_READ});
}

void Renderer::record_fog(CommandBuffer& cmd, const FrameInfo& info, uint32_t slot, VkExtent2D render) {
  gpu::FogPushConstants push{};
  push.camera_info = context->device->get_buffer_device_address(camera_info_buffer);
  push.camera_slot = slot;
  push.depth_image = depth_buffer.index;
  push.offscreen_image = offscreen.index;
  push.render_size = {render.width, render.height};
  push.sun_direction = SUN_DIRECTION;
  // The dispatch is recorded even with fog off; the flag only tells the program.
  push.fog_flag = info.fog_flag ? 1u : 0u;
  cmd.cmd_bind_compute_pipeline(fog_pipeline);
  cmd.cmd_push_constants(push);
  const VkExtent2D groups = screen_dispatch_size(render);
  cmd.cmd_dispatch({groups.width, groups.height, 1});
}

// Returns the image to copy to the swapchain together with its size, already in the transfer
// source state on both paths: offscreen at render size when bypassed, otherwise fsr_target at
// display size.
Renderer::CopySource Renderer::record_upscale(CommandBuffer& cmd, const FrameInfo& info, const CameraState& camera,
                                              float frame_time, const FrameTargets& frame) {
  if (info.bypass_upscaler) {
    cmd.cmd_barrier({.image = offscreen, .from = COMPUTE_READ_WRITE, .to = TRANSFER_SOURCE});
  } else {
    cmd.cmd_barrier({.image = offscreen, .from = COMPUTE_READ_WRITE, .to = ANY_SHADER_READ});
  }
  // Done on both paths, so motion_vectors leaves this method in the same state whether or not the
  // upscaler runs.
  cmd.cmd_barrier({.image = motion_vectors, .from = COLOUR_ATTACHMENT, .to = ANY_SHADER_READ});
  if (info.bypass_upscaler) return {offscreen, frame.render};

  UpscaleInfo upscale;
  upscale.command_buffer = &cmd;
  upscale.color_image = offscreen;
  upscale.depth_image = depth_buffer;
  upscale.motion_vector_image = motion_vectors;
  upscale.output_image = fsr_target;
  upscale.reset = info.reset_history;
  // Seconds to milliseconds: 0.016 becomes 16.
  upscale.frame_time_delta = 1000.0f * frame_time;
  upscale.jitter = jitter;
  upscale.sharpening_enabled = false;
  upscale.sharpness = 0.0f;
  upscale.camera_near = camera.near_plane;
  upscale.camera_far = camera.far_plane;
  upscale.vertical_field_of_view = camera.vertical_fov;
  fsr.upscale(upscale);
  cmd.cmd_barrier({.image = fsr_target,
                   .from = {ANY_SHADER, VK_ACCESS_2_MEMORY_WRITE_BIT, VK_IMAGE_LAYOUT_GENERAL},
                   .to = TRANSFER_SOURCE});
  return {fsr_target, frame.display};
}

// Fills the swapchain image from the whole source, scaling when the sizes differ: a bypassed 1280
// x 720 render is stretched to a 1920 x 1080 display. The swapchain image must already be in the
// transfer destination state.
void Renderer::record_copy(CommandBuffer& cmd, CopySource source, const FrameTargets& frame) {
  blit_whole(cmd, source.image, source.size, frame.swapchain_image, frame.display);
  cmd.cmd_barrier({.image = frame.swapchain_image,
                   .from = TRANSFER_DESTINATION,
                   .to = {VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT, VK_ACCESS_2_MEMORY_READ_BIT,
                          VK_IMAGE_LAYOUT_PRESENT_SRC_KHR}});
}

}  // namespace qm
