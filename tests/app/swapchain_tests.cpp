#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "app/window.h"
#include "core/check.h"
#include "core/command_buffer.h"
#include "core/context.h"
#include "core/device.h"
#include "core/swapchain.h"
#include "gpu_submit.h"

namespace {

using namespace std::chrono_literals;

// The frame of the image just acquired: a clear, then the move to the
// present layout; behind the gate's hold when it has one.
std::unique_ptr<qm::CommandBuffer> record_frame(qm::Context& context, qm::ImageId image,
                                                const qm_test::SubmissionGate* gate = nullptr) {
  auto commands = std::make_unique<qm::CommandBuffer>(context.device);
  commands->begin();
  if (gate) gate->hold(*commands);
  const qm::Use cleared{VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL};
  commands->cmd_barrier({.image = image,
                         .from = {VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_NONE, VK_IMAGE_LAYOUT_UNDEFINED},
                         .to = cleared});
  commands->cmd_image_clear({.image_layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                             .clear_value = {.float32 = {0.2f, 0.4f, 0.6f, 1.0f}},
                             .image = image});
  commands->cmd_barrier({.image = image,
                         .from = cleared,
                         .to = {VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_NONE,
                                VK_IMAGE_LAYOUT_PRESENT_SRC_KHR}});
  commands->end();
  return commands;
}

// Records, submits and presents the frame of the image just acquired. A
// test that drives the timeline itself leaves out the frame's timeline
// signal.
void finish_frame(qm::Context& context, qm::ImageId image, bool signal_timeline = true) {
  qm::Swapchain& swapchain = *context.swapchain;
  const std::unique_ptr<qm::CommandBuffer> commands = record_frame(context, image);
  const VkCommandBuffer buffers[] = {commands->get_recorded_command_buffer()};
  const VkSemaphore acquire[] = {swapchain.get_acquire_semaphore()};
  const VkSemaphore present[] = {swapchain.get_present_semaphore()};
  const qm::SemaphoreValue signal[] = {{swapchain.get_timeline_semaphore(), swapchain.get_frame_count()}};
  qm::SubmitInfo submit{.command_buffers = buffers,
                        .wait_binary_semaphores = acquire,
                        .signal_binary_semaphores = present};
  if (signal_timeline) submit.signal_timeline_semaphores = signal;
  context.device->submit(submit);
  swapchain.present(present);
  context.device->cleanup_resources();
}

// One frame of the swapchain's protocol; false when the frame was skipped.
bool draw_frame(qm::Context& context, bool signal_timeline = true) {
  const std::optional<qm::ImageId> image = context.swapchain->acquire_next_image();
  if (!image) return false;
  finish_frame(context, *image, signal_timeline);
  return true;
}

// Reads the value the semaphore has reached so far, without waiting.
uint64_t counter_value(const qm::Context& context, VkSemaphore semaphore) {
  uint64_t value = 0;
  qm::CORE::CHECK_VK_RESULT(vkGetSemaphoreCounterValue(context.device->device, semaphore, &value));
  return value;
}

// Members are built in declaration order and destroyed in reverse: the context needs the window's
// native handle, so it comes second and is gone before the window closes.
class SwapchainTest : public testing::Test {
 protected:
  std::unique_ptr<qm::Window> window = std::make_unique<qm::Window>(256, 160, "Swapchain test");
  std::unique_ptr<qm::Context> context = std::make_unique<qm::Context>(window->native_handle());
  qm::Swapchain& swapchain() { return *context->swapchain; }

