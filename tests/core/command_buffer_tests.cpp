// CommandBuffer: its state machine, the id checks of the recording
// operations, push-constant sizes and a copy round trip through the GPU.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <numeric>
#include <stdexcept>
#include <utility>
#include <vector>

#include "device_internals.h"
#include "gpu_fixture.h"

namespace qm_core_test {
namespace {

using CommandBufferTest = GpuTest;

// A command buffer goes one way, from new to recording to recorded. Each row leaves that path at
// one point and expects the message for it. A second end() gives the same message as a missing
// begin(), because the first one has already ended the recording.
TEST_F(CommandBufferTest, StateMachine) {
  struct Case {
    const char* message;
    std::function<void(qm::CommandBuffer&)> steps;
  };
  const Case cases[] = {
      {"[ERROR][CommandBuffer::begin()] buffer was already recorded",
       [](qm::CommandBuffer& c) { c.begin(); c.end(); c.begin(); }},
      {"[ERROR][CommandBuffer::begin()] begin() called twice", [](qm::CommandBuffer& c) { c.begin(); c.begin(); }},
      {"[ERROR][CommandBuffer::end()] Did not call begin()", [](qm::CommandBuffer& c) { c.end(); }},
      {"[ERROR][CommandBuffer::end()] Did not call begin()", [](qm::CommandBuffer& c) { c.begin(); c.end(); c.end(); }},
      {"[ERROR][CommandBuffer::get_recorded_command_buffer()] Buffer was not yet recorded",
       [](qm::CommandBuffer& c) { c.get_recorded_command_buffer(); }},
      {"[ERROR][CommandBuffer::get_recorded_command_buffer()] Buffer was not yet recorded",
       [](qm::CommandBuffer& c) { c.begin(); c.get_recorded_command_buffer(); }},
      {"[ERROR][CommandBuffer::cmd_end_renderpass()] end_renderpass() called without calling begin_renderpass() first",
       [](qm::CommandBuffer& c) { c.begin(); c.cmd_end_renderpass(); }},
  };
  for (const Case& c : cases) {
    // Each row needs a new buffer, since a recorded one can never begin again.
    qm::CommandBuffer cmd(device);
    EXPECT_EQ(error_of([&] { c.steps(cmd); }), c.message);
  }

  qm::CommandBuffer cmd(device);
  // The regular path: the two flags are never set together, and the handle can be fetched only
  // once recorded is set.
  EXPECT_FALSE(cmd.recording || cmd.recorded);
  cmd.begin();
  EXPECT_TRUE(cmd.recording);
  cmd.end();
  EXPECT_FALSE(cmd.recording);
  EXPECT_TRUE(cmd.recorded);
  EXPECT_EQ(cmd.get_recorded_command_buffer(), cmd.command_buffer);
}

TEST_F(CommandBufferTest, DestructorQueuesPoolWithCurrentValue) {
  run([](qm::CommandBuffer&) {});  // value 1; that buffer is queued at 1
  { qm::CommandBuffer unused(device); }
  // One entry from the buffer run() submitted and one from the unused buffer. New entries go to
  // the back, so back() below is the unused one.
  ASSERT_EQ(qm::DeviceInternals::command_buffer_zombies(*device).size(), 2u);
  // The unused buffer was never submitted and has no value of its own. It gets the device's
  // current one, so its pool waits for all work submitted before it was destroyed.
  EXPECT_EQ(qm::DeviceInternals::command_buffer_zombies(*device).back().value, 1u);
  // Frees the entries whose value the GPU has reached; both carry value 1, so both go.
  device->cleanup_resources();
  EXPECT_TRUE(qm::DeviceInternals::command_buffer_zombies(*device).empty());
}

// Shows that each operation refuses a bad id, and in which order the ids are looked at. Where a
// row passes several bad ids, the expected message names the one checked first.
TEST_F(CommandBufferTest, RecordingOperationsCheckTheirIds) {
  const qm::BufferId buffer = device->create_buffer({256, 0, "buffer"});
  const qm::ImageId image =
      device->create_image(image_2d(4, 4, VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT));
  // The slot of a live buffer with the next version: the index alone would pass, so only the
  // version check can refuse it.
  const qm::BufferId bad_buffer{buffer.index, buffer.version + 1};
  // The slot after the image's own, in which this test creates nothing.
  const qm::ImageId bad_image{image.index + 1, 1};

  using C = qm::CommandBuffer;
  const std::pair<const char*, std::function<void(C&)>> cases[] = {
      {"[ERROR][CommandBuffer::cmd_copy_buffer()] Received invalid src buffer ID",
       [&](C& c) { c.cmd_copy_buffer({bad_buffer, 0, bad_buffer, 0, 4}); }},
      {"[ERROR][CommandBuffer::cmd_copy_buffer()] Received invalid dst buffer ID",
       [&](C& c) { c.cmd_copy_buffer({buffer, 0, bad_buffer, 0, 4}); }},
      {"[ERROR][CommandBuffer::cmd_image_memory_transition_barrier()] Received invalid image ID",
       [&](C& c) {
         qm::ImageMemoryBarrierInfo barrier;
         barrier.image_id = bad_image;
         c.cmd_image_memory_transition_barrier(barrier);
       }},
      {"[ERROR][cmd_pipeline_barrier()] Received invalid image ID",
       [&](C& c) { c.cmd_barrier({.image = bad_image}); }},
      {"[ERROR][CommandBuffer::cmd_copy_buffer_to_image()] Received invalid image ID",
       [&](C& c) {
         qm::CopyBufferToImageInfo copy;
         // Both ids are bad and the image is the one reported, so it is checked before the buffer.
         copy.buffer = bad_buffer;
         copy.image = bad_image;
         c.cmd_copy_buffer_to_image(copy);
       }},
      {"[ERROR][CommandBuffer::cmd_copy_buffer_to_image()] Received invalid buffer ID",
       [&](C& c) {
         qm::CopyBufferToImageInfo copy;
         copy.buffer = bad_buffer;
         // With a valid image the check gets as far as the buffer.
         copy.image = image;
         c.cmd_copy_buffer_to_image(copy);
       }},
      {"[ERROR][CommandBuffer::cmd_blit_image()] Received invalid src image ID",
       [&](C& c) {
         qm::BlitImageInfo blit;
         blit.src_image = bad_image;
         blit.dst_image = bad_image;
         c.cmd_blit_image(blit);
       }},
      {"[ERROR][CommandBuffer::cmd_blit_image()] Received invalid dst image ID",
       [&](C& c) {
         qm::BlitImageInfo blit;
         // A valid source lets the check reach the destination; in the row above both were bad and
         // the source was named.
         blit.src_image = image;
         blit.dst_image = bad_image;
         c.cmd_blit_image(blit);
       }},
      {"[ERROR][CommandBuffer::cmd_image_clear()] Received invalid image ID",
       [&](C& c) {
         qm::ImageClearInfo clear;
         clear.image = bad_image;
         c.cmd_image_clear(clear);
       }},
      {"[ERROR][CommandBuffer::cmd_set_index_buffer()] Received invalid buffer ID",
       [&](C& c) { c.cmd_set_index_buffer({bad_buffer, 0, VK_INDEX_TYPE_UINT16}); }},
      {"[ERROR][CommandBuffer::cmd_begin_renderpass()] Invalid color image id",
       [&](C& c) {
         qm::RenderPassBeginInfo pass;
         // The first colour attachment is valid and the second is not, so checking only the first
         // would miss it. The depth image is bad too, but colour comes first.
         pass.color_attachments = {{image}, {bad_image}};
         pass.depth_attachment = qm::RenderAttachmentInfo{bad_image};
         c.cmd_begin_renderpass(pass);
       }},
      {"[ERROR][CommandBuffer::cmd_begin_renderpass()] Invalid depth image id",
       [&](C& c) {
         qm::RenderPassBeginInfo pass;
         pass.depth_attachment = qm::RenderAttachmentInfo{bad_image};
         // Also bad, to show that depth is checked before stencil.
         pass.stencil_attachment = qm::RenderAttachmentInfo{bad_image};
         c.cmd_begin_renderpass(pass);
       }},
      {"[ERROR][CommandBuffer::cmd_begin_renderpass()] Invalid stencil image id",
       [&](C& c) {
         qm::RenderPassBeginInfo pass;
         pass.stencil_attachment = qm::RenderAttachmentInfo{bad_image};
         c.cmd_begin_renderpass(pass);
       }},
  };
  for (const auto& [message, record] : cases) {
    qm::CommandBuffer cmd(device);
    cmd.begin();
    const auto& run = record;  // clang 14 captures no structured binding
    EXPECT_EQ(error_of([&] { run(cmd); }), message);
    // A refused render pass must not count as begun, or the buffer would believe it is inside one.
    // The end() that follows shows that the buffer is still recording after the error.
    EXPECT_FALSE(cmd.in_renderpass);
    cmd.end();
  }
}

// The harness turns the device's barrier checks on in every build: a
// barrier that assumes a use the image is not in fails before it is
// recorded, and with the checks off the same barrier is recorded as it is.
TEST_F(CommandBufferTest, ABarrierFromTheWrongUseIsCaught) {
  const qm::ImageId image = device->create_image(
      image_2d(4, 4, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, "target"));
  const qm::Use discard{VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED};
  const qm::Use attachment{VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                           VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  const qm::Use sampled{VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  // The right layout (the layer checks layouts itself), the wrong stage and
  // access: what a barrier looks like that was moved behind another pass.
  const qm::Use shaded{VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                       VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  // The first round relies on the checks being on; stop here if the harness did not enable them.
  ASSERT_TRUE(device->check_barriers);
  for (const bool checked : {true, false}) {
    device->check_barriers = checked;
    // A new buffer for each round, whose first barrier discards. That fits whatever use the round
    // before left the image in.
    qm::CommandBuffer cmd(device);
    cmd.begin();
    cmd.cmd_barrier({.image = image, .from = discard, .to = attachment});
    // Run under both settings: with checks it must throw, without them it must go through.
    const auto wrong = [&] { cmd.cmd_barrier({.image = image, .from = shaded, .to = attachment}); };
    if (checked) {
      EXPECT_EQ(error_of(wrong),
                "[ERROR][CommandBuffer::cmd_barrier()] Barrier on image \"target\" from FRAGMENT_SHADER / "
                "SHADER_SAMPLED_READ / COLOR_ATTACHMENT_OPTIMAL but its last use was COLOR_ATTACHMENT_OUTPUT / "
                "COLOR_ATTACHMENT_WRITE / COLOR_ATTACHMENT_OPTIMAL");
      // The error came before anything was recorded, so the same buffer takes the right barrier
      // afterwards.
      EXPECT_NO_THROW(cmd.cmd_barrier({.image = image, .from = attachment, .to = sampled}));
    } else {
      EXPECT_NO_THROW(wrong());  // recorded, never submitted
    }
    cmd.end();
  }
  device->destroy_image(image);
}

// The two older barrier operations, kept for their interface, record the
// barriers cmd_barrier records: their source and destination fields are the
// two uses, and the barrier-state check sees them.
TEST_F(CommandBufferTest, TheOlderBarrierRecordsGoThroughCmdBarrier) {
  const qm::ImageId image = device->create_image(
      image_2d(4, 4, VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, "cleared"));
  // The source fields keep their defaults: a new image has no earlier use to wait for and no
  // contents to keep.
  const qm::ImageMemoryBarrierInfo to_clear{.dst_stages = VK_PIPELINE_STAGE_2_CLEAR_BIT,
                                            .dst_access = VK_ACCESS_2_TRANSFER_WRITE_BIT,
                                            .dst_layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                            .image_id = image};
  // Not const, because the source is corrected further down. The source layout is right from the
  // start, so only stage and access can cause the error.
  qm::ImageMemoryBarrierInfo to_read{.src_stages = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                                     .src_access = VK_ACCESS_2_SHADER_READ_BIT,
                                     .dst_stages = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                                     .dst_access = VK_ACCESS_2_SHADER_READ_BIT,
                                     .src_layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                     .dst_layout = VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL,
                                     .image_id = image};
  run([&](qm::CommandBuffer& cmd) {
    cmd.cmd_image_memory_transition_barrier(to_clear);
    // The empty slice stands for its default range. The colour has unequal channels, so the probe
    // at the end can tell it from plain black or white.
    cmd.cmd_image_clear({VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, {{0.0f, 1.0f, 1.0f, 1.0f}}, image, {}});
    // Compute work is not what the image was left to.
    EXPECT_EQ(error_of([&] { cmd.cmd_image_memory_transition_barrier(to_read); }),
              "[ERROR][CommandBuffer::cmd_barrier()] Barrier on image \"cleared\" from COMPUTE_SHADER / SHADER_READ / "
              "TRANSFER_DST_OPTIMAL but its last use was CLEAR / TRANSFER_WRITE / TRANSFER_DST_OPTIMAL");
    // Now the source names the clear itself, which is the use the image was left in.
    to_read.src_stages = VK_PIPELINE_STAGE_2_CLEAR_BIT;
    to_read.src_access = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    cmd.cmd_image_memory_transition_barrier(to_read);
    // The other older operation. It names no image, only stages and access, so no layout changes.
    cmd.cmd_memory_barrier({VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                            VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_READ_BIT});
  });
  // The texel still has the clear colour: the transition to reading started from the true layout
  // and so kept the contents.
  EXPECT_EQ(probe(image, false), (std::array<float, 4>{0.0f, 1.0f, 1.0f, 1.0f}));
  device->destroy_image(image);
}

TEST_F(CommandBufferTest, PushConstantSizeLimit) {
  // One byte more than the limit, so even the call that must be refused points at memory that
  // exists.
  const std::vector<uint8_t> block(129, 0);
  qm::CommandBuffer cmd(device);
  cmd.begin();
  // 128 bytes is the push-constant size that every Vulkan device must offer.
  EXPECT_NO_THROW(cmd.cmd_push_constants(block.data(), 128));
  // Vulkan wants a multiple of four bytes and 50 is none, yet callers of this method may pass such
  // a size.
  EXPECT_NO_THROW(cmd.cmd_push_constants(block.data(), 50));
  // Vulkan itself allows no push of zero bytes; here an empty block is accepted.
  EXPECT_NO_THROW(cmd.cmd_push_constants(block.data(), 0));
  // Too much data is refused, not cut off at the limit.
  EXPECT_THROW(cmd.cmd_push_constants(block.data(), 129), std::out_of_range);
  cmd.end();
}

TEST_F(CommandBufferTest, CopyRoundTripThroughDeviceBuffer) {
  constexpr uint32_t count = 4096;
  const qm::BufferId upload = device->create_buffer({count * 4, qm::MEMORY_HOST_ACCESS_SEQUENTIAL_WRITE, "upload"});
  // 64 bytes larger than the data, which lets the data start at offset 64 and still fit.
  const qm::BufferId gpu = device->create_buffer({count * 4 + 64, 0, "gpu"});
  const qm::BufferId readback = device->create_buffer({count * 4, qm::MEMORY_HOST_ACCESS_RANDOM, "readback"});
  std::vector<uint32_t> data(count);
  // Every word is different, 0x1000 to 0x1FFF, so a word that lands in the wrong place is noticed.
  std::iota(data.begin(), data.end(), 0x1000u);
  std::memcpy(device->get_buffer_host_pointer(upload), data.data(), count * 4);

  run([&](qm::CommandBuffer& cmd) {
    cmd.cmd_copy_buffer({upload, 0, gpu, 64, count * 4});
    // Without this the second copy could read the device buffer before the first one's writes are
    // visible. Both are copies, so the stage is the same on both sides and only the access
    // differs.
    cmd.cmd_barrier(qm::GlobalBarrier{.from = {VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT},
                                      .to = {VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT}});
    // Back with the halves swapped, so that both offsets matter.
    cmd.cmd_copy_buffer({gpu, 64, readback, count * 2, count * 2});
    // count * 2 bytes are 8192, half of the 16384. The second half of the data goes to the front
    // of the readback buffer, and the copy above puts the first half behind it.
    cmd.cmd_copy_buffer({gpu, 64 + count * 2, readback, 0, count * 2});
  });
  // Destroying the upload buffer and cleaning up must leave the readback buffer and its mapped
  // pointer usable, as it is read only after this.
  device->destroy_buffer(upload);
  device->cleanup_resources();

  const auto* back = static_cast<const uint32_t*>(device->get_buffer_host_pointer(readback));
  // The swap in numbers: back[0] is data[2048], and back[2048] is data[4096 % 4096], which is
  // data[0].
  for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(back[i], data[(i + count / 2) % count]) << i;
}

TEST_F(CommandBufferTest, ClearAndBlitImages) {
  qm::ImageInfo info =
      image_2d(8, 8, VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT);
  const qm::ImageId src = device->create_image(info);
  // The destination gets a second level of 4 by 4 below its 8 by 8, so the clear and the blit can
  // be told apart by level.
  info.mip_level_count = 2;
  const qm::ImageId dst = device->create_image(info);
  const qm::BufferId pixels = device->create_buffer({8 * 8 * 4, qm::MEMORY_HOST_ACCESS_SEQUENTIAL_WRITE, "pixels"});
  // Every byte is 0x7F, so all four channels hold 127 and their order does not matter.
  std::memset(device->get_buffer_host_pointer(pixels), 0x7F, 8 * 8 * 4);

  run([&](qm::CommandBuffer& cmd) {
    const qm::Use transfer_dst{VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                               VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL};
    const qm::ImageMipArraySlice both_mips{.level_count = 2};
    // No `from` is given: both images are new and have nothing to keep.
    cmd.cmd_barrier({.image = src, .to = transfer_dst});
    cmd.cmd_barrier({.image = dst, .slice = both_mips, .to = transfer_dst});

    qm::CopyBufferToImageInfo copy;
    copy.buffer = pixels;
    copy.image = src;
    copy.image_extent = {8, 8, 1};
    cmd.cmd_copy_buffer_to_image(copy);
    qm::ImageClearInfo clear;
    clear.image_layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    clear.image = dst;
    // Clears both levels. The colour stays at its default, which the first probe below expects to
    // be zero.
    clear.image_slice.level_count = 2;
    cmd.cmd_image_clear(clear);

    // The blit reads the source, which therefore changes from copy destination to transfer source.
    // The wait on transfer work makes the copied pixels visible to the blit.
    cmd.cmd_barrier({.image = src,
                     .from = transfer_dst,
                     .to = {VK_PIPELINE_STAGE_2_BLIT_BIT, VK_ACCESS_2_TRANSFER_READ_BIT,
                            VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL}});
    // The destination keeps its layout, but the clear and the blit both write level 1. Without an
    // order between them the clear could wipe out the blitted pixels.
    cmd.cmd_barrier(qm::GlobalBarrier{.from = {VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT},
                                      .to = {VK_PIPELINE_STAGE_2_BLIT_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT}});

    qm::BlitImageInfo blit;
    blit.src_image = src;
    blit.dst_image = dst;
    blit.dst_mip_level = 1;
    // The second offset is the far corner, just past the last pixel; the first stays at its
    // default, the origin. So the whole 8 by 8 image is read.
    blit.src_offsets[1] = {8, 8, 1};
    // Level 1 of an 8 by 8 image is 4 by 4, so the blit halves the image and fills the level.
    blit.dst_offsets[1] = {4, 4, 1};
    cmd.cmd_blit_image(blit);

    // One barrier is enough for both levels: the clear and the blit left them in the same layout,
    // and ALL_TRANSFER waits for both operations.
    cmd.cmd_barrier({.image = dst,
                     .slice = both_mips,
                     .from = transfer_dst,
                     .to = {VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                            VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL}});
  });
  const float grey = 127.0f / 255.0f;
  // Level 0 was cleared and not blitted to, so anything but zero means the blit hit the wrong
  // level.
  EXPECT_EQ(probe(dst, false, 0), (std::array<float, 4>{0, 0, 0, 0}));  // the clear
  const std::array<float, 4> blitted = probe(dst, false, 1);
  // One step of an 8-bit channel is 1/255, about 0.0039, so the tolerance allows for rounding but
  // not for a value that is off by one. Averaging equal pixels leaves them at 127.
  for (float channel : blitted) EXPECT_NEAR(channel, grey, 1e-3);
}

}  // namespace
}  // namespace qm_core_test
