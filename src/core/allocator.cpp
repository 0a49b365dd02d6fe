/*
 * Places buffers and images in device memory. A create call makes the Vulkan object, asks the
 * driver for its size, alignment and accepted memory types, picks the cheapest fitting type, then
 * carves a range from a shared block or opens a block for that resource alone. Impl::blocks owns
 * the blocks, and an Allocation keeps a raw pointer to its block, which the destroy call follows
 * to give the range back. Nothing here takes a lock, so calls on one Allocator must not overlap.
 */
#include "core/allocator.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/check.h"
#include "core/resources.h"

namespace qm {
namespace {

// Rounds up by integer division, so the alignment need not be a power of two: 100 aligned to 256
// is 355 / 256 * 256 = 256. Alignments 0 and 1 return early, which also avoids dividing by zero.
VkDeviceSize align_up(VkDeviceSize value, VkDeviceSize alignment) {
  return alignment <= 1 ? value : (value + alignment - 1) / alignment * alignment;
}

// Property bits that need features or extensions the device does not enable.
constexpr VkMemoryPropertyFlags UNUSABLE_MEMORY =
    VK_MEMORY_PROPERTY_PROTECTED_BIT | VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT |
    VK_MEMORY_PROPERTY_DEVICE_COHERENT_BIT_AMD | VK_MEMORY_PROPERTY_DEVICE_UNCACHED_BIT_AMD;

// Lower is better; only called for types that have the required bits.
uint32_t memory_type_cost(VkMemoryPropertyFlags property_flags, uint32_t flags) {
  const bool device_local = property_flags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  const bool host_visible = property_flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
  const bool host_cached = property_flags & VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
  // The weights 4 and 1 rank the first property above the second: device-local memory that is
  // host-visible costs 1 and still beats host-only memory, which costs 4 or 5.
  if (!(flags & MEMORY_HOST_ACCESS_MASK)) return (device_local ? 0 : 4) + (host_visible ? 1 : 0);
  // Reads by the host are slow from uncached memory, so a cached type wins even when it is
  // device-local (1 against 4).
  if (flags & MEMORY_HOST_ACCESS_RANDOM) return (host_cached ? 0 : 4) + (device_local ? 1 : 0);
  // Sequential writes look at caching alone; whether the type is device-local does not change the
  // cost.
  return host_cached ? 1 : 0;
}

}  // namespace

std::optional<uint32_t> choose_memory_type(const VkPhysicalDeviceMemoryProperties& properties,
                                           uint32_t type_bits, uint32_t flags) {
  // Coherent memory is required along with visible memory, so host writes need no explicit flush.
  // With no host-access flag the mask is 0 and the test below passes for every type.
  const VkMemoryPropertyFlags required =
      (flags & MEMORY_HOST_ACCESS_MASK) ? VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT : 0;
  std::optional<uint32_t> best;
  uint32_t best_cost = 0;
  for (uint32_t i = 0; i < properties.memoryTypeCount; ++i) {
    const VkMemoryPropertyFlags property_flags = properties.memoryTypes[i].propertyFlags;
    if (!(type_bits & (1u << i)) || (property_flags & required) != required || (property_flags & UNUSABLE_MEMORY))
      continue;
    const uint32_t cost = memory_type_cost(property_flags, flags);
    // The strict comparison keeps the earlier index on a tie.
    if (!best || cost < best_cost) {
      best = i;
      best_cost = cost;
    }
  }
  return best;
}

FreeList::FreeList(VkDeviceSize size) : capacity(size) { ranges.emplace(0, size); }

// Takes the lowest range that fits and splits it. With {100: 900} free, 200 bytes aligned to 256
// land at 256, leaving {100: 156} before and {456: 544} after. The alignment gap stays in the list
// as a free range, so the caller has to give back only offset and size.
std::optional<VkDeviceSize> FreeList::allocate(VkDeviceSize size, VkDeviceSize alignment) {
  for (auto it = ranges.begin(); it != ranges.end(); ++it) {
    const VkDeviceSize start = it->first;
    const VkDeviceSize end = start + it->second;
    const VkDeviceSize offset = align_up(start, alignment);
    // Sizes are unsigned: the first test must come before the subtraction, because aligning can
    // push offset past end and end - offset would wrap to a huge value.
    if (offset >= end || end - offset < size) continue;
    ranges.erase(it);
    if (offset > start) ranges.emplace(start, offset - start);
    if (end > offset + size) ranges.emplace(offset + size, end - (offset + size));
    return offset;
  }
  return std::nullopt;
}

// Continuing the example of allocate, free(256, 200) first joins the range at 456 to give {256:
// 744}, then the one at 100 to give {100: 900}. Joining on both sides means that no two free
// ranges touch, which lets large requests fit again. The range must be one in use, with the same
// size that was allocated.
void FreeList::free(VkDeviceSize offset, VkDeviceSize size) {
  auto it = ranges.emplace(offset, size).first;
  const auto next = std::next(it);
  if (next != ranges.end() && offset + size == next->first) {
    it->second += next->second;
    ranges.erase(next);
  }
  // The left neighbour is handled last because it absorbs the range already merged with its right
  // neighbour. Map iterators survive the erasure of other elements, so it is still valid here.
  if (it != ranges.begin()) {
    const auto prev = std::prev(it);
    if (prev->first + prev->second == offset) {
      prev->second += it->second;
      ranges.erase(it);
    }
  }
}

// One VkDeviceMemory. Shared blocks hold resources of one kind only (linear:
// buffers; optimal: images), so neighbours never need bufferImageGranularity
// padding; dedicated blocks hold one resource.
struct MemoryBlock {
  VkDeviceMemory memory = VK_NULL_HANDLE;
  uint32_t memory_type = 0;
  bool optimal = false;
  bool dedicated = false;
  // Host address of byte 0 of the block; null when the memory type is not host-visible.
  void* mapped = nullptr;
  FreeList free_list;
  // Number of allocations in use. At zero the block becomes a candidate for freeing.
  uint32_t live = 0;