  // The window system reports a new size with a delay, so this polls for up to about two seconds.
  // It stops right after the pump that saw the resize, because the next pump would clear the flag.
  // A failed ASSERT here leaves only this helper, not the calling test.
  void pump_until_resized() {
    for (int i = 0; i < 200 && !window->input->framebuffer_resized; ++i) {
      std::this_thread::sleep_for(10ms);
      window->poll_events();
    }
    ASSERT_TRUE(window->input->framebuffer_resized);
  }
};

TEST_F(SwapchainTest, StartsWithTheWindowExtentAndOneIdPerImage) {
  EXPECT_EQ(swapchain().extent.width, 256u);
  EXPECT_EQ(swapchain().extent.height, 160u);
  // A driver may create more images than were asked for, so this is a lower bound.
  EXPECT_GE(swapchain().image_ids.size(), 3u);
  EXPECT_EQ(swapchain().present_semaphores.size(), swapchain().image_ids.size());
  EXPECT_EQ(swapchain().get_frame_count(), 0u);
  EXPECT_FALSE(swapchain().needs_recreate);
  for (qm::ImageId id : swapchain().image_ids) {
    const qm::ImageInfo& info = context->device->info_image(id);
    EXPECT_EQ(info.format, swapchain().surface_format.format);
    EXPECT_EQ(info.extent.width, 256u);
    // The transfer usage is what allows finish_frame() to clear the image directly.
    EXPECT_EQ(info.usage, VkImageUsageFlags(VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT));
  }
  EXPECT_EQ(context->device->info_image(swapchain().image_ids[1]).name, "swapchain 1");
}

TEST_F(SwapchainTest, SemaphoresFollowTheFrameSlotAndTheAcquiredImage) {
  std::set<VkSemaphore> acquire_seen;
  // Six frames go round the three slots twice: frame 1 uses slot 0, frame 3 slot 2, and frame 4
  // slot 0 again.
  for (uint64_t frame = 1; frame <= 6; ++frame) {
    const std::optional<qm::ImageId> image = swapchain().acquire_next_image();
    ASSERT_TRUE(image);
    // The presentation engine picks the image, in no promised order. The acquire semaphore must be
    // handed over before the image is known and so goes by slot, while the present semaphore goes
    // by image.
    EXPECT_EQ(*image, swapchain().image_ids[swapchain().image_index]);
    EXPECT_EQ(swapchain().get_frame_count(), frame);
    EXPECT_EQ(swapchain().slot, (frame - 1) % qm::FRAMES_IN_FLIGHT);
    EXPECT_EQ(swapchain().get_acquire_semaphore(), swapchain().acquire_semaphores[swapchain().slot]);
    EXPECT_EQ(swapchain().get_present_semaphore(), swapchain().present_semaphores[swapchain().image_index]);
    acquire_seen.insert(swapchain().get_acquire_semaphore());
    finish_frame(*context, *image);
  }
  // Exactly one distinct semaphore per slot: slots do not share one, and the second round brings
  // no new ones.
  EXPECT_EQ(acquire_seen.size(), qm::FRAMES_IN_FLIGHT);
}

// Three frames finish on the GPU without reaching timeline value 1. The
// first three acquires go ahead (they wait for 0); the fourth returns only
// once the timeline has reached 1, the value of frame 1. That value comes
// from a submission held back behind a gate until the host opens it (see
// qm_test::SubmissionGate for how the gate keeps Debian 12's layer from
// stalling while one thread opens it and another waits).
TEST_F(SwapchainTest, FourthAcquireWaitsForTheFirstFrame) {
  qm_test::SubmissionGate gate(context->device);
  qm::CommandBuffer frame_one(context->device);
  frame_one.begin();
  gate.hold(frame_one);
  frame_one.end();

  std::atomic<bool> three_done{false}, fourth_done{false};
  uint64_t timeline_after_fourth = 0;
  std::thread frames([&] {
    for (int i = 0; i < 3; ++i) draw_frame(*context, false);
    context->device->wait_idle();
    const VkCommandBuffer buffers[] = {frame_one.get_recorded_command_buffer()};
    const qm::SemaphoreValue wait[] = {gate.wait()};
    const qm::SemaphoreValue signal[] = {{swapchain().get_timeline_semaphore(), 1}};
    context->device->submit(
        {.command_buffers = buffers, .wait_timeline_semaphores = wait, .signal_timeline_semaphores = signal});
    three_done = true;
    ASSERT_TRUE(swapchain().acquire_next_image());
    timeline_after_fourth = counter_value(*context, swapchain().get_timeline_semaphore());
    fourth_done = true;
  });
  // Three frames may take long on a loaded machine; only the fourth must wait.
  for (int i = 0; i < 6000 && !three_done; ++i) std::this_thread::sleep_for(10ms);
  const bool three_without_waiting = three_done;
  if (three_without_waiting) std::this_thread::sleep_for(300ms);
  const bool fourth_before_frame_one = fourth_done;

  gate.open();
  frames.join();

  EXPECT_TRUE(three_without_waiting);
  EXPECT_FALSE(fourth_before_frame_one);
  EXPECT_EQ(timeline_after_fourth, 1u);
  EXPECT_EQ(swapchain().get_frame_count(), 4u);
  EXPECT_EQ(swapchain().slot, 0u);

  // Frame 4 was acquired: finish it as the protocol requires.
  finish_frame(*context, swapchain().image_ids[swapchain().image_index]);
  context->device->wait_idle();
}

// A frame still on the GPU while the swapchain is rebuilt: recreation must
// not destroy the old swapchain and its images under it. The frame is held
// behind a gate (it is not presented: on the software device a present
// waits for the frame to finish) that another thread opens a little later;
// recreate() returns only after that, with the frame finished.
TEST_F(SwapchainTest, RecreateWaitsForTheFrameInFlight) {
  qm_test::SubmissionGate gate(context->device);
  const std::optional<qm::ImageId> image = swapchain().acquire_next_image();
  ASSERT_TRUE(image);
  const std::unique_ptr<qm::CommandBuffer> frame = record_frame(*context, *image, &gate);
  const VkCommandBuffer buffers[] = {frame->get_recorded_command_buffer()};
  const VkSemaphore acquire[] = {swapchain().get_acquire_semaphore()};
  const qm::SemaphoreValue wait[] = {gate.wait()};
  const qm::SemaphoreValue signal[] = {{swapchain().get_timeline_semaphore(), swapchain().get_frame_count()}};
  context->device->submit({.command_buffers = buffers,
                           .wait_binary_semaphores = acquire,
                           .wait_timeline_semaphores = wait,
                           .signal_timeline_semaphores = signal});

  std::atomic<bool> opened{false};
  std::thread opener([&] {
    std::this_thread::sleep_for(300ms);
    opened = true;
    gate.open();
  });
  swapchain().recreate();
  const bool opened_before_return = opened;
  const uint64_t timeline_at_return = counter_value(*context, swapchain().get_timeline_semaphore());
  opener.join();

  EXPECT_TRUE(opened_before_return);
  EXPECT_EQ(timeline_at_return, 1u);
  context->device->wait_idle();
  EXPECT_TRUE(draw_frame(*context));
  EXPECT_EQ(swapchain().get_frame_count(), 2u);
}

TEST_F(SwapchainTest, FrameCountAndSlotContinueAcrossRecreate) {
  ASSERT_TRUE(draw_frame(*context));
  ASSERT_TRUE(draw_frame(*context));
  // A copy, because recreate() replaces the ids in the swapchain.
  const std::vector<qm::ImageId> before = swapchain().image_ids;
  swapchain().recreate();
  EXPECT_EQ(swapchain().get_frame_count(), 2u);
  ASSERT_EQ(swapchain().image_ids.size(), before.size());
  // Fresh ids keep a stale one from silently naming a new image.
  for (size_t i = 0; i < before.size(); ++i) EXPECT_NE(swapchain().image_ids[i], before[i]) << i;
  EXPECT_FALSE(context->device->is_valid(before[0]));
  // The third frame lands in slot (3 - 1) % 3 = 2. A count restarted by the rebuild would give 1
  // and slot 0.
  ASSERT_TRUE(draw_frame(*context));
  EXPECT_EQ(swapchain().get_frame_count(), 3u);
  EXPECT_EQ(swapchain().slot, 2u);
  ASSERT_TRUE(draw_frame(*context));
  EXPECT_EQ(swapchain().slot, 0u);
}

TEST_F(SwapchainTest, ResizeRebuildsForTheNewExtent) {
  ASSERT_TRUE(draw_frame(*context));
  window->set_width(200);
  window->set_height(120);
  // The rebuild has to come after the resize has arrived, or it could still read the old surface
  // size.
  pump_until_resized();
  swapchain().recreate();
  EXPECT_EQ(swapchain().extent.width, 200u);
  EXPECT_EQ(swapchain().extent.height, 120u);
  EXPECT_EQ(context->device->info_image(swapchain().image_ids[0]).extent.width, 200u);
  // Four frames are one more than there are slots, so a slot is also reused after the rebuild.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(draw_frame(*context));
}

// Without a rebuild, a size change makes the presentation engine report the
// swapchain as out of date or suboptimal: frames are skipped or drawn, never
// fatal, until the owner recreates it.
TEST_F(SwapchainTest, AStaleSwapchainIsMarkedForRecreationAndNeverFatal) {
  ASSERT_TRUE(draw_frame(*context));
  window->set_width(300);
  pump_until_resized();
  // Which frame first reports the change is up to the presentation engine, hence up to ten tries.
  // The result is ignored because a skipped frame is as acceptable as a drawn one.
  for (int i = 0; i < 10 && !swapchain().needs_recreate; ++i) draw_frame(*context);
  EXPECT_TRUE(swapchain().needs_recreate);
  swapchain().recreate();
  EXPECT_FALSE(swapchain().needs_recreate);
  EXPECT_EQ(swapchain().extent.width, 300u);
  EXPECT_TRUE(draw_frame(*context));
}

TEST_F(SwapchainTest, HideShowAndIconifyCyclesStayValid) {
  ASSERT_TRUE(draw_frame(*context));
  glfwIconifyWindow(window->glfw_handle());
  window->poll_events();
  glfwRestoreWindow(window->glfw_handle());
  glfwHideWindow(window->glfw_handle());
  window->poll_events();
  // While the window is hidden a frame may be drawn or skipped. Once it is shown and the swapchain
  // rebuilt, each frame must succeed.
  for (int i = 0; i < 3; ++i) draw_frame(*context);
  glfwShowWindow(window->glfw_handle());
  window->poll_events();
  swapchain().recreate();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(draw_frame(*context));
}

TEST_F(SwapchainTest, ReleasingTheContextWithFramesInFlightWaitsForThem) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(draw_frame(*context));
  // The extra reference lets the device outlive the context. No wait_idle() precedes the reset, so
  // the teardown itself has to cope with pending frames, and a final count of 1 shows that nothing
  // else kept the device.
  std::shared_ptr<qm::Device> device = context->device;
  context.reset();  // swapchain first; the device stays with our reference
  EXPECT_EQ(device.use_count(), 1);
}

TEST(ContextWithoutWindow, HasInstanceAndDeviceButNoSwapchain) {
  qm::Context context;
  EXPECT_NE(context.instance->instance, VkInstance(VK_NULL_HANDLE));
  EXPECT_NE(context.device->device, VkDevice(VK_NULL_HANDLE));
  EXPECT_EQ(context.swapchain, nullptr);
}

}  // namespace
