// The render tests pass the layer's reports through a filter of the
// bindless arrays' artefacts (tests/harness/bindless_filter.h). A real
// hazard against the upscaler's accesses must pass it: here each of the
// images the renderer hands over is written by a layout transition that
// does not wait for the upscaler's dispatch. Debian 12's layer sees the
// dispatch's accesses through its push descriptors as it is; newer layers
// only with the shader-access setting the harness turns on.
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "bindless_filter.h"
#include "upscaler_fixture.h"
#include "validation.h"

namespace qm_upscaler_test {
namespace {

constexpr VkExtent2D RENDER{16, 16};
constexpr VkExtent2D DISPLAY{32, 32};

using UpscalerHazardTest = UpscalerTest;

// One of the messages reports a hazard of a layout transition of `image`
// against the access `prior_usage` (in either of the layer's formats).
bool reports_hazard_after(const std::string& messages, const std::string& image, const std::string& prior_usage) {
  for (const std::string& message : qm_test::split_messages(messages)) {
    const std::optional<qm_test::HazardReport> report = qm_test::parse_hazard_report(message);
    if (report && report->image == image && report->usage == "SYNC_IMAGE_LAYOUT_TRANSITION" &&
        report->prior_usage == prior_usage)
      return true;
  }
  return false;
}

TEST_F(UpscalerHazardTest, AHazardAfterTheDispatchPassesTheFilter) {
  struct Case {
    qm::ImageId FrameImages::*image;
    VkImageAspectFlags aspect;
    VkImageLayout layout;  // where the upscaler left it
    std::string name;
    std::string prior_usage;
  };
  const std::string sampled = "SYNC_COMPUTE_SHADER_SHADER_SAMPLED_READ";
  const std::string storage_write = "SYNC_COMPUTE_SHADER_SHADER_STORAGE_WRITE";
  const Case cases[] = {
      {&FrameImages::output, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_GENERAL, "fsr target", storage_write},
      {&FrameImages::color, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, "offscreen", sampled},
      {&FrameImages::motion, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, "motion vectors",
       sampled},
      {&FrameImages::depth, VK_IMAGE_ASPECT_DEPTH_BIT, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, "depth buffer",
       sampled},
  };
  const std::vector<float> color(size_t(RENDER.width) * RENDER.height * 4, 0.5f);
  // The transition after the dispatch is wrong on purpose, for the layer to
  // report: the command buffer's own check of barrier states stays off.
  device->check_barriers = false;
  for (const Case& c : cases) {
    const FrameImages images = create_frame_images(RENDER, DISPLAY);
    qm::Fsr fsr(device);
    fsr.create_context(RENDER, DISPLAY);
    const std::string messages = qm_test::capture_validation_messages([&] {
      run([&](qm::CommandBuffer& cmd) {
        record_frame_inputs(cmd, images, color);
        fsr.upscale({.command_buffer = &cmd,
                     .color_image = images.color,
                     .depth_image = images.depth,
                     .motion_vector_image = images.motion,
                     .output_image = images.output,
                     .reset = true,
                     .frame_time_delta = 16.0f,
                     .camera_near = 0.1f,
                     .camera_far = 3.4028235e38f,
                     .vertical_field_of_view = 1.0f});
        // No source stage: the transition does not wait for the dispatch.
        record_transitions(cmd,
                           {.from = {VK_PIPELINE_STAGE_2_NONE, VK_ACCESS_2_NONE, c.layout},
                            .to = {VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL}},
                           {{images.*c.image, c.aspect}});
      });
    });
    EXPECT_TRUE(reports_hazard_after(messages, c.name, c.prior_usage)) << c.name << ":\n" << messages;
    EXPECT_EQ(qm_test::without_bindless_false_positives(messages), messages) << c.name;
  }
}

}  // namespace
}  // namespace qm_upscaler_test
