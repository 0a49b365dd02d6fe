// Shows that the harness turns a validation message into a test failure:
// vkCreateBuffer with size 0 breaks VUID-VkBufferCreateInfo-size-00912.
#include <gtest/gtest.h>
#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>
#include <vector>

#include "validation.h"

namespace {

// A bare instance and device made with direct Vulkan calls. The constructor returns early when a
// step fails and leaves the handles null, so a test must check device before using it.
struct RawDevice {
  VkInstance instance = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  RawDevice() {
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo ici{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    ici.pApplicationInfo = &app;
    if (vkCreateInstance(&ici, nullptr, &instance) != VK_SUCCESS) return;
    uint32_t count = 0;
    vkEnumeratePhysicalDevices(instance, &count, nullptr);
    std::vector<VkPhysicalDevice> gpus(count);
    vkEnumeratePhysicalDevices(instance, &count, gpus.data());
    if (gpus.empty()) return;
    float priority = 1.0f;
    VkDeviceQueueCreateInfo qci{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    qci.queueFamilyIndex = 0;
    qci.queueCount = 1;
    qci.pQueuePriorities = &priority;
    VkDeviceCreateInfo dci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    vkCreateDevice(gpus[0], &dci, nullptr, &device);
  }
  // Runs after a partial construction too, hence the null checks. The device goes first because it
  // must not outlive its instance.
  ~RawDevice() {
    if (device) vkDestroyDevice(device, nullptr);
    if (instance) vkDestroyInstance(instance, nullptr);
  }
  void create_zero_sized_buffer() const {
    VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bci.size = 0;
    bci.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    // The layer logs the invalid size but may still let the call through, so a buffer that was
    // created is destroyed here rather than left to be reported as a leak.
    if (vkCreateBuffer(device, &bci, nullptr, &buffer) == VK_SUCCESS && buffer)
      vkDestroyBuffer(device, buffer, nullptr);
  }
};

// Run by ctest with WILL_FAIL: the harness must fail this test.
TEST(HarnessSelfTest, InvalidCallIsReported) {
  RawDevice raw;
  ASSERT_NE(raw.device, VK_NULL_HANDLE);
  raw.create_zero_sized_buffer();
}

TEST(HarnessSelfTest, ExpectedMessageIsConsumed) {
  RawDevice raw;
  ASSERT_NE(raw.device, VK_NULL_HANDLE);
  // Capturing consumes the text, so the listener finds nothing left when the test ends and the
  // test can pass.
  const std::string text = qm_test::capture_validation_messages([&] { raw.create_zero_sized_buffer(); });
  EXPECT_NE(text.find("VUID-VkBufferCreateInfo-size-00912"), std::string::npos) << text;
}

}  // namespace
