/*
 * Table-driven checks of the four choices made for a swapchain: present mode, surface format,
 * image count and extent. Every test pairs inputs with the expected result and loops over the
 * rows, without creating a window or a device. The last two tests build their input with
 * capabilities(), so its fixed extent limits are part of their expected values.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/swapchain.h"

namespace {

struct PresentModeCase {
  std::vector<VkPresentModeKHR> modes;
  VkPresentModeKHR expected;
};

TEST(SwapchainChoice, PresentModeScoresKeepTheFirstOfTheBest) {
  // The rows rank mailbox above FIFO and both FIFO variants above immediate. The first two hold
  // the same pair in both orders: position decides only between equal scores.
  const std::vector<PresentModeCase> cases = {
      {{VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_FIFO_KHR}, VK_PRESENT_MODE_FIFO_KHR},
      {{VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_IMMEDIATE_KHR}, VK_PRESENT_MODE_FIFO_KHR},
      {{VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_MAILBOX_KHR},
       VK_PRESENT_MODE_MAILBOX_KHR},
      {{VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_FIFO_KHR}, VK_PRESENT_MODE_MAILBOX_KHR},
      {{VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_FIFO_RELAXED_KHR}, VK_PRESENT_MODE_FIFO_RELAXED_KHR},
      // Unscored modes all score 0: the first one stays.
      {{VK_PRESENT_MODE_SHARED_DEMAND_REFRESH_KHR, VK_PRESENT_MODE_SHARED_CONTINUOUS_REFRESH_KHR},
       VK_PRESENT_MODE_SHARED_DEMAND_REFRESH_KHR},
      {{VK_PRESENT_MODE_SHARED_DEMAND_REFRESH_KHR, VK_PRESENT_MODE_IMMEDIATE_KHR},
       VK_PRESENT_MODE_IMMEDIATE_KHR},
      // Every device offers FIFO, so an empty list cannot come from a
      // driver; it still gets a valid mode.
      {{}, VK_PRESENT_MODE_FIFO_KHR},
  };
  for (const PresentModeCase& c : cases) {
    // The -1 keeps the message from reading modes[0] in the row with the empty list.
    EXPECT_EQ(qm::choose_present_mode(c.modes), c.expected) << "first mode " << (c.modes.empty() ? -1 : c.modes[0]);
  }
}

struct SurfaceFormatCase {
  std::vector<VkSurfaceFormatKHR> formats;
  VkSurfaceFormatKHR expected;
};

TEST(SwapchainChoice, SurfaceFormatScoresByFormatAndKeepsTheColourSpace) {
  const VkColorSpaceKHR srgb = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  const VkColorSpaceKHR linear = VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT;
  // Row two picks RGBA UNORM although its colour space differs, so the format alone is scored. In
  // row three two entries tie on RGBA SRGB and the earlier one wins with its linear space, which
  // is not swapped for the more common one.
  const std::vector<SurfaceFormatCase> cases = {
      {{{VK_FORMAT_B8G8R8A8_UNORM, srgb}, {VK_FORMAT_B8G8R8A8_SRGB, srgb}}, {VK_FORMAT_B8G8R8A8_SRGB, srgb}},
      {{{VK_FORMAT_B8G8R8A8_SRGB, srgb}, {VK_FORMAT_R8G8B8A8_UNORM, linear}},
       {VK_FORMAT_R8G8B8A8_UNORM, linear}},
      {{{VK_FORMAT_R8G8B8A8_UNORM, srgb}, {VK_FORMAT_R8G8B8A8_SRGB, linear}, {VK_FORMAT_R8G8B8A8_SRGB, srgb}},
       {VK_FORMAT_R8G8B8A8_SRGB, linear}},
      // None of the four scored formats: the first entry, whole.
      {{{VK_FORMAT_A2B10G10R10_UNORM_PACK32, linear}, {VK_FORMAT_R16G16B16A16_SFLOAT, srgb}},
       {VK_FORMAT_A2B10G10R10_UNORM_PACK32, linear}},
  };
  for (const SurfaceFormatCase& c : cases) {
    const VkSurfaceFormatKHR chosen = qm::choose_surface_format(c.formats);
    // Vulkan structs have no operator==, hence the comparison field by field.
    EXPECT_EQ(chosen.format, c.expected.format);
    EXPECT_EQ(chosen.colorSpace, c.expected.colorSpace);
  }
}

VkSurfaceCapabilitiesKHR capabilities(uint32_t min_images, uint32_t max_images, VkExtent2D current) {
  VkSurfaceCapabilitiesKHR caps{};
  caps.minImageCount = min_images;
  caps.maxImageCount = max_images;
  caps.currentExtent = current;
  caps.minImageExtent = {16, 16};
  caps.maxImageExtent = {4096, 2048};
  return caps;
}

TEST(SwapchainChoice, ImageCountIsThreeWithinTheSurfaceLimits) {
  struct Case {
    uint32_t min_images, max_images, expected;
  };
  // A maximum of 0 means "no upper limit" in Vulkan, so {1, 0} still gives 3. A minimum of 4
  // raises the count to 4, and a maximum of 2 lowers it to 2.
  const Case cases[] = {{2, 8, 3}, {1, 0, 3}, {4, 0, 4}, {5, 6, 5}, {2, 2, 2}, {3, 3, 3}};
  for (const Case& c : cases) {
    EXPECT_EQ(qm::choose_image_count(capabilities(c.min_images, c.max_images, {640, 480})), c.expected)
        << c.min_images << ".." << c.max_images;
  }
}

TEST(SwapchainChoice, ExtentIsTheCurrentOneUnlessTheSurfaceLeavesItToTheSwapchain) {
  struct Case {
    VkExtent2D current, client, expected;
  };
  // 0xFFFFFFFF in both dimensions is how a surface leaves the size to the swapchain. The client
  // size is then clamped to the limits in capabilities(): 8 rises to 16 and 9000 drops to 2048. A
  // client height of 0 is not raised to 16; the whole extent becomes {0, 0}, so "no area" stays
  // recognisable.
  const Case cases[] = {
      {{640, 480}, {800, 600}, {640, 480}},
      {{0, 0}, {800, 600}, {0, 0}},  // minimised: no area
      {{0xFFFFFFFFu, 0xFFFFFFFFu}, {800, 600}, {800, 600}},
      {{0xFFFFFFFFu, 0xFFFFFFFFu}, {8, 9000}, {16, 2048}},
      {{0xFFFFFFFFu, 0xFFFFFFFFu}, {800, 0}, {0, 0}},
  };
  for (const Case& c : cases) {
    const VkExtent2D extent = qm::choose_extent(capabilities(2, 0, c.current), c.client);
    EXPECT_EQ(extent.width, c.expected.width);
    EXPECT_EQ(extent.height, c.expected.height);
  }
}

}  // namespace
