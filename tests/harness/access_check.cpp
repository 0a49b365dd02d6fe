/*
 * Replays a recorded command list in order and describes, as text, the shader accesses and layout
 * transitions that no barrier orders after an earlier access to the same image. Binds choose the
 * pipeline whose listed accesses a later dispatch or draw performs. For each image the replay
 * keeps the last write and the reads since, and barriers widen the sets of stages ordered after
 * them. A new access is then tested against those sets before it replaces or joins what is kept.
 * State carries over from command to command, so the result depends on submission order.
 */
#include "access_check.h"

#include <fmt/format.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindless_filter.h"
#include "core/barrier.h"
#include "renderer/pipeline_table.h"

namespace qm_test {
namespace {

// Adds the specific shader bits that a generic bit covers, so a barrier with
// VK_ACCESS_2_MEMORY_WRITE_BIT matches a recorded storage write in orders(). The original bits
// stay set.
VkAccessFlags2 accesses(VkAccessFlags2 access) {
  constexpr VkAccessFlags2 READS = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_READ_BIT;
  constexpr VkAccessFlags2 WRITES = VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
  VkAccessFlags2 result = access;
  if (access & (VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_SHADER_READ_BIT)) result |= READS;
  if (access & (VK_ACCESS_2_MEMORY_WRITE_BIT | VK_ACCESS_2_SHADER_WRITE_BIT)) result |= WRITES;
  return result;
}

// One access of a dispatch or draw, from the table's "SYNC_<stage>_SHADER_<access>".
struct ShaderAccess {
  VkPipelineStageFlags2 stage = 0;
  VkAccessFlags2 access = 0;
  bool write = false;
};

std::optional<ShaderAccess> shader_access(const std::string& usage) {
  // For "SYNC_COMPUTE_SHADER_SHADER_STORAGE_READ" the match is at 12, so the first 19 characters
  // are the stage and the access starts at 20. Without a match, npos + 7 wraps to 6, and the
  // six-character prefix equals none of the stages below.
  const std::string stage = usage.substr(0, usage.find("_SHADER_SHADER_") + 7);  // "SYNC_<stage>_SHADER"
  const std::string access = usage.substr(stage.size() + 1);
  ShaderAccess result;
  if (stage == "SYNC_COMPUTE_SHADER") result.stage = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
  else if (stage == "SYNC_FRAGMENT_SHADER") result.stage = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
  else if (stage == "SYNC_VERTEX_SHADER") result.stage = VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT;
  else return std::nullopt;
  if (access == "SHADER_SAMPLED_READ") result.access = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;
  else if (access == "SHADER_STORAGE_READ") result.access = VK_ACCESS_2_SHADER_STORAGE_READ_BIT;
  else if (access == "SHADER_STORAGE_WRITE") result.access = VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
  else return std::nullopt;
  result.write = result.access == VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
  return result;
}

// An earlier access to an image and what the barriers since have ordered
// after it: `chain`, the stages that run after it; `visible`, the stages
// to which its memory has been made visible (writes only).
struct Earlier {
  std::string what;  // for reports: "SYNC_... by <pipeline> (command n)"
  VkPipelineStageFlags2 stage = 0;
  VkAccessFlags2 access = 0;
  VkPipelineStageFlags2 chain = 0;
  VkPipelineStageFlags2 visible = 0;
};

struct ImageState {
  std::optional<Earlier> write;
  std::vector<Earlier> reads;  // since the write
};

// Whether barrier `b` orders `earlier` (its execution, and for a write its
// memory) before what follows the barrier.
bool orders(const RecordedBarrier& b, const Earlier& earlier, bool write) {
  const VkPipelineStageFlags2 source = qm::scope_stages(b.src_stages, qm::Scope::first);
  // An earlier barrier already ordered the access before these stages, so this one continues the
  // chain. The access mask isn't tested again, because a write enters a chain only through a
  // barrier that covered its memory.
  if (earlier.chain & source) return true;
  // Reads need only execution ordering; a write also needs its access bit in the barrier's source
  // mask.
  return (earlier.stage & source) && (!write || (accesses(b.src_access) & earlier.access));
}

void apply(const RecordedBarrier& b, ImageState& image) {
  const VkPipelineStageFlags2 destination = qm::scope_stages(b.dst_stages, qm::Scope::second);
  for (Earlier& read : image.reads)
    if (orders(b, read, false)) read.chain |= destination;
  if (image.write && orders(b, *image.write, true)) {
    image.write->chain |= destination;
    // With no destination access the barrier extends only the chain. A later barrier starting from
    // those stages can still make the write visible.
    if (b.dst_access) image.write->visible |= destination;
  }
}

class Replay {
 public:
  std::vector<std::string> run(const std::vector<RecordedCommand>& commands) {
    for (size_t n = 0; n < commands.size(); ++n) step(n, commands[n]);
    return reports_;
  }

