// The resource registry: ids, slot reuse, stored descriptions, host
// addresses, the error messages and the bindless capacity.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "device_internals.h"
#include "gpu_fixture.h"

namespace qm_core_test {
namespace {

using RegistryTest = GpuTest;

// A valid 1x1 image that the tests copy and then alter in the one respect they are about.
qm::ImageInfo small_image(VkImageUsageFlags usage = VK_IMAGE_USAGE_SAMPLED_BIT) {
  return image_2d(1, 1, usage, "small image");
}

TEST_F(RegistryTest, CollectedIdIsRejectedAndSlotReused) {
  const qm::BufferId first = device->create_buffer({16, 0, "first"});
  // An id is an index and a version. Versions start at 1, so the first buffer is {0, 1}.
  EXPECT_EQ(first, (qm::BufferId{0, 1}));
  EXPECT_EQ(device->info_buffer(first).name, "first");
  EXPECT_EQ(device->info_buffer(first).size, 16u);
  EXPECT_NE(device->get_buffer_device_address(first), 0u);
  device->destroy_buffer(first);
  // Destroying only queues the buffer. The slot is released here, and without this call the next
  // buffer would get a new index.
  device->cleanup_resources();

  const qm::BufferId second = device->create_buffer({16, 0, "second"});
  // Same index, next version. The slot is in use again, but the old id {0, 1} does not match it.
  EXPECT_EQ(second, (qm::BufferId{0, 2}));
  // The stale id is tried while its slot holds the second buffer. A lookup that compared just the
  // index would return or destroy that buffer instead of failing.
  const std::pair<const char*, std::function<void()>> queries[] = {
      {"[ERROR][Device::info_buffer()] Invalid buffer id", [&] { device->info_buffer(first); }},
      {"[ERROR][Device::get_buffer_device_address()] Invalid buffer id",
       [&] { device->get_buffer_device_address(first); }},
      {"[ERROR][Device::get_buffer_host_pointer()] Invalid buffer id", [&] { device->get_buffer_host_pointer(first); }},
      {"[ERROR][Device::destroy_buffer()] Attempting to destroy invalid buffer", [&] { device->destroy_buffer(first); }},
  };
  for (const auto& [message, query] : queries) EXPECT_EQ(error_of(query), message);
}

TEST_F(RegistryTest, LastReleasedSlotIsReusedFirst) {
  std::vector<qm::BufferId> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(device->create_buffer({64, 0, "buffer"}));
  // Destroyed in the order 3, 5 and collected in that order, so 5 is on top of the free list. The
  // next creates get 5, then 3, both with version 2, and then the new index 6 with version 1.
  device->destroy_buffer(ids[3]);
  device->destroy_buffer(ids[5]);
  device->cleanup_resources();
  EXPECT_EQ(device->create_buffer({64, 0, "a"}), (qm::BufferId{5, 2}));
  EXPECT_EQ(device->create_buffer({64, 0, "b"}), (qm::BufferId{3, 2}));
  EXPECT_EQ(device->create_buffer({64, 0, "c"}), (qm::BufferId{6, 1}));
}

TEST_F(RegistryTest, CreateAndQueryErrors) {
  qm::ImageInfo depth0 = small_image();
  // One zero in the extent is enough for a refusal, here in the depth and below in the width, even
  // when the other sides are valid.
  depth0.extent = {4, 4, 0};
  qm::ImageInfo width0 = small_image();
  width0.extent = {0, 4, 1};
  qm::ImageInfo dims0 = small_image();
  dims0.dimensions = 0;
  dims0.extent = {0, 0, 0};  // the dimensions are tested first
  qm::ImageInfo dims4 = small_image();
  dims4.dimensions = 4;
  // Ids that were not handed out. The buffer and image tables are still empty, so the index has to
  // be checked against their size before a version is read from them.
  const qm::BufferId never_buffer{7, 1};
  const qm::ImageId never_image{0, 1};
  const qm::SamplerId never_sampler{0, 0};

  // Messages are compared in full. Each names the function that was called, so a check shared
  // between functions still has to report its caller.
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"[ERROR][Device::create_buffer()] Attempting to create 0 sized buffer",
       [&] { device->create_buffer({0, 0, "empty"}); }},
      {"[ERROR][Device::create_image()] Attempting to create image with invalid dimensions",
       [&] { device->create_image(dims0); }},
      {"[ERROR][Device::create_image()] Attempting to create image with invalid dimensions",
       [&] { device->create_image(dims4); }},
      {"[ERROR][Device::create_image()] Attempting to create image with extent", [&] { device->create_image(depth0); }},
      {"[ERROR][Device::create_image()] Attempting to create image with extent", [&] { device->create_image(width0); }},
      {"[ERROR][Device::destroy_image()] Attempting to destroy invalid image",
       [&] { device->destroy_image(never_image); }},
      {"[ERROR][Device::destroy_sampler()] Attempting to destroy invalid sampler",
       [&] { device->destroy_sampler(never_sampler); }},
      {"[ERROR][Device::destroy_buffer()] Attempting to destroy invalid buffer",
       [&] { device->destroy_buffer(never_buffer); }},
      {"[ERROR][Device::info_buffer()] Invalid buffer id", [&] { device->info_buffer(never_buffer); }},
      {"[ERROR][Device::info_image()] Invalid image id", [&] { device->info_image(never_image); }},
      {"[ERROR][Device::get_buffer_device_address()] Invalid buffer id",
       [&] { device->get_buffer_device_address(never_buffer); }},
      {"[ERROR][Device::get_buffer_host_pointer()] Invalid buffer id",
       [&] { device->get_buffer_host_pointer(never_buffer); }},
      {"[ERROR][Device::buffer_slot()] Invalid buffer id", [&] { device->buffer_slot(never_buffer); }},
      {"[ERROR][Device::image_slot()] Invalid image id", [&] { device->image_slot(never_image); }},
      {"[ERROR][Device::sampler_slot()] Invalid sampler id", [&] { device->sampler_slot(never_sampler); }},
  };
  for (const auto& [message, call] : cases) EXPECT_EQ(error_of(call), message);
  // Nothing was created by the failed calls.
  EXPECT_TRUE(qm::DeviceInternals::resource_table(*device)->buffers.slots.empty());
  EXPECT_TRUE(qm::DeviceInternals::resource_table(*device)->images.slots.empty());
}

