#pragma once
#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ids.h"
#include "platform/native_window.h"

namespace qm {

struct Device;
struct Instance;

struct SwapchainCreateInfo {
  std::shared_ptr<Instance> instance;
  std::shared_ptr<Device> device;
  platform::NativeWindow window;
};

// Scoring of present modes and surface formats; the first of the best wins.
VkPresentModeKHR choose_present_mode(std::span<const VkPresentModeKHR> modes);
VkSurfaceFormatKHR choose_surface_format(std::span<const VkSurfaceFormatKHR> formats);

inline constexpr uint32_t FRAMES_IN_FLIGHT = 3;

struct Swapchain {
  VkSurfaceFormatKHR surface_format{};
  VkPresentModeKHR present_mode = VK_PRESENT_MODE_FIFO_KHR;
  VkExtent2D extent{};
  std::shared_ptr<Device> device;
  std::shared_ptr<Instance> instance;
  std::vector<ImageId> image_ids;
  VkSwapchainKHR swapchain = VK_NULL_HANDLE;
  platform::NativeWindow window;
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  uint32_t image_index = 0;
  uint32_t slot = 0;
  uint64_t frame_count = 0;
  VkSemaphore timeline_semaphore = VK_NULL_HANDLE;
  // One acquire semaphore per frame in flight; one present semaphore per
  // swapchain image (a present's wait ends only when the image comes back).
  std::array<VkSemaphore, FRAMES_IN_FLIGHT> acquire_semaphores{};
  std::vector<VkSemaphore> present_semaphores;

  explicit Swapchain(const SwapchainCreateInfo& info);
  ~Swapchain();
  Swapchain(const Swapchain&) = delete;
  Swapchain& operator=(const Swapchain&) = delete;

  // The acquired image, or nullopt when the frame must be skipped (zero
  // extent or an out-of-date swapchain that could not be rebuilt yet).
  std::optional<ImageId> acquire_next_image();
  VkSemaphore get_acquire_semaphore() const;
  VkSemaphore get_present_semaphore() const;
  VkSemaphore get_timeline_semaphore() const { return timeline_semaphore; }
  uint64_t get_frame_count() const { return frame_count; }
  VkResult present(std::span<const VkSemaphore> wait_semaphores);
  void recreate();
};

}  // namespace qm
