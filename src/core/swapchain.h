#pragma once
#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/ids.h"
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
// An empty mode list gives FIFO, the one mode every device offers.
VkPresentModeKHR choose_present_mode(std::span<const VkPresentModeKHR> modes);
VkSurfaceFormatKHR choose_surface_format(std::span<const VkSurfaceFormatKHR> formats);
// The surface's current extent, or the window's client size (clamped to the
// surface limits; zero while it has no area) when the surface leaves it to
// the swapchain (0xFFFFFFFF).
VkExtent2D choose_extent(const VkSurfaceCapabilitiesKHR& capabilities, VkExtent2D client);
// Three images, within the surface's limits (a maximum of 0 means none).
uint32_t choose_image_count(const VkSurfaceCapabilitiesKHR& capabilities);

inline constexpr uint32_t FRAMES_IN_FLIGHT = 3;

// The window's surface, its swapchain and the semaphores that pace frames.
//
// Frame protocol, once per frame:
//   1. id := acquire_next_image(); nullopt means "draw nothing this frame".
//   2. Record; the last command moves the image to PRESENT_SRC_KHR.
//   3. Device::submit waiting on get_acquire_semaphore(), signalling
//      get_present_semaphore() and get_timeline_semaphore() with the value
//      get_frame_count().
//   4. present({get_present_semaphore()}).
// Every acquire that returned an image must be followed by that submit:
// the next acquires wait on the timeline value it signals, and the acquire
// semaphore it waits on is handed to the presentation engine again three
// frames later.
//
// An out-of-date or suboptimal swapchain (from acquire or present) and a
// zero-sized surface set `needs_recreate`; the owner of the size-dependent
// render targets then calls recreate() (Renderer::resize).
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
  bool needs_recreate = false;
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
  // extent or an out-of-date swapchain); frame count and slot then stay.
  std::optional<ImageId> acquire_next_image();
  VkSemaphore get_acquire_semaphore() const;
  VkSemaphore get_present_semaphore() const;
  VkSemaphore get_timeline_semaphore() const { return timeline_semaphore; }
  uint64_t get_frame_count() const { return frame_count; }
  VkResult present(std::span<const VkSemaphore> wait_semaphores);
  // Waits for the device, then rebuilds the swapchain for the current
  // surface extent. While that extent is zero the old swapchain stays and
  // `needs_recreate` remains set.
  void recreate();

 private:
  VkExtent2D current_surface_extent() const;
  void create_swapchain(VkSwapchainKHR old_swapchain);
  void register_images();
  void release();
};

}  // namespace qm