 private:
  std::map<std::string, ImageState> images_;
  std::string compute_pipeline_, graphics_pipeline_;
  std::vector<std::string> reports_;

  void step(size_t n, const RecordedCommand& command) {
    switch (command.kind) {
      case RecordedCommand::BIND_COMPUTE: compute_pipeline_ = command.pipeline; break;
      case RecordedCommand::BIND_GRAPHICS: graphics_pipeline_ = command.pipeline; break;
      case RecordedCommand::DISPATCH: shader_accesses(n, compute_pipeline_); break;
      case RecordedCommand::DRAW: shader_accesses(n, graphics_pipeline_); break;
      case RecordedCommand::BARRIER:
        for (const RecordedBarrier& b : command.barriers) barrier(n, b);
        break;
    }
  }

  static bool tracked(const std::string& image) {
    return image_key(image) != qm::SCENE_TEXTURES && image.rfind("upscaler ", 0) != 0;
  }

  void report(size_t n, const std::string& what, const std::string& image, const Earlier& earlier) {
    reports_.push_back(fmt::format("command {}: {} of {} is not ordered after {}", n, what, image, earlier.what));
  }

  void barrier(size_t n, const RecordedBarrier& b) {
    // A barrier without an image acts on every image touched so far; images not yet in the map
    // have nothing to order.
    if (b.image.empty()) {
      for (auto& [name, image] : images_) apply(b, image);
      return;
    }
    if (!tracked(b.image)) return;
    ImageState& image = images_[b.image];
    if (!b.layout_transition) {
      apply(b, image);
      return;
    }
    // A layout transition writes the image once the source scope is done.
    if (image.write && !orders(b, *image.write, true)) report(n, "the layout transition", b.image, *image.write);
    for (const Earlier& read : image.reads)
      if (!orders(b, read, false)) report(n, "the layout transition", b.image, read);
    const VkPipelineStageFlags2 destination = qm::scope_stages(b.dst_stages, qm::Scope::second);
    // Stage and access are 0, so a later barrier can match this write only through its chain,
    // which starts as the transition's destination stages. Accesses there need no further barrier
    // if dst_access is nonzero.
    image.write = Earlier{fmt::format("the layout transition (command {})", n), 0, 0, destination,
                          b.dst_access ? destination : 0};
    // Later accesses are compared with the transition, which was itself just checked against these
    // reads.
    image.reads.clear();
  }

  // Every access of the pipeline is checked against the earlier ones before
  // any is recorded: one command's own accesses do not conflict.
  void shader_accesses(size_t n, const std::string& pipeline) {
    const auto found = pipeline_accesses().find(pipeline);
    // A pipeline absent from the table adds no accesses and no reports.
    if (found == pipeline_accesses().end()) return;
    std::vector<std::pair<const Access*, ShaderAccess>> made;
    for (const Access& a : found->second) {
      const std::optional<ShaderAccess> access = shader_access(a.usage);
      if (!access || !tracked(a.image)) continue;
      made.emplace_back(&a, *access);
      check(n, a.image, a.usage, *access);
    }
    for (const auto& [a, access] : made) {
      ImageState& image = images_[a->image];
      // Chain and visible start empty, so even the same stage in the next command conflicts with a
      // write until a barrier intervenes.
      const Earlier earlier{fmt::format("{} by {} (command {})", a->usage, pipeline, n), access.stage, access.access,
                            0, 0};
      if (access.write) {
        image.write = earlier;
        image.reads.clear();
      } else {
        image.reads.push_back(earlier);
      }
    }
  }

  void check(size_t n, const std::string& name, const std::string& usage, const ShaderAccess& access) {
    ImageState& image = images_[name];
    const std::string what = "the access " + usage;
    // Applies to reads and writes alike: being in the chain isn't enough, the write must be
    // visible to this stage.
    if (image.write && !(image.write->visible & access.stage)) report(n, what, name, *image.write);
    // Reads don't conflict with each other, so only a write goes on to be compared with the
    // earlier reads, where the execution chain suffices.
    if (!access.write) return;
    for (const Earlier& read : image.reads)
      if (!(read.chain & access.stage)) report(n, what, name, read);
  }
};

}  // namespace

// Each call starts from a fresh replay, so no image is assumed to have earlier accesses. An empty
// result means nothing was reported.
std::vector<std::string> unordered_accesses(const std::vector<RecordedCommand>& commands) {
  return Replay().run(commands);
}

}  // namespace qm_test