  explicit MemoryBlock(VkDeviceSize size) : free_list(size) {}
};

struct Allocator::Impl {
  VkDevice device = VK_NULL_HANDLE;
  VkPhysicalDeviceMemoryProperties memory_properties{};
  bool buffer_device_address = false;
  // Held by pointer so that a block keeps its address when the vector grows; each Allocation
  // refers to its block by that address.
  std::vector<std::unique_ptr<MemoryBlock>> blocks;

  // What the resource needs from its memory.
  struct Request {
    VkMemoryRequirements requirements;
    bool wants_dedicated;
    bool optimal;
    uint32_t flags;
    VkBuffer buffer;  // the resource, for a dedicated allocation
    VkImage image;
  };

  MemoryBlock& new_block(VkDeviceSize size, uint32_t memory_type, const Request& request, bool dedicated);
  Allocation allocate(const Request& request, const char* operation);
  void release(Allocation& allocation);
  // Memory for a resource just created (one of buffer and image, the other
  // null): allocated and bound. On failure the memory is released, the
  // resource destroyed and the error rethrown.
  Allocation allocate_and_bind(VkBuffer buffer, VkImage image, bool optimal, uint32_t flags);
};

// Allocates the memory object, maps it if the host can see it, and adds it to blocks only once
// both have succeeded.
MemoryBlock& Allocator::Impl::new_block(VkDeviceSize size, uint32_t memory_type, const Request& request,
                                        bool dedicated) {
  VkMemoryAllocateFlagsInfo flags_info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO};
  flags_info.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
  VkMemoryDedicatedAllocateInfo dedicated_info{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO};
  dedicated_info.buffer = request.buffer;
  dedicated_info.image = request.image;

  VkMemoryAllocateInfo allocate_info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  allocate_info.allocationSize = size;
  allocate_info.memoryTypeIndex = memory_type;
  // tail points at the pNext field to fill next, so either, both or neither of the two structures
  // can be chained. They are locals and must outlive vkAllocateMemory.
  const void** tail = &allocate_info.pNext;
  if (buffer_device_address) {
    *tail = &flags_info;
    tail = &flags_info.pNext;
  }
  if (dedicated) *tail = &dedicated_info;

