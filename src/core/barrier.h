#pragma once
// Barriers in one vocabulary: what a barrier orders (an image range, or all
// memory), the use before it (from) and the use after it (to). A use is the
// pipeline stages, the memory accesses and, for an image, its layout:
//
//   cmd.cmd_barrier({.image = depth_buffer,
//                    .slice = DEPTH_SLICE,
//                    .from = {FRAGMENT_TESTS, DEPTH_READ_WRITE, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL},
//                    .to = {COMPUTE, SHADER_READ, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL}});
#include <vulkan/vulkan.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/ids.h"

namespace qm {

struct Device;

struct ImageMipArraySlice {
  uint32_t base_mip_level = 0;
  uint32_t level_count = 1;
  uint32_t base_array_layer = 0;
  uint32_t layer_count = 1;
  VkImageAspectFlags image_aspect = VK_IMAGE_ASPECT_COLOR_BIT;
};

inline VkImageSubresourceRange subresource_range(const ImageMipArraySlice& slice) {
  return {slice.image_aspect, slice.base_mip_level, slice.level_count, slice.base_array_layer, slice.layer_count};
}

// One side of a barrier.
struct Use {
  VkPipelineStageFlags2 stage = VK_PIPELINE_STAGE_2_NONE;
  VkAccessFlags2 access = VK_ACCESS_2_NONE;
  VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;  // images only
};

// An image range, with a layout change when the two layouts differ. The
// default range is mip 0 and layer 0 of a colour image.
struct ImageBarrier {
  ImageId image;
  ImageMipArraySlice slice;
  Use from;
  Use to;
};

// The memory of every resource; the layouts of the uses play no part.
struct GlobalBarrier {
  Use from;
  Use to;
};

// Records the barriers in one vkCmdPipelineBarrier2 (queue family ownership
// stays). An invalid image id fails with
// "[ERROR][cmd_pipeline_barrier()] Received invalid image ID".
void cmd_pipeline_barrier(VkCommandBuffer command_buffer, const Device& device, std::span<const GlobalBarrier> global,
                          std::span<const ImageBarrier> images);

// The stages a barrier's first or second scope orders: its own, umbrella
// bits such as ALL_COMMANDS, ALL_GRAPHICS or ALL_TRANSFER as the stages
// they stand for, and the stages logically earlier (first scope) or later
// (second scope) than those.
enum class Scope { first, second };
VkPipelineStageFlags2 scope_stages(VkPipelineStageFlags2 stages, Scope scope);

// Whether a barrier's `from` covers the use an image range is in: the same
// layout, every stage of the use (a first scope also holds the stages
// logically earlier than its own) and every write of it (reads need no
// memory dependency); umbrella bits such as ALL_COMMANDS, ALL_GRAPHICS or
// MEMORY_WRITE count as the bits they stand for. A `from` in layout
// UNDEFINED discards the content and covers any use.
bool covers(const Use& from, const Use& current);

// "COMPUTE_SHADER / SHADER_READ | SHADER_WRITE / GENERAL".
std::string describe(const Use& use);

// The use each image range of one command buffer was moved to by its last
// barrier: what a pass's barriers declare, checked where the next barrier
// assumes it. Ranges are kept per image as the barriers name them; a barrier
// takes its range out of every range of its image it overlaps.
class ImageUses {
 public:
  // Checks the barrier's `from` against every recorded range it overlaps,
  // then records its `to`. A `from` that does not cover a recorded use
  // fails with "[ERROR][CommandBuffer::cmd_barrier()] Barrier on image
  // "<name>" from <from> but its last use was <use>" (the uses as
  // describe() writes them).
  void transition(const ImageBarrier& barrier, std::string_view image_name);

 private:
  struct Range {
    ImageMipArraySlice slice;
    Use use;
  };
  // By image (ImageId::packed()), so that a barrier visits only its own
  // image's ranges however many images the command buffer moves.
  std::unordered_map<uint64_t, std::vector<Range>> ranges;
};

}  // namespace qm
