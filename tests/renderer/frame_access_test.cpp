// The renderer's own frame, recorded in this process, through the check of
// the accesses its programs make through the bindless set
// (tests/harness/access_check.h). Newer validation layers see none of those
// accesses; this check sees them on every layer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "access_check.h"
#include "bindless_filter.h"
#include "app/window.h"
#include "command_log.h"
#include "core/context.h"
#include "renderer/renderer.h"
#include "scene/scene.h"
#include "scene/scene_loader.h"
#include "test_camera.h"
#include "validation.h"

namespace {

using qm_test::camera_at;

size_t count(const std::vector<qm_test::RecordedCommand>& commands, qm_test::RecordedCommand::Kind kind) {
  size_t n = 0;
  for (const auto& c : commands) n += c.kind == kind ? 1 : 0;
  return n;
}

// Two frames of the built-in forest (opaque and foliage draws in every
// pass), upscaled and bypassed: every pass of the frame, its barriers and
// the frame-start barriers of the next.
TEST(FrameAccesses, EveryShaderAccessThroughTheBindlessSetIsOrdered) {
  qm::Window window(320, 180, "Quenmire");
  auto context = std::make_shared<qm::Context>(window.native_handle());
  // The command buffer's own check of barrier states (tested with its
  // rule) stays off: this test is about what the programs access.
  context->device->check_barriers = false;
  qm::Renderer renderer(context);
  renderer.print_stats = false;
  qm::Scene scene(context->device);
  qm::SceneLoader loader(context->device);
  ASSERT_TRUE(std::holds_alternative<qm::NodeHandle>(scene.load_gltf("assets", "forest_new/forest_leaves_twofaced.gltf")));
  loader.load_scene(scene);
  loader.upload_scene(scene);
  qm::FrameInfo info = scene.build_frame_info();
  ASSERT_FALSE(info.foliage_draws.empty());
  qm_test::start_command_log();
  // The layer's own reports pass through the filter of its view of the
  // bindless arrays, as in the other renderer tests.
  const std::string messages = qm_test::capture_validation_messages([&] {
    renderer.render(info, camera_at({0.0f, 5.0f, 1.0f}, 320.0f / 180.0f), 0.016f);
    info.bypass_upscaler = true;
    renderer.render(info, camera_at({0.5f, 5.0f, 1.0f}, 320.0f / 180.0f), 0.016f);
    context->device->wait_idle();
  });
  const std::vector<qm_test::RecordedCommand> commands = qm_test::take_command_log();
  EXPECT_EQ(qm_test::without_bindless_false_positives(messages), "");

  // The log holds the frame: the blur passes' dispatches, the barriers, the
  // binds by their debug names.
  EXPECT_GE(count(commands, qm_test::RecordedCommand::DISPATCH), 16u);
  EXPECT_GE(count(commands, qm_test::RecordedCommand::DRAW), 2 * 4 * (info.draws.size() + info.foliage_draws.size()));
  EXPECT_GE(count(commands, qm_test::RecordedCommand::BARRIER), 20u);
  bool second_blur_bound = false;
  for (const auto& c : commands) second_blur_bound |= c.pipeline == "second esm pass pipeline";
  EXPECT_TRUE(second_blur_bound);

  const std::vector<std::string> reports = qm_test::unordered_accesses(commands);
  std::string text;
  for (size_t i = 0; i < reports.size() && i < 20; ++i) text += reports[i] + "\n";
  EXPECT_TRUE(reports.empty()) << reports.size() << " unordered accesses, the first:\n" << text;
}

}  // namespace
