/*
 * Picks a present mode, format, extent and image count for a window's surface, builds the
 * swapchain from them and paces frames with a timeline semaphore. The constructor and recreate()
 * both go through create_swapchain() and then register_images(), which gives the images ids and
 * present semaphores. A successful acquire_next_image() sets slot and image_index, which the
 * semaphore getters and present() then read. Results that call for a rebuild only set
 * needs_recreate, and the caller has to run recreate().
 */
#include "core/swapchain.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "core/check.h"
#include "core/device.h"
#include "core/instance.h"

namespace qm {
namespace {

// Only the order of the scores matters. A mode not listed scores 0 and wins only if it comes first
// and no listed mode follows.
int present_mode_score(VkPresentModeKHR mode) {
  switch (mode) {
    case VK_PRESENT_MODE_MAILBOX_KHR: return 100;
    case VK_PRESENT_MODE_FIFO_KHR: return 90;
    case VK_PRESENT_MODE_FIFO_RELAXED_KHR: return 80;
    case VK_PRESENT_MODE_IMMEDIATE_KHR: return 70;
    default: return 0;
  }
}

int surface_format_score(VkFormat format) {
  switch (format) {
    case VK_FORMAT_R8G8B8A8_SRGB: return 100;
    case VK_FORMAT_R8G8B8A8_UNORM: return 90;
    case VK_FORMAT_B8G8R8A8_SRGB: return 80;
    case VK_FORMAT_B8G8R8A8_UNORM: return 70;
    default: return 0;
  }
}

// next becomes pNext: null gives a binary semaphore, a VkSemaphoreTypeCreateInfo can ask for a
// timeline one.
VkSemaphore create_semaphore(VkDevice device, const void* next) {
  VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, next};
  VkSemaphore semaphore = VK_NULL_HANDLE;
  CORE::CHECK_VK_RESULT(vkCreateSemaphore(device, &info, nullptr, &semaphore));
  return semaphore;
}

}  // namespace

// For {IMMEDIATE, FIFO, MAILBOX} the best score goes 70, 90, 100 and MAILBOX is returned. The
// strict comparison keeps the earlier entry on a tie.
VkPresentModeKHR choose_present_mode(std::span<const VkPresentModeKHR> modes) {
  if (modes.empty()) return VK_PRESENT_MODE_FIFO_KHR;
  VkPresentModeKHR best = modes[0];
  for (VkPresentModeKHR mode : modes.subspan(1)) {
    if (present_mode_score(mode) > present_mode_score(best)) best = mode;
  }
  return best;
}

// formats must not be empty, as the first entry is read unchecked; the constructor throws before
// calling with none. Only the format is scored, and the colour space reported with the winner is
// returned along with it.
VkSurfaceFormatKHR choose_surface_format(std::span<const VkSurfaceFormatKHR> formats) {
  VkSurfaceFormatKHR best = formats[0];
  for (const VkSurfaceFormatKHR& format : formats.subspan(1)) {
    if (surface_format_score(format.format) > surface_format_score(best.format)) best = format;
  }
  return best;
}

VkExtent2D choose_extent(const VkSurfaceCapabilitiesKHR& capabilities, VkExtent2D client) {
  if (capabilities.currentExtent.width != 0xFFFFFFFFu) return capabilities.currentExtent;
  // Tested before clamping, which would otherwise raise a zero size to the surface minimum and
  // hide that the window has no area.
  if (client.width == 0 || client.height == 0) return VkExtent2D{0, 0};
  // With limits of 1 to 4096 on both axes, a client size of 5000 x 300 becomes 4096 x 300.
  return VkExtent2D{
      std::clamp(client.width, capabilities.minImageExtent.width, capabilities.maxImageExtent.width),
      std::clamp(client.height, capabilities.minImageExtent.height, capabilities.maxImageExtent.height)};
}

