// Pure parts of the GPU core: device and queue choice, the result check,
// extension and feature lookup, the id pools, memory-type choice and the
// block free list.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/allocator.h"
#include "core/check.h"
#include "core/device.h"
#include "core/instance.h"
#include "core/resource_pool.h"

namespace {

// Type and API version are set and the rest stays zero, so the choice has to rest on these two
// values.
VkPhysicalDeviceProperties gpu(VkPhysicalDeviceType type, uint32_t api = VK_API_VERSION_1_3) {
  VkPhysicalDeviceProperties p{};
  p.deviceType = type;
  p.apiVersion = api;
  return p;
}

constexpr auto DISCRETE = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
constexpr auto INTEGRATED = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
constexpr auto VIRTUAL = VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU;
constexpr auto CPU = VK_PHYSICAL_DEVICE_TYPE_CPU;
constexpr auto OTHER = VK_PHYSICAL_DEVICE_TYPE_OTHER;
constexpr uint32_t VK_1_2 = VK_API_VERSION_1_2;

// A score of 0 means usable but least preferred, while -1 means refused. The difference lets a CPU
// device be chosen when it is the sole candidate.
TEST(DeviceChoice, ScoresByTypeAndVersion) {
  EXPECT_EQ(qm::score_physical_device(gpu(DISCRETE)), 1000);
  EXPECT_EQ(qm::score_physical_device(gpu(VIRTUAL)), 100);
  EXPECT_EQ(qm::score_physical_device(gpu(INTEGRATED)), 10);
  EXPECT_EQ(qm::score_physical_device(gpu(CPU)), 0);
  EXPECT_EQ(qm::score_physical_device(gpu(OTHER)), 0);
  // The version outweighs the type: even a discrete GPU is refused below 1.3. The next line shows
  // that 1.3 is a minimum, not an exact match.
  EXPECT_EQ(qm::score_physical_device(gpu(DISCRETE, VK_1_2)), -1);
  EXPECT_EQ(qm::score_physical_device(gpu(CPU, VK_MAKE_API_VERSION(0, 1, 4, 0))), 0);
}

TEST(DeviceChoice, PicksBestFirstAmongEquals) {
  struct Case {
    const char* what;
    std::vector<VkPhysicalDeviceProperties> devices;
    std::optional<size_t> expected;
  };
  // The highest score wins, and a later device replaces the best one only with a strictly higher
  // score. CPU, integrated, CPU score 0, 10, 0 and give index 1. A 1.2 discrete GPU scores -1 and
  // loses to a CPU at 0. With refused devices alone, or none at all, there is no choice.
  const Case cases[] = {
      {"discrete beats integrated", {gpu(INTEGRATED), gpu(DISCRETE)}, 1},
      {"two discrete keep the first", {gpu(DISCRETE), gpu(DISCRETE)}, 0},
      {"integrated beats cpu", {gpu(CPU), gpu(INTEGRATED), gpu(CPU)}, 1},
      {"1.2 discrete loses to 1.3 cpu", {gpu(DISCRETE, VK_1_2), gpu(CPU)}, 1},
      {"1.2 alone is refused", {gpu(DISCRETE, VK_1_2)}, std::nullopt},
      {"only 1.2 devices are refused", {gpu(INTEGRATED, VK_1_2), gpu(DISCRETE, VK_1_2)}, std::nullopt},
      {"cpu alone is accepted", {gpu(CPU)}, 0},
      {"other alone is accepted", {gpu(OTHER)}, 0},
      {"empty list", {}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(qm::choose_physical_device(c.devices), c.expected) << c.what;
}

TEST(QueueFamilyChoice, NeedsGraphicsComputeAndTransfer) {
  const auto family = [](VkQueueFlags flags) {
    VkQueueFamilyProperties f{};
    f.queueFlags = flags;
    f.queueCount = 1;
    return f;
  };
  const VkQueueFlags gc = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
  const VkQueueFlags all = gc | VK_QUEUE_TRANSFER_BIT;
  // Together these two families offer the three capabilities, but a single family has to report
  // all of them. The choice goes by the flags as given and does not infer transfer from graphics
  // or compute.
  const std::vector<VkQueueFamilyProperties> without_transfer{family(gc), family(VK_QUEUE_TRANSFER_BIT)};
  EXPECT_EQ(qm::choose_queue_family(without_transfer), std::nullopt);
  const std::vector<VkQueueFamilyProperties> second{family(gc), family(all | VK_QUEUE_SPARSE_BINDING_BIT), family(all)};
  // Family 1 is taken although family 2 matches too: the first match wins, and extra bits such as
  // sparse binding do no harm.
  EXPECT_EQ(qm::choose_queue_family(second), 1u);
  EXPECT_EQ(qm::choose_queue_family({}), std::nullopt);
}

TEST(InstanceExtensions, RequiredInOrder) {
  const std::vector<const char*> required = qm::required_instance_extensions();
  // ASSERT, because the lines below index the vector. They compare the text of the names and not
  // the pointers.
  ASSERT_EQ(required.size(), 3u);
  EXPECT_STREQ(required[0], "VK_KHR_surface");
  EXPECT_STREQ(required[1], "VK_EXT_debug_utils");
  EXPECT_STREQ(required[2], "VK_KHR_xlib_surface");
}

TEST(InstanceExtensions, FirstMissingIsNamed) {
  const auto ext = [](const char* name) {
    VkExtensionProperties p{};
    // Copies at most one character less than the array holds. The struct was zeroed, so the name
    // stays terminated.
    std::strncpy(p.extensionName, name, VK_MAX_EXTENSION_NAME_SIZE - 1);
    return p;
  };
  const char* const required[] = {"VK_KHR_surface", "VK_EXT_debug_utils", "VK_KHR_xlib_surface"};
  struct Case {
    std::vector<VkExtensionProperties> available;
    std::string missing;
  };
  // The search follows the order of the required list, not that of the available one: with just
  // the xlib extension present, two are missing and the surface extension is named. Names have to
  // match whole and in case, so the lower-case spelling and the longer name do not count.
  const Case cases[] = {
      {{ext("VK_KHR_xlib_surface"), ext("VK_EXT_debug_utils"), ext("VK_KHR_surface")}, ""},
      {{ext("VK_KHR_surface"), ext("VK_KHR_xlib_surface")}, "VK_EXT_debug_utils"},
      {{}, "VK_KHR_surface"},
      {{ext("VK_KHR_xlib_surface")}, "VK_KHR_surface"},
      {{ext("vk_khr_surface"), ext("VK_EXT_debug_utils"), ext("VK_KHR_xlib_surface")}, "VK_KHR_surface"},
      {{ext("VK_KHR_surface_extra"), ext("VK_EXT_debug_utils"), ext("VK_KHR_xlib_surface")}, "VK_KHR_surface"},
  };
  for (const Case& c : cases) EXPECT_EQ(qm::first_missing_extension(c.available, required), c.missing);
}

TEST(ResultCheck, NegativeThrowsOthersPass) {
  // Vulkan uses positive codes for outcomes that are not errors, such as a timeout or a suboptimal
  // swapchain. Callers have to handle these themselves, since the check lets them through.
  for (VkResult ok : {VK_SUCCESS, VK_SUBOPTIMAL_KHR, VK_TIMEOUT, VK_NOT_READY, VK_INCOMPLETE, VK_EVENT_SET})
    EXPECT_NO_THROW(qm::CORE::CHECK_VK_RESULT(ok)) << ok;
  for (VkResult bad : {VK_ERROR_OUT_OF_HOST_MEMORY, VK_ERROR_DEVICE_LOST, VK_ERROR_OUT_OF_DATE_KHR, VK_ERROR_UNKNOWN}) {
    try {
      qm::CORE::CHECK_VK_RESULT(bad);
      // Records the failure without leaving the loop, so the remaining codes are still tried.
      ADD_FAILURE() << "no throw for " << bad;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "[ERROR][CORE::CHECK_VK_RESULT] VK_RESULT did not return success");
    }
  }
}

TEST(DeviceFeatures, ChainIsLinkedInOrder) {
  qm::DeviceFeatures f;
  // The closing null pointer is part of the expectation: the chain has to end after the last
  // struct, because the driver follows it until it finds null.
  const void* expected[] = {&f.maintenance4,     &f.scalar_block_layout, &f.timeline_semaphore,
                            &f.synchronization2, &f.dynamic_rendering,   &f.host_query_reset,
                            &f.descriptor_indexing, &f.buffer_device_address, nullptr};
  const void* next = f.core.pNext;
  for (const void* e : expected) {
    EXPECT_EQ(next, e);
    // EXPECT does not stop the test, so a chain that ends too early would otherwise be followed
    // through a null pointer.
    if (!next) break;
    // Vulkan's extensible structs begin with sType and pNext, so the link can be read through the
    // base struct without knowing the actual type.
    next = static_cast<const VkBaseInStructure*>(next)->pNext;
  }
}

TEST(DeviceFeatures, FirstMissingIsNamed) {
  // A default object offers nothing, so the first feature in the checking order is reported.
  qm::DeviceFeatures offered;
  EXPECT_EQ(qm::first_missing_device_feature(offered), "imageCubeArray");
  // Turns on the required features in the same struct type that describes what a device offers, so
  // the result is a device that offers exactly enough.
  qm::require_device_features(offered);
  EXPECT_EQ(qm::first_missing_device_feature(offered), "");
  // Features that are not needed have to stay off; requesting them could make device creation fail
  // on hardware without them.
  EXPECT_FALSE(offered.buffer_device_address.bufferDeviceAddressCaptureReplay);
  EXPECT_FALSE(offered.buffer_device_address.bufferDeviceAddressMultiDevice);
  EXPECT_FALSE(offered.core.features.robustBufferAccess);

  // Two features are missing at once, and the core one is reported first. Once it is restored, the
  // descriptor indexing one is found.
  offered.core.features.wideLines = VK_FALSE;
  offered.descriptor_indexing.runtimeDescriptorArray = VK_FALSE;
  EXPECT_EQ(qm::first_missing_device_feature(offered), "wideLines");
  offered.core.features.wideLines = VK_TRUE;
  EXPECT_EQ(qm::first_missing_device_feature(offered), "runtimeDescriptorArray");
  offered.descriptor_indexing.runtimeDescriptorArray = VK_TRUE;
  offered.host_query_reset.hostQueryReset = VK_FALSE;
  EXPECT_EQ(qm::first_missing_device_feature(offered), "hostQueryReset");
}

TEST(BufferUsage, CoreBitsOnly) {
  // Compares the whole mask, so a bit added or dropped by mistake fails here.
  EXPECT_EQ(qm::BUFFER_USAGE, 0x201FFu);
}

// The smallest content for a pool slot. The tests store non-zero values, so a reset to the default
// of 0 can be seen.
struct Record {
  int value = 0;
};
using Pool = qm::ResourcePool<Record, qm::BufferId>;

TEST(ResourcePool, ReusesReleasedIndexWithNextVersion) {
  Pool pool;
  const qm::BufferId first = pool.allocate({7});
  EXPECT_EQ(first, (qm::BufferId{0, 1}));
  EXPECT_TRUE(pool.release(first));
  EXPECT_EQ(pool.slots[0].value, 0);  // reset to defaults
  EXPECT_FALSE(pool.is_valid(first));
  // A second release of the same id has to fail. Otherwise the index would be on the free list
  // twice and two later owners would share the slot.
  EXPECT_FALSE(pool.release(first));
  const qm::BufferId second = pool.allocate({8});
  EXPECT_EQ(second, (qm::BufferId{0, 2}));
  EXPECT_EQ(pool.slot(second).value, 8);
  // The slot is live again at version 2, so the id with version 1 stays invalid.
  EXPECT_FALSE(pool.is_valid(first));
  EXPECT_FALSE(pool.is_valid(qm::BufferId{0, 0}));
  // Index 1 lies past the single slot, so the index has to be tested before the version is looked
  // up.
  EXPECT_FALSE(pool.is_valid(qm::BufferId{1, 1}));
}

TEST(ResourcePool, LastReleasedIsReusedFirst) {
  Pool pool;
  std::vector<qm::BufferId> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(pool.allocate({i}));
  ASSERT_TRUE(pool.release(ids[3]));
  ASSERT_TRUE(pool.release(ids[5]));
  // Six allocated and two released leave four.
  EXPECT_EQ(pool.live_count(), 4u);
  // The free list works as a stack: 5 was released last and comes back first, then 3. With the
  // list empty, a new slot 6 is added.
  EXPECT_EQ(pool.allocate({}).index, 5u);
  EXPECT_EQ(pool.allocate({}).index, 3u);
  EXPECT_EQ(pool.allocate({}).index, 6u);
}

TEST(ResourcePool, SlotRetiresAtLastVersion) {
  Pool pool;
  const qm::BufferId id = pool.allocate({1});
  // Sets the version directly, since reaching it through releases would take over four billion
  // rounds.
  pool.versions[0] = 0xFFFFFFFEu;
  const qm::BufferId old{0, 0xFFFFFFFEu};
  ASSERT_TRUE(pool.release(old));
  EXPECT_EQ(pool.versions[0], 0xFFFFFFFFu);
  // The release raises the version to its maximum and keeps the index off the free list. Using the
  // slot further would wrap the version, and ids from long ago could become valid again.
  EXPECT_TRUE(pool.free_indices.empty());
  EXPECT_FALSE(pool.is_valid(id));
  EXPECT_EQ(pool.allocate({2}), (qm::BufferId{1, 1}));
  // A retired slot is neither live nor free. Two slots exist and the free list is empty, so
  // subtracting one from the other would wrongly give 2.
  EXPECT_EQ(pool.live_count(), 1u);
}

VkPhysicalDeviceMemoryProperties memory_types(std::initializer_list<VkMemoryPropertyFlags> types) {
  VkPhysicalDeviceMemoryProperties p{};
  // A type's index is its position in the argument list, which is also its bit in the type mask of
  // the cases below. The types share heap 0.
  for (VkMemoryPropertyFlags flags : types) p.memoryTypes[p.memoryTypeCount++] = {flags, 0};
  p.memoryHeapCount = 1;
  return p;
}

constexpr VkMemoryPropertyFlags DL = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
constexpr VkMemoryPropertyFlags HV = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
constexpr VkMemoryPropertyFlags HC = VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
constexpr VkMemoryPropertyFlags CACHED = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;

TEST(MemoryTypeChoice, FollowsFlags) {
  // A discrete GPU: device memory, write-combined and cached system memory,
  // and a small host-visible window into device memory.
  const auto discrete = memory_types({DL, HV | HC, HV | HC | CACHED, DL | HV | HC});
  // An integrated GPU / lavapipe: one type with everything.
  const auto unified = memory_types({DL | HV | HC | CACHED});
  // Only non-coherent host memory and a lazily allocated type.
  const auto odd = memory_types({DL | VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT, HV | CACHED, DL});

  struct Case {
    const char* what;
    const VkPhysicalDeviceMemoryProperties* properties;
    // Bit i permits memory type i: 0xE is binary 1110 and rules out type 0.
    uint32_t type_bits;
    uint32_t flags;
    std::optional<uint32_t> expected;
  };
  // The mask narrows the candidates before the flags rank them. For the discrete GPU, 0xE leaves
  // types 1 to 3, of which only 3 is device-local. 0x9 leaves 0 and 3, and only 3 is host-visible.
  // 0xB removes the cached type 2, so random access falls back to 1. With the odd device, type 0
  // is lazily allocated, so type 2 is used, and type 1 is not coherent, so host access finds
  // nothing.
  const Case cases[] = {
      {"gpu-only prefers pure device memory", &discrete, 0xF, 0, 0},
      {"gpu-only without type 0 takes device-local host-visible", &discrete, 0xE, 0, 3},
      {"gpu-only without device-local types", &discrete, 0x6, 0, 1},
      {"sequential write prefers uncached host memory", &discrete, 0xF, qm::MEMORY_HOST_ACCESS_SEQUENTIAL_WRITE, 1},
      {"sequential write may use device-local host memory", &discrete, 0x9, qm::MEMORY_HOST_ACCESS_SEQUENTIAL_WRITE, 3},
      {"random prefers cached host memory", &discrete, 0xF, qm::MEMORY_HOST_ACCESS_RANDOM, 2},
      {"random falls back to uncached", &discrete, 0xB, qm::MEMORY_HOST_ACCESS_RANDOM, 1},
      {"host access never takes device-only memory", &discrete, 0x1, qm::MEMORY_HOST_ACCESS_RANDOM, std::nullopt},
      {"mapped flag with host access", &discrete, 0xF,
       qm::MEMORY_HOST_ACCESS_SEQUENTIAL_WRITE | qm::MEMORY_MAPPED, 1},
      {"unified gpu-only", &unified, 0x1, 0, 0},
      {"unified sequential", &unified, 0x1, qm::MEMORY_HOST_ACCESS_SEQUENTIAL_WRITE, 0},
      {"unified random", &unified, 0x1, qm::MEMORY_HOST_ACCESS_RANDOM, 0},
      {"no bits", &unified, 0x0, 0, std::nullopt},
      {"lazily allocated is skipped", &odd, 0x7, 0, 2},
      {"host access needs coherent memory", &odd, 0x7, qm::MEMORY_HOST_ACCESS_RANDOM, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qm::choose_memory_type(*c.properties, c.type_bits, c.flags), c.expected) << c.what;
}

TEST(FreeList, FirstFitWithAlignment) {
  qm::FreeList list(1024);
  EXPECT_EQ(list.allocate(3, 1), 0u);
  // The free range starts at 3, and the next multiple of 256 is 256. The bytes skipped for
  // alignment stay free as [3, 256), beside [272, 1024).
  EXPECT_EQ(list.allocate(16, 256), 256u);
  EXPECT_EQ(list.allocate(10, 4), 4u);  // the gap before 256 is used first
  // 995 bytes are free in total, but the largest single range is the 752 at the end. A block has
  // to lie in one range.
  EXPECT_EQ(list.allocate(800, 1), std::nullopt);
  // 272 is already a multiple of 16, so no padding is lost and 272 + 752 reaches 1024.
  EXPECT_EQ(list.allocate(752, 16), 272u);  // exactly the tail
  EXPECT_EQ(list.allocate(1, 1), 3u);  // the one byte left before the padding
  EXPECT_FALSE(list.unused());
}

TEST(FreeList, FreedRangesJoin) {
  qm::FreeList list(300);
  const auto a = list.allocate(100, 1);
  const auto b = list.allocate(100, 1);
  const auto c = list.allocate(100, 1);
  // The offsets are dereferenced below, so the test stops here if one is missing.
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(list.allocate(1, 1), std::nullopt);
  // The list keeps no record of the blocks handed out, so the caller has to pass back the size
  // along with the offset.
  list.free(*a, 100);
  list.free(*c, 100);
  EXPECT_EQ(list.allocate(150, 1), std::nullopt);  // two separate holes of 100
  // The middle block touches a free range on both sides, so the three have to become one. Joining
  // with just one neighbour would leave two ranges and fail the 300-byte request.
  list.free(*b, 100);
  EXPECT_TRUE(list.unused());
  EXPECT_EQ(list.ranges.size(), 1u);
  EXPECT_EQ(list.allocate(300, 1), 0u);
}

TEST(FreeList, AlignmentLargerThanFreeRange) {
  qm::FreeList list(512);
  ASSERT_EQ(list.allocate(200, 1), 0u);
  // [200, 512) is free, but the next 512-aligned offset lies past its end.
  EXPECT_EQ(list.allocate(8, 512), std::nullopt);
  // With the smaller alignment 200 rounds up to 256, and the block ends at 264, well inside the
  // range.
  EXPECT_EQ(list.allocate(8, 256), 256u);
}

}  // namespace
