#include "app/application.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "app/camera_path_table.h"
#include "core/command_buffer.h"
#include "core/device.h"
#include "core/swapchain.h"

namespace qm {
namespace {

int64_t steady_nanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool framebuffer_has_area(GLFWwindow* window) {
  int width = 0, height = 0;
  glfwGetFramebufferSize(window, &width, &height);
  return width > 0 && height > 0;
}

}  // namespace

Application::Application()
    : window(std::make_unique<Window>(1920, 1080, "Quenmire")),
      context(std::make_shared<Context>(window->native_handle())),
      path_camera(std::vector<CameraPathSegment>(BUILT_IN_CAMERA_PATH.begin(),
                                                 BUILT_IN_CAMERA_PATH.end())) {
  last_frame_timestamp = steady_nanoseconds();
}

int Application::run() {
  if (!running) return 0;
  while (frame()) {
  }
  return 0;
}

bool Application::frame() {
  const int64_t now = steady_nanoseconds();
  frame_time = float(now - last_frame_timestamp) / 1000000.0f * 0.001f;
  last_frame_timestamp = now;

  window->poll_events();
  // A minimised window has nothing to present to: the swapchain is rebuilt
  // and frames are drawn again once it has an area.
  const bool drawable = framebuffer_has_area(window->glfw_handle());
  if (drawable && (window->input->framebuffer_resized || context->swapchain->needs_recreate)) {
    resize();
  }
  handle_input();
  if (!fly_mode) path_camera.update(*window, frame_time);
  if (drawable) render(fly_mode ? fly_camera.camera_state : path_camera.camera_state);

  // A close request ends the loop after the frame in which it was noticed.
  running = running && !glfwWindowShouldClose(window->glfw_handle());
  return running;
}

void Application::handle_input() {
  if (window->key_pressed(GLFW_KEY_M)) fly_mode = !fly_mode;
  if (fly_mode) fly_camera.update(*window, frame_time);
  fly_camera.update_matrices(*window);
}

void Application::resize() { context->swapchain->recreate(); }

// Clears the acquired image to a colour taken from the view direction and
// presents it.
void Application::render(const CameraState& camera) {
  Swapchain& swapchain = *context->swapchain;
  const std::optional<ImageId> image = swapchain.acquire_next_image();
  if (!image) return;

  CommandBuffer command_buffer(context->device);
  command_buffer.begin();
  command_buffer.cmd_image_memory_transition_barrier(ImageMemoryBarrierInfo{
      .src_stages = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
      .src_access = VK_ACCESS_2_NONE,
      .dst_stages = VK_PIPELINE_STAGE_2_CLEAR_BIT,
      .dst_access = VK_ACCESS_2_TRANSFER_WRITE_BIT,
      .src_layout = VK_IMAGE_LAYOUT_UNDEFINED,
      .dst_layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
      .image_id = *image});
  command_buffer.cmd_image_clear(ImageClearInfo{
      .image_layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
      .clear_value = {.float32 = {0.5f + 0.5f * camera.forward.x, 0.5f + 0.5f * camera.forward.y,
                                  0.5f + 0.5f * camera.forward.z, 1.0f}},
      .image = *image});
  command_buffer.cmd_image_memory_transition_barrier(ImageMemoryBarrierInfo{
      .src_stages = VK_PIPELINE_STAGE_2_CLEAR_BIT,
      .src_access = VK_ACCESS_2_TRANSFER_WRITE_BIT,
      .dst_stages = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT,
      .dst_access = VK_ACCESS_2_NONE,
      .src_layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
      .dst_layout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
      .image_id = *image});
  command_buffer.end();

  const VkCommandBuffer buffers[] = {command_buffer.get_recorded_command_buffer()};
  const VkSemaphore acquire[] = {swapchain.get_acquire_semaphore()};
  const VkSemaphore present[] = {swapchain.get_present_semaphore()};
  const SemaphoreValue timeline[] = {{swapchain.get_timeline_semaphore(), swapchain.get_frame_count()}};
  context->device->submit(SubmitInfo{.command_buffers = buffers,
                                     .wait_binary_semaphores = acquire,
                                     .signal_binary_semaphores = present,
                                     .signal_timeline_semaphores = timeline});
  swapchain.present(present);
  context->device->cleanup_resources();
  fmt::print("CPU frame time {}ms FPS {}\n", frame_time * 1000.0f, 1.0f / frame_time);
}

}  // namespace qm
