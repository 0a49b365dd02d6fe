/*
 * Runs the upscaler on a real device: float images go in as half-float or depth textures, one
 * submission is recorded per step, and the output comes back as floats. create_frame_images comes
 * first, since it makes the four images and fills depth and motion; upload_depth and upload_motion
 * may then replace those contents. A frame goes through record_frame_inputs, Fsr::upscale and, on
 * request, record_output_readback, while bilinear_frame puts a plain blit in place of the
 * upscaler. The steps share the layouts the images are left in: inputs rest in
 * SHADER_READ_ONLY_OPTIMAL, and the output is moved from UNDEFINED at the start of each frame.
 */
#include "upscaler_fixture.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "gpu_submit.h"

namespace qm_upscaler_test {

// Rounds to the nearest half, ties to even, by working on the bits. The exponent is rebiased from
// 127 to 15, so 1.0f (0x3F800000) has field 127, gets exponent 15 and becomes 0x3C00.
uint16_t float_to_half(float value) {
  const uint32_t bits = std::bit_cast<uint32_t>(value);
  const uint32_t sign = (bits >> 16) & 0x8000u;
  const int32_t exponent = int32_t((bits >> 23) & 0xFF) - 127 + 15;
  uint32_t mantissa = bits & 0x7FFFFFu;
  // Infinity keeps a zero mantissa. A NaN gets bit 0x200 set, because its payload is dropped and a
  // zero mantissa would turn it into infinity.
  if (((bits >> 23) & 0xFF) == 0xFF) return uint16_t(sign | 0x7C00u | (mantissa ? 0x200u : 0u));
  // Magnitudes from 65536 up have no finite half and become infinity with the same sign.
  if (exponent >= 31) return uint16_t(sign | 0x7C00u);
  // Below the smallest normal half the result is subnormal, a count of 2^-24 steps with no
  // implicit leading bit.
  if (exponent <= 0) {
    // These magnitudes are under 2^-25, less than half a step, so they round to a signed zero.
    // Float subnormals end here too.
    if (exponent < -10) return uint16_t(sign);
    // The implicit leading 1 has to be made explicit before the shift, as a subnormal half stores
    // it as an ordinary bit.
    mantissa |= 0x800000u;
    // The shift turns the 24-bit mantissa into steps of 2^-24. For 2^-24 itself the exponent is
    // -9, the shift 23, and 0x800000 >> 23 gives 1, the smallest half.
    const uint32_t shift = uint32_t(14 - exponent);
    const uint32_t half = mantissa >> shift;
    const uint32_t rest = mantissa & ((1u << shift) - 1);
    const uint32_t halfway = 1u << (shift - 1);
    // Adding 1 to a full mantissa of 0x3FF gives 0x400, which is the smallest normal half, so the
    // carry needs no special case.
    return uint16_t(sign | (half + ((rest > halfway || (rest == halfway && (half & 1))) ? 1 : 0)));
  }
  uint32_t half = sign | (uint32_t(exponent) << 10) | (mantissa >> 13);
  const uint32_t rest = mantissa & 0x1FFFu;
  // A tie goes up only when the last kept bit is odd. 65520 lies halfway above 65504 (0x7BFF,
  // odd), so it carries to 0x7C00, infinity.
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1))) ++half;  // may carry into the exponent, as it should
  return uint16_t(half);
}

// Exact, since a float can hold every finite half; only float_to_half loses precision.
float half_to_float(uint16_t value) {
  const uint32_t sign = uint32_t(value & 0x8000u) << 16;
  const uint32_t exponent = (value >> 10) & 0x1Fu;
  const uint32_t mantissa = value & 0x3FFu;
  // Covers zero and subnormals, whose value is the mantissa times 2^-24. Negating the magnitude
  // keeps the sign of -0.
  if (exponent == 0) {
    const float magnitude = std::ldexp(float(mantissa), -24);
    return sign ? -magnitude : magnitude;
  }
  // Exponent 31 must map to 255, not to the rebiased 143, or infinity and NaN would come out as
  // ordinary numbers.
  if (exponent == 31) return std::bit_cast<float>(sign | 0x7F800000u | (mantissa << 13));
  return std::bit_cast<float>(sign | ((exponent - 15 + 127) << 23) | (mantissa << 13));
}

