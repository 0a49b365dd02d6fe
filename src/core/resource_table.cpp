/*
 * Owns the one descriptor set through which shaders reach buffers, images and samplers by index,
 * and the pipeline layouts built on it. The constructor creates the pool, the set layout, the set
 * and then one pipeline layout per push constant size, each step needing the one before.
 * Afterwards the write functions copy a slot's handles into the array element with the same index
 * as its id, so the slot must be filled in first. The binding numbers 0 to 3 are repeated in the
 * constructor and the write functions and have to agree.
 */
#include "core/resource_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "core/check.h"

namespace qm {
namespace {

// Takes the handle as a 64-bit integer, the form in which the debug utils struct holds objects of
// all types.
void name_object(const ResourceTableInfo& info, VkObjectType type, uint64_t handle, const std::string& name) {
  VkDebugUtilsObjectNameInfoEXT name_info{VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT};
  name_info.objectType = type;
  name_info.objectHandle = handle;
  name_info.pObjectName = name.c_str();
  CORE::CHECK_VK_RESULT(info.set_object_name(info.device, &name_info));
}

// One descriptor of `type` at `element` of `binding`; the caller adds the
// buffer or image info.
VkWriteDescriptorSet descriptor_write(VkDescriptorSet set, uint32_t binding, uint32_t element, VkDescriptorType type) {
  VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  write.dstSet = set;
  write.dstBinding = binding;
  write.dstArrayElement = element;
  write.descriptorCount = 1;
  write.descriptorType = type;
  return write;
}

}  // namespace

ResourceTable::ResourceTable(const ResourceTableInfo& table_info) : info(table_info), device(table_info.device) {
  // Images are counted twice, in full, because one image can take both a storage and a sampled
  // descriptor.
  const VkDescriptorPoolSize pool_sizes[] = {
      {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, info.max_buffers},
      {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, info.max_images},
      {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, info.max_images},
      {VK_DESCRIPTOR_TYPE_SAMPLER, info.max_samplers},
  };
  VkDescriptorPoolCreateInfo pool_info{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  // The first flag permits the vkFreeDescriptorSets call in the destructor; the second is required
  // for sets whose layout has the update-after-bind flag.
  pool_info.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT | VK_DESCRIPTOR_POOL_CREATE_UPDATE_AFTER_BIND_BIT;
  pool_info.maxSets = 1;
  pool_info.poolSizeCount = 4;
  pool_info.pPoolSizes = pool_sizes;
  CORE::CHECK_VK_RESULT(vkCreateDescriptorPool(device, &pool_info, nullptr, &descriptor_pool));
  name_object(info, VK_OBJECT_TYPE_DESCRIPTOR_POOL, uint64_t(descriptor_pool), "QM Bindless descriptor pool");

  const VkDescriptorSetLayoutBinding bindings[] = {
      {0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, info.max_buffers, VK_SHADER_STAGE_ALL, nullptr},
      {1, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, info.max_images, VK_SHADER_STAGE_ALL, nullptr},
      {2, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, info.max_images, VK_SHADER_STAGE_ALL, nullptr},
      {3, VK_DESCRIPTOR_TYPE_SAMPLER, info.max_samplers, VK_SHADER_STAGE_ALL, nullptr},
  };
  // Update-after-bind lets resources be registered while the set is already bound in a command
  // buffer. Partially-bound allows elements never written, as long as no shader uses them.
  constexpr VkDescriptorBindingFlags binding_flag =
      VK_DESCRIPTOR_BINDING_UPDATE_AFTER_BIND_BIT | VK_DESCRIPTOR_BINDING_PARTIALLY_BOUND_BIT;
  // One entry per binding, in the same order as `bindings`; a new binding needs an entry here and
  // higher counts.
  const VkDescriptorBindingFlags binding_flags[] = {binding_flag, binding_flag, binding_flag, binding_flag};
  VkDescriptorSetLayoutBindingFlagsCreateInfo flags_info{
      VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_BINDING_FLAGS_CREATE_INFO};
  flags_info.bindingCount = 4;
  flags_info.pBindingFlags = binding_flags;
  VkDescriptorSetLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, &flags_info};
  layout_info.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_UPDATE_AFTER_BIND_POOL_BIT;
  layout_info.bindingCount = 4;
  layout_info.pBindings = bindings;
  CORE::CHECK_VK_RESULT(vkCreateDescriptorSetLayout(device, &layout_info, nullptr, &descriptor_set_layout));
  name_object(info, VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT, uint64_t(descriptor_set_layout),
              "QM bindless descriptor layout");

  VkDescriptorSetAllocateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  set_info.descriptorPool = descriptor_pool;
  set_info.descriptorSetCount = 1;
  set_info.pSetLayouts = &descriptor_set_layout;
  CORE::CHECK_VK_RESULT(vkAllocateDescriptorSets(device, &set_info, &descriptor_set));
  name_object(info, VK_OBJECT_TYPE_DESCRIPTOR_SET, uint64_t(descriptor_set), "QM bindless descriptor set");

  // Layout i carries 4 * i bytes of push constants, visible to all stages. This indexing is what
  // layout_for_push_constant_size relies on.
  for (uint32_t i = 0; i < pipeline_layouts.size(); ++i) {
    const VkPushConstantRange range{VK_SHADER_STAGE_ALL, 0, 4 * i};
    VkPipelineLayoutCreateInfo pipeline_layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pipeline_layout_info.setLayoutCount = 1;
    pipeline_layout_info.pSetLayouts = &descriptor_set_layout;
    // Vulkan forbids a range of size 0, so the first layout has none.
    pipeline_layout_info.pushConstantRangeCount = i == 0 ? 0 : 1;
    pipeline_layout_info.pPushConstantRanges = i == 0 ? nullptr : &range;
    CORE::CHECK_VK_RESULT(vkCreatePipelineLayout(device, &pipeline_layout_info, nullptr, &pipeline_layouts[i]));
    name_object(info, VK_OBJECT_TYPE_PIPELINE_LAYOUT, uint64_t(pipeline_layouts[i]),
                fmt::format("pipeline layout (push constant size {})", 4 * i));
  }
}

ResourceTable::~ResourceTable() {
  for (VkPipelineLayout layout : pipeline_layouts) vkDestroyPipelineLayout(device, layout, nullptr);
  // Skipped if no set was allocated. It must run while the pool still exists, so the pool goes
  // last.
  if (descriptor_set) vkFreeDescriptorSets(device, descriptor_pool, 1, &descriptor_set);
  vkDestroyDescriptorSetLayout(device, descriptor_set_layout, nullptr);
  vkDestroyDescriptorPool(device, descriptor_pool, nullptr);
}

VkPipelineLayout ResourceTable::layout_for_push_constant_size(uint32_t size) const {
  // Rounds up to words: 0 gives layout 0, and 5 gives 8 / 4 = 2, the 8-byte layout. The 64-bit sum
  // keeps sizes near the uint32_t limit from wrapping to a small index; at() throws
  // std::out_of_range for them instead.
  return pipeline_layouts.at((uint64_t(size) + 3) / 4);
}

void ResourceTable::write_buffer_descriptor(BufferId id) {
  const BufferSlot& slot = buffers.slot(id);
  // Clamped because a descriptor range may not exceed the device limit. A larger buffer is visible
  // only up to that limit through this binding.
  const VkDescriptorBufferInfo buffer_info{slot.buffer, 0, std::min<VkDeviceSize>(slot.info.size, info.max_storage_buffer_range)};
  VkWriteDescriptorSet write = descriptor_write(descriptor_set, 0, id.index, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
  write.pBufferInfo = &buffer_info;
  vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);
}

// The usage flags decide which descriptors are written. Both use id.index, so one id works in
// either array.
void ResourceTable::write_image_descriptors(ImageId id) {
  const ImageSlot& slot = images.slot(id);
  // The layouts are promises to Vulkan: the image must be in GENERAL when accessed as storage and
  // in READ_ONLY_OPTIMAL when sampled.
  const VkDescriptorImageInfo storage_info{VK_NULL_HANDLE, slot.view, VK_IMAGE_LAYOUT_GENERAL};
  const VkDescriptorImageInfo sampled_info{VK_NULL_HANDLE, slot.view, VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL};
  VkWriteDescriptorSet writes[2]{};
  uint32_t count = 0;
  if (slot.info.usage & VK_IMAGE_USAGE_STORAGE_BIT) {
    writes[count] = descriptor_write(descriptor_set, 1, id.index, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE);
    // The increment comes with the second assignment, so both hit the same entry. A sampled-only
    // image fills writes[0] and leaves count at 1.
    writes[count++].pImageInfo = &storage_info;
  }
  if (slot.info.usage & VK_IMAGE_USAGE_SAMPLED_BIT) {
    writes[count] = descriptor_write(descriptor_set, 2, id.index, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE);
    writes[count++].pImageInfo = &sampled_info;
  }
  if (count > 0) vkUpdateDescriptorSets(device, count, writes, 0, nullptr);
}

void ResourceTable::write_sampler_descriptor(SamplerId id) {
  // A sampler descriptor uses neither view nor layout, so those fields hold neutral values.
  const VkDescriptorImageInfo sampler_info{samplers.slot(id).sampler, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
  VkWriteDescriptorSet write = descriptor_write(descriptor_set, 3, id.index, VK_DESCRIPTOR_TYPE_SAMPLER);
  write.pImageInfo = &sampler_info;
  vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);
}

}  // namespace qm