  auto block = std::make_unique<MemoryBlock>(size);
  block->memory_type = memory_type;
  block->optimal = request.optimal;
  block->dedicated = dedicated;
  CORE::CHECK_VK_RESULT(vkAllocateMemory(device, &allocate_info, nullptr, &block->memory));
  if (memory_properties.memoryTypes[memory_type].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) {
    // The whole block is mapped once and stays mapped, since Vulkan does not allow a second
    // mapping of the same memory object; sub-allocations share this pointer.
    const VkResult mapped = vkMapMemory(device, block->memory, 0, VK_WHOLE_SIZE, 0, &block->mapped);
    // MemoryBlock has no destructor that frees its memory, so it is freed by hand before the check
    // throws.
    if (mapped < 0) vkFreeMemory(device, block->memory, nullptr);
    CORE::CHECK_VK_RESULT(mapped);
  }
  blocks.push_back(std::move(block));
  return *blocks.back();
}

Allocation Allocator::Impl::allocate(const Request& request, const char* operation) {
  const VkMemoryRequirements& req = request.requirements;
  const std::optional<uint32_t> memory_type = choose_memory_type(memory_properties, req.memoryTypeBits, request.flags);
  if (!memory_type)
    throw std::runtime_error(std::string("[ERROR][Allocator::") + operation + "] No memory type fits the resource");

  MemoryBlock* block = nullptr;
  VkDeviceSize offset = 0;
  // The limit is 32 MiB: a resource of exactly that size still shares a block, one byte more gets
  // its own.
  const bool dedicated = request.wants_dedicated || req.size > ALLOCATOR_BLOCK_SIZE / 2;
  if (dedicated) {
    block = &new_block(req.size, *memory_type, request, true);
  } else {
    for (const auto& candidate : blocks) {
      // Only a shared block of the same memory type and the same tiling kind may take the
      // resource.
      if (candidate->dedicated || candidate->memory_type != *memory_type || candidate->optimal != request.optimal)
        continue;
      if (const auto found = candidate->free_list.allocate(req.size, req.alignment)) {
        block = candidate.get();
        offset = *found;
        break;
      }
    }
    if (!block) {
      block = &new_block(ALLOCATOR_BLOCK_SIZE, *memory_type, request, false);
      // The dereference needs no test: offset 0 meets any alignment, and the size is at most half
      // of the new block.
      offset = *block->free_list.allocate(req.size, req.alignment);
    }
  }
  // Marks the whole dedicated block as used, so that release can treat both sorts of block alike.
  if (dedicated) block->free_list.allocate(req.size, 1);
  ++block->live;

  Allocation allocation;
  allocation.block = block;
  allocation.memory = block->memory;
  allocation.offset = offset;
  allocation.size = req.size;
  allocation.memory_type = *memory_type;
  allocation.mapped = block->mapped ? static_cast<char*>(block->mapped) + offset : nullptr;
  allocation.dedicated = dedicated;
  return allocation;
}

// Accepts an empty allocation and does nothing. Resetting the caller's record makes a second
// release of it harmless as well.
void Allocator::Impl::release(Allocation& allocation) {
  if (allocation.empty()) return;
  auto* block = static_cast<MemoryBlock*>(allocation.block);
  block->free_list.free(allocation.offset, allocation.size);
  --block->live;
  allocation = Allocation{};
  if (block->live > 0) return;

  // An empty shared block stays when it is the last of its kind, so that a
  // create after a destroy does not allocate memory again.
  const bool other_of_kind = std::any_of(blocks.begin(), blocks.end(), [&](const auto& b) {
    return b.get() != block && !b->dedicated && b->memory_type == block->memory_type && b->optimal == block->optimal;
  });
  // With two shared blocks of a kind, the first to drain is freed and the other is kept when it
  // drains later. Dedicated blocks are freed at once.
  if (!block->dedicated && !other_of_kind) return;
  vkFreeMemory(device, block->memory, nullptr);  // unmaps implicitly
  // This destroys the record block points to, so it comes after the last use of block->memory.
  std::erase_if(blocks, [&](const auto& b) { return b.get() == block; });
}

Allocator::Allocator(const AllocatorInfo& info) : impl_(std::make_unique<Impl>()) {
  impl_->device = info.device;
  impl_->buffer_device_address = info.buffer_device_address;
  vkGetPhysicalDeviceMemoryProperties(info.physical_device, &impl_->memory_properties);
}

