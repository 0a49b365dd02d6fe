// The resource registry of the Device: buffers, images and samplers by id.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/check.h"
#include "core/device.h"

namespace qm {
namespace {

// Usages that allow an image view. create_image makes a default view when at least one of these
// bits is set; an image with only transfer bits gets none.
constexpr VkImageUsageFlags VIEW_USAGES = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT |
                                          VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                                          VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT |
                                          VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT | VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT;

// A new slot must have an element in the bindless arrays: reused slots
// always do, an appended one only while the pool is below the capacity.
template <typename Pool>
void check_capacity(const Pool& pool, uint32_t capacity, const char* message) {
  // With a capacity of 1000, a pool of 1000 slots passes if one index is free and throws if none
  // is. Retired slots still count in slots.size(), so they use up capacity for good. The callers
  // run this before allocate, so a refusal leaves the pool unchanged.
  if (pool.free_indices.empty() && pool.slots.size() >= capacity) throw std::runtime_error(message);
}

// The view spans all mip levels and array layers named in `info`, starting from 0, with channels
// unswizzled. The caller picks the view type, which has to fit the image's dimensions and layer
// count.
VkImageView create_default_view(Device& device, VkImage image, VkImageViewType type, const ImageInfo& info) {
  VkImageViewCreateInfo view_info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  view_info.image = image;
  view_info.viewType = type;
  view_info.format = info.format;
  view_info.components = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                          VK_COMPONENT_SWIZZLE_IDENTITY};
  view_info.subresourceRange = {info.aspect, 0, info.mip_level_count, 0, info.array_layer_count};
  VkImageView view = VK_NULL_HANDLE;
  CORE::CHECK_VK_RESULT(vkCreateImageView(device.device, &view_info, nullptr, &view));
  return view;
}

}  // namespace

// Reserves a slot, creates the buffer into it, then publishes it in the bindless array. The slot
// index doubles as the array element, so shaders can address the buffer by id.index.
BufferId Device::create_buffer(const BufferInfo& info) {
  if (info.size == 0) throw std::runtime_error("[ERROR][Device::create_buffer()] Attempting to create 0 sized buffer");
  auto& pool = resource_table->buffers;
  check_capacity(pool, MAX_BUFFERS, "[ERROR][Device::create_buffer()] Bindless buffer capacity of 1000 exceeded");

  const BufferId id = pool.allocate(BufferSlot{});
  // A reference into the pool's vector: another allocate on this pool could move the slots and
  // leave it dangling.
  BufferSlot& slot = pool.slot(id);
  slot.info.size = info.size;
  // Records the flags as the caller gave them, without the mapping flag that may be added below.
  slot.info.memory_flags = info.memory_flags;
  slot.info.name = info.name;

  VkBufferCreateInfo buffer_info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  buffer_info.size = info.size;
  buffer_info.usage = BUFFER_USAGE;
  buffer_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  buffer_info.queueFamilyIndexCount = 1;
  buffer_info.pQueueFamilyIndices = &main_queue_family_index;
  // Any host access bit asks for a persistent mapping, so callers need not request MEMORY_MAPPED
  // themselves.
  const bool host_access = info.memory_flags & MEMORY_HOST_ACCESS_MASK;
  const MemoryFlags flags = info.memory_flags | (host_access ? MEMORY_MAPPED : 0);
  slot.buffer = allocator->create_buffer(buffer_info, flags, slot.allocation);

  VkBufferDeviceAddressInfo address_info{VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO};
  address_info.buffer = slot.buffer;
  // Vulkan requires the buffer to have been created with the shader device address usage, so
  // BUFFER_USAGE must keep that bit.
  slot.device_address = vkGetBufferDeviceAddress(device, &address_info);
  // Null marks a buffer without requested host access; get_buffer_host_pointer throws on it.
  slot.host_address = host_access ? slot.allocation.mapped : nullptr;

  set_debug_name(VK_OBJECT_TYPE_BUFFER, slot.buffer, info.name.c_str());
  // Comes after the handle and size are in the slot, because the descriptor is built from the
  // slot.
  resource_table->write_buffer_descriptor(id);
  return id;
}