uint32_t choose_image_count(const VkSurfaceCapabilitiesKHR& capabilities) {
  uint32_t count = std::max(3u, capabilities.minImageCount);
  // Applied last so that the maximum wins: a minimum of 1 and a maximum of 2 give 2, while a
  // minimum of 4 without a maximum gives 4.
  if (capabilities.maxImageCount != 0) count = std::min(count, capabilities.maxImageCount);
  return count;
}

Swapchain::Swapchain(const SwapchainCreateInfo& info)
    : device(info.device), instance(info.instance), window(info.window) {
  try {
    CORE::CHECK_VK_RESULT(platform::create_surface(instance->instance, window, &surface));

    // A swapchain may only be made for a surface the queue family can
    // present to; the main family is asked rather than assumed.
    VkBool32 supported = VK_FALSE;
    CORE::CHECK_VK_RESULT(vkGetPhysicalDeviceSurfaceSupportKHR(
        device->physical_device, device->main_queue_family_index, surface, &supported));
    if (!supported) {
      throw std::runtime_error(
          "[ERROR][Swapchain::Swapchain()] queue family cannot present to the surface");
    }

    uint32_t count = 0;
    CORE::CHECK_VK_RESULT(
        vkGetPhysicalDeviceSurfacePresentModesKHR(device->physical_device, surface, &count, nullptr));
    std::vector<VkPresentModeKHR> modes(count);
    CORE::CHECK_VK_RESULT(
        vkGetPhysicalDeviceSurfacePresentModesKHR(device->physical_device, surface, &count, modes.data()));
    // The second call writes back how many entries it filled, which can be fewer than the first
    // call announced.
    modes.resize(count);
    present_mode = choose_present_mode(modes);

    count = 0;
    CORE::CHECK_VK_RESULT(
        vkGetPhysicalDeviceSurfaceFormatsKHR(device->physical_device, surface, &count, nullptr));
    if (count == 0) throw std::runtime_error("[ERROR][Swaphcain::Swapchain()] Found no surface formats");
    std::vector<VkSurfaceFormatKHR> formats(count);
    CORE::CHECK_VK_RESULT(
        vkGetPhysicalDeviceSurfaceFormatsKHR(device->physical_device, surface, &count, formats.data()));
    formats.resize(count);
    surface_format = choose_surface_format(formats);

    // A window without area (minimised) gets its swapchain on the first
    // recreate after it has one.
    extent = current_surface_extent();
    if (extent.width == 0 || extent.height == 0) {
      needs_recreate = true;
    } else {
      create_swapchain(VK_NULL_HANDLE);
      register_images();
      device->set_debug_name(VK_OBJECT_TYPE_SWAPCHAIN_KHR, swapchain, "QM Swapchain");
    }

    // The timeline starts at 0 and the first acquired frame signals 1, so a wait for 0 returns at
    // once. The semaphores are made even without a swapchain, because recreate() does not create
    // these.
    VkSemaphoreTypeCreateInfo timeline{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
    timeline.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    timeline.initialValue = 0;
    timeline_semaphore = create_semaphore(device->device, &timeline);
    for (uint32_t i = 0; i < FRAMES_IN_FLIGHT; ++i) {
      acquire_semaphores[i] = create_semaphore(device->device, nullptr);
      device->set_debug_name(VK_OBJECT_TYPE_SEMAPHORE, acquire_semaphores[i],
                             fmt::format("Swapchain acquire sema {}", i).c_str());
    }
  } catch (...) {
    // The destructor does not run for a constructor that throws, so whatever was made so far is
    // released here.
    release();
    throw;
  }
}

Swapchain::~Swapchain() {
  // Submitted frames may still wait on or signal the semaphores. A lost
  // device runs none of them any more: release all the same.
  device->wait_idle_for_release();
  release();
}

// Also runs on a half-built object: Vulkan ignores null handles in its destroy calls. The order
// matters, with images before the swapchain that owns them and the swapchain before its surface.
void Swapchain::release() {
  VkDevice vk_device = device->device;
  vkDestroySemaphore(vk_device, timeline_semaphore, nullptr);
  for (VkSemaphore semaphore : acquire_semaphores) vkDestroySemaphore(vk_device, semaphore, nullptr);
  for (VkSemaphore semaphore : present_semaphores) vkDestroySemaphore(vk_device, semaphore, nullptr);
  for (ImageId id : image_ids) device->destroy_swapchain_image(id);
  vkDestroySwapchainKHR(vk_device, swapchain, nullptr);
  vkDestroySurfaceKHR(instance->instance, surface, nullptr);
  timeline_semaphore = VK_NULL_HANDLE;
  acquire_semaphores = {};
  present_semaphores.clear();
  image_ids.clear();
  swapchain = VK_NULL_HANDLE;
  surface = VK_NULL_HANDLE;
}

VkExtent2D Swapchain::current_surface_extent() const {
  VkSurfaceCapabilitiesKHR capabilities{};
  CORE::CHECK_VK_RESULT(
      vkGetPhysicalDeviceSurfaceCapabilitiesKHR(device->physical_device, surface, &capabilities));
  return choose_extent(capabilities, platform::client_extent(window));
}

// Reads extent, surface_format and present_mode, so these must be set first. It overwrites the
// swapchain member, and the caller keeps and destroys the old handle.
void Swapchain::create_swapchain(VkSwapchainKHR old_swapchain) {
  VkSurfaceCapabilitiesKHR capabilities{};
  CORE::CHECK_VK_RESULT(
      vkGetPhysicalDeviceSurfaceCapabilitiesKHR(device->physical_device, surface, &capabilities));
  VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
  info.surface = surface;
  info.minImageCount = choose_image_count(capabilities);
  info.imageFormat = surface_format.format;
  info.imageColorSpace = surface_format.colorSpace;
  info.imageExtent = extent;
  info.imageArrayLayers = 1;
  // Keep in step with the usage recorded in register_images(), which describes these same images.
  info.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.queueFamilyIndexCount = 1;
  info.pQueueFamilyIndices = &device->main_queue_family_index;
  info.preTransform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
  info.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  info.presentMode = present_mode;
  info.clipped = VK_TRUE;
  info.oldSwapchain = old_swapchain;
  CORE::CHECK_VK_RESULT(vkCreateSwapchainKHR(device->device, &info, nullptr, &swapchain));
}

void Swapchain::register_images() {
  uint32_t count = 0;
  CORE::CHECK_VK_RESULT(vkGetSwapchainImagesKHR(device->device, swapchain, &count, nullptr));
  std::vector<VkImage> images(count);
  CORE::CHECK_VK_RESULT(vkGetSwapchainImagesKHR(device->device, swapchain, &count, images.data()));
  image_ids.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    ImageInfo info;
    info.dimensions = 2;
    info.format = surface_format.format;
    info.extent = {extent.width, extent.height, 1};
    info.mip_level_count = 1;
    info.array_layer_count = 1;
    info.sample_count = 1;
    info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    info.memory_flags = 0;
    info.aspect = 0;
    info.name = fmt::format("swapchain {}", i);
    // Ids keep the order of the swapchain's images, so the index from an acquire selects the right
    // id.
    image_ids[i] = device->create_swapchain_image(images[i], info);
  }
  // Present semaphores are kept across recreation (a present may still be
  // waiting on one); only a larger image count adds new ones.
  for (uint32_t i = uint32_t(present_semaphores.size()); i < count; ++i) {
    // Going from 3 to 4 images adds only semaphore 3; going back to 3 leaves all four in place.
    present_semaphores.push_back(create_semaphore(device->device, nullptr));
    device->set_debug_name(VK_OBJECT_TYPE_SEMAPHORE, present_semaphores[i],
                           fmt::format("Swapchain present sema {}", i).c_str());
  }
}

