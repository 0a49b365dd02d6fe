#include "bindless_filter.h"

#include <map>
#include <regex>
#include <set>
#include <string_view>
#include <tuple>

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

// The layer's names for the shader accesses the program makes through the
// set (no vertex program reads an image).
constexpr const char* FS_SAMPLED = "SYNC_FRAGMENT_SHADER_SHADER_SAMPLED_READ";
constexpr const char* CS_SAMPLED = "SYNC_COMPUTE_SHADER_SHADER_SAMPLED_READ";
constexpr const char* CS_STORAGE_READ = "SYNC_COMPUTE_SHADER_SHADER_STORAGE_READ";
constexpr const char* CS_STORAGE_WRITE = "SYNC_COMPUTE_SHADER_SHADER_STORAGE_WRITE";

struct Access {
  std::string image;  // "textures" stands for every scene texture
  std::string usage;
  bool operator<(const Access& other) const {
    return std::tie(image, usage) < std::tie(other.image, other.usage);
  }
};

// What each pipeline of the program really reads and writes through the
// bindless set.
const std::map<std::string, std::set<Access>>& pipeline_accesses() {
  static const std::map<std::string, std::set<Access>> accesses = {
      {"prepass pipeline", {{"textures", FS_SAMPLED}}},
      {"shadow pass pipeline", {{"textures", FS_SAMPLED}}},
      {"shadow pass discard pipeline", {{"textures", FS_SAMPLED}}},
      {"mesh draw pipeline",
       {{"textures", FS_SAMPLED}, {"ambient occlusion", FS_SAMPLED}, {"esm shadowmap", FS_SAMPLED}}},
      {"ssao pipeline",
       {{"depth buffer", CS_SAMPLED}, {"ss normals", CS_SAMPLED}, {"ssao kernel noise", CS_STORAGE_READ},
        {"ambient occlusion", CS_STORAGE_WRITE}}},
      {"first depth pass pipeline", {{"depth buffer", CS_SAMPLED}}},
      {"subsequent depth pass pipeline", {}},
      {"write shadow matrices pipeline", {}},
      {"first esm pass pipeline", {{"shadowmap", CS_SAMPLED}, {"esm tmp shadowmap", CS_STORAGE_WRITE}}},
      {"second esm pass pipeline", {{"esm tmp shadowmap", CS_SAMPLED}, {"esm shadowmap", CS_STORAGE_WRITE}}},
      {"fog pass pipeline",
       {{"depth buffer", CS_SAMPLED}, {"offscreen", CS_STORAGE_READ}, {"offscreen", CS_STORAGE_WRITE}}},
  };
  return accesses;
}

// Some pipeline makes this access to this image.
bool made_by_some_pipeline(const Access& access) {
  for (const auto& [pipeline, accesses] : pipeline_accesses())
    if (accesses.count(access) > 0) return true;
  return false;
}

std::string image_key(const std::string& name) { return is_program_image(name) ? name : "textures"; }

bool is_false_positive(const std::string& message) {
  if (message.find("SYNC-HAZARD") == std::string::npos) return false;
  static const std::regex image_name(R"(VkImage(?:View)? 0x[0-9a-f]+\[([^\]]*)\])");
  static const std::regex through_bindless(
      R"(VkPipeline 0x[0-9a-f]+\[([^\]]*)\], VkDescriptorSet 0x[0-9a-f]+\[QM bindless descriptor set\].*\(usage: (SYNC_[A-Z_]+))");
  static const std::regex prior_shader_access(R"(prior_usage: (SYNC_[A-Z_]+_SHADER_SHADER_[A-Z_]+),.*command: vkCmd(?:Dispatch|Draw))");
  std::smatch match;
  if (!std::regex_search(message, match, image_name)) return false;
  const std::string name = match[1].str();
  // An image queued for destruction still sits in the bindless arrays, but
  // the program holds no id of it any more: only the layer's view of the
  // arrays reaches it.
  const bool destroyed = name.ends_with(" (destroyed)");
  const std::string image = image_key(name);

  // The prior access was a draw's or dispatch's access through the set that
  // no pipeline makes: the layer's own invention.
  if (std::regex_search(message, match, prior_shader_access) &&
      (destroyed || !made_by_some_pipeline({image, match[1].str()})))
    return true;

  // The current access goes through the set: it is real only if the
  // reporting pipeline makes it.
  if (std::regex_search(message, match, through_bindless)) {
    const auto pipeline = pipeline_accesses().find(match[1].str());
    return pipeline != pipeline_accesses().end() &&
           (destroyed || pipeline->second.count({image, match[2].str()}) == 0);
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
    const std::string first_line = message.substr(0, message.find('\n'));
    if (!is_false_positive(first_line)) kept += message;
    start = end;
  }
  return kept;
}

}  // namespace qm_test
