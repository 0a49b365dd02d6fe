/*
 * Feeds hand-built validation layer messages to the hazard filter and compares the whole text that
 * comes back, so a kept message must survive unchanged and a dropped one must leave nothing. Two
 * builders write the same hazard in either message format, and tables of cases run through both.
 * One builder varies the reported access and the other the prior access, so each table exercises
 * one of the filter's two rules. The expected results follow the program's pipeline tables:
 * changing what a pipeline reads or writes can change a row here. The last test calls the parser
 * directly, since an unread field could otherwise pass for a message rightly kept.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "bindless_filter.h"

namespace {

using qm_test::without_bindless_false_positives;

// An access as the two message formats name it.
struct Usage {
  // Both parts are stored without prefix or "_BIT". The stage ends in SHADER and the access begins
  // with it, so "COMPUTE_SHADER" and "SHADER_STORAGE_WRITE" join to
  // "SYNC_COMPUTE_SHADER_SHADER_STORAGE_WRITE"; the filter recognises a shader access by that
  // doubled word.
  std::string stage, access;
  std::string sync() const { return "SYNC_" + stage + "_" + access; }
  // The parser has to turn this spelling back into what sync() returns: it strips the stage
  // prefix, cuts at "_BIT(VK_ACCESS_2_" and drops the closing "_BIT)".
  std::string vk() const { return "VK_PIPELINE_STAGE_2_" + stage + "_BIT(VK_ACCESS_2_" + access + "_BIT)"; }
};
// The stage is part of what the filter looks up, so the same image can give different results:
// "depth buffer" sampled by a compute shader is a real access, sampled by a fragment shader it is
// not.
const Usage FS_SAMPLED{"FRAGMENT_SHADER", "SHADER_SAMPLED_READ"};
const Usage CS_SAMPLED{"COMPUTE_SHADER", "SHADER_SAMPLED_READ"};
const Usage CS_STORAGE_WRITE{"COMPUTE_SHADER", "SHADER_STORAGE_WRITE"};

// Debian 12's layer (1.3.239): one line, then indented object lines.
// Newer layers (1.4.309): several lines with extra properties, as the
// harness asks for them.
enum class Format { ONE_LINE, EXTRA_PROPERTIES };
// The table tests loop over this array, so a format missing here goes untested there. The builders
// treat any value other than EXTRA_PROPERTIES as ONE_LINE.
constexpr Format FORMATS[] = {Format::ONE_LINE, Format::EXTRA_PROPERTIES};

// A hazard whose reported access goes through the bindless set. The prior access is a layout
// transition, not a shader access, so the filter's rule for prior accesses cannot apply and the
// result rests on the pipeline, image and usage. The set's name must stay exactly as written, or
// the filter keeps every such message. The command is a draw even for compute usages, which has no
// effect because the filter does not read the reporting command.
std::string descriptor_hazard(Format format, const std::string& image, const std::string& pipeline,
                              const Usage& usage = FS_SAMPLED) {
  // The parser takes the image, set and pipeline names from the prose, and the accesses from lines
  // that begin with their key, so each "access = " and "prior_access = " must directly follow a
  // line break.
  if (format == Format::EXTRA_PROPERTIES)
    return "Validation Error: [ SYNC-HAZARD-READ-AFTER-WRITE ] | MessageID = 0xe4d96472\n"
           "vkCmdDrawIndexed(): READ_AFTER_WRITE hazard detected. vkCmdDrawIndexed reads VkImageView 0x5e000000005e[" +
           image + "], which was previously written by vkCmdPipelineBarrier2. \n"
           "The image is referenced by descriptor binding 2 (VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE), array element 4 from "
           "descriptor set 0 (VkDescriptorSet 0x40000000004[QM bindless descriptor set]), VkPipeline 0x3a000000003a[" +
           pipeline + "], image layout VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL.\n"
           "[Extra properties]\nmessage_type = ImageDescriptorError\nhazard_type = READ_AFTER_WRITE\naccess = " +
           usage.vk() + "\nprior_access = SYNC_IMAGE_LAYOUT_TRANSITION\nwrite_barriers = 0\ncommand = vkCmdDrawIndexed\n"
           "prior_command = vkCmdPipelineBarrier2\nseq_no = 7\nreset_no = 1\nObjects: 3\n    [0] VkCommandBuffer "
           "0x55\n    [1] VkImageView 0x5e000000005e[" + image + "]\n    [2] VkPipeline 0x3a000000003a[" + pipeline +
           "]\n\n\n";
  // "Validation Error: [" occurs inside this line but not at its start, which is how the parser
  // tells the formats apart. Everything it reads stands before the first line break, and the lines
  // after it must be indented to count as part of the message.
  return "SYNC-HAZARD-READ-AFTER-WRITE(ERROR / SPEC): msgNum: -455515022 - Validation Error: [ "
         "SYNC-HAZARD-READ-AFTER-WRITE ] Object 0: handle = 0x5e, name = " + image +
         ", type = VK_OBJECT_TYPE_IMAGE_VIEW; | MessageID = 0xe4d96472 | vkCmdDrawIndexed: Hazard "
         "READ_AFTER_WRITE for VkImageView 0x5e000000005e[" + image + "], in VkCommandBuffer 0x55[], and "
         "VkPipeline 0x3a000000003a[" + pipeline + "], VkDescriptorSet 0x40000000004[QM bindless descriptor "
         "set], type: VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, imageLayout: VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL, "
         "binding #2, index 4. Access info (usage: " + usage.sync() + ", prior_usage: "
         "SYNC_IMAGE_LAYOUT_TRANSITION, write_barriers: 0, command: vkCmdPipelineBarrier2, seq_no: 7, "
         "reset_no: 1).\n    Objects: 1\n        [0] 0x5e000000005e, type: 14, name: " + image + "\n";
}

// A layout transition that conflicts with an earlier shader access. It names no pipeline or
// descriptor set, so only the rule for prior accesses can drop it. That rule also needs
// prior_command to be vkCmdDispatch or a vkCmdDraw command.
std::string barrier_hazard(Format format, const std::string& image, const Usage& prior_usage,
                           const std::string& prior_command = "vkCmdDispatch") {
  // The hazard type and prose speak of a read even when prior_usage is a write; the filter goes by
  // the prior_access line alone. The indented "source accesses = 0" is not taken for the "access"
  // property, which must start its line.
  if (format == Format::EXTRA_PROPERTIES)
    return "Validation Error: [ SYNC-HAZARD-WRITE-AFTER-READ ] | MessageID = 0x376bc9df\n"
           "vkCmdPipelineBarrier2(): WRITE_AFTER_READ hazard detected. vkCmdPipelineBarrier2 performs image layout "
           "transition on the VkImage 0x1[" + image + "], which was previously read by " + prior_command + ". \n"
           "pImageMemoryBarriers[0]: {\n  source accesses = 0,\n}\n"
           "[Extra properties]\nmessage_type = ImageBarrierError\nhazard_type = WRITE_AFTER_READ\n"
           "access = SYNC_IMAGE_LAYOUT_TRANSITION\nprior_access = " + prior_usage.vk() + "\nread_barriers = 0\n"
           "command = vkCmdPipelineBarrier2\nprior_command = " + prior_command + "\nseq_no = 30\nreset_no = 1\n"
           "Objects: 2\n    [0] VkCommandBuffer 0x55\n    [1] VkImage 0x1[" + image + "]\n\n\n";
  // The parser looks for "(usage: " with the parenthesis, so that it does not match the end of
  // "prior_usage: ", and searches for "command: " only from the prior usage on.
  return "SYNC-HAZARD-WRITE-AFTER-READ(ERROR / SPEC): msgNum: 929810911 - Validation Error: [ "
         "SYNC-HAZARD-WRITE-AFTER-READ ] Object 0: handle = 0x1, name = " + image +
         ", type = VK_OBJECT_TYPE_IMAGE; | MessageID = 0x376bc9df | vkCmdPipelineBarrier2: Hazard "
         "WRITE_AFTER_READ for image barrier 0 VkImage 0x1[" + image + "]. Access info (usage: "
         "SYNC_IMAGE_LAYOUT_TRANSITION, prior_usage: " + prior_usage.sync() + ", read_barriers: "
         "VK_PIPELINE_STAGE_2_NONE, command: " + prior_command + ", seq_no: 30, reset_no: 1).\n";
}

// The filter drops a message here when the pipeline is in the table but its row lacks this image
// with this usage. A pipeline without a row proves nothing, so its message stays.
TEST(BindlessFilter, DropsOnlyAccessesThePipelineNeverMakes) {
  struct Case {
    std::string image, pipeline;
    Usage usage;
    bool kept;
  };
  // "bark.png" is no program image and is looked up as "textures"; "upscaler luma history 0" loses
  // its number before the lookup. With the " (destroyed)" suffix the table is not consulted for
  // the image: a known pipeline is enough to drop the message.
  const Case cases[] = {
      {"shadowmap", "prepass pipeline", FS_SAMPLED, false},          // the prepass samples no render target
      {"offscreen", "mesh draw pipeline", FS_SAMPLED, false},        // its own attachment
      {"bark.png", "prepass pipeline", FS_SAMPLED, true},            // alpha test reads material textures
      {"esm shadowmap", "mesh draw pipeline", FS_SAMPLED, true},     // the shading really samples it
      {"depth buffer", "ssao pipeline", CS_SAMPLED, true},
      {"ambient occlusion", "ssao pipeline", CS_SAMPLED, false},     // written there, never sampled
      {"ambient occlusion", "ssao pipeline", CS_STORAGE_WRITE, true},
      {"offscreen", "ssao pipeline", CS_SAMPLED, false},
      {"shadowmap", "some test pipeline", FS_SAMPLED, true},         // unknown pipelines are never filtered
      {"ambient occlusion (destroyed)", "mesh draw pipeline", FS_SAMPLED, false},  // queued for destruction
      {"ambient occlusion", "mesh draw pipeline", FS_SAMPLED, true},
      {"upscaler luma history 0", "ssao pipeline", CS_SAMPLED, false},  // only the upscaler reads it
      {"fsr target", "mesh draw pipeline", FS_SAMPLED, false},
  };
  for (const Format format : FORMATS) {
    for (const Case& c : cases) {
      const std::string message = descriptor_hazard(format, c.image, c.pipeline, c.usage);
      // Comparing with the full message, not just testing for emptiness, also catches a message
      // that was cut short or split wrongly.
      EXPECT_EQ(without_bindless_false_positives(message), c.kept ? message : "")
          << c.image << " / " << c.pipeline << " / format " << int(format);
    }
  }
}

// No pipeline is named here, so the question is whether any pipeline at all makes the prior
// access. If none does, the message still stays when some pipeline writes the image in the same
// shader stage, because the reported access is a layout transition.
TEST(BindlessFilter, DropsBarrierHazardsOnlyAgainstAccessesNoPipelineMakes) {
  struct Case {
    std::string image;
    Usage prior_usage;
    std::string prior_command;
    bool kept;
  };
  // For "esm shadowmap" with CS_SAMPLED, no compute pipeline samples it, so the filter cuts the
  // usage to "SYNC_COMPUTE_SHADER", appends "_SHADER_STORAGE_WRITE" and finds the blur's write:
  // kept. "motion vectors" with CS_STORAGE_WRITE fails both lookups and is dropped.
  const Case cases[] = {
      {"offscreen", CS_STORAGE_WRITE, "vkCmdDispatch", true},      // the fog pass writes it
      {"offscreen", FS_SAMPLED, "vkCmdDrawIndexed", false},        // no fragment program samples it
      {"ss normals", CS_STORAGE_WRITE, "vkCmdDispatch", false},    // an attachment only
      // The upscaler's dispatches: its inputs, its output and its own images
      // (both halves of those it keeps twice).
      {"offscreen", CS_SAMPLED, "vkCmdDispatch", true},
      {"motion vectors", CS_SAMPLED, "vkCmdDispatch", true},
      {"fsr target", CS_STORAGE_WRITE, "vkCmdDispatch", true},
      {"upscaler luma history 0", CS_STORAGE_WRITE, "vkCmdDispatch", true},
      {"upscaler chroma history 1", CS_SAMPLED, "vkCmdDispatch", true},
      {"upscaler linear depth 1", CS_STORAGE_WRITE, "vkCmdDispatch", true},
      {"upscaler prepared samples", CS_SAMPLED, "vkCmdDispatch", true},
      {"motion vectors", CS_STORAGE_WRITE, "vkCmdDispatch", false},  // a colour attachment
      {"upscaler luma history 1 (destroyed)", CS_SAMPLED, "vkCmdDispatch", false},
      {"depth buffer", FS_SAMPLED, "vkCmdDrawIndexed", false},     // no fragment program samples it
      // Never sampled by a compute program, but written by one: the invented
      // read stands beside a real write that the transition does not wait
      // for (the main pass's barrier on "esm shadowmap" with a fragment
      // source stage).
      {"esm shadowmap", CS_SAMPLED, "vkCmdDispatch", true},
      {"fsr target", CS_SAMPLED, "vkCmdDispatch", true},
      {"ambient occlusion", CS_SAMPLED, "vkCmdDispatch", true},
      {"esm shadowmap", FS_SAMPLED, "vkCmdDrawIndexed", true},     // the shading samples it
      {"shadowmap", FS_SAMPLED, "vkCmdDrawIndexed", false},        // no program writes or samples it there
      {"esm tmp shadowmap", FS_SAMPLED, "vkCmdDrawIndexed", false},
  };
  for (const Format format : FORMATS) {
    for (const Case& c : cases) {
      const std::string message = barrier_hazard(format, c.image, c.prior_usage, c.prior_command);
      EXPECT_EQ(without_bindless_false_positives(message), c.kept ? message : "")
          << c.image << " / " << c.prior_usage.sync() << " / format " << int(format);
    }
  }
}

// Dropped messages are placed between and after kept ones, so the test also covers where
// split_messages() cuts a log: one cut too early or too late would leave part of a phantom or take
// part of its neighbour.
TEST(BindlessFilter, KeepsEveryOtherMessage) {
  const std::string one_line_core_error =
      "VUID-VkBufferCreateInfo-size-00912(ERROR / SPEC): msgNum: 2085897310 - Validation Error: size is 0\n"
      "    Objects: 1\n";
  // A hazard between an attachment write and a copy. It parses as a hazard report, but neither
  // access is a shader access, so no rule applies, although "offscreen" is an image the filter
  // does drop reports for.
  const std::string one_line_attachment_hazard =
      "SYNC-HAZARD-WRITE-AFTER-WRITE(ERROR / SPEC): vkCmdBeginRendering: Hazard WRITE_AFTER_WRITE for "
      "VkImageView 0x7[offscreen]. Access info (usage: SYNC_COLOR_ATTACHMENT_OUTPUT_COLOR_ATTACHMENT_WRITE, "
      "prior_usage: SYNC_COPY_TRANSFER_WRITE, write_barriers: 0, command: vkCmdCopyImage, seq_no: 3).\n";
  const std::string phantom = descriptor_hazard(Format::ONE_LINE, "shadowmap", "prepass pipeline");
  EXPECT_EQ(without_bindless_false_positives(one_line_core_error + phantom + one_line_attachment_hazard),
            one_line_core_error + one_line_attachment_hazard);

  // The newer format's messages run over unindented lines and blank ones.
  const std::string core_error =
      "Validation Error: [ VUID-VkBufferCreateInfo-size-00912 ] | MessageID = 0x7c54445e\n"
      "vkCreateBuffer(): pCreateInfo->size is zero.\n"
      "The Vulkan spec states: size must be greater than 0\n\n"
      "Objects: 1\n    [0] VkDevice 0x5555\n\n\n";
  // Its access converts to "SYNC_COLOR_ATTACHMENT_OUTPUT_COLOR_ATTACHMENT_WRITE", the same name
  // the one-line message above carries, and stays for the same reason.
  const std::string attachment_hazard =
      "Validation Error: [ SYNC-HAZARD-WRITE-AFTER-WRITE ] | MessageID = 0x5c0ec5d6\n"
      "vkCmdBeginRendering(): WRITE_AFTER_WRITE hazard detected. vkCmdBeginRendering clears VkImageView "
      "0x7[offscreen], which was previously written by vkCmdCopyImage.\n"
      "[Extra properties]\nmessage_type = BeginRenderingError\nhazard_type = WRITE_AFTER_WRITE\n"
      "access = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT(VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT)\n"
      "prior_access = VK_PIPELINE_STAGE_2_COPY_BIT(VK_ACCESS_2_TRANSFER_WRITE_BIT)\ncommand = vkCmdBeginRendering\n"
      "prior_command = vkCmdCopyImage\nObjects: 2\n    [0] VkCommandBuffer 0x55\n    [1] VkImageView 0x7[offscreen]\n\n\n";
  const std::string new_phantom = descriptor_hazard(Format::EXTRA_PROPERTIES, "shadowmap", "prepass pipeline");
  // The second phantom ends the log, where a message is closed by the end of the text instead of
  // by the next message's first line.
  EXPECT_EQ(without_bindless_false_positives(core_error + new_phantom + attachment_hazard + new_phantom),
            core_error + attachment_hazard);
}

// Messages as the two layers wrote them (the upscaler's hazard test,
// tests/upscaler/filter_tests.cpp) read into the same report.
TEST(BindlessFilter, ReadsTheReportOfBothFormats) {
  const std::string one_line =
      "SYNC-HAZARD-WRITE-AFTER-WRITE(ERROR / SPEC): msgNum: 1544472022 - Validation Error: [ "
      "SYNC-HAZARD-WRITE-AFTER-WRITE ] Object 0: handle = 0x2d000000002d, name = fsr target, type = "
      "VK_OBJECT_TYPE_IMAGE; | MessageID = 0x5c0ec5d6 | vkCmdPipelineBarrier2: Hazard WRITE_AFTER_WRITE for image "
      "barrier 0 VkImage 0x2d000000002d[fsr target]. Access info (usage: SYNC_IMAGE_LAYOUT_TRANSITION, "
      "prior_usage: SYNC_COMPUTE_SHADER_SHADER_STORAGE_WRITE, write_barriers: 0, command: vkCmdDispatch, seq_no: "
      "10, reset_no: 1).\n    Objects: 1\n        [0] 0x2d000000002d, type: 10, name: fsr target\n";
  // The prose repeats stage and access names that must not be mistaken for the properties further
  // down, and the barrier's dump has indented lines with "accesses" in them.
  const std::string extra_properties =
      "Validation Error: [ SYNC-HAZARD-WRITE-AFTER-WRITE ] | MessageID = 0x5c0ec5d6\n"
      "vkCmdPipelineBarrier2(): WRITE_AFTER_WRITE hazard detected. vkCmdPipelineBarrier2 performs image layout "
      "transition on the VkImage 0x2d000000002d[fsr target], which was previously written by vkCmdDispatch. \n"
      "No sufficient synchronization is present to ensure that a layout transition does not conflict with a prior "
      "write (VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT) at VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT.\n"
      "pImageMemoryBarriers[0]: {\n  source accesses = 0,\n  destination accesses = VK_ACCESS_2_TRANSFER_WRITE_BIT "
      "accesses at VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT,\n  srcStageMask = VkPipelineStageFlags2(0),\n"
      "  dstStageMask = VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT,\n}\n[Extra properties]\n"
      "message_type = ImageBarrierError\nhazard_type = WRITE_AFTER_WRITE\naccess = SYNC_IMAGE_LAYOUT_TRANSITION\n"
      "prior_access = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT(VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT)\n"
      "write_barriers = 0\ncommand = vkCmdPipelineBarrier2\nprior_command = vkCmdDispatch\nseq_no = 10\n"
      "reset_no = 1\nObjects: 2\n    [0] VkCommandBuffer 0x557c17a8f160\n    [1] VkImage 0x2d000000002d[fsr target]\n";
  for (const std::string& message : {one_line, extra_properties}) {
    const std::optional<qm_test::HazardReport> report = qm_test::parse_hazard_report(message);
    // Stops the test before the empty optional would be dereferenced below.
    ASSERT_TRUE(report) << message;
    EXPECT_EQ(report->image, "fsr target");
    EXPECT_EQ(report->usage, "SYNC_IMAGE_LAYOUT_TRANSITION");
    EXPECT_EQ(report->prior_usage, "SYNC_COMPUTE_SHADER_SHADER_STORAGE_WRITE");
    EXPECT_EQ(report->prior_command, "vkCmdDispatch");
    // A barrier names no pipeline. The newer message does contain "VkPipelineStageFlags2", which
    // begins like the handle type, but no " 0x" handle follows, so the search passes over it.
    EXPECT_EQ(report->pipeline, "");
  }
  // Without the extra properties nothing is known of the accesses, so no
  // rule can drop the message.
  const std::string bare = extra_properties.substr(0, extra_properties.find("[Extra properties]"));
  // The first line still names a SYNC-HAZARD, so there is a report, with its accesses left empty;
  // an empty usage does not count as a shader access in either rule.
  const std::optional<qm_test::HazardReport> report = qm_test::parse_hazard_report(bare);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->prior_usage, "");
  // Only the first line decides whether a message is a hazard, so other validation errors give no
  // report and the filter keeps them.
  EXPECT_FALSE(qm_test::parse_hazard_report("Validation Error: [ VUID-x ] | MessageID = 0x1\ntext\n"));
}

}  // namespace