TEST_F(RegistryTest, HostAddressOnlyWithHostAccess) {
  const qm::BufferId gpu_only = device->create_buffer({64, 0, "gpu only"});
  // The buffer id is valid here; the failure comes from the missing host access flag, so the
  // message differs from that for a bad id.
  EXPECT_EQ(error_of([&] { device->get_buffer_host_pointer(gpu_only); }),
            "[ERROR][Device::get_buffer_host_pointer()] Attempting to retrieve host address of non host readable buffer");
  for (qm::MemoryFlags flags : {qm::MEMORY_HOST_ACCESS_SEQUENTIAL_WRITE, qm::MEMORY_HOST_ACCESS_RANDOM}) {
    const qm::BufferId host = device->create_buffer({64, flags, "host"});
    // The flags have to be stored unchanged, since they describe what the caller may do with the
    // mapping.
    EXPECT_EQ(device->info_buffer(host).memory_flags, flags);
    auto* bytes = static_cast<uint8_t*>(device->get_buffer_host_pointer(host));
    ASSERT_NE(bytes, nullptr);
    // The values run from 0 to 189 in steps of 3, so they fit a byte without wrapping and are
    // distinct. A byte stored at the wrong offset shows up.
    for (int i = 0; i < 64; ++i) bytes[i] = uint8_t(i * 3);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(bytes[i], uint8_t(i * 3));
    // Destroys the buffer but does not collect it, so the id and its mapping have to survive this
    // call.
    device->destroy_buffer(host);
    // The mapping stays valid until the cleanup collects the buffer.
    EXPECT_EQ(device->get_buffer_host_pointer(host), bytes);
  }
}

