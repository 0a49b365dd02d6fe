/*
 * Records Vulkan image and global memory barriers, and checks an image barrier's stated old use
 * against the last use tracked for the same part of the image. cmd_pipeline_barrier translates
 * both kinds of barrier into a single dependency. ImageUses::transition keeps a list of slices
 * with their last use per image: it tests the slices a barrier touches with covers, cuts them with
 * outside and stores the barrier's new use. covers compares stages and writes only after expansion
 * to individual bits, and describe words the error. The two entry points do not call each other,
 * and transition has to see the barriers in the order they take effect.
 */
#include "core/barrier.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/device.h"

namespace qm {

// Collects all barriers first and records one command at the end, so a throw on an invalid image
// leaves the command buffer without any part of this call.
void cmd_pipeline_barrier(VkCommandBuffer command_buffer, const Device& device, std::span<const GlobalBarrier> global,
                          std::span<const ImageBarrier> images) {
  std::vector<VkMemoryBarrier2> memory_barriers;
  memory_barriers.reserve(global.size());
  for (const GlobalBarrier& barrier : global) {
    // The reference is valid only until the next emplace_back; naming just the structure type
    // leaves the other members zero.
    VkMemoryBarrier2& out = memory_barriers.emplace_back(VkMemoryBarrier2{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2});
    out.srcStageMask = barrier.from.stage;
    out.srcAccessMask = barrier.from.access;
    out.dstStageMask = barrier.to.stage;
    out.dstAccessMask = barrier.to.access;
  }
  std::vector<VkImageMemoryBarrier2> image_barriers;
  image_barriers.reserve(images.size());
  for (const ImageBarrier& barrier : images) {
    // Checked before image_slot is read for the handle further down.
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
    // IGNORED on both sides means that no queue family ownership transfer takes place.
    out.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    out.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    out.image = device.image_slot(barrier.image).image;
    out.subresourceRange = subresource_range(barrier.slice);
  }
  // The dependency only points into the two vectors, so they must stay alive and unchanged until
  // the command is recorded. An empty list is passed with count 0.
  VkDependencyInfo dependency{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
  dependency.memoryBarrierCount = uint32_t(memory_barriers.size());
  dependency.pMemoryBarriers = memory_barriers.data();
  dependency.imageMemoryBarrierCount = uint32_t(image_barriers.size());
  dependency.pImageMemoryBarriers = image_barriers.data();
  vkCmdPipelineBarrier2(command_buffer, &dependency);
}

namespace {

// The stages of a barrier's first scope (`from`) and of its second (the use
// it makes, `to`), with the umbrella bits replaced by the stages they stand
// for. A first scope also holds the stages logically earlier than its own.
constexpr VkPipelineStageFlags2 GRAPHICS_ORDER[] = {
    VK_PIPELINE_STAGE_2_DRAW_INDIRECT_BIT,
    VK_PIPELINE_STAGE_2_INDEX_INPUT_BIT,
    VK_PIPELINE_STAGE_2_VERTEX_ATTRIBUTE_INPUT_BIT,
    VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT,
    VK_PIPELINE_STAGE_2_TESSELLATION_CONTROL_SHADER_BIT,
    VK_PIPELINE_STAGE_2_TESSELLATION_EVALUATION_SHADER_BIT,
    VK_PIPELINE_STAGE_2_GEOMETRY_SHADER_BIT,
    VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT,
    VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
    VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
    VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
};
constexpr VkPipelineStageFlags2 TRANSFER_STAGES = VK_PIPELINE_STAGE_2_COPY_BIT | VK_PIPELINE_STAGE_2_BLIT_BIT |
                                                  VK_PIPELINE_STAGE_2_RESOLVE_BIT | VK_PIPELINE_STAGE_2_CLEAR_BIT;
// Every bit is set, TOP and BOTTOM_OF_PIPE included. A use that expands to this is therefore
// covered only by a first scope that also expands to it, through ALL_COMMANDS or BOTTOM_OF_PIPE.
constexpr VkPipelineStageFlags2 EVERY_STAGE = ~VkPipelineStageFlags2(0);

VkPipelineStageFlags2 graphics_stages() {
  VkPipelineStageFlags2 stages = 0;
  for (VkPipelineStageFlags2 stage : GRAPHICS_ORDER) stages |= stage;
  return stages;
}

// Each graphics stage of `stages` with the ones before it in the pipeline;
// the compute stage with the indirect-command read before it.
VkPipelineStageFlags2 with_earlier_stages(VkPipelineStageFlags2 stages) {
  // Walks the pipeline from its front and adds everything passed so far at each stage that is set.
  // FRAGMENT_SHADER gains the eight entries before it, DRAW_INDIRECT to EARLY_FRAGMENT_TESTS, but
  // not LATE_FRAGMENT_TESTS or COLOR_ATTACHMENT_OUTPUT. This depends on GRAPHICS_ORDER being in
  // pipeline order.
  VkPipelineStageFlags2 earlier = 0;
  VkPipelineStageFlags2 result = stages;
  for (VkPipelineStageFlags2 stage : GRAPHICS_ORDER) {
    earlier |= stage;
    if (stages & stage) result |= earlier;
  }
  if (stages & VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT) result |= VK_PIPELINE_STAGE_2_DRAW_INDIRECT_BIT;
  return result;
}

// Umbrella bits are expanded before the earlier stages are added, because with_earlier_stages
// recognises only the single stages of GRAPHICS_ORDER. Later stages are not added for a second
// scope here; scope_stages does that, while covers needs the use's own stages alone.
VkPipelineStageFlags2 expand_stages(VkPipelineStageFlags2 stages, bool first_scope) {
  // Top of pipe waits for nothing and bottom of pipe for everything in a
  // first scope; in a second scope the other way round.
  const VkPipelineStageFlags2 everything = first_scope ? VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT
                                                       : VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT;
  if (stages & (VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT | everything)) return EVERY_STAGE;
  if (stages & VK_PIPELINE_STAGE_2_ALL_GRAPHICS_BIT) stages |= graphics_stages();
  if (stages & VK_PIPELINE_STAGE_2_PRE_RASTERIZATION_SHADERS_BIT)
    stages |= VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT | VK_PIPELINE_STAGE_2_TESSELLATION_CONTROL_SHADER_BIT |
              VK_PIPELINE_STAGE_2_TESSELLATION_EVALUATION_SHADER_BIT | VK_PIPELINE_STAGE_2_GEOMETRY_SHADER_BIT;
  if (stages & VK_PIPELINE_STAGE_2_VERTEX_INPUT_BIT)
    stages |= VK_PIPELINE_STAGE_2_INDEX_INPUT_BIT | VK_PIPELINE_STAGE_2_VERTEX_ATTRIBUTE_INPUT_BIT;
  if (stages & VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT) stages |= TRANSFER_STAGES;
  if (first_scope) stages = with_earlier_stages(stages);
  // The pipe end that stands for everything has already returned above, so what is dropped here is
  // the end that stands for nothing: TOP_OF_PIPE alone gives 0 in a first scope, BOTTOM_OF_PIPE
  // alone gives 0 in a second.
  return stages & ~(VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT | VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT);
}

// Each graphics stage of `stages` with the ones after it in the pipeline.
VkPipelineStageFlags2 with_later_stages(VkPipelineStageFlags2 stages) {
  // The same walk from the back of the pipeline: EARLY_FRAGMENT_TESTS gains FRAGMENT_SHADER,
  // LATE_FRAGMENT_TESTS and COLOR_ATTACHMENT_OUTPUT. Stages outside GRAPHICS_ORDER, such as
  // compute and copy, pass through without additions.
  VkPipelineStageFlags2 later = 0;
  VkPipelineStageFlags2 result = stages;
  for (auto stage = std::rbegin(GRAPHICS_ORDER); stage != std::rend(GRAPHICS_ORDER); ++stage) {
    later |= *stage;
    if (stages & *stage) result |= later;
  }
  return result;
}

// A write access has to be listed here for covers to compare it; writes() masks off the rest,
// reads included.
constexpr VkAccessFlags2 WRITE_ACCESSES =
    VK_ACCESS_2_SHADER_WRITE_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT |
    VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_TRANSFER_WRITE_BIT | VK_ACCESS_2_HOST_WRITE_BIT |
    VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;

// The writes among the accesses, MEMORY_WRITE and SHADER_WRITE as the
// writes they stand for.
VkAccessFlags2 writes(VkAccessFlags2 access) {
  if (access & VK_ACCESS_2_MEMORY_WRITE_BIT) access |= WRITE_ACCESSES;
  if (access & VK_ACCESS_2_SHADER_WRITE_BIT) access |= VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
  // SHADER_WRITE is dropped once its storage bit is set, so that SHADER_WRITE and
  // SHADER_STORAGE_WRITE compare as equal in covers.
  return access & WRITE_ACCESSES & ~VkAccessFlags2(VK_ACCESS_2_SHADER_WRITE_BIT);
}

// 64 bits wide because the stage and access flags of synchronization2 go past bit 31, as COPY and
// SHADER_SAMPLED_READ do.
struct FlagName {
  uint64_t bit;
  const char* name;
};

constexpr FlagName STAGE_NAMES[] = {
    {VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, "TOP_OF_PIPE"},
    {VK_PIPELINE_STAGE_2_DRAW_INDIRECT_BIT, "DRAW_INDIRECT"},
    {VK_PIPELINE_STAGE_2_VERTEX_INPUT_BIT, "VERTEX_INPUT"},
    {VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT, "VERTEX_SHADER"},
    {VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, "FRAGMENT_SHADER"},
    {VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT, "EARLY_FRAGMENT_TESTS"},
    {VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT, "LATE_FRAGMENT_TESTS"},
    {VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, "COLOR_ATTACHMENT_OUTPUT"},
    {VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, "COMPUTE_SHADER"},
    {VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, "TRANSFER"},
    {VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT, "BOTTOM_OF_PIPE"},
    {VK_PIPELINE_STAGE_2_HOST_BIT, "HOST"},
    {VK_PIPELINE_STAGE_2_ALL_GRAPHICS_BIT, "ALL_GRAPHICS"},
    {VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, "ALL_COMMANDS"},
    {VK_PIPELINE_STAGE_2_COPY_BIT, "COPY"},
    {VK_PIPELINE_STAGE_2_RESOLVE_BIT, "RESOLVE"},
    {VK_PIPELINE_STAGE_2_BLIT_BIT, "BLIT"},
    {VK_PIPELINE_STAGE_2_CLEAR_BIT, "CLEAR"},
};

constexpr FlagName ACCESS_NAMES[] = {
    {VK_ACCESS_2_INDIRECT_COMMAND_READ_BIT, "INDIRECT_COMMAND_READ"},
    {VK_ACCESS_2_INDEX_READ_BIT, "INDEX_READ"},
    {VK_ACCESS_2_VERTEX_ATTRIBUTE_READ_BIT, "VERTEX_ATTRIBUTE_READ"},
    {VK_ACCESS_2_UNIFORM_READ_BIT, "UNIFORM_READ"},
    {VK_ACCESS_2_INPUT_ATTACHMENT_READ_BIT, "INPUT_ATTACHMENT_READ"},
    {VK_ACCESS_2_SHADER_READ_BIT, "SHADER_READ"},
    {VK_ACCESS_2_SHADER_WRITE_BIT, "SHADER_WRITE"},
    {VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT, "COLOR_ATTACHMENT_READ"},
    {VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, "COLOR_ATTACHMENT_WRITE"},
    {VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT, "DEPTH_STENCIL_ATTACHMENT_READ"},
    {VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, "DEPTH_STENCIL_ATTACHMENT_WRITE"},
    {VK_ACCESS_2_TRANSFER_READ_BIT, "TRANSFER_READ"},
    {VK_ACCESS_2_TRANSFER_WRITE_BIT, "TRANSFER_WRITE"},
    {VK_ACCESS_2_HOST_READ_BIT, "HOST_READ"},
    {VK_ACCESS_2_HOST_WRITE_BIT, "HOST_WRITE"},
    {VK_ACCESS_2_MEMORY_READ_BIT, "MEMORY_READ"},
    {VK_ACCESS_2_MEMORY_WRITE_BIT, "MEMORY_WRITE"},
    {VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, "SHADER_SAMPLED_READ"},
    {VK_ACCESS_2_SHADER_STORAGE_READ_BIT, "SHADER_STORAGE_READ"},
    {VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, "SHADER_STORAGE_WRITE"},
};

// The names of the set bits joined by " | ", unnamed bits in hexadecimal;
// "NONE" for none.
template <size_t N>
std::string flag_names(uint64_t flags, const FlagName (&names)[N]) {
  // Names come out in table order, not bit order. Each named bit is cleared, so what is left after
  // the loop has no entry in the table; INDEX_INPUT, for example, is missing from STAGE_NAMES and
  // is printed in hexadecimal.
  std::string text;
  for (const FlagName& name : names) {
    if ((flags & name.bit) == 0) continue;
    text += (text.empty() ? "" : " | ") + std::string(name.name);
    flags &= ~name.bit;
  }
  if (flags != 0) text += (text.empty() ? "" : " | ") + fmt::format("0x{:x}", flags);
  return text.empty() ? "NONE" : text;
}

// Returns null for a layout without an entry; describe then prints its number.
const char* layout_name(VkImageLayout layout) {
  switch (layout) {
    case VK_IMAGE_LAYOUT_UNDEFINED: return "UNDEFINED";
    case VK_IMAGE_LAYOUT_GENERAL: return "GENERAL";
    case VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL: return "COLOR_ATTACHMENT_OPTIMAL";
    case VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL: return "DEPTH_STENCIL_ATTACHMENT_OPTIMAL";
    case VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL: return "DEPTH_STENCIL_READ_ONLY_OPTIMAL";
    case VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL: return "SHADER_READ_ONLY_OPTIMAL";
    case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL: return "TRANSFER_SRC_OPTIMAL";
    case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL: return "TRANSFER_DST_OPTIMAL";
    case VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL: return "DEPTH_ATTACHMENT_OPTIMAL";
    case VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL: return "DEPTH_READ_ONLY_OPTIMAL";
    case VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL: return "READ_ONLY_OPTIMAL";
    case VK_IMAGE_LAYOUT_ATTACHMENT_OPTIMAL: return "ATTACHMENT_OPTIMAL";
    case VK_IMAGE_LAYOUT_PRESENT_SRC_KHR: return "PRESENT_SRC_KHR";
    default: return nullptr;
  }
}

// [base, end) of a count that may be VK_REMAINING_*: to the end.
struct Span {
  uint64_t base;
  uint64_t end;
};
// The sum is made in 64 bits because VK_REMAINING_MIP_LEVELS is 0xFFFFFFFF: from base 2 the end is
// 4294967297, where 32 bits would wrap to 1 and put the end before the base.
Span mips(const ImageMipArraySlice& s) { return {s.base_mip_level, uint64_t(s.base_mip_level) + s.level_count}; }
Span layers(const ImageMipArraySlice& s) {
  return {s.base_array_layer, uint64_t(s.base_array_layer) + s.layer_count};
}
// The ends are exclusive, so neighbours do not overlap: for [0, 2) and [2, 4) the second test is 2
// < 2, which is false.
bool overlap(Span a, Span b) { return a.base < b.end && b.base < a.end; }

// Slices without a common aspect bit never overlap, which lets the depth and stencil of one image
// carry different uses.
bool slices_overlap(const ImageMipArraySlice& a, const ImageMipArraySlice& b) {
  return (a.image_aspect & b.image_aspect) != 0 && overlap(mips(a), mips(b)) && overlap(layers(a), layers(b));
}

// Expects base <= end, since the count is an unsigned difference; outside drops empty and reversed
// spans before calling it.
ImageMipArraySlice slice_of(Span mip_span, Span layer_span, VkImageAspectFlags aspect) {
  return {uint32_t(mip_span.base), uint32_t(mip_span.end - mip_span.base), uint32_t(layer_span.base),
          uint32_t(layer_span.end - layer_span.base), aspect};
}

// The parts of `kept` outside `cut`: its other aspects whole, then its mips
// below and above the cut, then the layers beside the cut in the mips they
// share.
std::vector<ImageMipArraySlice> outside(const ImageMipArraySlice& kept, const ImageMipArraySlice& cut) {
  // Expects overlapping slices, which transition has checked. The parts do not overlap each other.
  // For mips [0, 4) and layers [0, 6) cut at mip 1, layer 2, they are mip 0 and mips 2 to 3 with
  // all six layers, then mip 1 with layers 0 to 1 and with layers 3 to 5: 6 + 12 + 2 + 3 = 23 of
  // the 24 subresources.
  std::vector<ImageMipArraySlice> parts;
  if (const VkImageAspectFlags other = kept.image_aspect & ~cut.image_aspect; other != 0) {
    ImageMipArraySlice part = kept;
    part.image_aspect = other;
    parts.push_back(part);
  }
  const VkImageAspectFlags aspect = kept.image_aspect & cut.image_aspect;
  const Span m = mips(kept), l = layers(kept), cm = mips(cut), cl = layers(cut);
  // Only these mips are split by layer; using all mips of `kept` would repeat subresources already
  // held by the first two pieces.
  const Span shared_mips{std::max(m.base, cm.base), std::min(m.end, cm.end)};
  const Span pieces[][2] = {{{m.base, cm.base}, l},
                            {{cm.end, m.end}, l},
                            {shared_mips, {l.base, cl.base}},
                            {shared_mips, {cl.end, l.end}}};
  // Where the cut reaches to or past an edge of `kept`, the piece on that side has base >= end and
  // is skipped.
  for (const auto& [mip_span, layer_span] : pieces)
    if (mip_span.base < mip_span.end && layer_span.base < layer_span.end)
      parts.push_back(slice_of(mip_span, layer_span, aspect));
  return parts;
}

}  // namespace

// Later stages are added after the expansion, so an umbrella bit contributes the stages following
// each stage it stands for. A first scope already has its earlier stages from expand_stages.
VkPipelineStageFlags2 scope_stages(VkPipelineStageFlags2 stages, Scope scope) {
  const VkPipelineStageFlags2 expanded = expand_stages(stages, scope == Scope::first);
  return scope == Scope::first ? expanded : with_later_stages(expanded);
}

bool covers(const Use& from, const Use& current) {
  // A transition from UNDEFINED may discard the contents, so there is no old use to match and
  // stages and writes are not compared.
  if (from.layout == VK_IMAGE_LAYOUT_UNDEFINED) return true;
  // The current use must lie within what the barrier waits for. A last use in FRAGMENT_SHADER is
  // covered by a barrier from COLOR_ATTACHMENT_OUTPUT, whose first scope includes the earlier
  // stages; the reverse leaves COLOR_ATTACHMENT_OUTPUT missing. Only writes are compared, as reads
  // leave nothing to make available.
  const VkPipelineStageFlags2 missing_stages = expand_stages(current.stage, false) & ~expand_stages(from.stage, true);
  const VkAccessFlags2 missing_writes = writes(current.access) & ~writes(from.access);
  return from.layout == current.layout && missing_stages == 0 && missing_writes == 0;
}

std::string describe(const Use& use) {
  const char* layout = layout_name(use.layout);
  return fmt::format("{} / {} / {}", flag_names(use.stage, STAGE_NAMES), flag_names(use.access, ACCESS_NAMES),
                     layout ? std::string(layout) : fmt::format("layout {}", int(use.layout)));
}

// The new list is built in `kept` and moved in at the end, so a throw leaves the recorded slices
// as they were. Parts of the image without a recorded use are not checked, which is how a first
// barrier passes.
void ImageUses::transition(const ImageBarrier& barrier, std::string_view image_name) {
  std::vector<Range>& image_ranges = ranges[barrier.image.packed()];
  std::vector<Range> kept;
  for (const Range& range : image_ranges) {
    if (!slices_overlap(range.slice, barrier.slice)) {
      kept.push_back(range);
      continue;
    }
    if (!covers(barrier.from, range.use)) {
      throw std::runtime_error(fmt::format(
          "[ERROR][CommandBuffer::cmd_barrier()] Barrier on image \"{}\" from {} but its last use was {}",
          image_name, describe(barrier.from), describe(range.use)));
    }
    // What the barrier does not touch keeps its old use, so a later barrier on those mips or
    // layers is still compared with the right one.
    for (const ImageMipArraySlice& part : outside(range.slice, barrier.slice)) kept.push_back({part, range.use});
  }
  // The barrier's slice was cut out of the older ranges above, so adding it whole does not give a
  // subresource two uses.
  kept.push_back({barrier.slice, barrier.to});
  image_ranges = std::move(kept);
}

}  // namespace qm
