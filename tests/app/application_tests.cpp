#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/application.h"
#include "../scene/scene_fixture.h"
#include "application_fixture.h"
#include "core/swapchain.h"
#include "window_errors.h"
#include "x_input.h"

namespace {

using qm_test::ApplicationTest;

TEST_F(ApplicationTest, StartsInPathModeWithTheBuiltInWindowAndPath) {
  EXPECT_TRUE(app->running);
  EXPECT_FALSE(app->fly_mode);
  EXPECT_EQ(app->window->get_title(), "Quenmire");
  EXPECT_EQ(app->window->width, 1920u);
  EXPECT_EQ(app->window->height, 1080u);
  EXPECT_EQ(swapchain().extent.width, 1920u);
  EXPECT_EQ(app->path_camera.segments.size(), 23u);
  EXPECT_EQ(app->path_camera.segment_index, 0u);
  EXPECT_EQ(app->path_camera.segment_time, 0.0f);
  EXPECT_GT(app->last_frame_timestamp, 0);
}

TEST_F(ApplicationTest, CloseRequestEndsTheLoopAfterCompletingThatFrame) {
  glfwSetWindowShouldClose(app->window->glfw_handle(), GLFW_TRUE);
  EXPECT_EQ(app->run(), 0);
  EXPECT_FALSE(app->running);
  EXPECT_EQ(swapchain().get_frame_count(), 1u);
  EXPECT_GT(app->path_camera.segment_time, 0.0f);
}

// SIGINT or SIGTERM from the terminal ends the loop as a close request does.
TEST_F(ApplicationTest, AStopSignalEndsTheLoopAfterCompletingThatFrame) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    app.reset();  // one window at a time
    app = std::make_unique<qm::Application>();
    std::raise(signal);
    EXPECT_EQ(app->run(), 0);
    EXPECT_FALSE(app->running);
    EXPECT_EQ(swapchain().get_frame_count(), 1u);
  }
}

TEST_F(ApplicationTest, RunDoesNothingWhenNotRunning) {
  app->running = false;
  EXPECT_EQ(app->run(), 0);
  EXPECT_EQ(swapchain().get_frame_count(), 0u);
}

TEST_F(ApplicationTest, FrameTimeIsTheTimeSinceThePreviousFrame) {
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  const int64_t before = app->last_frame_timestamp;
  ASSERT_TRUE(app->frame());
  EXPECT_GE(app->frame_time, 0.06f);
  EXPECT_NEAR(double(app->frame_time), double(app->last_frame_timestamp - before) * 1e-9, 1e-6);
  // The path advances by exactly the measured time.
  EXPECT_FLOAT_EQ(app->path_camera.segment_time, app->frame_time);
}

TEST_F(ApplicationTest, FlyCameraMatricesAreRebuiltEveryFrameInPathMode) {
  app->fly_camera.position = {3.0f, 4.0f, 5.0f};
  app->frame();
  EXPECT_EQ(app->fly_camera.camera_state.position.x, 3.0f);
  EXPECT_EQ(app->fly_camera.camera_state.position.z, 5.0f);
  EXPECT_FLOAT_EQ(app->fly_camera.camera_state.far_plane, 3.4028235e38f);
}

// Key M through real X events: fly mode pauses the path, and the path
// resumes at the segment and time where it stopped.
TEST_F(ApplicationTest, KeyMSwitchesToFlyModeAndThePathResumesWhereItPaused) {
  qm_test::focus_window(*app->window);
  for (int i = 0; i < 3; ++i) app->frame();
  qm_test::xdotool("keydown m");
  ASSERT_TRUE(frames_until([&] { return app->fly_mode; }));
  const uint32_t paused_index = app->path_camera.segment_index;
  const float paused_time = app->path_camera.segment_time;
  qm::PathCamera paused = app->path_camera;
  // Fly mode has its forward from the first update.
  EXPECT_FLOAT_EQ(app->fly_camera.forward.y, -1.0f);
  for (int i = 0; i < 3; ++i) app->frame();  // M held: one switch only
  qm_test::xdotool("keyup m");
  ASSERT_TRUE(frames_until([&] { return !app->window->key_down(GLFW_KEY_M); }));
  EXPECT_TRUE(app->fly_mode);
  EXPECT_EQ(app->path_camera.segment_index, paused_index);
  EXPECT_EQ(app->path_camera.segment_time, paused_time);

  qm_test::xdotool("keydown m");
  ASSERT_TRUE(frames_until([&] { return !app->fly_mode; }));
  qm_test::xdotool("keyup m");
  // The frame that left fly mode advanced the path by its own frame time
  // (which may carry it into the next segment on a slow machine).
  paused.update(*app->window, app->frame_time);
  EXPECT_EQ(app->path_camera.segment_index, paused.segment_index);
  EXPECT_FLOAT_EQ(app->path_camera.segment_time, paused.segment_time);
}

