#include <gtest/gtest.h>

#include <string>

#include "bindless_filter.h"

namespace {

using qm_test::without_bindless_false_positives;

std::string descriptor_hazard(const std::string& image, const std::string& pipeline,
                              const std::string& usage = "SYNC_FRAGMENT_SHADER_SHADER_SAMPLED_READ") {
  return "SYNC-HAZARD-READ-AFTER-WRITE(ERROR / SPEC): msgNum: -455515022 - Validation Error: [ "
         "SYNC-HAZARD-READ-AFTER-WRITE ] Object 0: handle = 0x5e, name = " + image +
         ", type = VK_OBJECT_TYPE_IMAGE_VIEW; | MessageID = 0xe4d96472 | vkCmdDrawIndexed: Hazard "
         "READ_AFTER_WRITE for VkImageView 0x5e000000005e[" + image + "], in VkCommandBuffer 0x55[], and "
         "VkPipeline 0x3a000000003a[" + pipeline + "], VkDescriptorSet 0x40000000004[QM bindless descriptor "
         "set], type: VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, imageLayout: VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL, "
         "binding #2, index 4. Access info (usage: " + usage + ", prior_usage: "
         "SYNC_IMAGE_LAYOUT_TRANSITION, write_barriers: 0, command: vkCmdPipelineBarrier2, seq_no: 7, "
         "reset_no: 1).\n    Objects: 1\n        [0] 0x5e000000005e, type: 14, name: " + image + "\n";
}

std::string barrier_hazard(const std::string& image, const std::string& prior_usage,
                           const std::string& prior_command = "vkCmdDispatch") {
  return "SYNC-HAZARD-WRITE-AFTER-READ(ERROR / SPEC): msgNum: 929810911 - Validation Error: [ "
         "SYNC-HAZARD-WRITE-AFTER-READ ] Object 0: handle = 0x1, name = " + image +
         ", type = VK_OBJECT_TYPE_IMAGE; | MessageID = 0x376bc9df | vkCmdPipelineBarrier2: Hazard "
         "WRITE_AFTER_READ for image barrier 0 VkImage 0x1[" + image + "]. Access info (usage: "
         "SYNC_IMAGE_LAYOUT_TRANSITION, prior_usage: " + prior_usage + ", read_barriers: "
         "VK_PIPELINE_STAGE_2_NONE, command: " + prior_command + ", seq_no: 30, reset_no: 1).\n";
}

TEST(BindlessFilter, DropsOnlyAccessesThePipelineNeverMakes) {
  const std::string fs = "SYNC_FRAGMENT_SHADER_SHADER_SAMPLED_READ";
  const std::string cs = "SYNC_COMPUTE_SHADER_SHADER_SAMPLED_READ";
  const std::string cs_write = "SYNC_COMPUTE_SHADER_SHADER_STORAGE_WRITE";
  struct Case {
    std::string image, pipeline, usage;
    bool kept;
  };
  const Case cases[] = {
      {"shadowmap", "prepass pipeline", fs, false},          // the prepass samples no render target
      {"offscreen", "mesh draw pipeline", fs, false},        // its own attachment
      {"bark.png", "prepass pipeline", fs, true},            // alpha test reads material textures
      {"esm shadowmap", "mesh draw pipeline", fs, true},     // the shading really samples it
      {"depth buffer", "ssao pipeline", cs, true},
      {"ambient occlusion", "ssao pipeline", cs, false},     // written there, never sampled
      {"ambient occlusion", "ssao pipeline", cs_write, true},
      {"offscreen", "ssao pipeline", cs, false},
      {"shadowmap", "some test pipeline", fs, true},         // unknown pipelines are never filtered
      {"ambient occlusion (destroyed)", "mesh draw pipeline", fs, false},  // queued for destruction
      {"ambient occlusion", "mesh draw pipeline", fs, true},
      {"upscaler luma history 0", "ssao pipeline", cs, false},  // only the upscaler reads it
      {"fsr target", "mesh draw pipeline", fs, false},
  };
  for (const Case& c : cases) {
    const std::string message = descriptor_hazard(c.image, c.pipeline, c.usage);
    EXPECT_EQ(without_bindless_false_positives(message), c.kept ? message : "") << c.image << " / " << c.pipeline;
  }
}

TEST(BindlessFilter, DropsBarrierHazardsOnlyAgainstAccessesNoPipelineMakes) {
  const std::string fs = "SYNC_FRAGMENT_SHADER_SHADER_SAMPLED_READ";
  const std::string cs = "SYNC_COMPUTE_SHADER_SHADER_SAMPLED_READ";
  const std::string cs_write = "SYNC_COMPUTE_SHADER_SHADER_STORAGE_WRITE";
  struct Case {
    std::string image, prior_usage, prior_command;
    bool kept;
  };
  const Case cases[] = {
      {"offscreen", cs_write, "vkCmdDispatch", true},              // the fog pass writes it
      {"offscreen", fs, "vkCmdDrawIndexed", false},                // no fragment program samples it
      {"ss normals", cs_write, "vkCmdDispatch", false},            // an attachment only
      // The upscaler's dispatches: its inputs, its output and its own images
      // (both halves of those it keeps twice).
      {"offscreen", cs, "vkCmdDispatch", true},
      {"motion vectors", cs, "vkCmdDispatch", true},
      {"fsr target", cs_write, "vkCmdDispatch", true},
      {"upscaler luma history 0", cs_write, "vkCmdDispatch", true},
      {"upscaler chroma history 1", cs, "vkCmdDispatch", true},
      {"upscaler linear depth 1", cs_write, "vkCmdDispatch", true},
      {"upscaler prepared samples", cs, "vkCmdDispatch", true},
      {"fsr target", cs, "vkCmdDispatch", false},                  // written, never sampled
      {"motion vectors", cs_write, "vkCmdDispatch", false},        // a colour attachment
      {"upscaler luma history 1 (destroyed)", cs, "vkCmdDispatch", false},
  };
  for (const Case& c : cases) {
    const std::string message = barrier_hazard(c.image, c.prior_usage, c.prior_command);
    EXPECT_EQ(without_bindless_false_positives(message), c.kept ? message : "") << c.image << " / " << c.prior_usage;
  }
}

TEST(BindlessFilter, KeepsEveryOtherMessage) {
  const std::string core_error =
      "VUID-VkBufferCreateInfo-size-00912(ERROR / SPEC): msgNum: 2085897310 - Validation Error: size is 0\n"
      "    Objects: 1\n";
  const std::string attachment_hazard =
      "SYNC-HAZARD-WRITE-AFTER-WRITE(ERROR / SPEC): vkCmdBeginRendering: Hazard WRITE_AFTER_WRITE for "
      "VkImageView 0x7[offscreen]. Access info (usage: SYNC_COLOR_ATTACHMENT_OUTPUT_COLOR_ATTACHMENT_WRITE, "
      "prior_usage: SYNC_COPY_TRANSFER_WRITE, write_barriers: 0, command: vkCmdCopyImage, seq_no: 3).\n";
  const std::string phantom = descriptor_hazard("shadowmap", "prepass pipeline");
  EXPECT_EQ(without_bindless_false_positives(core_error + phantom + attachment_hazard),
            core_error + attachment_hazard);
}

}  // namespace
