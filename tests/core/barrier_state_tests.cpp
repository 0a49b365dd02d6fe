// The barrier-state check (core/barrier.h): which `from` covers the use an
// image range was left in, and what ImageUses reports when one does not.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/barrier.h"
#include "error_message.h"

namespace {

constexpr VkPipelineStageFlags2 COMPUTE = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
// Depth attachments are read and written in both the early and the late fragment tests, so a use
// as depth attachment names both stages.
constexpr VkPipelineStageFlags2 FRAGMENT_TESTS =
    VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT;
constexpr VkAccessFlags2 DEPTH_READ_WRITE =
    VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;

constexpr qm::Use DEPTH_ATTACHMENT{FRAGMENT_TESTS, DEPTH_READ_WRITE, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL};
constexpr qm::Use COMPUTE_READ{COMPUTE, VK_ACCESS_2_SHADER_READ_BIT, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
constexpr qm::Use STORAGE_WRITE{COMPUTE, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, VK_IMAGE_LAYOUT_GENERAL};
// An old layout of UNDEFINED gives up the image's contents, so it need not match the layout the
// image is really in.
constexpr qm::Use DISCARD{VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT,
                          VK_IMAGE_LAYOUT_UNDEFINED};

// The rows change one part of the barrier at a time. A `from` covers the current use when its
// layout is the same or UNDEFINED, its stages reach all stages of the use, and its access includes
// the writes of the use.
TEST(BarrierStates, FromCoversTheUse) {
  struct Case {
    const char* what;
    qm::Use from;
    qm::Use current;
    bool covers;
  };
  // Stages are not compared bit by bit: a source stage also waits for the graphics stages before
  // it, so late tests cover early ones but not the reverse. Broad flags stand for the narrow ones
  // they contain: ALL_COMMANDS includes compute, while ALL_GRAPHICS does not. Missing reads are
  // accepted, since only writes have to be made available.
  const Case cases[] = {
      {"the same use", DEPTH_ATTACHMENT, DEPTH_ATTACHMENT, true},
      {"a discard fits any use", DISCARD, STORAGE_WRITE, true},
      {"another layout", {COMPUTE, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
       STORAGE_WRITE, false},
      {"a stage missing", {COMPUTE, DEPTH_READ_WRITE, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL}, DEPTH_ATTACHMENT,
       false},
      {"the late tests hold the early ones",
       {VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT, VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
        VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL},
       DEPTH_ATTACHMENT, true},
      {"the early tests do not hold the late ones",
       {VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT, DEPTH_READ_WRITE, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL},
       DEPTH_ATTACHMENT, false},
      {"a write missing", {COMPUTE, VK_ACCESS_2_SHADER_READ_BIT, VK_IMAGE_LAYOUT_GENERAL}, STORAGE_WRITE, false},
      {"SHADER_WRITE stands for the storage write", {COMPUTE, VK_ACCESS_2_SHADER_WRITE_BIT, VK_IMAGE_LAYOUT_GENERAL},
       STORAGE_WRITE, true},
      {"reads need no memory dependency", {COMPUTE, VK_ACCESS_2_NONE, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
       COMPUTE_READ, true},
      {"no stage waits for nothing",
       {VK_PIPELINE_STAGE_2_NONE, VK_ACCESS_2_NONE, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL}, COMPUTE_READ, false},
      {"all commands and all memory writes",
       {VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT, VK_IMAGE_LAYOUT_GENERAL}, STORAGE_WRITE,
       true},
      {"all graphics is no compute",
       {VK_PIPELINE_STAGE_2_ALL_GRAPHICS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT, VK_IMAGE_LAYOUT_GENERAL}, STORAGE_WRITE,
       false},
  };
  // Prints the row's description on failure; without it a mismatch would show only two booleans.
  for (const Case& c : cases) EXPECT_EQ(qm::covers(c.from, c.current), c.covers) << c.what;
}

TEST(BarrierStates, AWrongFromNamesTheImageAndBothUses) {
  // ImageUses only keeps records, so made-up ids do and no device is needed.
  const qm::ImageId depth{3, 1};
  qm::ImageUses uses;
  // The first barrier discards, and its `to` becomes the recorded use that the next `from` is held
  // against.
  uses.transition({.image = depth, .from = DISCARD, .to = DEPTH_ATTACHMENT}, "depth buffer");
  // The barrier after the pass assumes the image was read by compute work.
  EXPECT_EQ(qm_test::error_of([&] {
              // Layout, stage and access are all wrong here. The message gives the assumed use
              // first and the recorded one second, each as stages / access / layout.
              uses.transition({.image = depth, .from = COMPUTE_READ, .to = DEPTH_ATTACHMENT}, "depth buffer");
            }),
            "[ERROR][CommandBuffer::cmd_barrier()] Barrier on image \"depth buffer\" from COMPUTE_SHADER / "
            "SHADER_READ / SHADER_READ_ONLY_OPTIMAL but its last use was EARLY_FRAGMENT_TESTS | LATE_FRAGMENT_TESTS / "
            "DEPTH_STENCIL_ATTACHMENT_READ | DEPTH_STENCIL_ATTACHMENT_WRITE / DEPTH_ATTACHMENT_OPTIMAL");
  // The right one passes, and the next barrier is checked against its `to`.
  EXPECT_NO_THROW(uses.transition({.image = depth, .from = DEPTH_ATTACHMENT, .to = COMPUTE_READ}, "depth buffer"));
  // The same barrier a second time: the image is now in COMPUTE_READ, so a `from` of
  // DEPTH_ATTACHMENT no longer fits.
  EXPECT_THROW(uses.transition({.image = depth, .from = DEPTH_ATTACHMENT, .to = COMPUTE_READ}, "depth buffer"),
               std::runtime_error);
}

TEST(BarrierStates, RangesAreTrackedApart) {
  const qm::ImageId texture{5, 2};
  // Has no recorded use when its first barrier comes below. With nothing to compare, any `from` is
  // accepted, even one that is no discard.
  const qm::ImageId other{6, 1};
  constexpr qm::Use TRANSFER_DST{VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL};
  constexpr qm::Use TRANSFER_SRC{VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT,
                                 VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL};
  // One mip level of array layer 0.
  const auto mip = [](uint32_t level) { return qm::ImageMipArraySlice{level, 1, 0, 1, VK_IMAGE_ASPECT_COLOR_BIT}; };
  qm::ImageUses uses;
  const qm::ImageMipArraySlice all_mips{0, 3, 0, 1, VK_IMAGE_ASPECT_COLOR_BIT};
  // A single barrier over levels 0 to 2 records TRANSFER_DST for each of them, and the later
  // barriers then change single levels.
  uses.transition({.image = texture, .slice = all_mips, .from = DISCARD, .to = TRANSFER_DST}, "bark.png");
  // A mip chain: each level from destination to source in turn; mip 1 is
  // still a destination while mip 0 is a source.
  uses.transition({.image = texture, .slice = mip(0), .from = TRANSFER_DST, .to = TRANSFER_SRC}, "bark.png");
  // Level 0 has just become a transfer source, so a second barrier that still takes it for a
  // destination must fail.
  const qm::ImageBarrier mip_0_again{.image = texture, .slice = mip(0), .from = TRANSFER_DST, .to = TRANSFER_SRC};
  EXPECT_THROW(uses.transition(mip_0_again, "bark.png"), std::runtime_error);
  EXPECT_NO_THROW(
      uses.transition({.image = texture, .slice = mip(1), .from = TRANSFER_DST, .to = TRANSFER_SRC}, "bark.png"));
  // Another image's use is its own.
  EXPECT_NO_THROW(uses.transition({.image = other, .slice = mip(0), .from = COMPUTE_READ, .to = COMPUTE_READ}, "x"));
  // A barrier over the whole chain checks every level it covers.
  const qm::ImageBarrier whole_chain{.image = texture, .slice = all_mips, .from = TRANSFER_SRC, .to = COMPUTE_READ};
  // Levels 0 and 1 are in TRANSFER_SRC as the barrier says, but level 2 was never moved on from
  // TRANSFER_DST. One level that does not match is enough to refuse the whole range.
  EXPECT_THROW(uses.transition(whole_chain, "bark.png"), std::runtime_error);
}

}  // namespace
