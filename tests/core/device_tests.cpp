// Device creation, submission with the main timeline and deferred
// destruction, and a destruction that leaves nothing behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "core/pipeline.h"
#include "device_internals.h"
#include "gpu_fixture.h"

namespace qm_core_test {
namespace {

using DeviceTest = GpuTest;

// The type struct in the pNext chain is what makes this a timeline semaphore; without it Vulkan
// creates a binary one. The counter starts at 0, and the caller destroys the semaphore.
VkSemaphore make_timeline(VkDevice device) {
  VkSemaphoreTypeCreateInfo type{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
  type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
  VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &type};
  VkSemaphore semaphore = VK_NULL_HANDLE;
  qm::CORE::CHECK_VK_RESULT(vkCreateSemaphore(device, &info, nullptr, &semaphore));
  return semaphore;
}

// Vulkan requires the value to be greater than the semaphore's current counter, so the same value
// cannot be signalled twice.
void signal_from_host(VkDevice device, VkSemaphore semaphore, uint64_t value) {
  VkSemaphoreSignalInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO};
  info.semaphore = semaphore;
  info.value = value;
  qm::CORE::CHECK_VK_RESULT(vkSignalSemaphore(device, &info));
}

uint64_t counter(VkDevice device, VkSemaphore semaphore) {
  uint64_t value = 0;
  qm::CORE::CHECK_VK_RESULT(vkGetSemaphoreCounterValue(device, semaphore, &value));
  return value;
}

// A submission held back by a host-signalled gate, so that a test controls
// when the GPU passes it.
struct GatedSubmit {
  // Has to stay the first member: members are initialized in declaration order, and the gate's
  // initializer reads test.device.
  GpuTest& test;
  VkSemaphore gate = make_timeline(test.device->device);
  std::unique_ptr<qm::CommandBuffer> cmd;

  explicit GatedSubmit(GpuTest& t) : test(t) {
    cmd = std::make_unique<qm::CommandBuffer>(test.device);
    cmd->begin();
    cmd->end();
    const VkCommandBuffer buffer = cmd->get_recorded_command_buffer();
    // The gate starts at 0, so the submission cannot begin until open() raises it to 1. Meanwhile
    // the device's main timeline value is already one ahead of the GPU's counter.
    const qm::SemaphoreValue wait{gate, 1};
    qm::SubmitInfo info;
    info.command_buffers = {&buffer, 1};
    info.wait_timeline_semaphores = {&wait, 1};
    test.device->submit(info);
  }
  bool opened = false;

