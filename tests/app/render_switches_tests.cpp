// The render switches of the Application: the key table applied to the real
// Renderer, the frame info handed on every frame, and the start-up errors of
// the built-in scene.
#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "application_fixture.h"
#include "renderer/render_math.h"
#include "x_input.h"

namespace {

using qm_test::ApplicationTest;

constexpr VkExtent2D DISPLAY{1920, 1080};

struct SwitchState {
  std::array<int32_t, 5> toggles;  // in the order of RenderSwitches
  bool fog_flag;
};

SwitchState state_of(const qm::RenderSwitches& s) {
  return {{s.cascade_colours, s.shading_normals, s.occlusion_only, s.no_sun_shadows, s.no_point_lights}, s.fog_flag};
}

TEST_F(ApplicationTest, StartsWithEverySwitchOffAndTheSceneInTheFrameInfo) {
  const SwitchState start = state_of(app->switches);
  EXPECT_EQ(start.toggles, (std::array<int32_t, 5>{}));
  EXPECT_FALSE(start.fog_flag);
  EXPECT_FALSE(app->switches.reset_history);
  EXPECT_FALSE(app->switches.bypass_upscaler);
  EXPECT_EQ(app->renderer->upscale_factor(), 2.0f);
  EXPECT_NE(app->frame_info.scene_descriptor_address, 0u);
  EXPECT_EQ(app->frame_info.index_buffer, app->scene->indices_buffer);
  EXPECT_FALSE(app->frame_info.draws.empty());
  EXPECT_FALSE(app->frame_info.foliage_draws.empty());
}

// Each of 0, 1, 2, 3 and 4 flips its own switch and nothing else.
TEST_F(ApplicationTest, DigitKeysFlipTheirOwnSwitch) {
  struct Case {
    int key;
    SwitchState after;
  };
  const Case cases[] = {
      {GLFW_KEY_0, {{0, 0, 1, 0, 0}, false}}, {GLFW_KEY_1, {{0, 0, 0, 1, 0}, false}},
      {GLFW_KEY_2, {{1, 0, 0, 0, 0}, false}}, {GLFW_KEY_3, {{0, 0, 0, 0, 1}, false}},
      {GLFW_KEY_4, {{0, 0, 0, 0, 0}, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    app->switches = {};
    apply(c.key);
    const SwitchState once = state_of(app->switches);
    EXPECT_EQ(once.toggles, c.after.toggles);
    EXPECT_EQ(once.fog_flag, c.after.fog_flag);
    apply(c.key);
    EXPECT_EQ(state_of(app->switches).toggles, (std::array<int32_t, 5>{}));
    EXPECT_FALSE(app->switches.fog_flag);
    EXPECT_FALSE(app->switches.reset_history);
    EXPECT_EQ(app->renderer->upscale_factor(), 2.0f);
  }
}

// A key held down over several frames is one press.
TEST_F(ApplicationTest, AHeldKeyFlipsOnlyOnTheFrameItGoesDown) {
  press(GLFW_KEY_0);
  app->switches.apply_keys(*app->window, *app->renderer);
  app->window->input->previous_keys = app->window->input->keys;  // the next frame, still held
  app->switches.apply_keys(*app->window, *app->renderer);
  EXPECT_EQ(app->switches.occlusion_only, 1);
}

TEST_F(ApplicationTest, ShiftTwoClearsToggleTwoAndFlipsShiftTwoWhateverToggleTwoWas) {
  for (const int32_t toggle_2 : {0, 1}) {
    for (const int32_t shift_2 : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "toggle 2 " << toggle_2 << ", toggle Shift+2 " << shift_2);
      app->switches = {.cascade_colours = toggle_2, .shading_normals = shift_2};
      apply(GLFW_KEY_2, GLFW_KEY_LEFT_SHIFT);
      EXPECT_EQ(app->switches.cascade_colours, 0);
      EXPECT_EQ(app->switches.shading_normals, 1 - shift_2);
      // Without the shift, 2 flips toggle 2 and leaves Shift+2.
      apply(GLFW_KEY_2);
      EXPECT_EQ(app->switches.cascade_colours, 1);
      EXPECT_EQ(app->switches.shading_normals, 1 - shift_2);
    }
  }
  // The right shift is no Left Shift.
  app->switches = {};
  apply(GLFW_KEY_2, GLFW_KEY_RIGHT_SHIFT);
  EXPECT_EQ(app->switches.cascade_colours, 1);
  EXPECT_EQ(app->switches.shading_normals, 0);
}

TEST_F(ApplicationTest, FogFlagFollowsTheParityOfPressesOfFour) {
  for (int presses = 1; presses <= 5; ++presses) {
    apply(GLFW_KEY_4);
    EXPECT_EQ(app->switches.fog_flag, presses % 2 == 1) << presses;
    app->frame();
    EXPECT_EQ(app->frame_info.fog_flag, presses % 2 == 1) << presses;
  }
}

// Every quality key sets its factor and rebuilds the swapchain and the
// size-dependent targets, also when the factor does not change.
TEST_F(ApplicationTest, QualityKeysRebuildAtTheirFactorEveryTimeAndSetResetHistory) {
  struct Case {
    int key;
    float factor;
  };
  const Case cases[] = {{GLFW_KEY_5, 1.0f}, {GLFW_KEY_6, 1.5f}, {GLFW_KEY_7, 1.75f}, {GLFW_KEY_8, 2.0f},
                        {GLFW_KEY_9, 3.0f}};
  for (const Case& c : cases) {
    for (int time = 0; time < 2; ++time) {
      SCOPED_TRACE(testing::Message() << "key " << c.key << " press " << time + 1);
      app->switches.reset_history = false;
      const qm::ImageId depth_buffer = app->renderer->depth_buffer;
      const VkSwapchainKHR handle = swapchain().swapchain;
      apply(c.key);
      EXPECT_EQ(app->renderer->upscale_factor(), c.factor);
      EXPECT_TRUE(app->switches.reset_history);
      EXPECT_FALSE(app->switches.bypass_upscaler);
      EXPECT_NE(swapchain().swapchain, handle);
      EXPECT_NE(app->renderer->depth_buffer, depth_buffer);
      const VkExtent2D render = qm::render_size(DISPLAY, c.factor);
      EXPECT_EQ(app->renderer->current_render_size.width, render.width);
      EXPECT_EQ(app->renderer->current_render_size.height, render.height);
    }
  }
  EXPECT_EQ(state_of(app->switches).toggles, (std::array<int32_t, 5>{}));
  // The last factor renders.
  const uint64_t frames = swapchain().get_frame_count();
  app->frame();
  EXPECT_EQ(swapchain().get_frame_count(), frames + 1);
}

TEST_F(ApplicationTest, MinusBypassesAtFactorOneWithoutResettingHistoryAndTwiceUpscalesAtOne) {
  for (const bool bypass : {true, false}) {
    SCOPED_TRACE(bypass ? "first press" : "second press");
    const qm::ImageId depth_buffer = app->renderer->depth_buffer;
    apply(GLFW_KEY_MINUS);
    EXPECT_EQ(app->renderer->upscale_factor(), 1.0f);
    EXPECT_EQ(app->switches.bypass_upscaler, bypass);
    EXPECT_FALSE(app->switches.reset_history);
    EXPECT_NE(app->renderer->depth_buffer, depth_buffer);
    app->frame();
    EXPECT_EQ(app->frame_info.bypass_upscaler, bypass);
    EXPECT_FALSE(app->frame_info.reset_history);
  }
  // Minus leaves a pending reset alone.
  apply(GLFW_KEY_9);
  apply(GLFW_KEY_MINUS);
  EXPECT_TRUE(app->switches.reset_history);
}

// The render step hands toggles 0, 1, 2, Shift+2, 3 in that order, then the
// flags; reset_history lasts one frame.
TEST_F(ApplicationTest, TheRenderStepCopiesTheSwitchesInFrameInfoOrder) {
  app->switches = {.cascade_colours = 1,
                   .shading_normals = 0,
                   .occlusion_only = 1,
                   .no_sun_shadows = 0,
                   .no_point_lights = 1,
                   .fog_flag = true,
                   .reset_history = true,
                   .bypass_upscaler = false};
  const std::vector<qm::MeshDraw> draws = app->frame_info.draws;
  app->frame();
  EXPECT_EQ(app->frame_info.toggles, (std::array<int32_t, 5>{1, 0, 1, 0, 1}));
  EXPECT_TRUE(app->frame_info.fog_flag);
  EXPECT_TRUE(app->frame_info.reset_history);
  EXPECT_FALSE(app->frame_info.bypass_upscaler);
  EXPECT_FALSE(app->switches.reset_history);
  app->switches.no_sun_shadows = 1;
  app->switches.shading_normals = 1;
  app->frame();
  EXPECT_EQ(app->frame_info.toggles, (std::array<int32_t, 5>{1, 1, 1, 1, 1}));
  EXPECT_FALSE(app->frame_info.reset_history);
  // The scene part stays as the upload built it.
  EXPECT_EQ(app->frame_info.draws.size(), draws.size());
}

// Real key events: 9 and M going down in the same frame reset the history in
// exactly one frame info; so does 8 alone.
TEST_F(ApplicationTest, ResetHistoryIsTrueInExactlyOneFrameAfterAQualityKeyOrM) {
  qm_test::focus_window(*app->window);
  app->frame();
  struct Round {
    const char* keys;
    float factor;
    bool fly_mode;
  };
  for (const Round& round : {Round{"8", 2.0f, false}, Round{"9 m", 3.0f, true}}) {
    SCOPED_TRACE(round.keys);
    // A factor no round asks for proves that the key was applied.
    app->renderer->set_upscale_factor(1.5f);
    // Both events are queued before the next pump reads them.
    qm_test::xdotool(std::string("keydown --delay 0 ") + round.keys);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int reset_frames = 0;
    ASSERT_TRUE(frames_until([&] {
      reset_frames += app->frame_info.reset_history;
      return app->renderer->upscale_factor() == round.factor;
    }));
    EXPECT_EQ(app->fly_mode, round.fly_mode);
    for (int i = 0; i < 2; ++i) {
      app->frame();
      reset_frames += app->frame_info.reset_history;
    }
    EXPECT_EQ(reset_frames, 1);
    qm_test::xdotool(std::string("keyup --delay 0 ") + round.keys);
    ASSERT_TRUE(frames_until([&] { return !app->window->key_down(GLFW_KEY_9) && !app->window->key_down(GLFW_KEY_8); }));
  }
}

// Taps shorter than a frame: both events of each tap are queued before the
// pump that reads them, as on a device slower than a keystroke.
TEST_F(ApplicationTest, TapsShorterThanAFrameCount) {
  qm_test::focus_window(*app->window);
  app->frame();
  const auto tap_then_frame = [&](const std::string& keys) {
    qm_test::xdotool("key --delay 0 " + keys);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    app->frame();
  };
  for (int taps = 1; taps <= 5; ++taps) {
    tap_then_frame("4");
    EXPECT_EQ(app->switches.fog_flag, taps % 2 == 1) << taps;
    EXPECT_FALSE(app->window->key_down(GLFW_KEY_4));
  }
  // Three taps in one frame, each applied; Shift+2 as one quick chord.
  tap_then_frame("9 m shift+2");
  EXPECT_EQ(app->renderer->upscale_factor(), 3.0f);
  EXPECT_TRUE(app->fly_mode);
  EXPECT_EQ(app->switches.shading_normals, 1);
  EXPECT_EQ(app->switches.cascade_colours, 0);
  app->frame();
  EXPECT_FALSE(app->frame_info.reset_history);  // one reset, in the frame of the taps
}

// The presented image shows the scene: not one flat colour.
TEST_F(ApplicationTest, FramesPresentTheScene) {
  app->frame();
  app->renderer->request_capture();
  app->frame();
  const std::optional<qm::Capture> capture = app->renderer->take_capture();
  ASSERT_TRUE(capture.has_value());
  EXPECT_EQ(capture->extent.width, DISPLAY.width);
  EXPECT_EQ(capture->extent.height, DISPLAY.height);
  std::array<uint8_t, 4> low{255, 255, 255, 255}, high{};
  for (size_t i = 0; i < capture->pixels.size(); ++i) {
    low[i % 4] = std::min(low[i % 4], capture->pixels[i]);
    high[i % 4] = std::max(high[i % 4], capture->pixels[i]);
  }
  for (size_t c = 0; c < 3; ++c) EXPECT_GT(high[c] - low[c], 64) << "channel " << c;
}

// The working directory for one test: a fresh directory that sees the
// source tree's shaders but not its assets.
class SceneFileTest : public testing::Test {
 protected:
  std::filesystem::path source = std::filesystem::current_path();
  std::filesystem::path directory = qm_test::test_directory("application_scene_file");

  void SetUp() override {
    std::filesystem::create_directory_symlink(source / "src", directory / "src");
    std::filesystem::current_path(directory);
  }
  void TearDown() override { std::filesystem::current_path(source); }

  static void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  static std::string startup_error() {
    try {
      qm::Application application;
    } catch (const std::runtime_error& error) {
      return error.what();
    }
    return "no error";
  }
};

TEST_F(SceneFileTest, AMissingOrUnimportableSceneNamesThePathAndTheReason) {
  const std::string prefix = "[ERROR][Application::Application()] ";
  const std::string scene = "./assets/forest_new/forest_leaves_twofaced.gltf";
  EXPECT_EQ(startup_error(), prefix + "assets directory not found: ./assets");

  std::filesystem::create_directories("assets/forest_new");
  EXPECT_EQ(startup_error(), prefix + "scene file not found: " + scene);
  std::filesystem::create_directory(scene);  // a directory is no scene file
  EXPECT_EQ(startup_error(), prefix + "scene file not found: " + scene);
  std::filesystem::remove(scene);

  struct Case {
    std::string contents;
    std::string reason;
  };
  // The parser's reason tells the parse failures apart.
  const Case cases[] = {
      {"not a scene", "invalid_file_type (neither JSON glTF nor GLB)"},
      {"{\"asset\": {\"version\": \"2.0\"}, \"nodes\": [", "parse_failed (not a valid glTF asset: invalid JSON)"},
      {std::string("glTF\x02\0\0\0\x40\0\0\0", 12), "parse_failed (not a valid glTF asset: invalid GLB container)"},
      {R"({"asset": {"version": "2.0"}, "buffers": [{"uri": "a.bin", "byteLength": 12}],
          "bufferViews": [{"buffer": 0, "byteLength": 12}],
          "accessors": [{"bufferView": 0, "componentType": 5126, "count": 2, "type": "VEC3"}]})",
       "parse_failed (not a valid glTF asset: invalid glTF document: accessors[0]: 2 elements of 12 bytes from byte "
       "offset 0 do not fit buffer view 0 (12 bytes))"},
      {R"({"asset": {"version": "2.0"}, "extensionsRequired": ["KHR_draco_mesh_compression"]})",
       "parse_failed (required extension not supported: this renderer does not support KHR_draco_mesh_compression)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.contents);
    write(scene, c.contents);
    EXPECT_EQ(startup_error(), prefix + "could not import " + scene + ": " + c.reason);
  }
}

}  // namespace
