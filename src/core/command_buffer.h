/*
 * Declares the records that describe commands and the CommandBuffer that records them. A caller
 * fills in a record over its defaults and passes it to the matching method, which looks up the ids
 * at that moment. The state moves one way, from begin() through end() to a handle ready for one
 * submission. Vulkan wants copies, blits, clears and dispatches outside a render pass and draws
 * inside one.
 */
#pragma once
#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/barrier.h"
#include "core/ids.h"

namespace qm {

struct Device;
struct Pipeline;

// The src fields become the barrier's from and the dst fields its to. Left at zero, both sides are
// NONE and the barrier orders nothing.
struct MemoryBarrierInfo {
  VkPipelineStageFlags2 src_stages = 0;
  VkAccessFlags2 src_access = 0;
  VkPipelineStageFlags2 dst_stages = 0;
  VkAccessFlags2 dst_access = 0;
};

// Holds a single mip level, unlike ImageMipArraySlice, because a Vulkan copy region addresses one
// level; a chain of mips takes a region for each.
struct ImageArraySlice {
  uint32_t mip_level = 0;
  uint32_t base_array_layer = 0;
  uint32_t layer_count = 1;
  VkImageAspectFlags image_aspect = VK_IMAGE_ASPECT_COLOR_BIT;
};

struct ImageMemoryBarrierInfo {
  VkPipelineStageFlags2 src_stages = 0;
  VkAccessFlags2 src_access = 0;
  VkPipelineStageFlags2 dst_stages = 0;
  VkAccessFlags2 dst_access = 0;
  // UNDEFINED lets Vulkan discard the texels, so name the present layout to keep them. A
  // transition cannot end in UNDEFINED, so dst_layout has to be set as well.
  VkImageLayout src_layout = VK_IMAGE_LAYOUT_UNDEFINED;
  VkImageLayout dst_layout = VK_IMAGE_LAYOUT_UNDEFINED;
  ImageMipArraySlice image_slice;
  ImageId image_id;
};

struct CopyBufferInfo {
  BufferId src_buffer;
  uint32_t src_offset = 0;
  BufferId dst_buffer;
  uint32_t dst_offset = 0;
  // In bytes. Vulkan requires more than zero, so the default has to be replaced.
  uint32_t size = 0;
};

struct CopyBufferToImageInfo {
  BufferId buffer;
  uint64_t buffer_offset = 0;
  ImageId image;
  VkImageLayout image_layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  ImageArraySlice image_slice;
  VkOffset3D image_offset = {0, 0, 0};
  // In texels; a 2D image needs a depth of 1, so the default extent does not do.
  VkExtent3D image_extent = {0, 0, 0};
};

struct BlitImageInfo {
  ImageId src_image;
  ImageId dst_image;
  VkImageLayout src_image_layout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
  VkImageLayout dst_image_layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  VkImageAspectFlags src_aspect = VK_IMAGE_ASPECT_COLOR_BIT;
  VkImageAspectFlags dst_aspect = VK_IMAGE_ASPECT_COLOR_BIT;
  uint32_t src_mip_level = 0;
  uint32_t src_base_array_layer = 0;
  uint32_t src_layer_count = 1;
  uint32_t dst_mip_level = 0;
  uint32_t dst_base_array_layer = 0;
  uint32_t dst_layer_count = 1;
  // Two opposite corners of a box, the second exclusive. From {0,0,0}, {256,256,1} to {0,0,0},
  // {128,128,1} halves a 2D image; swapping a coordinate between corners mirrors it.
  VkOffset3D src_offsets[2] = {{0, 0, 0}, {0, 0, 0}};
  VkOffset3D dst_offsets[2] = {{0, 0, 0}, {0, 0, 0}};
};

struct ImageClearInfo {
  VkImageLayout image_layout = VK_IMAGE_LAYOUT_GENERAL;
  VkClearColorValue clear_value = {};
  ImageId image;
  ImageMipArraySlice image_slice;
};

struct RenderAttachmentInfo {
  ImageId image;
  // Has to be set to the layout the image is in during the pass, as Vulkan does not accept
  // UNDEFINED for an attachment.
  VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
  VkAttachmentLoadOp load_op = VK_ATTACHMENT_LOAD_OP_CLEAR;
  VkAttachmentStoreOp store_op = VK_ATTACHMENT_STORE_OP_STORE;
  VkClearValue clear_value = {};
};

struct RenderPassBeginInfo {
  std::vector<RenderAttachmentInfo> color_attachments;
  // Depth and stencil are given separately even when one image holds both; Vulkan then expects the
  // same view in each.
  std::optional<RenderAttachmentInfo> depth_attachment;
  std::optional<RenderAttachmentInfo> stencil_attachment;
  VkRect2D render_area = {};
};

struct IndexBufferInfo {
  BufferId buffer;
  // In bytes, a multiple of the index size: 4 for the default type.
  uint32_t offset = 0;
  VkIndexType index_type = VK_INDEX_TYPE_UINT32;
};

// Counts workgroups, not invocations: x = 16 with a local size of 8 runs 128 invocations along x.
struct DispatchInfo { uint32_t x = 1, y = 1, z = 1; };
struct DrawInfo { uint32_t vertex_count = 0, instance_count = 1, first_vertex = 0, first_instance = 0; };
struct DrawIndexedInfo {
  uint32_t index_count = 0;
  uint32_t instance_count = 1;
  uint32_t first_index = 0;
  // Added to each index before the vertex is fetched, and may be negative: index 5 with offset -2
  // reads vertex 3.
  int32_t vertex_offset = 0;
  uint32_t first_instance = 0;
};

// A single-use primary command buffer with its own pool.
struct CommandBuffer {
  // begin() sets recording, and end() clears it and sets recorded, so the two are not both true.
  // Nothing clears recorded again.
  bool recording = false;
  bool recorded = false;
  bool in_renderpass = false;
  // Shared ownership keeps the Device alive until the destructor has handed it the pool.
  std::shared_ptr<Device> device;
  VkCommandPool pool = VK_NULL_HANDLE;
  VkCommandBuffer command_buffer = VK_NULL_HANDLE;
  // What the image barriers recorded so far left each image range in, when
  // the device checks barriers (Device::check_barriers).
  ImageUses image_uses;