  // The signal has to come before wait_idle(); the other way round, the wait would never return,
  // as the GPU would still be waiting for the gate. Call it once at most, since the gate cannot be
  // signalled with 1 again.
  void open() {
    signal_from_host(test.device->device, gate, 1);
    test.device->wait_idle();
    opened = true;
  }
  // Opens the gate if the test did not, for instance after a failed assertion, so that the
  // semaphore is not destroyed while a submission still waits on it. cmd is a member and so goes
  // after this body, when the GPU is idle.
  ~GatedSubmit() {
    if (!opened) open();
    vkDestroySemaphore(test.device->device, gate, nullptr);
  }
};

TEST_F(DeviceTest, IsReadyAfterConstruction) {
  EXPECT_EQ(device->physical_device_properties.sType, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2);
  EXPECT_GE(device->physical_device_properties.properties.apiVersion, VK_API_VERSION_1_3);
  EXPECT_NE(device->main_queue_family_index, 0xFFFFFFFFu);
  EXPECT_NE(device->main_queue, VK_NULL_HANDLE);
  EXPECT_NE(device->set_object_name, nullptr);
  EXPECT_NE(qm::DeviceInternals::resource_table(*device), nullptr);
  EXPECT_NE(qm::DeviceInternals::allocator(*device), nullptr);
  EXPECT_EQ(device->main_timeline_value, 0u);
  EXPECT_EQ(gpu_counter(), 0u);
  EXPECT_EQ(device->get_physical_device(), device->physical_device);

  qm::DeviceFeatures offered;
  vkGetPhysicalDeviceFeatures2(device->physical_device, &offered.core);
  // An empty name means that no required feature is missing from what the driver reports.
  EXPECT_EQ(qm::first_missing_device_feature(offered), "");
}

TEST_F(DeviceTest, SubmitSignalsMainTimelineAndExtraSemaphores) {
  run([](qm::CommandBuffer&) {});
  EXPECT_EQ(device->main_timeline_value, 1u);
  EXPECT_EQ(gpu_counter(), 1u);

  // Binary signal then wait, and a timeline wait and signal of our own.
  VkSemaphoreCreateInfo binary_info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
  VkSemaphore binary = VK_NULL_HANDLE;
  qm::CORE::CHECK_VK_RESULT(vkCreateSemaphore(device->device, &binary_info, nullptr, &binary));
  const VkSemaphore timeline = make_timeline(device->device);

  qm::SubmitInfo signal;
  signal.signal_binary_semaphores = {&binary, 1};
  // Timeline values only have to rise, not be consecutive, so 4 and later 9 are valid steps.
  const qm::SemaphoreValue first{timeline, 4};
  signal.signal_timeline_semaphores = {&first, 1};
  run([](qm::CommandBuffer&) {}, signal);
  EXPECT_EQ(counter(device->device, timeline), 4u);

  qm::SubmitInfo wait;
  // The binary semaphore was signalled by the previous submission, and this wait consumes that
  // signal. The timeline wait for 4 is already met.
  wait.wait_binary_semaphores = {&binary, 1};
  wait.wait_timeline_semaphores = {&first, 1};
  const qm::SemaphoreValue second{timeline, 9};
  wait.signal_timeline_semaphores = {&second, 1};
  run([](qm::CommandBuffer&) {}, wait);
  EXPECT_EQ(counter(device->device, timeline), 9u);
  // Three calls of run() make three submissions, each raising the main timeline by one whatever
  // other semaphores it carries.
  EXPECT_EQ(device->main_timeline_value, 3u);
  EXPECT_EQ(gpu_counter(), 3u);

  // run() has waited for the device, so no submission uses the semaphores any more.
  vkDestroySemaphore(device->device, binary, nullptr);
  vkDestroySemaphore(device->device, timeline, nullptr);
}

TEST_F(DeviceTest, BufferDestroyedBeforeAnySubmitGoesAtFirstCleanup) {
  const qm::BufferId id = device->create_buffer({16, 0, "early"});
  device->destroy_buffer(id);
  ASSERT_EQ(qm::DeviceInternals::buffer_zombies(*device).size(), 1u);
  // The entry is tagged 0 and the GPU counter is also 0, so collection has to accept an equal
  // value; a strict comparison would keep the buffer until some submission finished.
  EXPECT_EQ(qm::DeviceInternals::buffer_zombies(*device).front().value, 0u);
  device->cleanup_resources();
  EXPECT_TRUE(qm::DeviceInternals::buffer_zombies(*device).empty());
  EXPECT_FALSE(device->is_valid(id));
}

TEST_F(DeviceTest, DestructionWaitsForTheSubmissionCurrentAtDestroy) {
  const qm::BufferId buffer = device->create_buffer({64, 0, "deferred buffer"});
  const qm::ImageId image = device->create_image(image_2d(4, 4, VK_IMAGE_USAGE_SAMPLED_BIT));
  const qm::SamplerId sampler = device->create_sampler({});

  GatedSubmit gated(*this);  // submission 1, held
  device->destroy_buffer(buffer);
  device->destroy_image(image);
  device->destroy_sampler(sampler);
  // Destroys the command buffer while its submission is still pending. The pool must be queued at
  // 1 rather than freed on the spot.
  gated.cmd.reset();
  EXPECT_EQ(qm::DeviceInternals::buffer_zombies(*device).back().value, 1u);
  EXPECT_EQ(qm::DeviceInternals::command_buffer_zombies(*device).back().value, 1u);

  // Every entry is tagged 1 and the GPU has reached 0, so nothing may be collected, and the ids
  // remain valid although they were already destroyed.
  device->cleanup_resources();  // the GPU is still at 0
  EXPECT_EQ(gpu_counter(), 0u);
  EXPECT_TRUE(device->is_valid(buffer));
  EXPECT_NO_THROW(device->info_image(image));
  EXPECT_TRUE(device->is_valid(sampler));
  EXPECT_EQ(qm::DeviceInternals::command_buffer_zombies(*device).size(), 1u);

  gated.open();
  EXPECT_EQ(gpu_counter(), 1u);
  device->cleanup_resources();
  EXPECT_FALSE(device->is_valid(buffer));
  EXPECT_FALSE(device->is_valid(image));
  EXPECT_FALSE(device->is_valid(sampler));
  EXPECT_TRUE(qm::DeviceInternals::command_buffer_zombies(*device).empty());
  EXPECT_TRUE(qm::DeviceInternals::buffer_zombies(*device).empty() &&
              qm::DeviceInternals::image_zombies(*device).empty() &&
              qm::DeviceInternals::sampler_zombies(*device).empty());
}

TEST_F(DeviceTest, SecondDestroyOfCollectedIdIsSkipped) {
  const qm::BufferId first = device->create_buffer({32, 0, "destroyed twice"});
  device->destroy_buffer(first);  // queued at 0
  // Raises the current value to 1 while the GPU stays at 0. That separates the two entries for one
  // id: the first, at 0, can be collected, and the second, at 1, has to wait.
  GatedSubmit gated(*this);
  device->destroy_buffer(first);  // still valid: queued again at 1
  device->cleanup_resources();    // collects the first entry only
  ASSERT_FALSE(device->is_valid(first));
  ASSERT_EQ(qm::DeviceInternals::buffer_zombies(*device).size(), 1u);

  const qm::BufferId reuse = device->create_buffer({32, 0, "reuses the slot"});
  EXPECT_EQ(reuse.index, first.index);
  // The slot is the same but its version has moved on, so the old id, and the queue entry that
  // holds it, no longer match the new buffer.
  EXPECT_EQ(reuse.version, first.version + 1);

  gated.open();
  device->cleanup_resources();  // the stale second entry must not touch the new buffer
  EXPECT_TRUE(qm::DeviceInternals::buffer_zombies(*device).empty());
  EXPECT_TRUE(device->is_valid(reuse));
  EXPECT_EQ(device->info_buffer(reuse).name, "reuses the slot");
  EXPECT_NE(device->buffer_slot(reuse).buffer, VK_NULL_HANDLE);
}

TEST_F(DeviceTest, DestructionReleasesEverythingStillAlive) {
  // Live resources, queued ones, a queued pipeline and a queued command
  // buffer: the validation layer reports any object that outlives the
  // device.
  const qm::ImageInfo image_info = image_2d(8, 8, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT);
  device->create_image(image_info);
  device->create_buffer({256, qm::MEMORY_HOST_ACCESS_RANDOM, "live"});
  // One byte over half a block, so that device destruction has dedicated memory to release as well
  // as shared blocks.
  device->create_buffer({qm::ALLOCATOR_BLOCK_SIZE / 2 + 1, 0, "live and dedicated"});
  device->create_sampler({});
  // No cleanup_resources() follows in this test, so the queued objects are still waiting when the
  // device is destroyed.
  device->destroy_buffer(device->create_buffer({256, 0, "queued"}));
  device->destroy_image(device->create_image(image_info));
  {
    // 24 is the push-constant size of this shader, the same as sizeof(Push) in probe(): five
    // uint32_t and one int32_t of 4 bytes each.
    qm::ComputePipelineInfo info{device, shader("probe.comp.spv"), "main", 24, "queued pipeline"};
    qm::Pipeline pipeline(info);
    GatedSubmit gated(*this);
    gated.open();
  }
  // The inner scope has ended, so the pipeline and the command buffer are queued while the device
  // still exists. These checks make sure the reset below really meets a filled queue.
  EXPECT_FALSE(qm::DeviceInternals::pipeline_zombies(*device).empty());
  EXPECT_FALSE(qm::DeviceInternals::command_buffer_zombies(*device).empty());
  // The device goes before the instance, as Vulkan requires. Both pointers are then null, so the
  // fixture has nothing left to release.
  device.reset();
  instance.reset();
}

}  // namespace
}  // namespace qm_core_test
