/*
 * Reads a finished frame back from the GPU in two steps that share pending_capture. One method
 * records a scaled blit of the source into an image of its own and a copy of that image into a
 * host-readable buffer; the other waits for the device, hands the bytes out and frees both. The
 * frame's commands must be submitted between the two calls, because the wait covers submitted work
 * only.
 */
#include "renderer/renderer.h"

#include <cstring>

#include "core/context.h"
#include "core/device.h"
#include "renderer/targets.h"

namespace qm {

void Renderer::record_capture(CommandBuffer& cmd, ImageId source, VkExtent2D source_size, VkExtent2D display) {
  Device& device = *context->device;
  capture_requested = false;
  // A capture that was never taken is dropped here, so at most one is pending.
  if (pending_capture) {
    device.destroy_image(pending_capture->image);
    device.destroy_buffer(pending_capture->buffer);
  }
  const VkFormat format = context->swapchain->surface_format.format;
  PendingCapture capture;
  capture.extent = display;
  capture.format = format;
  capture.image = device.create_image(image_2d_info(format, display,
                                                    VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                                                    VK_IMAGE_ASPECT_COLOR_BIT, CAPTURE_IMAGE_NAME));
  // Four bytes per pixel, widened to 64 bits before multiplying: 1920 x 1080 gives 8,294,400
  // bytes.
  capture.buffer = device.create_buffer(
      {uint64_t(display.width) * display.height * 4, MEMORY_HOST_ACCESS_RANDOM, "capture readback"});
  pending_capture = capture;

  // The same blit as onto the swapchain image, into an image that can be
  // read back.
  cmd.cmd_barrier({.image = capture.image,
                   .from = {VK_PIPELINE_STAGE_2_NONE, VK_ACCESS_2_NONE, VK_IMAGE_LAYOUT_UNDEFINED},
                   .to = TRANSFER_DESTINATION});
  blit_whole(cmd, source, source_size, capture.image, display);
  cmd.cmd_barrier({.image = capture.image, .from = TRANSFER_DESTINATION, .to = TRANSFER_SOURCE});
  // Buffer row length and image height stay zero, which means tightly packed rows, as
  // take_capture's single memcpy expects.
  VkBufferImageCopy region{};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {display.width, display.height, 1};
  vkCmdCopyImageToBuffer(cmd.command_buffer, device.image_slot(capture.image).image,
                         VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, device.buffer_slot(capture.buffer).buffer, 1, &region);
  cmd.cmd_barrier(GlobalBarrier{.from = {VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT},
                                .to = {VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT}});
}

std::optional<Capture> Renderer::take_capture() {
  if (!pending_capture) return std::nullopt;
  Device& device = *context->device;
  device.wait_idle();
  Capture capture;
  capture.extent = pending_capture->extent;
  capture.format = pending_capture->format;
  capture.pixels.resize(size_t(capture.extent.width) * capture.extent.height * 4);
  // Pixels keep the swapchain's format and channel order; capture.format tells the reader which.
  std::memcpy(capture.pixels.data(), device.get_buffer_host_pointer(pending_capture->buffer), capture.pixels.size());
  device.destroy_image(pending_capture->image);
  device.destroy_buffer(pending_capture->buffer);
  pending_capture.reset();
  return capture;
}

}  // namespace qm