  explicit CommandBuffer(std::shared_ptr<Device> device);
  ~CommandBuffer();
  // A copy would queue the same pool for destruction twice.
  CommandBuffer(const CommandBuffer&) = delete;
  CommandBuffer& operator=(const CommandBuffer&) = delete;

  void begin();
  void end();
  VkCommandBuffer get_recorded_command_buffer() const;

  // Barriers in the vocabulary of core/barrier.h. A global barrier is
  // passed by its type name: cmd_barrier(GlobalBarrier{.from = ..., .to = ...}).
  // With the device's barrier checks on, an image barrier whose `from` does
  // not cover the use the image's last barrier declared fails, naming the
  // image and both uses (ImageUses::transition).
  void cmd_barrier(const GlobalBarrier& barrier);
  void cmd_barrier(const ImageBarrier& barrier);
  // The same barriers from the records with source and destination fields.
  void cmd_memory_barrier(const MemoryBarrierInfo& info);
  void cmd_image_memory_transition_barrier(const ImageMemoryBarrierInfo& info);
  void cmd_push_constants(const void* data, uint32_t size);
  // Pushes the object's bytes as they lie in memory, padding included, so Block has to match the
  // shader's layout and fit in 128 bytes. Given a pointer, it would push the pointer itself.
  template <typename Block>
  void cmd_push_constants(const Block& block) { cmd_push_constants(&block, uint32_t(sizeof(Block))); }
  void cmd_copy_buffer(const CopyBufferInfo& info);
  void cmd_copy_buffer_to_image(const CopyBufferToImageInfo& info);
  void cmd_blit_image(const BlitImageInfo& info);
  void cmd_image_clear(const ImageClearInfo& info);
  void cmd_bind_graphics_pipeline(const Pipeline& pipeline);
  void cmd_bind_compute_pipeline(const Pipeline& pipeline);
  void cmd_dispatch(const DispatchInfo& info);
  void cmd_draw(const DrawInfo& info);
  void cmd_draw_indexed(const DrawIndexedInfo& info);
  void cmd_set_index_buffer(const IndexBufferInfo& info);
  void cmd_set_viewport(const VkViewport& viewport);
  void cmd_begin_renderpass(const RenderPassBeginInfo& info);
  void cmd_end_renderpass();
};

}  // namespace qm