ImageId Device::create_image(const ImageInfo& info) {
  if (info.dimensions < 1 || info.dimensions > 3)
    throw std::runtime_error("[ERROR][Device::create_image()] Attempting to create image with invalid dimensions");
  // Depth must be at least 1 for 1D and 2D images too.
  if (info.extent.width == 0 || info.extent.height == 0 || info.extent.depth == 0)
    throw std::runtime_error("[ERROR][Device::create_image()] Attempting to create image with extent");
  auto& pool = resource_table->images;
  check_capacity(pool, MAX_IMAGES, "[ERROR][Device::create_image()] Bindless image capacity of 1000 exceeded");

  const ImageId id = pool.allocate(ImageSlot{info});
  ImageSlot& slot = pool.slot(id);

  VkImageCreateInfo image_info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  // VkImageType counts from 0: 1 dimension gives VK_IMAGE_TYPE_1D (0) and 3 give VK_IMAGE_TYPE_3D
  // (2). The range check above keeps the cast within the enum.
  image_info.imageType = VkImageType(info.dimensions - 1);
  image_info.format = info.format;
  image_info.extent = info.extent;
  image_info.mipLevels = info.mip_level_count;
  image_info.arrayLayers = info.array_layer_count;
  image_info.samples = VK_SAMPLE_COUNT_1_BIT;
  image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
  image_info.usage = info.usage;
  image_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  image_info.queueFamilyIndexCount = 1;
  image_info.pQueueFamilyIndices = &main_queue_family_index;
  // The contents start undefined, so the image needs a layout transition before its first use. The
  // bindless descriptors expect GENERAL for storage access and READ_ONLY_OPTIMAL for sampling.
  image_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  slot.image = allocator->create_image(image_info, info.memory_flags, slot.allocation);

  // Vulkan allows views only of images with a view usage; a transfer-only
  // image has no default view.
  if (info.usage & VIEW_USAGES) {
    // Relies on the values of VkImageViewType. A 2D image with one layer gives 2 - 1 = 1,
    // VK_IMAGE_VIEW_TYPE_2D; with several layers it gives 2 + 3 = 5, VK_IMAGE_VIEW_TYPE_2D_ARRAY.
    // Six layers therefore make an array view, not a cube.
    const auto view_type = VkImageViewType(info.array_layer_count == 1 ? info.dimensions - 1 : info.dimensions + 3);
    slot.view = create_default_view(*this, slot.image, view_type, info);
  }
  set_debug_name(VK_OBJECT_TYPE_IMAGE, slot.image, info.name.c_str());
  if (slot.view != VK_NULL_HANDLE) set_debug_name(VK_OBJECT_TYPE_IMAGE_VIEW, slot.view, info.name.c_str());
  // Does nothing for an image with neither storage nor sampled usage, so it can be called for
  // images without a view.
  resource_table->write_image_descriptors(id);
  return id;
}

