#pragma once
// Our own device-memory allocator: chooses memory types from MemoryFlags,
// sub-allocates buffers and images from large blocks with the alignment the
// driver asks for, gives dedicated allocations where the driver prefers them
// or the resource is large, keeps host-visible memory persistently mapped
// and allocates with VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT where needed.
#include <vulkan/vulkan.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

namespace qm {

// Size of the blocks that small resources share. Resources above half a
// block get a memory object of their own.
inline constexpr VkDeviceSize ALLOCATOR_BLOCK_SIZE = VkDeviceSize(64) << 20;

// One allocation handed out by the Allocator. Empty (block == nullptr) when
// default-constructed.
struct Allocation {
  void* block = nullptr;      // owning block (allocator internal)
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkDeviceSize offset = 0;
  VkDeviceSize size = 0;
  uint32_t memory_type = 0;
  void* mapped = nullptr;     // host pointer of this allocation, or null
  bool dedicated = false;     // the memory object holds this resource alone
  bool empty() const { return block == nullptr; }
};

// The memory type for a resource that accepts `type_bits` and is allocated
// with MemoryFlags `flags`, or nullopt when no type fits. Host-access flags
// require host-visible, host-coherent memory (RANDOM prefers host-cached,
// SEQUENTIAL_WRITE uncached); flags 0 prefer device-local memory that is not
// host-visible. Ties go to the lower index.
std::optional<uint32_t> choose_memory_type(const VkPhysicalDeviceMemoryProperties& properties,
                                           uint32_t type_bits, uint32_t flags);

// First-fit free list over the bytes of one memory block.
struct FreeList {
  std::map<VkDeviceSize, VkDeviceSize> ranges;  // free ranges: offset -> size
  VkDeviceSize capacity = 0;

  explicit FreeList(VkDeviceSize size);
  // Offset of `size` bytes aligned to `alignment`, or nullopt when no free
  // range holds them.
  std::optional<VkDeviceSize> allocate(VkDeviceSize size, VkDeviceSize alignment);
  // Returns a range handed out by allocate; joins it with free neighbours.
  void free(VkDeviceSize offset, VkDeviceSize size);
  bool unused() const { return ranges.size() == 1 && ranges.begin()->second == capacity; }
};

struct AllocatorInfo {
  VkPhysicalDevice physical_device = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  bool buffer_device_address = true;
};

class Allocator {
 public:
  explicit Allocator(const AllocatorInfo& info);
  ~Allocator();
  Allocator(const Allocator&) = delete;
  Allocator& operator=(const Allocator&) = delete;

  // Creates the buffer, allocates and binds its memory. flags: MemoryFlags.
  // Throws std::runtime_error on failure.
  VkBuffer create_buffer(const VkBufferCreateInfo& info, uint32_t flags, Allocation& out);
  VkImage create_image(const VkImageCreateInfo& info, uint32_t flags, Allocation& out);
  void destroy_buffer(VkBuffer buffer, Allocation& allocation);
  void destroy_image(VkImage image, Allocation& allocation);

  // Bytes of device memory currently held in blocks and dedicated
  // allocations, and the number of VkDeviceMemory objects (for tests).
  VkDeviceSize reserved_bytes() const;
  uint32_t device_memory_count() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm
