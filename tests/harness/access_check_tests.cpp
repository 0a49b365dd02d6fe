// The check of the accesses through the bindless set on recorded command
// streams: the blur passes and the main pass's barrier as the renderer
// records them, and with the faults a barrier can have.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access_check.h"

namespace {

using qm_test::RecordedBarrier;
using qm_test::RecordedCommand;
using qm_test::unordered_accesses;

constexpr VkPipelineStageFlags2 COMPUTE = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
constexpr VkPipelineStageFlags2 FRAGMENT = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
constexpr VkAccessFlags2 STORAGE_WRITE = VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
constexpr VkAccessFlags2 SAMPLED_READ = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;

RecordedCommand bind(const std::string& pipeline) { return {RecordedCommand::BIND_COMPUTE, pipeline, {}}; }
RecordedCommand dispatch() { return {RecordedCommand::DISPATCH, "", {}}; }
RecordedCommand barrier(RecordedBarrier b) { return {RecordedCommand::BARRIER, "", {b}}; }
RecordedCommand transition(const std::string& image, VkPipelineStageFlags2 src, VkAccessFlags2 src_access,
                           VkPipelineStageFlags2 dst, VkAccessFlags2 dst_access) {
  return barrier({image, src, src_access, dst, dst_access, true});
}

// The frame's ESM blur up to the main pass (Part of record_esm_blur and
// record_main_pass): the images' frame-start transitions, both passes with
// a barrier between the cascades, the tmp image's barrier between the
// passes, and then the barrier on "esm shadowmap" with `source` as its
// source stage.
std::vector<RecordedCommand> blur_then_main_pass_barrier(VkPipelineStageFlags2 source,
                                                         bool barrier_between_passes = true) {
  const RecordedBarrier between_cascades{"", COMPUTE, VK_ACCESS_2_SHADER_READ_BIT | VK_ACCESS_2_SHADER_WRITE_BIT,
                                         COMPUTE, VK_ACCESS_2_SHADER_READ_BIT | VK_ACCESS_2_SHADER_WRITE_BIT, false};
  std::vector<RecordedCommand> commands = {
      transition("esm shadowmap", VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT, COMPUTE,
                 STORAGE_WRITE),
      transition("esm tmp shadowmap", VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT, COMPUTE,
                 STORAGE_WRITE),
      bind("first esm pass pipeline"), dispatch(), barrier(between_cascades), dispatch()};
  if (barrier_between_passes)
    commands.push_back(transition("esm tmp shadowmap", COMPUTE, STORAGE_WRITE, COMPUTE, SAMPLED_READ));
  for (const RecordedCommand& c :
       {bind("second esm pass pipeline"), dispatch(), barrier(between_cascades), dispatch(),
        transition("esm shadowmap", source, STORAGE_WRITE, FRAGMENT, SAMPLED_READ)})
    commands.push_back(c);
  return commands;
}

TEST(AccessCheck, TheBlurAsRecordedIsOrdered) {
  EXPECT_EQ(unordered_accesses(blur_then_main_pass_barrier(COMPUTE)), std::vector<std::string>{});
}

TEST(AccessCheck, AMainPassBarrierFromTheFragmentStageMissesTheBlursStores) {
  const std::vector<std::string> reports = unordered_accesses(blur_then_main_pass_barrier(FRAGMENT));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0],
            "command 11: the layout transition of esm shadowmap is not ordered after "
            "SYNC_COMPUTE_SHADER_SHADER_STORAGE_WRITE by second esm pass pipeline (command 10)");
}

TEST(AccessCheck, TheSecondPassReadsTheFirstPassesStoresOnlyAfterABarrier) {
  const std::vector<std::string> reports = unordered_accesses(blur_then_main_pass_barrier(COMPUTE, false));
  ASSERT_FALSE(reports.empty());
  EXPECT_NE(reports[0].find("SYNC_COMPUTE_SHADER_SHADER_SAMPLED_READ of esm tmp shadowmap"), std::string::npos)
      << reports[0];
}

// Orders made through other barriers: an execution dependency carries a
// read on to a later layout transition, but a write needs its memory made
// available by a barrier whose access scope holds it, of its own image or of
// all memory.
TEST(AccessCheck, ChainsCarryReadsOnButWritesOnlyWithTheirMemory) {
  // "ssao pipeline" samples "depth buffer" and writes "ambient occlusion".
  const auto frame = [](const std::string& image, RecordedBarrier middle) {
    return std::vector<RecordedCommand>{
        transition(image, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT, COMPUTE,
                   VK_ACCESS_2_SHADER_READ_BIT | STORAGE_WRITE),
        bind("ssao pipeline"), dispatch(), barrier(middle), transition(image, FRAGMENT, 0, FRAGMENT, SAMPLED_READ)};
  };
  struct Case {
    const char* label;
    std::string image;
    RecordedBarrier middle;
    bool ordered;
  };
  const RecordedBarrier memory{"", COMPUTE, STORAGE_WRITE, FRAGMENT, SAMPLED_READ, false};
  const RecordedBarrier execution{"", COMPUTE, 0, FRAGMENT, 0, false};
  const RecordedBarrier other_image{"esm shadowmap", COMPUTE, STORAGE_WRITE, FRAGMENT, SAMPLED_READ, false};
  const RecordedBarrier within_compute{"", COMPUTE, STORAGE_WRITE, COMPUTE, SAMPLED_READ, false};
  const Case cases[] = {
      {"a write, memory barrier compute to fragment", "ambient occlusion", memory, true},
      {"a write, execution only", "ambient occlusion", execution, false},
      {"a write, another image's barrier", "ambient occlusion", other_image, false},
      {"a write, compute to compute", "ambient occlusion", within_compute, false},
      {"a read, execution only", "depth buffer", execution, true},
      {"a read, another image's barrier", "depth buffer", other_image, false},
  };
  for (const Case& c : cases) EXPECT_EQ(unordered_accesses(frame(c.image, c.middle)).empty(), c.ordered) << c.label;
}

TEST(AccessCheck, UnknownPipelinesScenesTexturesAndTheUpscalersImagesAreLeftToTheLayer) {
  const std::vector<RecordedCommand> commands = {
      bind("some test pipeline"), dispatch(),
      transition("bark.png", FRAGMENT, 0, FRAGMENT, SAMPLED_READ),
      bind("upscaler accumulate pipeline"), dispatch(),
      transition("upscaler luma history 0", FRAGMENT, 0, FRAGMENT, SAMPLED_READ)};
  EXPECT_EQ(unordered_accesses(commands), std::vector<std::string>{});
}

}  // namespace
