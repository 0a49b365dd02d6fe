#pragma once
// A real device under the validation layer of the test harness, the four
// images the renderer hands to the upscaler, and helpers that upload a
// colour frame, run the upscaler through `Fsr` and read the output back.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/command_buffer.h"
#include "core/device.h"
#include "core/instance.h"
#include "error_message.h"
#include "renderer/fsr.h"

namespace qm_upscaler_test {

uint16_t float_to_half(float value);
float half_to_float(uint16_t value);

using qm_test::error_of;

struct FrameImages {
  VkExtent2D render{};
  VkExtent2D display{};
  qm::ImageId color;   // R16G16B16A16_SFLOAT, render size, SHADER_READ_ONLY_OPTIMAL between frames
  qm::ImageId depth;   // D32_SFLOAT, render size, SHADER_READ_ONLY_OPTIMAL
  qm::ImageId motion;  // R16G16_SFLOAT, render size, SHADER_READ_ONLY_OPTIMAL
  qm::ImageId output;  // R16G16B16A16_SFLOAT, display size
};

// An image and the aspect its barrier names.
struct ImageAspect {
  qm::ImageId image;
  VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT;
};

// Records `barrier` once for each image, in the order given.
void record_transitions(qm::CommandBuffer& cmd, qm::ImageBarrier barrier,
                        std::initializer_list<ImageAspect> images);

struct FrameInput {
  const std::vector<float>* color = nullptr;  // render-size RGBA
  std::array<float, 2> jitter{};
  bool reset = false;
  bool sharpen = false;
  float sharpness = 0.0f;
  bool read_back = false;
};

struct UpscalerTest : testing::Test {
  std::shared_ptr<qm::Instance> instance = std::make_shared<qm::Instance>();
  std::shared_ptr<qm::Device> device = std::make_shared<qm::Device>(instance);

  // Records, submits with no semaphores, waits for the device, cleans up.
  void run(const std::function<void(qm::CommandBuffer&)>& record);
  qm::ImageId create_image(VkFormat format, VkExtent2D size, VkImageUsageFlags usage, VkImageAspectFlags aspect,
                           const std::string& name);
  // Depth cleared to `depth`, motion vectors to `motion_uv` (previous -
  // current, UV units), both left in SHADER_READ_ONLY_OPTIMAL.
  FrameImages create_frame_images(VkExtent2D render, VkExtent2D display, float depth = 0.5f,
                                  std::array<float, 2> motion_uv = {0.0f, 0.0f});
  // Replaces the depth of `images` with `depth` (render size, row by row),
  // left in SHADER_READ_ONLY_OPTIMAL.
  void upload_depth(const FrameImages& images, const std::vector<float>& depth);
  // Replaces the motion vectors of `images` with `motion_uv` (render size,
  // row by row, two floats per pixel), left in SHADER_READ_ONLY_OPTIMAL.
  void upload_motion(const FrameImages& images, const std::vector<float>& motion_uv);
  // Copies RGBA floats (as half floats) into a render-size colour image and
  // leaves it in SHADER_READ_ONLY_OPTIMAL for compute reads.
  void record_color_upload(qm::CommandBuffer& cmd, qm::ImageId image, VkExtent2D size, const std::vector<float>& rgba);
  // Moves the output from `layout`, last written by `stages` with `access`,
  // to TRANSFER_SRC_OPTIMAL and records its copy into a new host buffer;
  // read it with read_rgba after the submission.
  qm::BufferId record_output_readback(qm::CommandBuffer& cmd, const FrameImages& images, VkPipelineStageFlags2 stages,
                                      VkAccessFlags2 access, VkImageLayout layout);
  std::vector<float> read_rgba(qm::BufferId buffer, VkExtent2D size);
  // What every frame records before the upscaler runs: the colour upload,
  // and the output moved to GENERAL for the upscaler's storage writes.
  void record_frame_inputs(qm::CommandBuffer& cmd, const FrameImages& images, const std::vector<float>& color);

  // One frame: upload, output to GENERAL, Fsr::upscale, optional read back
  // (empty otherwise).
  std::vector<float> upscale_frame(qm::Fsr& fsr, const FrameImages& images, const FrameInput& input);
  // The renderer's bypass: the colour image blitted with a linear filter
  // onto the output.
  std::vector<float> bilinear_frame(const FrameImages& images, const std::vector<float>& color);
};

}  // namespace qm_upscaler_test
