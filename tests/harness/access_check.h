#pragma once
// A synchronization check of the shader accesses that go through the
// bindless set, for layers that no longer see them: Debian 13's 1.4.309
// skips every descriptor of an array binding, so a barrier that misses a
// blur pass's stores goes unreported there.
//
// The check replays a recorded command stream: each dispatch and draw makes
// the reads and writes that its pipeline makes (pipeline_accesses(), from
// the pipeline tables, by debug name), and each barrier orders what its
// source scope covers, the way the layer's synchronization validation
// models it (an image barrier orders that image only, a memory barrier
// every image, execution dependencies chain). It reports a shader access
// or a layout transition that is not ordered after an earlier access it
// conflicts with. Attachment and transfer accesses are left to the layer,
// which sees them; so are the upscaler's own images, which it keeps in
// halves that the table does not tell apart.
#include <vulkan/vulkan_core.h>

#include <string>
#include <vector>

namespace qm_test {

struct RecordedBarrier {
  std::string image;  // debug name; empty for a memory barrier
  VkPipelineStageFlags2 src_stages = 0;
  VkAccessFlags2 src_access = 0;
  VkPipelineStageFlags2 dst_stages = 0;
  VkAccessFlags2 dst_access = 0;
  bool layout_transition = false;
};

struct RecordedCommand {
  enum Kind { BIND_COMPUTE, BIND_GRAPHICS, DISPATCH, DRAW, BARRIER } kind;
  std::string pipeline;                   // BIND_*: the pipeline's debug name
  std::vector<RecordedBarrier> barriers;  // BARRIER: one vkCmdPipelineBarrier2
};

// One line per access that a recorded stream does not order, for example
// "command 41: the layout transition of esm shadowmap is not ordered after
// SYNC_COMPUTE_SHADER_SHADER_STORAGE_WRITE by second esm pass pipeline
// (command 38)"; nothing when every access is ordered.
std::vector<std::string> unordered_accesses(const std::vector<RecordedCommand>& commands);

}  // namespace qm_test
