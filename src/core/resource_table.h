#pragma once
#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>

#include "core/resource_pool.h"
#include "core/resources.h"

namespace qm {

struct ResourceTableInfo {
  uint32_t max_buffers = 1000;
  uint32_t max_images = 1000;
  uint32_t max_samplers = 100;
  PFN_vkSetDebugUtilsObjectNameEXT set_object_name = nullptr;
  VkDevice device = VK_NULL_HANDLE;
  // The device's maxStorageBufferRange: a buffer's storage descriptor covers
  // at most this many bytes (shaders reach larger buffers by address).
  uint32_t max_storage_buffer_range = 0xFFFFFFFFu;
};

// The resource pools, the one bindless descriptor set (set 0: storage
// buffers, storage images, sampled images, samplers) and one pipeline layout
// per push-constant size from 0 to 128 bytes in steps of 4.
struct ResourceTable {
  ResourcePool<ImageSlot, ImageId> images;
  ResourcePool<BufferSlot, BufferId> buffers;
  ResourcePool<SamplerSlot, SamplerId> samplers;
  ResourceTableInfo info;
  std::array<VkPipelineLayout, 33> pipeline_layouts{};
  VkDevice device = VK_NULL_HANDLE;
  VkDescriptorSetLayout descriptor_set_layout = VK_NULL_HANDLE;
  VkDescriptorSet descriptor_set = VK_NULL_HANDLE;
  VkDescriptorPool descriptor_pool = VK_NULL_HANDLE;

  explicit ResourceTable(const ResourceTableInfo& info);
  ~ResourceTable();
  ResourceTable(const ResourceTable&) = delete;
  ResourceTable& operator=(const ResourceTable&) = delete;

  // pipeline_layouts[(size + 3) / 4]; above 128 bytes throws std::out_of_range.
  VkPipelineLayout layout_for_push_constant_size(uint32_t size) const;

  void write_buffer_descriptor(BufferId id);
  void write_image_descriptors(ImageId id);
  void write_sampler_descriptor(SamplerId id);
};

}  // namespace qm