SamplerId Device::create_sampler(const SamplerInfo& info) {
  auto& pool = resource_table->samplers;
  check_capacity(pool, MAX_SAMPLERS, "[ERROR][Device::create_sampler()] Bindless sampler capacity of 100 exceeded");

  const SamplerId id = pool.allocate(SamplerSlot{info});
  // Chained through pNext below, so it must live until vkCreateSampler returns.
  VkSamplerReductionModeCreateInfo reduction{VK_STRUCTURE_TYPE_SAMPLER_REDUCTION_MODE_CREATE_INFO};
  reduction.reductionMode = info.reduction_mode;
  VkSamplerCreateInfo sampler_info{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO, &reduction};
  sampler_info.magFilter = info.magnification_filter;
  sampler_info.minFilter = info.minification_filter;
  sampler_info.mipmapMode = info.mipmap_filter;
  sampler_info.addressModeU = info.address_mode_u;
  sampler_info.addressModeV = info.address_mode_v;
  sampler_info.addressModeW = info.address_mode_w;
  sampler_info.mipLodBias = info.mip_lod_bias;
  sampler_info.anisotropyEnable = info.enable_anisotropy;
  sampler_info.maxAnisotropy = info.max_anisotropy;
  sampler_info.compareEnable = info.enable_compare;
  sampler_info.compareOp = info.compare_op;
  sampler_info.minLod = info.min_lod;
  sampler_info.maxLod = info.max_lod;
  sampler_info.borderColor = info.border_color;
  sampler_info.unnormalizedCoordinates = info.enable_unnormalized_coordinates;
  SamplerSlot& slot = pool.slot(id);
  // Writes the handle straight into the slot, where write_sampler_descriptor picks it up.
  CORE::CHECK_VK_RESULT(vkCreateSampler(device, &sampler_info, nullptr, &slot.sampler));

  set_debug_name(VK_OBJECT_TYPE_SAMPLER, slot.sampler, info.name.c_str());
  resource_table->write_sampler_descriptor(id);
  return id;
}

// Registers an image that the swapchain owns, so it can be used by id like the others. No memory
// is allocated and the slot's allocation stays at its default; only the view is created here. Pair
// it with destroy_swapchain_image, not destroy_image.
ImageId Device::create_swapchain_image(VkImage image, const ImageInfo& info) {
  auto& pool = resource_table->images;
  check_capacity(pool, MAX_IMAGES, "[ERROR][Device::create_swapchain_image()] Bindless image capacity of 1000 exceeded");

  const ImageId id = pool.allocate(ImageSlot{info});
  ImageSlot& slot = pool.slot(id);
  slot.image = image;
  // The overrides apply to the view alone: slot.info keeps what the caller passed. The view covers
  // the color aspect of one mip level and one layer.
  ImageInfo view_info = info;
  view_info.aspect = VK_IMAGE_ASPECT_COLOR_BIT;
  view_info.mip_level_count = 1;
  view_info.array_layer_count = 1;
  slot.view = create_default_view(*this, image, VK_IMAGE_VIEW_TYPE_2D, view_info);

  set_debug_name(VK_OBJECT_TYPE_IMAGE, slot.image, info.name.c_str());
  set_debug_name(VK_OBJECT_TYPE_IMAGE_VIEW, slot.view, info.name.c_str());
  resource_table->write_image_descriptors(id);
  return id;
}

// Acts at once, without the zombie list, so the caller must make sure the GPU has finished with
// the view. The VkImage is left to its swapchain.
void Device::destroy_swapchain_image(ImageId id) {
  auto& pool = resource_table->images;
  if (!pool.is_valid(id))
    throw std::runtime_error("[ERROR][Device::destroy_swapchain_image()] Attempting to destroy invalid image");
  vkDestroyImageView(device, pool.slot(id).view, nullptr);
  // Has to follow the view's destruction, because release resets the slot and would lose the
  // handle. It also raises the slot's version, which makes this id invalid.
  pool.release(id);
}

// Only queues the buffer, tagged with the current timeline value, so that work already using it
// can finish. Until the queue entry is collected the id remains valid and its slot is not reused.
void Device::destroy_buffer(BufferId id) {
  if (!resource_table->buffers.is_valid(id))
    throw std::runtime_error("[ERROR][Device::destroy_buffer()] Attempting to destroy invalid buffer");
  buffer_zombies.push_back({id, main_timeline_value});
}

