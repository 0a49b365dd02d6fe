/*
 * Records Vulkan commands into one primary command buffer, turning info records into vkCmd calls
 * and resource ids into handles through the Device. Copies, blits, clears, index buffers and
 * render pass attachments throw on an invalid id before anything is recorded for them. The order
 * is begin(), commands, end(), then get_recorded_command_buffer() for the submission. When the
 * device checks barriers, image barriers are compared with image_uses, which holds what earlier
 * image barriers of this buffer declared. Destruction hands the pool and the buffer to the Device,
 * which frees them once the GPU has passed them.
 */
#include "core/command_buffer.h"

#include <array>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "core/check.h"
#include "core/device.h"
#include "core/pipeline.h"

namespace qm {

// Vulkan wants a pool and the buffers from it used by one thread at a time; a pool of its own
// keeps that rule within one CommandBuffer.
CommandBuffer::CommandBuffer(std::shared_ptr<Device> device_ref) : device(std::move(device_ref)) {
  VkCommandPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  // Buffers from this pool may only go to a queue of this family, the one Device::submit() uses.
  pool_info.queueFamilyIndex = device->main_queue_family_index;
  CORE::CHECK_VK_RESULT(vkCreateCommandPool(device->device, &pool_info, nullptr, &pool));

  VkCommandBufferAllocateInfo allocate_info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  allocate_info.commandPool = pool;
  allocate_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  allocate_info.commandBufferCount = 1;
  const VkResult result = vkAllocateCommandBuffers(device->device, &allocate_info, &command_buffer);
  // The destructor does not run when a constructor throws, so the pool has to go here, before
  // CHECK_VK_RESULT reports the failure.
  if (result < 0) vkDestroyCommandPool(device->device, pool, nullptr);
  CORE::CHECK_VK_RESULT(result);
}

CommandBuffer::~CommandBuffer() {
  // The GPU may still be executing the buffer, so nothing is freed here: the Device queues both
  // handles with its current timeline value. That value belongs to the latest submission, so a
  // buffer meant for the queue has to be submitted before this runs.
  device->destroy_command_buffer(pool, command_buffer);
}

void CommandBuffer::begin() {
  if (recording) throw std::runtime_error("[ERROR][CommandBuffer::begin()] begin() called twice");
  // recorded stays set after end(), which makes the object single-use: a second recording needs a
  // new CommandBuffer.
  if (recorded) throw std::runtime_error("[ERROR][CommandBuffer::begin()] buffer was already recorded");
  VkCommandBufferBeginInfo begin_info{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  // Promises Vulkan that this recording is submitted once; the same handle may not be submitted
  // again.
  begin_info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  CORE::CHECK_VK_RESULT(vkBeginCommandBuffer(command_buffer, &begin_info));
  // Set after the check, so a failed vkBeginCommandBuffer leaves the flag clear and end() still
  // throws.
  recording = true;
}

void CommandBuffer::end() {
  if (!recording) throw std::runtime_error("[ERROR][CommandBuffer::end()] Did not call begin()");
  CORE::CHECK_VK_RESULT(vkEndCommandBuffer(command_buffer));
  // Reached only when vkEndCommandBuffer succeeded. After a failure recorded stays false and the
  // handle is not given out.
  recording = false;
  recorded = true;
}

VkCommandBuffer CommandBuffer::get_recorded_command_buffer() const {
  if (!recorded)
    throw std::runtime_error("[ERROR][CommandBuffer::get_recorded_command_buffer()] Buffer was not yet recorded");
  return command_buffer;
}

void CommandBuffer::cmd_barrier(const GlobalBarrier& barrier) {
  // image_uses is not touched here, so a later image barrier is still compared with the last image
  // barrier on its range, whatever global barriers came between.
  cmd_pipeline_barrier(command_buffer, *device, {&barrier, 1}, {});
}

void CommandBuffer::cmd_barrier(const ImageBarrier& barrier) {
  // The tracker runs first, so a barrier that contradicts the previous one throws before it is
  // recorded. An invalid id skips the tracker, which needs the image's name, and is left for
  // cmd_pipeline_barrier to reject.
  if (device->check_barriers && device->is_valid(barrier.image))
    image_uses.transition(barrier, device->info_image(barrier.image).name);
  cmd_pipeline_barrier(command_buffer, *device, {}, {&barrier, 1});
}

void CommandBuffer::cmd_memory_barrier(const MemoryBarrierInfo& info) {
  // The layouts keep their default, as a global barrier ignores them.
  cmd_barrier(GlobalBarrier{.from = {info.src_stages, info.src_access}, .to = {info.dst_stages, info.dst_access}});
}

void CommandBuffer::cmd_image_memory_transition_barrier(const ImageMemoryBarrierInfo& info) {
  // Tested here so that the error names this method; otherwise cmd_pipeline_barrier would report
  // the id under its own name.
  if (!device->is_valid(info.image_id))
    throw std::runtime_error(
        "[ERROR][CommandBuffer::cmd_image_memory_transition_barrier()] Received invalid image ID");
  cmd_barrier({.image = info.image_id,
               .slice = info.image_slice,
               .from = {info.src_stages, info.src_access, info.src_layout},
               .to = {info.dst_stages, info.dst_access, info.dst_layout}});
}

void CommandBuffer::cmd_push_constants(const void* data, uint32_t size) {
  // The layout is picked by block size. Vulkan makes the pushed values visible to a pipeline only
  // if this layout is compatible with the pipeline's own for push constants.
  const VkPipelineLayout layout = device->pipeline_layout(size);
  if (size == 0) return;  // Vulkan rejects an empty push
  // Vulkan pushes whole words: a block of 50 bytes goes as 52, the tail
  // zero-filled, so that nothing past the caller's data is read.
  std::array<uint8_t, 128> words{};
  std::memcpy(words.data(), data, size);
  // Rounds up to a multiple of four: 52 stays 52, 53 becomes 56, and 125 to 128 all give 128, the
  // size of words.
  vkCmdPushConstants(command_buffer, layout, VK_SHADER_STAGE_ALL, 0, (size + 3) & ~3u, words.data());
}

void CommandBuffer::cmd_copy_buffer(const CopyBufferInfo& info) {
  if (!device->is_valid(info.src_buffer))
    throw std::runtime_error("[ERROR][CommandBuffer::cmd_copy_buffer()] Received invalid src buffer ID");
  if (!device->is_valid(info.dst_buffer))
    throw std::runtime_error("[ERROR][CommandBuffer::cmd_copy_buffer()] Received invalid dst buffer ID");
  const VkBufferCopy region{info.src_offset, info.dst_offset, info.size};
  vkCmdCopyBuffer(command_buffer, device->buffer_slot(info.src_buffer).buffer,
                  device->buffer_slot(info.dst_buffer).buffer, 1, &region);
}

void CommandBuffer::cmd_copy_buffer_to_image(const CopyBufferToImageInfo& info) {
  if (!device->is_valid(info.image))
    throw std::runtime_error("[ERROR][CommandBuffer::cmd_copy_buffer_to_image()] Received invalid image ID");
  if (!device->is_valid(info.buffer))
    throw std::runtime_error("[ERROR][CommandBuffer::cmd_copy_buffer_to_image()] Received invalid buffer ID");
  // bufferRowLength and bufferImageHeight stay 0, which tells Vulkan the texels are tightly
  // packed: a 64 by 64 image of 4-byte texels is read as 256 bytes a row, 16384 in all.
  VkBufferImageCopy region{};
  region.bufferOffset = info.buffer_offset;
  region.imageSubresource = {info.image_slice.image_aspect, info.image_slice.mip_level,
                             info.image_slice.base_array_layer, info.image_slice.layer_count};
  region.imageOffset = info.image_offset;
  region.imageExtent = info.image_extent;
  vkCmdCopyBufferToImage(command_buffer, device->buffer_slot(info.buffer).buffer, device->image_slot(info.image).image,
                         info.image_layout, 1, &region);
}

void CommandBuffer::cmd_blit_image(const BlitImageInfo& info) {
  if (!device->is_valid(info.src_image))
    throw std::runtime_error("[ERROR][CommandBuffer::cmd_blit_image()] Received invalid src image ID");
  if (!device->is_valid(info.dst_image))
    throw std::runtime_error("[ERROR][CommandBuffer::cmd_blit_image()] Received invalid dst image ID");
  VkImageBlit region{};
  region.srcSubresource = {info.src_aspect, info.src_mip_level, info.src_base_array_layer, info.src_layer_count};
  region.srcOffsets[0] = info.src_offsets[0];
  region.srcOffsets[1] = info.src_offsets[1];
  region.dstSubresource = {info.dst_aspect, info.dst_mip_level, info.dst_base_array_layer, info.dst_layer_count};
  region.dstOffsets[0] = info.dst_offsets[0];
  region.dstOffsets[1] = info.dst_offsets[1];
  // The filter is fixed to linear, which Vulkan does not permit for depth or stencil sources.
  vkCmdBlitImage(command_buffer, device->image_slot(info.src_image).image, info.src_image_layout,
                 device->image_slot(info.dst_image).image, info.dst_image_layout, 1, &region, VK_FILTER_LINEAR);
}

void CommandBuffer::cmd_image_clear(const ImageClearInfo& info) {
  if (!device->is_valid(info.image))
    throw std::runtime_error("[ERROR][CommandBuffer::cmd_image_clear()] Received invalid image ID");
  const VkImageSubresourceRange range = subresource_range(info.image_slice);
  // This Vulkan call clears colour images only, so the slice has to keep the colour aspect.
  vkCmdClearColorImage(command_buffer, device->image_slot(info.image).image, info.image_layout, &info.clear_value, 1,
                       &range);
}

void CommandBuffer::cmd_bind_graphics_pipeline(const Pipeline& pipeline) {
  // Set 0 is bound with the pipeline's own layout, so a caller gets the bindless set with each
  // pipeline and has no descriptor call to make.
  const VkDescriptorSet set = device->bindless_set();
  vkCmdBindDescriptorSets(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline.layout, 0, 1, &set, 0, nullptr);
  vkCmdBindPipeline(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline.pipeline);
}

void CommandBuffer::cmd_bind_compute_pipeline(const Pipeline& pipeline) {
  // The compute bind point holds its own pipeline and sets, so this leaves a bound graphics
  // pipeline in place.
  const VkDescriptorSet set = device->bindless_set();
  vkCmdBindDescriptorSets(command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.layout, 0, 1, &set, 0, nullptr);
  vkCmdBindPipeline(command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.pipeline);
}

void CommandBuffer::cmd_dispatch(const DispatchInfo& info) { vkCmdDispatch(command_buffer, info.x, info.y, info.z); }

void CommandBuffer::cmd_draw(const DrawInfo& info) {
  vkCmdDraw(command_buffer, info.vertex_count, info.instance_count, info.first_vertex, info.first_instance);
}

void CommandBuffer::cmd_draw_indexed(const DrawIndexedInfo& info) {
  vkCmdDrawIndexed(command_buffer, info.index_count, info.instance_count, info.first_index, info.vertex_offset,
                   info.first_instance);
}

void CommandBuffer::cmd_set_index_buffer(const IndexBufferInfo& info) {
  if (!device->is_valid(info.buffer))
    throw std::runtime_error("[ERROR][CommandBuffer::cmd_set_index_buffer()] Received invalid buffer ID");
  vkCmdBindIndexBuffer(command_buffer, device->buffer_slot(info.buffer).buffer, info.offset, info.index_type);
}

void CommandBuffer::cmd_set_viewport(const VkViewport& viewport) { vkCmdSetViewport(command_buffer, 0, 1, &viewport); }

void CommandBuffer::cmd_begin_renderpass(const RenderPassBeginInfo& info) {
  // Builds one attachment, or throws the given message so that the error tells colour, depth and
  // stencil apart. Resolving is off: a multisampled image is stored as it is.
  const auto attachment = [&](const RenderAttachmentInfo& a, const char* message) {
    if (!device->is_valid(a.image)) throw std::runtime_error(message);
    VkRenderingAttachmentInfo out{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    out.imageView = device->image_slot(a.image).view;
    out.imageLayout = a.layout;
    out.resolveMode = VK_RESOLVE_MODE_NONE;
    out.resolveImageLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    out.loadOp = a.load_op;
    out.storeOp = a.store_op;
    out.clearValue = a.clear_value;
    return out;
  };

  // The attachments are built before the first vkCmd call, so an invalid id leaves the command
  // buffer as it was.
  std::vector<VkRenderingAttachmentInfo> colors;
  colors.reserve(info.color_attachments.size());
  for (const RenderAttachmentInfo& color : info.color_attachments)
    colors.push_back(attachment(color, "[ERROR][CommandBuffer::cmd_begin_renderpass()] Invalid color image id"));
  std::optional<VkRenderingAttachmentInfo> depth;
  if (info.depth_attachment)
    depth = attachment(*info.depth_attachment, "[ERROR][CommandBuffer::cmd_begin_renderpass()] Invalid depth image id");
  std::optional<VkRenderingAttachmentInfo> stencil;
  if (info.stencil_attachment)
    stencil =
        attachment(*info.stencil_attachment, "[ERROR][CommandBuffer::cmd_begin_renderpass()] Invalid stencil image id");

  VkRenderingInfo rendering{VK_STRUCTURE_TYPE_RENDERING_INFO};
  rendering.renderArea = info.render_area;
  rendering.layerCount = 1;
  rendering.viewMask = 0;
  rendering.colorAttachmentCount = uint32_t(colors.size());
  rendering.pColorAttachments = colors.data();
  // These pointers lead into the local optionals and the vector, which have to live until
  // vkCmdBeginRendering has read them. A null pointer means no such attachment.
  rendering.pDepthAttachment = depth ? &*depth : nullptr;
  rendering.pStencilAttachment = stencil ? &*stencil : nullptr;

  // Scissor and viewport both cover the render area: 1280 by 720 at (0, 0) gives a viewport of
  // that size with depth 0 to 1. A viewport set earlier is overwritten, so a different one has to
  // be set after this call.
  vkCmdSetScissor(command_buffer, 0, 1, &info.render_area);
  const VkViewport viewport{float(info.render_area.offset.x),
                            float(info.render_area.offset.y),
                            float(info.render_area.extent.width),
                            float(info.render_area.extent.height),
                            0.0f,
                            1.0f};
  vkCmdSetViewport(command_buffer, 0, 1, &viewport);
  vkCmdBeginRendering(command_buffer, &rendering);
  in_renderpass = true;
}

void CommandBuffer::cmd_end_renderpass() {
  if (!in_renderpass)
    throw std::runtime_error(
        "[ERROR][CommandBuffer::cmd_end_renderpass()] end_renderpass() called without calling begin_renderpass() "
        "first");
  vkCmdEndRendering(command_buffer);
  // Cleared so that another end without a new begin throws.
  in_renderpass = false;
}

}  // namespace qm