namespace {

// A new or discarded image to be written by transfers.
const qm::ImageBarrier TO_TRANSFER_DST{
    .from = {VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED},
    .to = {VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL}};
// Transfer-written, then read by the upscaler's compute shaders.
const qm::ImageBarrier TRANSFER_DST_TO_COMPUTE_READ{
    .from = TO_TRANSFER_DST.to,
    .to = {VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_READ_BIT,
           VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL}};

}  // namespace

// The barrier is taken by value because its image and aspect are overwritten for each entry; the
// caller's copy, often a shared constant, stays as it was.
void record_transitions(qm::CommandBuffer& cmd, qm::ImageBarrier barrier,
                        std::initializer_list<ImageAspect> images) {
  for (const ImageAspect& i : images) {
    barrier.image = i.image;
    barrier.slice.image_aspect = i.aspect;
    cmd.cmd_barrier(barrier);
  }
}

// Blocks until the work is done, so callers may let `record` capture locals by reference and may
// read mapped results right after it returns.
void UpscalerTest::run(const std::function<void(qm::CommandBuffer&)>& record) {
  qm_test::submit_and_wait(device, record);
  device->cleanup_resources();
}

qm::ImageId UpscalerTest::create_image(VkFormat format, VkExtent2D size, VkImageUsageFlags usage,
                                       VkImageAspectFlags aspect, const std::string& name) {
  return device->create_image(qm::image_2d_info(format, size, usage, aspect, name));
}

// Only depth and motion get contents and a layout here. Colour and output are first moved out of
// UNDEFINED by the commands of a frame.
FrameImages UpscalerTest::create_frame_images(VkExtent2D render, VkExtent2D display, float depth,
                                              std::array<float, 2> motion_uv) {
  FrameImages images;
  images.render = render;
  images.display = display;
  constexpr VkImageUsageFlags transfer = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  images.color = create_image(VK_FORMAT_R16G16B16A16_SFLOAT, render, VK_IMAGE_USAGE_SAMPLED_BIT | transfer,
                              VK_IMAGE_ASPECT_COLOR_BIT, "offscreen");
  images.depth = create_image(VK_FORMAT_D32_SFLOAT, render, VK_IMAGE_USAGE_SAMPLED_BIT | transfer,
                              VK_IMAGE_ASPECT_DEPTH_BIT, "depth buffer");
  images.motion = create_image(VK_FORMAT_R16G16_SFLOAT, render, VK_IMAGE_USAGE_SAMPLED_BIT | transfer,
                               VK_IMAGE_ASPECT_COLOR_BIT, "motion vectors");
  images.output = create_image(VK_FORMAT_R16G16B16A16_SFLOAT, display, VK_IMAGE_USAGE_STORAGE_BIT | transfer,
                               VK_IMAGE_ASPECT_COLOR_BIT, "fsr target");
  // Motion leaves its aspect at the colour default; depth has to name its own, or the barrier
  // would not match a depth format.
  const std::initializer_list<ImageAspect> cleared{{images.depth, VK_IMAGE_ASPECT_DEPTH_BIT}, {images.motion}};
  run([&](qm::CommandBuffer& cmd) {
    record_transitions(cmd, TO_TRANSFER_DST, cleared);
    const VkClearDepthStencilValue depth_value{depth, 0};
    const VkImageSubresourceRange depth_range{VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 1};
    vkCmdClearDepthStencilImage(cmd.command_buffer, device->image_slot(images.depth).image,
                                VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &depth_value, 1, &depth_range);
    qm::ImageClearInfo clear{.image_layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL};
    clear.clear_value.float32[0] = motion_uv[0];
    clear.clear_value.float32[1] = motion_uv[1];
    clear.image = images.motion;
    cmd.cmd_image_clear(clear);
    record_transitions(cmd, TRANSFER_DST_TO_COMPUTE_READ, cleared);
  });
  return images;
}

