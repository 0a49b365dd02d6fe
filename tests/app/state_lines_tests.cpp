// The state lines: what the program prints at start and when a switch
// takes effect.
#include "app/state_lines.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "start_state_lines.h"

namespace {

using Lines = std::vector<std::string>;

// Baseline for the cases below. The fields left out keep their defaults, which must mean switches
// off, path camera and free cursor for the expected start lines to match.
const qm::ProgramState START{.upscale_factor = 2.0f, .render_size = {960, 540}, .display_size = {1920, 1080}};

TEST(StateLines, TheStartTellsEverySwitch) {
  // With no previous state there is nothing to compare against, so even the switches that are off
  // get a line.
  EXPECT_EQ(qm::state_lines(std::nullopt, START), qm_test::START_STATE_LINES);
}

TEST(StateLines, EachChangeHasItsLineAndNothingElseIsRepeated) {
  struct Case {
    const char* what;
    qm::ProgramState now;
    Lines lines;
  };
  // Edits a copy, so START stays the same for the next case; the callback must take the state by
  // reference or its change is lost.
  const auto with = [](auto change) {
    qm::ProgramState state = START;
    change(state);
    return state;
  };
  const Case cases[] = {
      {"nothing", START, {}},
      {"factor", with([](auto& s) {
         // 1920 / 1.75 = 1097.14 and 1080 / 1.75 = 617.14, hence 1097x617.
         s.upscale_factor = 1.75f;
         s.render_size = {1097, 617};
       }),
       {"state: factor 1.75 render 1097x617 display 1920x1080"}},
      {"window size", with([](auto& s) {
         // The factor stays 2.0, yet its line is due because it also carries both sizes.
         s.render_size = {320, 180};
         s.display_size = {640, 360};
       }),
       {"state: factor 2.0 render 320x180 display 640x360"}},
      {"bypass at factor 1", with([](auto& s) {
         s.upscale_factor = 1.0f;
         s.render_size = {1920, 1080};
         s.bypass_upscaler = true;
       }),
       {"state: factor 1.0 render 1920x1080 display 1920x1080", "state: bypass on"}},
      {"fly camera, cursor free", with([](auto& s) { s.fly_mode = true; }),
       {"state: camera fly (press Escape to capture the mouse and move)"}},
      {"fly camera, cursor still captured", with([](auto& s) { s.fly_mode = s.cursor_captured = true; }),
       {"state: camera fly (the mouse turns it; W, A, S, D, Space and Left Control move)",
        "state: cursor captured"}},
      {"Shift+2", with([](auto& s) { s.toggles = {0, 0, 0, 1, 0}; }),
       {"state: toggle shift+2 on (shading normals)"}},
      {"two toggles and fog", with([](auto& s) {
         // The slots follow the order 0, 1, 2, Shift+2, 3, so the last one is toggle 3.
         s.toggles = {1, 0, 0, 0, 1};
         s.fog_flag = true;
       }),
       {"state: toggle 0 on (ambient occlusion only)", "state: toggle 3 on (point lights off)", "state: fog on"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Comparing whole vectors also pins the order of the lines and rejects extra ones.
    EXPECT_EQ(qm::state_lines(START, c.now), c.lines);
  }
  // A quality key that sets the current factor again rebuilt the targets:
  // its line comes all the same.
  EXPECT_EQ(qm::state_lines(START, START, true), (Lines{"state: factor 2.0 render 960x540 display 1920x1080"}));
  // Toggles and flags that go back are told too.
  EXPECT_EQ(qm::state_lines(with([](auto& s) { s.toggles[1] = 1; }), START),
            (Lines{"state: toggle 1 off (sun shadows off)"}));
}

}  // namespace
