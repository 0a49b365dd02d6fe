// A device that gets lost, for the program under test: preloaded
// (LD_PRELOAD) in front of the Vulkan loader and GLFW, it takes the calls
// the program makes and, from the moment given by QM_LOSE_DEVICE, answers
// every submission, wait, acquire and present with VK_ERROR_DEVICE_LOST, as
// a lost device does:
//
//   upload    the first submission (a start-up upload) fails;
//   frame:N   the submission of frame N (counted from 1: the submissions that
//             wait on a semaphore, the swapchain's acquire semaphore) fails;
//   close:N   the window asks to close at the Nth look at its close flag (the
//             end of frame N), and the device is lost then, so only the waits
//             of the shut-down fail.
//
// When it loses the device the shim first lets the real queue finish, so
// that nothing the program releases afterwards is still in use (a lost
// device runs nothing more either). Before that moment every call goes on
// unchanged.
#include <dlfcn.h>
#include <vulkan/vulkan.h>

#include <cstdlib>
#include <cstring>
#include <string>

struct GLFWwindow;

namespace {

struct Trigger {
  enum Kind { none, upload, frame, close } kind = none;
  unsigned long count = 0;
};

Trigger trigger() {
  static const Trigger parsed = [] {
    Trigger t;
    const char* text = std::getenv("QM_LOSE_DEVICE");
    if (!text) return t;
    const std::string value = text;
    if (value == "upload") {
      t.kind = Trigger::upload;
    } else if (value.rfind("frame:", 0) == 0) {
      t.kind = Trigger::frame;
      t.count = std::strtoul(value.c_str() + 6, nullptr, 10);
    } else if (value.rfind("close:", 0) == 0) {
      t.kind = Trigger::close;
      t.count = std::strtoul(value.c_str() + 6, nullptr, 10);
    }
    return t;
  }();
  return parsed;
}

bool lost = false;
VkQueue last_queue = VK_NULL_HANDLE;
unsigned long submissions = 0;
unsigned long frame_submissions = 0;
unsigned long close_checks = 0;

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void lose() {
  static const auto wait = next<PFN_vkQueueWaitIdle>("vkQueueWaitIdle");
  if (last_queue != VK_NULL_HANDLE) wait(last_queue);
  lost = true;
}

}  // namespace

extern "C" {

VKAPI_ATTR VkResult VKAPI_CALL vkQueueSubmit(VkQueue queue, uint32_t count, const VkSubmitInfo* submits,
                                             VkFence fence) {
  static const auto real = next<PFN_vkQueueSubmit>("vkQueueSubmit");
  if (lost) return VK_ERROR_DEVICE_LOST;
  last_queue = queue;
  ++submissions;
  const bool frame = count > 0 && submits[0].waitSemaphoreCount > 0;
  if (frame) ++frame_submissions;
  const Trigger t = trigger();
  if ((t.kind == Trigger::upload && submissions == 1) ||
      (t.kind == Trigger::frame && frame && frame_submissions == t.count)) {
    lose();
    return VK_ERROR_DEVICE_LOST;
  }
  return real(queue, count, submits, fence);
}

VKAPI_ATTR VkResult VKAPI_CALL vkQueueWaitIdle(VkQueue queue) {
  static const auto real = next<PFN_vkQueueWaitIdle>("vkQueueWaitIdle");
  return lost ? VK_ERROR_DEVICE_LOST : real(queue);
}

VKAPI_ATTR VkResult VKAPI_CALL vkDeviceWaitIdle(VkDevice device) {
  static const auto real = next<PFN_vkDeviceWaitIdle>("vkDeviceWaitIdle");
  return lost ? VK_ERROR_DEVICE_LOST : real(device);
}

VKAPI_ATTR VkResult VKAPI_CALL vkWaitSemaphores(VkDevice device, const VkSemaphoreWaitInfo* info, uint64_t timeout) {
  static const auto real = next<PFN_vkWaitSemaphores>("vkWaitSemaphores");
  return lost ? VK_ERROR_DEVICE_LOST : real(device, info, timeout);
}

VKAPI_ATTR VkResult VKAPI_CALL vkGetSemaphoreCounterValue(VkDevice device, VkSemaphore semaphore, uint64_t* value) {
  static const auto real = next<PFN_vkGetSemaphoreCounterValue>("vkGetSemaphoreCounterValue");
  return lost ? VK_ERROR_DEVICE_LOST : real(device, semaphore, value);
}

VKAPI_ATTR VkResult VKAPI_CALL vkAcquireNextImageKHR(VkDevice device, VkSwapchainKHR swapchain, uint64_t timeout,
                                                     VkSemaphore semaphore, VkFence fence, uint32_t* index) {
  static const auto real = next<PFN_vkAcquireNextImageKHR>("vkAcquireNextImageKHR");
  return lost ? VK_ERROR_DEVICE_LOST : real(device, swapchain, timeout, semaphore, fence, index);
}

VKAPI_ATTR VkResult VKAPI_CALL vkQueuePresentKHR(VkQueue queue, const VkPresentInfoKHR* info) {
  static const auto real = next<PFN_vkQueuePresentKHR>("vkQueuePresentKHR");
  return lost ? VK_ERROR_DEVICE_LOST : real(queue, info);
}

int glfwWindowShouldClose(GLFWwindow* window) {
  static const auto real = next<int (*)(GLFWwindow*)>("glfwWindowShouldClose");
  const Trigger t = trigger();
  if (t.kind == Trigger::close && ++close_checks >= t.count) {
    if (!lost) lose();
    return 1;
  }
  return real(window);
}

}  // extern "C"