std::optional<ImageId> Swapchain::acquire_next_image() {
  // There may be no swapchain at all in this state, so return before using it.
  if (extent.width == 0 || extent.height == 0) {
    needs_recreate = true;
    return std::nullopt;
  }
  const uint64_t n = frame_count;
  // Frame n - 2 used the acquire semaphore of this slot; once it has
  // finished, that semaphore has no pending wait.
  VkSemaphoreWaitInfo wait{VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
  // The frame acquired at count n signals n + 1. For n = 5 the slot is 2, last used at n = 2,
  // which signalled 3, and 5 - 2 = 3 is the value waited for. The first three frames wait for 0.
  const uint64_t value = n >= FRAMES_IN_FLIGHT ? n - (FRAMES_IN_FLIGHT - 1) : 0;
  wait.semaphoreCount = 1;
  wait.pSemaphores = &timeline_semaphore;
  wait.pValues = &value;
  CORE::CHECK_VK_RESULT(vkWaitSemaphores(device->device, &wait, UINT64_MAX));

  const uint32_t next_slot = uint32_t(n % FRAMES_IN_FLIGHT);
  uint32_t index = 0;
  const VkResult result = vkAcquireNextImageKHR(device->device, swapchain, UINT64_MAX,
                                                acquire_semaphores[next_slot], VK_NULL_HANDLE, &index);
  // No image was acquired and the semaphore will not be signalled, so the next call can use the
  // same slot again.
  if (result == VK_ERROR_OUT_OF_DATE_KHR) {
    needs_recreate = true;
    return std::nullopt;
  }
  CORE::CHECK_VK_RESULT(result);
  // A suboptimal acquire still delivers an image and signals the semaphore, so the frame must go
  // on; the rebuild comes later.
  if (result == VK_SUBOPTIMAL_KHR) needs_recreate = true;
  // State changes only once an image is held. From here get_frame_count() gives n + 1, the value
  // this frame's submit has to signal.
  slot = next_slot;
  image_index = index;
  frame_count = n + 1;
  return image_ids.at(image_index);
}

VkSemaphore Swapchain::get_acquire_semaphore() const { return acquire_semaphores.at(slot); }

// Chosen by image, not by slot, and therefore valid only after a successful acquire. With no
// semaphores yet, at() throws std::out_of_range.
VkSemaphore Swapchain::get_present_semaphore() const { return present_semaphores.at(image_index); }

VkResult Swapchain::present(std::span<const VkSemaphore> wait_semaphores) {
  VkPresentInfoKHR info{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
  info.waitSemaphoreCount = uint32_t(wait_semaphores.size());
  info.pWaitSemaphores = wait_semaphores.data();
  info.swapchainCount = 1;
  info.pSwapchains = &swapchain;
  info.pImageIndices = &image_index;
  const VkResult result = vkQueuePresentKHR(device->main_queue, &info);
  // Both results are returned to the caller instead of going through the check below.
  if (result == VK_ERROR_OUT_OF_DATE_KHR || result == VK_SUBOPTIMAL_KHR) {
    needs_recreate = true;
    return result;
  }
  CORE::CHECK_VK_RESULT(result);
  return result;
}

// Surface format and present mode stay as the constructor chose them; only the extent and what
// depends on it are renewed.
void Swapchain::recreate() {
  // Earlier frames may still use the images destroyed below.
  device->wait_idle();
  const VkExtent2D new_extent = current_surface_extent();
  if (new_extent.width == 0 || new_extent.height == 0) {
    needs_recreate = true;
    return;
  }
  for (ImageId id : image_ids) device->destroy_swapchain_image(id);
  image_ids.clear();
  // Set before the two calls below, which both read it.
  extent = new_extent;
  VkSwapchainKHR old_swapchain = swapchain;
  create_swapchain(old_swapchain);
  // The old swapchain has to outlive the creation call that names it as oldSwapchain. It is null
  // if the window had no area until now, and destroying null does nothing.
  vkDestroySwapchainKHR(device->device, old_swapchain, nullptr);
  register_images();
  device->set_debug_name(VK_OBJECT_TYPE_SWAPCHAIN_KHR, swapchain, "QM Swapchain");
  needs_recreate = false;
}

}  // namespace qm