// `depth` must hold render width times height floats: the staging buffer is sized from the vector
// but the copy from the image, so a shorter vector would make the copy read past the buffer.
void UpscalerTest::upload_depth(const FrameImages& images, const std::vector<float>& depth) {
  const qm::BufferId staging = device->create_buffer({.size = depth.size() * sizeof(float),
                                                      .memory_flags = qm::MEMORY_HOST_ACCESS_SEQUENTIAL_WRITE,
                                                      .name = "depth staging"});
  std::copy(depth.begin(), depth.end(), static_cast<float*>(device->get_buffer_host_pointer(staging)));
  const std::initializer_list<ImageAspect> image{{images.depth, VK_IMAGE_ASPECT_DEPTH_BIT}};
  run([&](qm::CommandBuffer& cmd) {
    record_transitions(cmd, TO_TRANSFER_DST, image);
    // A row length and image height left at zero mean tightly packed rows, which matches the
    // vector's row by row order.
    const VkBufferImageCopy region{.imageSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1},
                                   .imageExtent = {images.render.width, images.render.height, 1}};
    vkCmdCopyBufferToImage(cmd.command_buffer, device->buffer_slot(staging).buffer,
                           device->image_slot(images.depth).image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    record_transitions(cmd, TRANSFER_DST_TO_COMPUTE_READ, image);
  });
  // run has already waited for the copy, so the GPU no longer reads the staging buffer.
  device->destroy_buffer(staging);
}

// Two halves per pixel, so 4 bytes each in the staging buffer. As with upload_depth, the vector's
// length must match the render size.
void UpscalerTest::upload_motion(const FrameImages& images, const std::vector<float>& motion_uv) {
  const qm::BufferId staging = device->create_buffer({.size = motion_uv.size() * sizeof(uint16_t),
                                                      .memory_flags = qm::MEMORY_HOST_ACCESS_SEQUENTIAL_WRITE,
                                                      .name = "motion staging"});
  auto* halves = static_cast<uint16_t*>(device->get_buffer_host_pointer(staging));
  for (size_t i = 0; i < motion_uv.size(); ++i) halves[i] = float_to_half(motion_uv[i]);
  run([&](qm::CommandBuffer& cmd) {
    record_transitions(cmd, TO_TRANSFER_DST, {{images.motion}});
    qm::CopyBufferToImageInfo copy{.buffer = staging, .image = images.motion};
    copy.image_extent = {images.render.width, images.render.height, 1};
    cmd.cmd_copy_buffer_to_image(copy);
    record_transitions(cmd, TRANSFER_DST_TO_COMPUTE_READ, {{images.motion}});
  });
  device->destroy_buffer(staging);
}

// `rgba` must hold exactly four floats per pixel of `size`: the buffer is sized from `size` but
// filled by the vector's length, so a longer vector would write past the mapping.
void UpscalerTest::record_color_upload(qm::CommandBuffer& cmd, qm::ImageId image, VkExtent2D size,
                                       const std::vector<float>& rgba) {
  // Four channels of 2 bytes each; a 4 x 2 image takes 64 bytes for 32 floats.
  const size_t bytes = size_t(size.width) * size.height * 8;
  const qm::BufferId staging = device->create_buffer(
      {.size = bytes, .memory_flags = qm::MEMORY_HOST_ACCESS_SEQUENTIAL_WRITE, .name = "colour staging"});
  auto* halves = static_cast<uint16_t*>(device->get_buffer_host_pointer(staging));
  for (size_t i = 0; i < rgba.size(); ++i) halves[i] = float_to_half(rgba[i]);

  record_transitions(cmd, TO_TRANSFER_DST, {{image}});
  qm::CopyBufferToImageInfo copy{.buffer = staging, .image = image};
  copy.image_extent = {size.width, size.height, 1};
  cmd.cmd_copy_buffer_to_image(copy);
  record_transitions(cmd, TRANSFER_DST_TO_COMPUTE_READ, {{image}});
  // The copy is only recorded at this point, so this relies on the device putting off the real
  // release until the submission has finished.
  device->destroy_buffer(staging);
}

// `stages`, `access` and `layout` must describe the output's actual last write, or the copy could
// read stale data or the wrong layout. The caller owns the returned buffer until it passes it to
// read_rgba.
qm::BufferId UpscalerTest::record_output_readback(qm::CommandBuffer& cmd, const FrameImages& images,
                                                  VkPipelineStageFlags2 stages, VkAccessFlags2 access,
                                                  VkImageLayout layout) {
  record_transitions(cmd,
                     {.from = {stages, access, layout},
                      .to = {VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT,
                             VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL}},
                     {{images.output}});
  const VkExtent2D size = images.display;
  const qm::BufferId buffer = device->create_buffer({.size = uint64_t(size.width) * size.height * 8,
                                                     .memory_flags = qm::MEMORY_HOST_ACCESS_RANDOM,
                                                     .name = "readback"});
  const VkBufferImageCopy region{.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
                                 .imageExtent = {size.width, size.height, 1}};
  vkCmdCopyImageToBuffer(cmd.command_buffer, device->image_slot(images.output).image,
                         VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, device->buffer_slot(buffer).buffer, 1,
                         &region);
  // Waiting for the submission does not by itself make the copied bytes visible to the CPU; this
  // barrier to the host stage does.
  cmd.cmd_barrier(qm::GlobalBarrier{.from = {VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT},
                                    .to = {VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT}});
  return buffer;
}