// Frees every block, even one with live allocations, so the device must still exist and the
// resources must no longer be in use.
Allocator::~Allocator() {
  for (const auto& block : impl_->blocks) vkFreeMemory(impl_->device, block->memory, nullptr);
}

Allocation Allocator::Impl::allocate_and_bind(VkBuffer buffer, VkImage image, bool optimal, uint32_t flags) {
  // Chained into the output structure, so a single query returns both the size and the driver's
  // wish for dedicated memory.
  VkMemoryDedicatedRequirements dedicated{VK_STRUCTURE_TYPE_MEMORY_DEDICATED_REQUIREMENTS};
  VkMemoryRequirements2 requirements{VK_STRUCTURE_TYPE_MEMORY_REQUIREMENTS_2, &dedicated};
  if (buffer) {
    VkBufferMemoryRequirementsInfo2 query{VK_STRUCTURE_TYPE_BUFFER_MEMORY_REQUIREMENTS_INFO_2};
    query.buffer = buffer;
    vkGetBufferMemoryRequirements2(device, &query, &requirements);
  } else {
    VkImageMemoryRequirementsInfo2 query{VK_STRUCTURE_TYPE_IMAGE_MEMORY_REQUIREMENTS_INFO_2};
    query.image = image;
    vkGetImageMemoryRequirements2(device, &query, &requirements);
  }

  const Request request{requirements.memoryRequirements,
                        dedicated.prefersDedicatedAllocation || dedicated.requiresDedicatedAllocation, optimal,
                        flags, buffer, image};
  Allocation allocation;
  try {
    allocation = allocate(request, buffer ? "create_buffer()" : "create_image()");
    CORE::CHECK_VK_RESULT(buffer ? vkBindBufferMemory(device, buffer, allocation.memory, allocation.offset)
                                 : vkBindImageMemory(device, image, allocation.memory, allocation.offset));
  } catch (...) {
    // If allocate threw, allocation is still empty and this call does nothing; if the bind failed,
    // it gives the range back.
    release(allocation);
    if (buffer) {
      vkDestroyBuffer(device, buffer, nullptr);
    } else {
      vkDestroyImage(device, image, nullptr);
    }
    throw;
  }
  return allocation;
}

// out is written only on success. Its earlier value is overwritten without being released, so it
// should be empty on entry.
VkBuffer Allocator::create_buffer(const VkBufferCreateInfo& info, uint32_t flags, Allocation& out) {
  VkBuffer buffer = VK_NULL_HANDLE;
  CORE::CHECK_VK_RESULT(vkCreateBuffer(impl_->device, &info, nullptr, &buffer));
  out = impl_->allocate_and_bind(buffer, VK_NULL_HANDLE, false, flags);
  return buffer;
}

VkImage Allocator::create_image(const VkImageCreateInfo& info, uint32_t flags, Allocation& out) {
  VkImage image = VK_NULL_HANDLE;
  CORE::CHECK_VK_RESULT(vkCreateImage(impl_->device, &info, nullptr, &image));
  // A linear image counts as the same kind as a buffer and may share a block with one.
  out = impl_->allocate_and_bind(VK_NULL_HANDLE, image, info.tiling == VK_IMAGE_TILING_OPTIMAL, flags);
  return image;
}

// The object goes before its memory. The GPU must have finished with the buffer, as the range can
// be handed out again at once.
void Allocator::destroy_buffer(VkBuffer buffer, Allocation& allocation) {
  vkDestroyBuffer(impl_->device, buffer, nullptr);
  impl_->release(allocation);
}

void Allocator::destroy_image(VkImage image, Allocation& allocation) {
  vkDestroyImage(impl_->device, image, nullptr);
  impl_->release(allocation);
}

// Counts whole blocks, not the bytes in use: one small buffer in a shared block adds 64 MiB.
VkDeviceSize Allocator::reserved_bytes() const {
  VkDeviceSize total = 0;
  for (const auto& block : impl_->blocks) total += block->free_list.capacity;
  return total;
}

uint32_t Allocator::device_memory_count() const { return uint32_t(impl_->blocks.size()); }

}  // namespace qm
