#include "bindless_filter.h"

#include <cctype>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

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
      qm::SS_NORMALS_NAME,    qm::MOTION_VECTORS_NAME, qm::AMBIENT_OCCLUSION_NAME, qm::SSAO_NOISE_NAME,
      qm::DEPTH_BUFFER_NAME,  qm::SHADOWMAP_NAME,      qm::ESM_TMP_SHADOWMAP_NAME, qm::ESM_SHADOWMAP_NAME,
      qm::OFFSCREEN_NAME,     qm::FSR_TARGET_NAME,     qm::CAPTURE_IMAGE_NAME};
  return names.count(name) > 0 || name.rfind("upscaler ", 0) == 0 || name.rfind("swapchain ", 0) == 0;
}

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

}  // namespace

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

namespace {

// Some pipeline makes this access to this image.
bool made_by_some_pipeline(const Access& access) {
  for (const auto& [pipeline, accesses] : pipeline_accesses())
    if (accesses.count(access) > 0) return true;
  return false;
}

// Some pipeline writes this image with a shader in the stage of `usage`
// ("SYNC_<stage>_SHADER_<access>").
bool written_by_some_pipeline_in_stage_of(const std::string& image, std::string_view usage) {
  constexpr std::string_view SHADER = "_SHADER_SHADER_";
  const size_t at = usage.find(SHADER);
  if (at == std::string_view::npos) return false;
  const std::string stage(usage.substr(0, at + 7));  // "SYNC_<stage>_SHADER"
  return made_by_some_pipeline({image, stage + "_SHADER_STORAGE_WRITE"});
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

// The name of the first handle of `type` ("VkPipeline", "VkImage", ...)
// that the text names; "VkImage" also finds "VkImageView".
std::string first_handle_name(std::string_view text, std::string_view type) {
  for (size_t at = text.find(type); at != std::string_view::npos; at = text.find(type, at + 1)) {
    size_t pos = at + type.size();
    if (type == "VkImage" && text.substr(pos, 4) == "View") pos += 4;
    if (const auto name = handle_name(text, pos)) return std::string(*name);
  }
  return {};
}

// The run of letters, digits and "_" at `pos`.
std::string_view word_at(std::string_view text, size_t pos) {
  size_t end = pos;
  while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_')) ++end;
  return text.substr(pos, end - pos);
}

// The rest of the line after the first "\n<key> = " of the text.
std::string property(std::string_view text, std::string_view key) {
  const std::string line_start = "\n" + std::string(key) + " = ";
  const size_t at = text.find(line_start);
  if (at == std::string_view::npos) return {};
  const size_t start = at + line_start.size();
  const size_t end = text.find('\n', start);
  return std::string(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

// The word after the first `key` of the text; empty without one.
std::string word_after(std::string_view text, std::string_view key, size_t from = 0) {
  const size_t at = text.find(key, from);
  return at == std::string_view::npos ? std::string() : std::string(word_at(text, at + key.size()));
}

// An access in the older messages' names: "SYNC_<stage>_<access>" as it
// stands, and "VK_PIPELINE_STAGE_2_<stage>_BIT(VK_ACCESS_2_<access>_BIT)"
// as "SYNC_<stage>_<access>". Anything else (several stages or accesses)
// stays as it is and so matches no rule.
std::string sync_name(const std::string& access) {
  constexpr std::string_view STAGE = "VK_PIPELINE_STAGE_2_";
  constexpr std::string_view ACCESS = "_BIT(VK_ACCESS_2_";
  const size_t access_at = access.find(ACCESS);
  if (!access.starts_with(STAGE) || access_at == std::string::npos || !access.ends_with("_BIT)") ||
      access.find('|') != std::string::npos)
    return access;
  const size_t access_start = access_at + ACCESS.size();
  return "SYNC_" + access.substr(STAGE.size(), access_at - STAGE.size()) + "_" +
         access.substr(access_start, access.size() - 5 - access_start);
}

// Debian 12's layer (1.3.239) puts the whole report on its first line:
// "... Hazard <TYPE> for VkImageView 0x..[name], ... VkPipeline 0x..[p],
// VkDescriptorSet 0x..[s], ... Access info (usage: SYNC_..., prior_usage:
// SYNC_..., ..., command: <prior command>, ...)".
HazardReport parse_one_line_report(std::string_view message) {
  const std::string_view line = message.substr(0, message.find('\n'));
  HazardReport report;
  report.image = first_handle_name(line, "VkImage");
  report.pipeline = first_handle_name(line, "VkPipeline");
  report.descriptor_set = first_handle_name(line, "VkDescriptorSet");
  report.usage = word_after(line, "(usage: ");
  const size_t prior = line.find("prior_usage: ");
  if (prior != std::string_view::npos) {
    report.prior_usage = word_after(line, "prior_usage: ", prior);
    report.prior_command = word_after(line, "command: ", prior);
  }
  return report;
}

// Newer layers (Debian 13's 1.4.309) write "Validation Error: [ SYNC-... ]"
// and the report over several lines, then, with the harness's
// syncval_message_extra_properties setting, "access = ...",
// "prior_access = ..." and "prior_command = ..." lines.
HazardReport parse_extra_properties_report(std::string_view message) {
  const std::string_view text = message.substr(0, message.find("\nObjects: "));
  HazardReport report;
  report.image = first_handle_name(text, "VkImage");
  report.pipeline = first_handle_name(text, "VkPipeline");
  report.descriptor_set = first_handle_name(text, "VkDescriptorSet");
  report.usage = sync_name(property(text, "access"));
  report.prior_usage = sync_name(property(text, "prior_access"));
  report.prior_command = property(text, "prior_command");
  return report;
}

bool starts_new_format_message(std::string_view line) {
  return line.starts_with("Validation ") && line.find(": [ ") != std::string_view::npos;
}

bool is_dispatch_or_draw(const std::string& command) {
  return command == "vkCmdDispatch" || command.starts_with("vkCmdDraw");
}

// "SYNC_<stage>_SHADER_SHADER_<access>": a shader's access through a
// descriptor.
bool is_shader_access(const std::string& usage) {
  const size_t at = usage.find("_SHADER_SHADER_", 5);
  return usage.starts_with("SYNC_") && at != std::string::npos && at + 15 < usage.size();
}

// A shader access before the reported one that came from the layer's view
// of the bindless arrays rather than from the program.
bool prior_access_is_invented(const HazardReport& report, const std::string& image, bool destroyed) {
  if (!is_shader_access(report.prior_usage) || !is_dispatch_or_draw(report.prior_command)) return false;
  if (destroyed) return true;
  if (made_by_some_pipeline({image, report.prior_usage})) return false;
  // The layer records its invented accesses together with the real ones of
  // the same command: a dispatch that writes an image "reads" it too. A
  // layout transition whose source scope misses that invented read's stage
  // misses the real write beside it as well, so the hazard is real.
  return !(report.usage == "SYNC_IMAGE_LAYOUT_TRANSITION" &&
           written_by_some_pipeline_in_stage_of(image, report.prior_usage));
}

bool is_false_positive(std::string_view message) {
  const std::optional<HazardReport> report = parse_hazard_report(message);
  if (!report || report->image.empty()) return false;
  // An image queued for destruction still sits in the bindless arrays, but
  // the program holds no id of it any more: only the layer's view of the
  // arrays reaches it.
  const bool destroyed = report->image.ends_with(" (destroyed)");
  const std::string image = image_key(report->image);

  if (prior_access_is_invented(*report, image, destroyed)) return true;

  // The current access goes through the set: it is real only if the
  // reporting pipeline makes it.
  if (report->descriptor_set != "QM bindless descriptor set" || !is_shader_access(report->usage)) return false;
  const auto pipeline = pipeline_accesses().find(report->pipeline);
  return pipeline != pipeline_accesses().end() && (destroyed || pipeline->second.count({image, report->usage}) == 0);
}

}  // namespace

std::optional<HazardReport> parse_hazard_report(std::string_view message) {
  const std::string_view first_line = message.substr(0, message.find('\n'));
  if (first_line.find("SYNC-HAZARD") == std::string_view::npos) return std::nullopt;
  return starts_new_format_message(first_line) ? parse_extra_properties_report(message)
                                               : parse_one_line_report(message);
}

std::vector<std::string> split_messages(const std::string& log) {
  std::vector<std::string> messages;
  size_t start = 0;
  while (start < log.size()) {
    // A message runs from its first line to the next message's. The older
    // format continues a message on indented lines only; the newer one
    // starts each with "Validation <severity>: [ ".
    const std::string_view text(log);
    const bool new_format = starts_new_format_message(text.substr(start));
    size_t end = start;
    do {
      end = log.find('\n', end);
      end = end == std::string::npos ? log.size() : end + 1;
    } while (end < log.size() && (new_format ? !starts_new_format_message(text.substr(end)) : log[end] == ' '));
    messages.push_back(log.substr(start, end - start));
    start = end;
  }
  return messages;
}

std::string without_bindless_false_positives(const std::string& messages) {
  std::string kept;
  for (const std::string& message : split_messages(messages))
    if (!is_false_positive(message)) kept += message;
  return kept;
}

}  // namespace qm_test