// Consumes the buffer: it is destroyed here, so each readback can be read once, and only after run
// has returned.
std::vector<float> UpscalerTest::read_rgba(qm::BufferId buffer, VkExtent2D size) {
  const auto* halves = static_cast<const uint16_t*>(device->get_buffer_host_pointer(buffer));
  std::vector<float> rgba(size_t(size.width) * size.height * 4);
  for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = half_to_float(halves[i]);
  device->destroy_buffer(buffer);
  return rgba;
}

void UpscalerTest::record_frame_inputs(qm::CommandBuffer& cmd, const FrameImages& images,
                                       const std::vector<float>& color) {
  record_color_upload(cmd, images.color, images.render, color);
  // Starting from UNDEFINED drops the previous output, and it works whether the last frame left
  // the image in GENERAL, in TRANSFER_SRC_OPTIMAL or never used.
  record_transitions(cmd,
                     {.from = TO_TRANSFER_DST.from,
                      .to = {VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                             VK_IMAGE_LAYOUT_GENERAL}},
                     {{images.output}});
}

// `input.color` is dereferenced without a check, so it must be set even though it defaults to
// null.
std::vector<float> UpscalerTest::upscale_frame(qm::Fsr& fsr, const FrameImages& images, const FrameInput& input) {
  qm::BufferId readback;
  run([&](qm::CommandBuffer& cmd) {
    record_frame_inputs(cmd, images, *input.color);
    fsr.upscale({.command_buffer = &cmd,
                 .color_image = images.color,
                 .depth_image = images.depth,
                 .motion_vector_image = images.motion,
                 .output_image = images.output,
                 .reset = input.reset,
                 .frame_time_delta = 16.0f,
                 .jitter = input.jitter,
                 .sharpening_enabled = input.sharpen,
                 .sharpness = input.sharpness,
                 .camera_near = 0.1f,
                 .camera_far = 3.4028235e38f,
                 .vertical_field_of_view = 1.0f});
    if (!input.read_back) return;
    // Names the state the upscaler has to leave the output in: written by compute storage writes,
    // still in GENERAL.
    readback = record_output_readback(cmd, images, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                                      VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, VK_IMAGE_LAYOUT_GENERAL);
  });
  return input.read_back ? read_rgba(readback, images.display) : std::vector<float>{};
}

std::vector<float> UpscalerTest::bilinear_frame(const FrameImages& images, const std::vector<float>& color) {
  qm::BufferId readback;
  run([&](qm::CommandBuffer& cmd) {
    record_color_upload(cmd, images.color, images.render, color);
    // No source access is needed: the barrier that ended the upload already made the writes
    // available, and waiting on its compute stage chains this one after it.
    record_transitions(cmd,
                       {.from = {VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_NONE,
                                 VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
                        .to = {VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT,
                               VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL}},
                       {{images.color}});
    record_transitions(cmd, TO_TRANSFER_DST, {{images.output}});
    qm::BlitImageInfo blit{.src_image = images.color, .dst_image = images.output};
    // Only the far corners are set, so the whole render-size image is stretched over the whole
    // display-size one.
    blit.src_offsets[1] = {int32_t(images.render.width), int32_t(images.render.height), 1};
    blit.dst_offsets[1] = {int32_t(images.display.width), int32_t(images.display.height), 1};
    cmd.cmd_blit_image(blit);
    // The last write here is the blit, so stage, access and layout differ from those in
    // upscale_frame.
    readback = record_output_readback(cmd, images, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    // Puts colour back in the layout it is expected to have between frames. The blit only read it,
    // so ordering and the layout change suffice, with no writes to flush.
    record_transitions(cmd,
                       {.from = {VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_NONE,
                                 VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL},
                        .to = TRANSFER_DST_TO_COMPUTE_READ.to},
                       {{images.color}});
  });
  return read_rgba(readback, images.display);
}

}  // namespace qm_upscaler_test
