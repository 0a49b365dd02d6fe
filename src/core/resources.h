/*
 * Describes buffers, images and samplers as plain data and pairs each description with the Vulkan
 * handles that belong to it. The info structs are filled in by the caller, and the slot structs
 * keep a copy of the info next to the handles. The slots declare no destructor, so dropping one
 * does not destroy its Vulkan objects.
 */
#pragma once
#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>
#include <utility>

#include "core/allocator.h"

namespace qm {

// Allocation flags, with the bit values the rest of the program uses.
using MemoryFlags = uint32_t;
inline constexpr MemoryFlags MEMORY_MAPPED = 0x4;
inline constexpr MemoryFlags MEMORY_HOST_ACCESS_SEQUENTIAL_WRITE = 0x400;
inline constexpr MemoryFlags MEMORY_HOST_ACCESS_RANDOM = 0x800;
inline constexpr MemoryFlags MEMORY_HOST_ACCESS_ALLOW_TRANSFER_INSTEAD = 0x1000;
// The three host access bits together: 0x400 | 0x800 | 0x1000 = 0x1C00. MEMORY_MAPPED (0x4) lies
// outside it.
inline constexpr MemoryFlags MEMORY_HOST_ACCESS_MASK = 0x1C00;

struct BufferInfo {
  uint64_t size = 0;
  MemoryFlags memory_flags = 0;
  std::string name;
};

// Extent and usage must be set, since Vulkan accepts neither a zero extent nor a usage of 0.
struct ImageInfo {
  uint32_t dimensions = 2;
  VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
  VkExtent3D extent = {0, 0, 0};
  uint32_t mip_level_count = 1;
  uint32_t array_layer_count = 1;
  uint32_t sample_count = 1;
  VkImageUsageFlags usage = 0;
  MemoryFlags memory_flags = 0;
  VkImageAspectFlags aspect = 0;
  std::string name;
};

// A 2D image of one mip level: its format, size, usage, the aspect of its
// default view, its debug name and its array layers.
inline ImageInfo image_2d_info(VkFormat format, VkExtent2D extent, VkImageUsageFlags usage, VkImageAspectFlags aspect,
                               std::string name, uint32_t layers = 1) {
  ImageInfo info;
  info.format = format;
  // Vulkan requires a depth of 1 for a 2D image, so 0 would be invalid here.
  info.extent = {extent.width, extent.height, 1};
  info.array_layer_count = layers;
  info.usage = usage;
  info.aspect = aspect;
  info.name = std::move(name);
  return info;
}

struct SamplerInfo {
  VkFilter magnification_filter = VK_FILTER_LINEAR;
  VkFilter minification_filter = VK_FILTER_LINEAR;
  VkSamplerMipmapMode mipmap_filter = VK_SAMPLER_MIPMAP_MODE_LINEAR;
  VkSamplerReductionMode reduction_mode = VK_SAMPLER_REDUCTION_MODE_WEIGHTED_AVERAGE;
  VkSamplerAddressMode address_mode_u = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  VkSamplerAddressMode address_mode_v = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  VkSamplerAddressMode address_mode_w = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  float mip_lod_bias = 0.5f;
  bool enable_anisotropy = false;
  // Vulkan wants at least 1.0 here once anisotropy is enabled, so set both fields together.
  float max_anisotropy = 0.0f;
  bool enable_compare = false;
  VkCompareOp compare_op = VK_COMPARE_OP_ALWAYS;
  float min_lod = 0.0f;
  // Equal to VK_LOD_CLAMP_NONE, so no mip level is cut off.
  float max_lod = 1000.0f;
  // Matters only with a clamp-to-border address mode, which the defaults above do not use.
  VkBorderColor border_color = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
  bool enable_unnormalized_coordinates = false;
  std::string name;
};

struct BufferSlot {
  BufferInfo info;
  VkBuffer buffer = VK_NULL_HANDLE;
  Allocation allocation;
  VkDeviceAddress device_address = 0;
  void* host_address = nullptr;
};

// A swapchain image belongs to its swapchain and must not go to vkDestroyImage; its view is a
// separate object.
struct ImageSlot {
  ImageInfo info;
  VkImage image = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  Allocation allocation;  // empty for swapchain images
};

struct SamplerSlot {
  SamplerInfo info;
  VkSampler sampler = VK_NULL_HANDLE;
};

}  // namespace qm
