#include "bindless_filter.h"

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "renderer/pipeline_table.h"
#include "upscaler/upscaler_pipelines.h"

namespace qm_test {
namespace {

// Images the program creates for itself. Every other image name is a scene
// texture (the loader names images after their source file).
bool is_program_image(const std::string& name) {
  // (names of images queued for destruction carry a " (destroyed)" suffix
  // and are handled before this is asked)
  static const std::set<std::string> names = {
      "ss normals", "motion vectors", "ambient occlusion", "ssao kernel noise", "depth buffer",
      "shadowmap",  "esm tmp shadowmap", "esm shadowmap", "offscreen", "fsr target", "capture image"};
  return names.count(name) > 0 || name.rfind("upscaler ", 0) == 0 || name.rfind("swapchain ", 0) == 0;
}

struct Access {
  std::string image;  // qm::SCENE_TEXTURES stands for every scene texture
  std::string usage;
  bool operator<(const Access& other) const {
    return std::tie(image, usage) < std::tie(other.image, other.usage);
  }
};

// The layer's usage names for an access of a program of the given stage.
std::set<std::string> usages(const char* stage, qm::ImageUse use) {
  const std::string prefix = std::string("SYNC_") + stage + "_SHADER_SHADER_";
  switch (use) {
    case qm::ImageUse::sampled: return {prefix + "SAMPLED_READ"};
    case qm::ImageUse::storage_read: return {prefix + "STORAGE_READ"};
    case qm::ImageUse::storage_write: return {prefix + "STORAGE_WRITE"};
    case qm::ImageUse::storage_read_write: return {prefix + "STORAGE_READ", prefix + "STORAGE_WRITE"};
  }
  return {};
}

void add_accesses(std::set<Access>& accesses, const char* stage, const qm::ImageAccesses& images) {
  for (const qm::ImageAccess& access : images)
    for (const std::string& usage : usages(stage, access.use)) accesses.insert({access.image, usage});
}

// The upscaler's rows name the images a dispatch hands in by their roles:
// the renderer's images in those roles.
qm::ImageAccesses as_renderer_images(const qm::ImageAccesses& bindings) {
  qm::ImageAccesses images = bindings;
  for (uint32_t i = 0; i < images.count; ++i)
    for (const qm::UpscalerImage& role : qm::UPSCALER_IMAGES)
      if (std::string_view(images.items[i].image) == role.role) images.items[i].image = role.image;
  return images;
}

// What each pipeline of the program really reads and writes through its
// descriptors, by debug name, from the pipeline tables (the renderer's
// graphics pipelines read their images in fragment programs, every other
// pipeline is a compute one). An access missing there makes the filter drop
// the real hazards that follow it.
const std::map<std::string, std::set<Access>>& pipeline_accesses() {
  static const std::map<std::string, std::set<Access>> accesses = [] {
    std::map<std::string, std::set<Access>> table;
    for (const qm::PipelineRow& row : qm::PIPELINES)
      add_accesses(table[row.name], row.graphics ? "FRAGMENT" : "COMPUTE", row.images);
    for (const qm::upscaler::PassRow& row : qm::upscaler::UPSCALER_PIPELINES)
      add_accesses(table[row.name], "COMPUTE", as_renderer_images(row.bindings));
    return table;
  }();
  return accesses;
}

// Some pipeline makes this access to this image.
bool made_by_some_pipeline(const Access& access) {
  for (const auto& [pipeline, accesses] : pipeline_accesses())
    if (accesses.count(access) > 0) return true;
  return false;
}

// The name an image has in the table. The upscaler keeps some images in two
// halves that swap roles every frame ("upscaler luma history 0" and "... 1"):
// both halves have the name without the number.
std::string image_key(const std::string& name) {
  if (!is_program_image(name)) return qm::SCENE_TEXTURES;
  if (name.rfind("upscaler ", 0) != 0) return name;
  const size_t space = name.find_last_of(' ');
  const bool numbered = space + 1 < name.size() &&
                        name.find_first_not_of("0123456789", space + 1) == std::string::npos;
  return numbered ? name.substr(0, space) : name;
}

// The layer's messages are read with plain string scanning: a handle is
// " 0x<hex>[<debug name>]" after its type.

// At `pos`: " 0x", hex digits, "[", a name without "]", "]". Returns the
// name and moves `pos` past the "]".
std::optional<std::string_view> handle_name(std::string_view text, size_t& pos) {
  if (text.substr(pos, 3) != " 0x") return std::nullopt;
  size_t at = pos + 3;
  const size_t digits = at;
  while (at < text.size() && ((text[at] >= '0' && text[at] <= '9') || (text[at] >= 'a' && text[at] <= 'f'))) ++at;
  if (at == digits || at >= text.size() || text[at] != '[') return std::nullopt;
  const size_t close = text.find(']', at + 1);
  if (close == std::string_view::npos) return std::nullopt;
  pos = close + 1;
  return text.substr(at + 1, close - at - 1);
}

// The run of A-Z and "_" at `pos`.
std::string_view sync_name_at(std::string_view text, size_t pos) {
  size_t end = pos;
  while (end < text.size() && ((text[end] >= 'A' && text[end] <= 'Z') || text[end] == '_')) ++end;
  return text.substr(pos, end - pos);
}

// The first image or image view the message names.
std::optional<std::string_view> first_image_name(std::string_view message) {
  for (size_t at = message.find("VkImage"); at != std::string_view::npos; at = message.find("VkImage", at + 1)) {
    size_t pos = at + 7;
    if (message.substr(pos, 4) == "View") pos += 4;
    if (const auto name = handle_name(message, pos)) return name;
  }
  return std::nullopt;
}

struct SetAccess {
  std::string_view pipeline;
  std::string_view usage;
};

// "VkPipeline <handle>, VkDescriptorSet <handle of the bindless set>" and,
// after it, the current access "(usage: SYNC_...": the pipeline and usage.
std::optional<SetAccess> access_through_bindless_set(std::string_view message) {
  constexpr std::string_view PIPELINE = "VkPipeline";
  constexpr std::string_view SET = ", VkDescriptorSet";
  constexpr std::string_view USAGE = "(usage: ";
  for (size_t at = message.find(PIPELINE); at != std::string_view::npos; at = message.find(PIPELINE, at + 1)) {
    size_t pos = at + PIPELINE.size();
    const auto pipeline = handle_name(message, pos);
    if (!pipeline || message.substr(pos, SET.size()) != SET) continue;
    pos += SET.size();
    const auto set = handle_name(message, pos);
    if (!set || *set != "QM bindless descriptor set") continue;
    // The last usage after the set that names an access.
    std::optional<SetAccess> found;
    for (size_t usage = message.find(USAGE, pos); usage != std::string_view::npos;
         usage = message.find(USAGE, usage + 1)) {
      const std::string_view name = sync_name_at(message, usage + USAGE.size());
      if (name.starts_with("SYNC_") && name.size() > 5) found = SetAccess{*pipeline, name};
    }
    if (found) return found;
  }
  return std::nullopt;
}

// "prior_usage: SYNC_<stage>_SHADER_SHADER_<access>," by a later named
// "command: vkCmdDispatch" or "vkCmdDraw...": the prior usage.
std::optional<std::string_view> prior_shader_access(std::string_view message) {
  constexpr std::string_view PRIOR = "prior_usage: ";
  constexpr std::string_view SHADER = "_SHADER_SHADER_";
  for (size_t at = message.find(PRIOR); at != std::string_view::npos; at = message.find(PRIOR, at + 1)) {
    const size_t start = at + PRIOR.size();
    const std::string_view usage = sync_name_at(message, start);
    const size_t end = start + usage.size();
    if (!usage.starts_with("SYNC_") || end >= message.size() || message[end] != ',') continue;
    const size_t shader = usage.find(SHADER, 6);
    if (shader == std::string_view::npos || shader + SHADER.size() >= usage.size()) continue;
    const std::string_view rest = message.substr(end);
    if (rest.find("command: vkCmdDispatch") != std::string_view::npos ||
        rest.find("command: vkCmdDraw") != std::string_view::npos)
      return usage;
  }
  return std::nullopt;
}

bool is_false_positive(std::string_view message) {
  if (message.find("SYNC-HAZARD") == std::string_view::npos) return false;
  const auto name = first_image_name(message);
  if (!name) return false;
  // An image queued for destruction still sits in the bindless arrays, but
  // the program holds no id of it any more: only the layer's view of the
  // arrays reaches it.
  const bool destroyed = name->ends_with(" (destroyed)");
  const std::string image = image_key(std::string(*name));

  // The prior access was a draw's or dispatch's access through the set that
  // no pipeline makes: the layer's own invention.
  if (const auto prior = prior_shader_access(message);
      prior && (destroyed || !made_by_some_pipeline({image, std::string(*prior)})))
    return true;

  // The current access goes through the set: it is real only if the
  // reporting pipeline makes it.
  if (const auto access = access_through_bindless_set(message)) {
    const auto pipeline = pipeline_accesses().find(std::string(access->pipeline));
    return pipeline != pipeline_accesses().end() &&
           (destroyed || pipeline->second.count({image, std::string(access->usage)}) == 0);
  }
  return false;
}

}  // namespace

std::string without_bindless_false_positives(const std::string& messages) {
  std::string kept;
  size_t start = 0;
  while (start < messages.size()) {
    // A message runs from a line that does not begin with a space to the
    // next such line.
    size_t end = start;
    do {
      end = messages.find('\n', end);
      end = end == std::string::npos ? messages.size() : end + 1;
    } while (end < messages.size() && messages[end] == ' ');
    const std::string message = messages.substr(start, end - start);
    // Only the first line carries the access description.
    const std::string_view first_line = std::string_view(message).substr(0, message.find('\n'));
    if (!is_false_positive(first_line)) kept += message;
    start = end;
  }
  return kept;
}

}  // namespace qm_test
