/*
 * Compares two snapshots of the program's state and returns a line of text for each difference,
 * without printing or remembering anything itself. The caller keeps the last snapshot and passes
 * it in again; with none, each comparison counts as a change and the full state comes out.
 */
#include "app/state_lines.h"

#include <fmt/format.h>

#include <iterator>
#include <string_view>

namespace qm {
namespace {

struct ToggleName {
  std::string_view key;
  std::string_view view;  // what the main pass shows while the toggle is on
};
// In the key order of ProgramState::toggles.
constexpr ToggleName TOGGLE_NAMES[] = {
    {"0", "ambient occlusion only"},
    {"1", "sun shadows off"},
    {"2", "cascades coloured"},
    {"shift+2", "shading normals"},
    {"3", "point lights off"},
};
// Catches a toggle added without a name, but not a wrong order: the loop in state_lines pairs
// names and values by index alone.
static_assert(std::size(TOGGLE_NAMES) == TOGGLE_COUNT, "a name for every toggle");

// VkExtent2D is a plain C struct without operator==, so the sizes cannot go through the changed
// lambda in state_lines.
bool same(VkExtent2D a, VkExtent2D b) { return a.width == b.width && a.height == b.height; }

std::string on_off(bool on) { return on ? "on" : "off"; }

// 2.0, 1.5, 1.75: the shortest form, with at least one decimal.
std::string factor_text(float factor) {
  // A whole factor formatted as "2" becomes "2.0", while "1.75" stays. Text with an exponent, such
  // as "1e+20", is a complete number already and gets no suffix.
  std::string text = fmt::format("{}", factor);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string camera_line(const ProgramState& state) {
  if (!state.fly_mode) return "state: camera path";
  if (state.cursor_captured) return "state: camera fly (the mouse turns it; W, A, S, D, Space and Left Control move)";
  return "state: camera fly (press Escape to capture the mouse and move)";
}

}  // namespace

std::vector<std::string> state_lines(const std::optional<ProgramState>& before, const ProgramState& now,
                                     bool targets_rebuilt) {
  std::vector<std::string> lines;
  // Takes a pointer to a member, so one lambda serves fields of different types. The test for a
  // missing snapshot comes first and guards the dereference.
  const auto changed = [&](auto member) { return !before || (*before).*member != now.*member; };
  const bool sizes_changed = !before || !same(before->render_size, now.render_size) ||
                             !same(before->display_size, now.display_size);
  if (targets_rebuilt || sizes_changed || changed(&ProgramState::upscale_factor)) {
    lines.push_back(fmt::format("state: factor {} render {}x{} display {}x{}", factor_text(now.upscale_factor),
                                now.render_size.width, now.render_size.height, now.display_size.width,
                                now.display_size.height));
  }
  if (changed(&ProgramState::bypass_upscaler)) lines.push_back("state: bypass " + on_off(now.bypass_upscaler));
  // Only a change of mode brings this line. Capturing the cursor later gives just the cursor line,
  // though the hint in the camera text depends on it.
  if (changed(&ProgramState::fly_mode)) lines.push_back(camera_line(now));
  for (size_t i = 0; i < TOGGLE_COUNT; ++i) {
    // One key press can give two lines: going from cascades coloured to shading normals reports "2
    // off" and then "shift+2 on".
    if (before && before->toggles[i] == now.toggles[i]) continue;
    lines.push_back(fmt::format("state: toggle {} {} ({})", TOGGLE_NAMES[i].key, on_off(now.toggles[i] != 0),
                                TOGGLE_NAMES[i].view));
  }
  if (changed(&ProgramState::fog_flag)) lines.push_back("state: fog " + on_off(now.fog_flag));
  if (changed(&ProgramState::cursor_captured)) {
    lines.push_back(std::string("state: cursor ") + (now.cursor_captured ? "captured" : "free"));
  }
  return lines;
}

}  // namespace qm
