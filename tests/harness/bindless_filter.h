#pragma once
// The validation layer shipped with Debian 12 (1.3.239) cannot see which
// elements of a descriptor array a shader indexes: at every draw and
// dispatch its synchronization validation records an access to *every*
// image written into a bindless binding the pipeline uses. That yields
// hazard reports for images the pass never touches (the prepass "reading"
// the shadow atlas, the main pass "reading" its own attachments), and, in
// turn, reports against those phantom accesses at later barriers.
//
// without_bindless_false_positives() drops exactly those reports, using what
// the program's shaders really access: a hazard on an image reached through
// the bindless set is dropped only when the reporting pipeline does not read
// or write that image, and a hazard whose prior access was a shader access
// through the bindless set is dropped only when no pipeline of the program
// (the upscaler's, with their push descriptors, too) makes that kind of
// access to that image, unless the hazard is a layout transition and some
// pipeline writes that image in that stage (the invented read then stands
// beside a real write the transition does not wait for). Every other
// message stays, so a missing barrier before a real shader access is still
// reported.
//
// Newer layers (Debian 13's 1.4.309) see no shader access through a
// descriptor array at all, and so invent none; their messages have another
// format, read here from the extra properties the harness asks for.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace qm_test {

// An access a pipeline makes through its descriptors: the image's name in
// the table (see image_key) and the access in the layer's older names
// ("SYNC_COMPUTE_SHADER_SHADER_STORAGE_WRITE").
struct Access {
  std::string image;  // qm::SCENE_TEXTURES ("textures") stands for every scene texture
  std::string usage;
  bool operator<(const Access& other) const { return std::tie(image, usage) < std::tie(other.image, other.usage); }
};

// What each pipeline of the program (by debug name) reads and writes
// through its descriptors, from the pipeline tables of the renderer and the
// upscaler.
const std::map<std::string, std::set<Access>>& pipeline_accesses();

// An image's name in that table: the program's own images by their names
// (both halves of an upscaler image the upscaler keeps twice by the name
// without the number), every other image as "textures".
std::string image_key(const std::string& name);

std::string without_bindless_false_positives(const std::string& messages);

// What one synchronization hazard message reports, from either format.
// Accesses are in the older layer's names, "SYNC_<stage>_<access>"
// ("SYNC_COMPUTE_SHADER_SHADER_STORAGE_WRITE", "SYNC_IMAGE_LAYOUT_TRANSITION").
struct HazardReport {
  std::string image;           // the image or view's debug name
  std::string usage;           // the reported access
  std::string prior_usage;     // the earlier access it conflicts with
  std::string prior_command;   // the command of that access ("vkCmdDispatch")
  std::string pipeline;        // for an access through a descriptor: the pipeline
  std::string descriptor_set;  // and the set
};

// The layer's log cut into its messages, in either format.
std::vector<std::string> split_messages(const std::string& log);

// The report of a message (from its first line to the next message) that
// names a hazard; nothing for other messages.
std::optional<HazardReport> parse_hazard_report(std::string_view message);

}  // namespace qm_test