void Device::destroy_image(ImageId id) {
  if (!resource_table->images.is_valid(id))
    throw std::runtime_error("[ERROR][Device::destroy_image()] Attempting to destroy invalid image");
  // Until the cleanup collects it, the image keeps its bindless descriptor;
  // its debug label says it is on its way out, for debuggers and the
  // validation layer's reports.
  const ImageSlot& slot = resource_table->images.slot(id);
  // Built apart from slot.info.name, which keeps the original name for info_image.
  const std::string label = slot.info.name + " (destroyed)";
  set_debug_name(VK_OBJECT_TYPE_IMAGE, slot.image, label.c_str());
  if (slot.view != VK_NULL_HANDLE) set_debug_name(VK_OBJECT_TYPE_IMAGE_VIEW, slot.view, label.c_str());
  image_zombies.push_back({id, main_timeline_value});
}

// Deferred in the same way as destroy_buffer.
void Device::destroy_sampler(SamplerId id) {
  if (!resource_table->samplers.is_valid(id))
    throw std::runtime_error("[ERROR][Device::destroy_sampler()] Attempting to destroy invalid sampler");
  sampler_zombies.push_back({id, main_timeline_value});
}

// The reference points into the pool: the next create_buffer may move it, and releasing the slot
// resets what it refers to. Copy the info to keep it longer.
const BufferInfo& Device::info_buffer(BufferId id) const {
  if (!resource_table->buffers.is_valid(id))
    throw std::runtime_error("[ERROR][Device::info_buffer()] Invalid buffer id");
  return resource_table->buffers.slot(id).info;
}

const ImageInfo& Device::info_image(ImageId id) const {
  if (!resource_table->images.is_valid(id)) throw std::runtime_error("[ERROR][Device::info_image()] Invalid image id");
  return resource_table->images.slot(id).info;
}

// Returns the address stored at creation, without calling Vulkan.
VkDeviceAddress Device::get_buffer_device_address(BufferId id) const {
  if (!resource_table->buffers.is_valid(id))
    throw std::runtime_error("[ERROR][Device::get_buffer_device_address()] Invalid buffer id");
  return resource_table->buffers.slot(id).device_address;
}

// An id is valid while its version equals that of its slot. Versions start at 1 and rise on
// release, so id {4, 1} turns invalid once slot 4 is released, even after the slot is reused as
// {4, 2}.
bool Device::is_valid(BufferId id) const { return resource_table->buffers.is_valid(id); }
bool Device::is_valid(ImageId id) const { return resource_table->images.is_valid(id); }
bool Device::is_valid(SamplerId id) const { return resource_table->samplers.is_valid(id); }

// Checked access to the whole slot, whereas the pool's own slot() indexes without a check. The
// reference has the same short life as that of info_buffer.
const BufferSlot& Device::buffer_slot(BufferId id) const {
  if (!is_valid(id)) throw std::runtime_error("[ERROR][Device::buffer_slot()] Invalid buffer id");
  return resource_table->buffers.slot(id);
}

const ImageSlot& Device::image_slot(ImageId id) const {
  if (!is_valid(id)) throw std::runtime_error("[ERROR][Device::image_slot()] Invalid image id");
  return resource_table->images.slot(id);
}

const SamplerSlot& Device::sampler_slot(SamplerId id) const {
  if (!is_valid(id)) throw std::runtime_error("[ERROR][Device::sampler_slot()] Invalid sampler id");
  return resource_table->samplers.slot(id);
}

VkDescriptorSet Device::bindless_set() const { return resource_table->descriptor_set; }

// Sizes are rounded up to whole 4-byte words; one beyond the largest prepared layout throws
// std::out_of_range.
VkPipelineLayout Device::pipeline_layout(uint32_t push_constant_size) const {
  return resource_table->layout_for_push_constant_size(push_constant_size);
}

// Throws rather than returning null, so callers can write through the result without testing it.
void* Device::get_buffer_host_pointer(BufferId id) const {
  if (!resource_table->buffers.is_valid(id))
    throw std::runtime_error("[ERROR][Device::get_buffer_host_pointer()] Invalid buffer id");
  void* host = resource_table->buffers.slot(id).host_address;
  if (!host)
    throw std::runtime_error(
        "[ERROR][Device::get_buffer_host_pointer()] Attempting to retrieve host address of non host readable buffer");
  return host;
}

}  // namespace qm
