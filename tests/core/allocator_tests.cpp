// The allocator on the real device: sub-allocation, alignment, block reuse,
// mapping, dedicated allocations for large resources.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "device_internals.h"
#include "gpu_fixture.h"

namespace qm_core_test {
namespace {

using AllocatorTest = GpuTest;

// Mixes odd and large sizes so that padding is needed between neighbours: after the 3-byte buffer
// the next free byte is rarely an aligned offset. All eight add up to 70920 bytes, a small part of
// one 64 MiB block, hence the single device memory.
TEST_F(AllocatorTest, SmallBuffersShareAlignedNonOverlappingRanges) {
  std::vector<qm::BufferId> ids;
  for (uint64_t size : {3u, 1000u, 17u, 4096u, 1u, 255u, 65536u, 12u})
    ids.push_back(device->create_buffer({size, 0, "small"}));
  EXPECT_EQ(qm::DeviceInternals::allocator(*device)->device_memory_count(), 1u);

  // Half-open: end is the first byte after the allocation, so two ranges may touch without
  // overlapping.
  struct Range {
    VkDeviceSize begin, end;
  };
  std::vector<Range> ranges;
  for (const qm::BufferId id : ids) {
    const qm::BufferSlot& slot = device->buffer_slot(id);
    VkMemoryRequirements requirements;
    vkGetBufferMemoryRequirements(device->device, slot.buffer, &requirements);
    EXPECT_EQ(slot.allocation.offset % requirements.alignment, 0u);
    // The allocator may round a size up, so only the lower bound is fixed.
    EXPECT_GE(slot.allocation.size, requirements.size);
    EXPECT_FALSE(slot.allocation.dedicated);
    EXPECT_EQ(slot.allocation.memory, device->buffer_slot(ids[0]).allocation.memory);
    ranges.push_back({slot.allocation.offset, slot.allocation.offset + slot.allocation.size});
  }
  // Offsets need not follow creation order. Once the ranges are sorted by begin, comparing each
  // one with its predecessor is enough to rule out an overlap between any two.
  std::sort(ranges.begin(), ranges.end(), [](Range a, Range b) { return a.begin < b.begin; });
  for (size_t i = 1; i < ranges.size(); ++i) EXPECT_LE(ranges[i - 1].end, ranges[i].begin);
  // Distinct device addresses that follow the offsets within the block.
  for (size_t i = 1; i < ids.size(); ++i)
    EXPECT_NE(device->get_buffer_device_address(ids[i]), device->get_buffer_device_address(ids[0]));
}

TEST_F(AllocatorTest, BuffersAndImagesUseSeparateBlocks) {
  const qm::BufferId buffer = device->create_buffer({1024, 0, "linear"});
  const qm::ImageInfo info = image_2d(16, 16, VK_IMAGE_USAGE_SAMPLED_BIT);
  const qm::ImageId image = device->create_image(info);
  const qm::ImageId image2 = device->create_image(info);
  // As buffers and images never share a VkDeviceMemory here, Vulkan's bufferImageGranularity
  // spacing between linear and optimal neighbours has no case to apply to. Two images do share a
  // block, which gives two memories for three resources.
  EXPECT_NE(device->buffer_slot(buffer).allocation.memory, device->image_slot(image).allocation.memory);
  EXPECT_EQ(device->image_slot(image).allocation.memory, device->image_slot(image2).allocation.memory);
  EXPECT_EQ(qm::DeviceInternals::allocator(*device)->device_memory_count(), 2u);
}

TEST_F(AllocatorTest, FreedRangeAndBlockAreReused) {
  const qm::BufferId first = device->create_buffer({4096, 0, "first"});
  // A copy, not a reference: the slot is given up by the cleanup below and may be filled again by
  // the second buffer.
  const qm::Allocation before = device->buffer_slot(first).allocation;
  const VkDeviceSize reserved = qm::DeviceInternals::allocator(*device)->reserved_bytes();
  // Destroying only queues the buffer. Nothing was submitted, so the cleanup that follows can
  // collect it at once.
  device->destroy_buffer(first);
  device->cleanup_resources();
  EXPECT_EQ(qm::DeviceInternals::allocator(*device)->device_memory_count(), 1u);  // the last empty block stays

  const qm::BufferId second = device->create_buffer({4096, 0, "second"});
  const qm::Allocation after = device->buffer_slot(second).allocation;
  // The same memory and offset show that the freed range went back to the free space. Had it
  // leaked, the second buffer would sit behind it.
  EXPECT_EQ(after.memory, before.memory);
  EXPECT_EQ(after.offset, before.offset);
  EXPECT_EQ(qm::DeviceInternals::allocator(*device)->reserved_bytes(), reserved);
}

TEST_F(AllocatorTest, EmptyExtraBlockIsFreed) {
  // Three 20 MiB buffers fill most of a 64 MiB block; the fourth opens a
  // second block, which goes again when that buffer is collected.
  constexpr uint64_t size = 20ull << 20;
  std::vector<qm::BufferId> ids;
  // 20 MiB is below half a block, so these buffers are sub-allocated rather than dedicated. Three
  // take 60 of 64 MiB; a fourth would need 80.
  for (int i = 0; i < 4; ++i) ids.push_back(device->create_buffer({size, 0, "twenty"}));
  EXPECT_EQ(qm::DeviceInternals::allocator(*device)->device_memory_count(), 2u);
  EXPECT_EQ(qm::DeviceInternals::allocator(*device)->reserved_bytes(), 2 * qm::ALLOCATOR_BLOCK_SIZE);
  // The fourth buffer is the only one in the second block, so collecting it empties that block
  // while the first still holds three.
  device->destroy_buffer(ids[3]);
  device->cleanup_resources();
  EXPECT_EQ(qm::DeviceInternals::allocator(*device)->device_memory_count(), 1u);
}

TEST_F(AllocatorTest, LargeBufferGetsItsOwnMemory) {
  // Larger than half a block, and larger than the device's storage-buffer
  // range: its descriptor covers what the device allows.
  const uint64_t size = std::max<uint64_t>(qm::ALLOCATOR_BLOCK_SIZE / 2 + 4096,
                                           device->physical_device_properties.properties.limits.maxStorageBufferRange +
                                               uint64_t(4096));
  // Opens a shared block first, so that the count rises by one only because of the large buffer.
  device->create_buffer({64, 0, "small"});
  const uint32_t blocks = qm::DeviceInternals::allocator(*device)->device_memory_count();
  const qm::BufferId large = device->create_buffer({size, qm::MEMORY_HOST_ACCESS_RANDOM, "large"});
  const qm::Allocation& allocation = device->buffer_slot(large).allocation;
  EXPECT_TRUE(allocation.dedicated);
  EXPECT_EQ(allocation.offset, 0u);
  EXPECT_EQ(qm::DeviceInternals::allocator(*device)->device_memory_count(), blocks + 1);

  auto* bytes = static_cast<uint8_t*>(device->get_buffer_host_pointer(large));
  // Touching the first and the last byte shows that the mapping spans the whole buffer.
  bytes[0] = 0xA5;
  bytes[size - 1] = 0x5A;
  EXPECT_EQ(bytes[0], 0xA5);
  EXPECT_EQ(bytes[size - 1], 0x5A);

  device->destroy_buffer(large);
  device->cleanup_resources();
  EXPECT_EQ(qm::DeviceInternals::allocator(*device)->device_memory_count(), blocks);
}

TEST_F(AllocatorTest, HostAccessMemoryIsMappedAndCoherent) {
  const qm::BufferId host = device->create_buffer({256, qm::MEMORY_HOST_ACCESS_SEQUENTIAL_WRITE, "mapped"});
  const qm::Allocation& allocation = device->buffer_slot(host).allocation;
  ASSERT_NE(allocation.mapped, nullptr);
  EXPECT_EQ(device->get_buffer_host_pointer(host), allocation.mapped);
  VkPhysicalDeviceMemoryProperties properties;
  vkGetPhysicalDeviceMemoryProperties(device->physical_device, &properties);
  const VkMemoryPropertyFlags flags = properties.memoryTypes[allocation.memory_type].propertyFlags;
  EXPECT_TRUE(flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT);
  // Coherent memory needs no vkFlushMappedMemoryRanges after a host write; the tests that memcpy
  // into mapped buffers and submit straight away depend on this.
  EXPECT_TRUE(flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
}

}  // namespace
}  // namespace qm_core_test