TEST_F(ApplicationTest, AResizedWindowGetsANewSwapchain) {
  app->frame();
  app->window->set_width(640);
  app->window->set_height(360);
  ASSERT_TRUE(frames_until([&] { return swapchain().extent.width == 640u; }));
  EXPECT_EQ(swapchain().extent.height, 360u);
  const uint64_t frames = swapchain().get_frame_count();
  app->frame();
  EXPECT_EQ(swapchain().get_frame_count(), frames + 1);
}

// A scene of the user's: turned from y-up into z-up unless asked not to,
// and seen from the fly camera, which frames it: every corner of its bounds
// in view, the nearest edge of the view touched.
TEST(ApplicationScene, AUserSceneStartsInFlyModeFramedAndStanding) {
  const qm_scene_test::TempDir dir;
  qm_scene_test::GltfBuilder gltf;
  gltf.add_mesh({gltf.primitive(3)});  // positions (i, 10 + i, 20 + i) for i < 3
  gltf.add_node(R"({"mesh":0})");
  const std::filesystem::path file = gltf.write(dir.path, "model.gltf");
  const struct {
    bool keep;
    qm::Transform4x3 root;
    std::array<float, 3> min, max;
  } cases[] = {
      {false, qm::Y_UP_TO_Z_UP, {0, -22, 10}, {2, -20, 12}},
      {true, qm::IDENTITY_TRANSFORM, {0, 10, 20}, {2, 12, 22}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep);
    auto app = std::make_unique<qm::Application>(qm::LaunchOptions{.scene = file, .keep_orientation = c.keep});
    EXPECT_TRUE(app->fly_mode);
    EXPECT_EQ(app->scene->node(app->scene->assets.at(0).root).transform, c.root);
    EXPECT_EQ(app->scene->bounds.min, c.min);
    EXPECT_EQ(app->scene->bounds.max, c.max);
    app->frame();
    app->frame();
    const qm::CameraState& camera = app->fly_camera.camera_state;
    float widest = 0.0f;
    for (uint32_t corner = 0; corner < 8; ++corner) {
      const float p[4] = {(corner & 1) ? c.max[0] : c.min[0], (corner & 2) ? c.max[1] : c.min[1],
                          (corner & 4) ? c.max[2] : c.min[2], 1.0f};
      float clip[4] = {};
      for (int row = 0; row < 4; ++row) {
        for (int k = 0; k < 4; ++k) clip[row] += camera.view_projection[k * 4 + row] * p[k];
      }
      ASSERT_GT(clip[3], 0.0f) << "corner " << corner << " behind the camera";
      EXPECT_LE(std::abs(clip[0] / clip[3]), 1.0f) << corner;
      EXPECT_LE(std::abs(clip[1] / clip[3]), 1.0f) << corner;
      widest = std::max({widest, std::abs(clip[0] / clip[3]), std::abs(clip[1] / clip[3])});
    }
    EXPECT_GT(widest, 0.5f) << "the scene fills too little of the view";
    app.reset();
    EXPECT_EQ(qm_test::without_bindless_false_positives(qm_test::take_validation_messages()), "");
  }
}

// Started in fly mode, the program's state at start says how to move.
TEST(ApplicationScene, AUserScenesStateAtStartSaysHowToMove) {
  const qm_scene_test::TempDir dir;
  qm_scene_test::GltfBuilder gltf;
  gltf.add_mesh({gltf.primitive(3)});
  gltf.add_node(R"({"mesh":0})");
  const std::filesystem::path file = gltf.write(dir.path, "model.gltf");
  testing::internal::CaptureStdout();
  std::make_unique<qm::Application>(qm::LaunchOptions{.scene = file}).reset();
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(output.find("state: camera path\n"), std::string::npos) << output;
  EXPECT_NE(output.find("state: camera fly (press Escape to capture the mouse and move)\n"), std::string::npos)
      << output;
  EXPECT_EQ(qm_test::without_bindless_false_positives(qm_test::take_validation_messages()), "");
}

// The program reports a fatal error on stderr and exits with status 1.
TEST(Program, WithoutADisplayReportsTheErrorAndFails) {
  const std::string command = std::string("env -u DISPLAY ") + QUENMIRE_EXECUTABLE + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  std::array<char, 256> chunk{};
  while (fgets(chunk.data(), int(chunk.size()), pipe)) output += chunk.data();
  const int status = pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // GLFW may write lines of its own (3.4 reports a missing XDG_RUNTIME_DIR);
  // the program's report is one line of its own, given once.
  std::vector<std::string> lines;
  std::istringstream stream(output);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), qm_test::is_no_display_error), 1) << output;
}

}  // namespace
