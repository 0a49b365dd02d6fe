/*
 * Translates the Use pairs into Vulkan's synchronization2 structures and records them all with one
 * command. Global barriers become memory barriers and image barriers are resolved from id to
 * handle through the device. The command comes last, so an invalid image id throws before anything
 * is recorded.
 */
#include "core/barrier.h"

#include <stdexcept>
#include <vector>

#include "core/device.h"

namespace qm {

void cmd_pipeline_barrier(VkCommandBuffer command_buffer, const Device& device, std::span<const GlobalBarrier> global,
                          std::span<const ImageBarrier> images) {
  std::vector<VkMemoryBarrier2> memory_barriers;
  memory_barriers.reserve(global.size());
  for (const GlobalBarrier& barrier : global) {
    // The reference is used only within this pass of the loop; the next emplace_back adds another
    // element.
    VkMemoryBarrier2& out = memory_barriers.emplace_back(VkMemoryBarrier2{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2});
    out.srcStageMask = barrier.from.stage;
    out.srcAccessMask = barrier.from.access;
    out.dstStageMask = barrier.to.stage;
    out.dstAccessMask = barrier.to.access;
  }
  std::vector<VkImageMemoryBarrier2> image_barriers;
  image_barriers.reserve(images.size());
  for (const ImageBarrier& barrier : images) {
    if (!device.is_valid(barrier.image))
      throw std::runtime_error("[ERROR][cmd_pipeline_barrier()] Received invalid image ID");
    VkImageMemoryBarrier2& out =
        image_barriers.emplace_back(VkImageMemoryBarrier2{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2});
    out.srcStageMask = barrier.from.stage;
    out.srcAccessMask = barrier.from.access;
    out.dstStageMask = barrier.to.stage;
    out.dstAccessMask = barrier.to.access;
    out.oldLayout = barrier.from.layout;
    out.newLayout = barrier.to.layout;
    // Both families are ignored, so the barrier orders work and changes the layout without moving
    // the image between queue families.
    out.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    out.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    out.image = device.image_slot(barrier.image).image;
    out.subresourceRange = subresource_range(barrier.slice);
  }
  // The arrays are passed by pointer and must live until the call below. Either may be empty, its
  // count then being 0.
  VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dependency.memoryBarrierCount = uint32_t(memory_barriers.size());
  dependency.pMemoryBarriers = memory_barriers.data();
  dependency.imageMemoryBarrierCount = uint32_t(image_barriers.size());
  dependency.pImageMemoryBarriers = image_barriers.data();
  vkCmdPipelineBarrier2(command_buffer, &dependency);
}

}  // namespace qm