TEST_F(RegistryTest, ImageDescriptionStaysUntilCollected) {
  // The values set here differ from those of small_image, so a description reset to defaults or
  // taken from another image would be noticed.
  qm::ImageInfo info = small_image(VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
  info.extent = {16, 8, 1};
  info.mip_level_count = 3;
  info.array_layer_count = 6;
  info.format = VK_FORMAT_R16G16B16A16_SFLOAT;
  info.name = "layered";
  const qm::ImageId id = device->create_image(info);
  device->destroy_image(id);
  // Asked for after the destroy call. The reference points at the registry's own record, so it
  // must not be read after the cleanup below, which is why the last check goes through the id
  // again.
  const qm::ImageInfo& stored = device->info_image(id);
  EXPECT_EQ(stored.name, "layered");
  EXPECT_EQ(stored.array_layer_count, 6u);
  EXPECT_EQ(stored.mip_level_count, 3u);
  EXPECT_EQ(stored.format, VK_FORMAT_R16G16B16A16_SFLOAT);
  device->cleanup_resources();
  EXPECT_EQ(error_of([&] { device->info_image(id); }), "[ERROR][Device::info_image()] Invalid image id");
}

TEST_F(RegistryTest, DefaultViewPerShapeAndUsage) {
  qm::ImageInfo line = small_image(VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT);
  line.dimensions = 1;
  line.extent = {32, 1, 1};
  // Copied from line, so it keeps the one-dimensional shape and usage and differs in the layer
  // count alone.
  qm::ImageInfo lines = line;
  lines.array_layer_count = 4;
  qm::ImageInfo volume = small_image();
  volume.dimensions = 3;
  volume.extent = {4, 4, 4};
  qm::ImageInfo layers = small_image(VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
  layers.array_layer_count = 6;
  // Covers a 1D image, a 1D array, a 3D image and a 2D array. The view type has to follow from the
  // dimensions and layer count, because Vulkan refuses a view type that does not fit the image.
  for (const qm::ImageInfo& info : {line, lines, volume, layers}) {
    const qm::ImageId id = device->create_image(info);
    EXPECT_NE(device->image_slot(id).view, VK_NULL_HANDLE);
  }
  // Vulkan allows no view of an image that is only copied to and from.
  const qm::ImageId transfer_only =
      device->create_image(small_image(VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT));
  EXPECT_EQ(device->image_slot(transfer_only).view, VK_NULL_HANDLE);
  // The cleanup also has to cope with an image whose view is null.
  device->destroy_image(transfer_only);
  device->cleanup_resources();
}

TEST_F(RegistryTest, SwapchainImageHasViewAndNoAllocation) {
  // An image made outside the registry stands in for a swapchain image.
  VkImageCreateInfo image_info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  image_info.imageType = VK_IMAGE_TYPE_2D;
  image_info.format = VK_FORMAT_B8G8R8A8_UNORM;
  image_info.extent = {8, 8, 1};
  image_info.mipLevels = 1;
  image_info.arrayLayers = 1;
  image_info.samples = VK_SAMPLE_COUNT_1_BIT;
  image_info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  // Filled in by the allocator and kept by the test, which has to give it back at the end.
  qm::Allocation memory;
  const VkImage image = qm::DeviceInternals::allocator(*device)->create_image(image_info, 0, memory);

  qm::ImageInfo info;
  info.format = VK_FORMAT_B8G8R8A8_UNORM;
  info.extent = {8, 8, 1};
  // The described usage has to be that of the real image, because it decides whether a view is
  // made and what the view may be used for.
  info.usage = image_info.usage;
  info.name = "swapchain 0";
  const qm::ImageId id = device->create_swapchain_image(image, info);
  const qm::ImageSlot& slot = device->image_slot(id);
  EXPECT_EQ(slot.image, image);
  EXPECT_NE(slot.view, VK_NULL_HANDLE);
  // An empty allocation marks memory that the registry does not own. Freeing it on destruction
  // would release something that belongs to the swapchain.
  EXPECT_TRUE(slot.allocation.empty());
  EXPECT_EQ(device->info_image(id).name, "swapchain 0");

  device->destroy_swapchain_image(id);
  // Unlike destroy_image, this takes effect at once: the id is already invalid without a cleanup.
  // The slot reference above must not be used after this point.
  EXPECT_FALSE(device->is_valid(id));
  EXPECT_EQ(error_of([&] { device->destroy_swapchain_image(id); }),
            "[ERROR][Device::destroy_swapchain_image()] Attempting to destroy invalid image");
  // Destroying the registry entry left the image itself alive, so the test returns it and its
  // memory to the allocator.
  qm::DeviceInternals::allocator(*device)->destroy_image(image, memory);
}

TEST_F(RegistryTest, CapacityOfTheBindlessSetIsEnforced) {
  // The operations of one resource type behind a common interface, so that the loop below can put
  // buffers, images and samplers through the same steps.
  struct Kind {
    const char* message;
    uint32_t capacity;
    std::function<void()> create;
    std::function<size_t()> slot_count;
    // The functions stored here only destroy the newest resource; the loop makes the cleanup call
    // that collects it.
    std::function<void()> destroy_last_and_collect;
  };
  // Ids are appended after a create has returned. A create that throws adds nothing, so back()
  // still names the last valid resource.
  std::vector<qm::BufferId> buffers;
  std::vector<qm::ImageId> images;
  std::vector<qm::SamplerId> samplers;
  const Kind kinds[] = {
      {"[ERROR][Device::create_buffer()] Bindless buffer capacity of 1000 exceeded", qm::MAX_BUFFERS,
       [&] { buffers.push_back(device->create_buffer({4, 0, "b"})); },
       [&] { return qm::DeviceInternals::resource_table(*device)->buffers.slots.size(); },
       [&] { device->destroy_buffer(buffers.back()); }},
      {"[ERROR][Device::create_image()] Bindless image capacity of 1000 exceeded", qm::MAX_IMAGES,
       [&] { images.push_back(device->create_image(small_image())); },
       [&] { return qm::DeviceInternals::resource_table(*device)->images.slots.size(); },
       [&] { device->destroy_image(images.back()); }},
      {"[ERROR][Device::create_sampler()] Bindless sampler capacity of 100 exceeded", qm::MAX_SAMPLERS,
       [&] { samplers.push_back(device->create_sampler({})); },
       [&] { return qm::DeviceInternals::resource_table(*device)->samplers.slots.size(); },
       [&] { device->destroy_sampler(samplers.back()); }},
  };
  for (const Kind& kind : kinds) {
    // Fills the table to the last element, so the next create is the first one beyond the
    // capacity.
    for (uint32_t i = 0; i < kind.capacity; ++i) kind.create();
    EXPECT_EQ(error_of(kind.create), kind.message);
    EXPECT_EQ(kind.slot_count(), kind.capacity);  // the failed create took no slot
    kind.destroy_last_and_collect();
    device->cleanup_resources();
    EXPECT_NO_THROW(kind.create());  // the released last element is free again
  }
  // Indices count from 0, so the last of 100 samplers is 99 and the last of 1000 buffers or images
  // is 999. These ids come from the create after the cleanup, which shows that the freed last
  // element was taken again.
  EXPECT_EQ(samplers.back().index, 99u);
  EXPECT_EQ(buffers.back().index, 999u);
  EXPECT_EQ(images.back().index, 999u);
}

}  // namespace
}  // namespace qm_core_test
