#pragma once
// The renderer's wrapper of the temporal upscaler (src/upscaler): owns the
// upscaler context and its scratch memory, creates the context for a pair of
// sizes, hands out the jitter of a frame and records the upscale into the
// frame's command buffer.
#include <vulkan/vulkan.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/ids.h"
#include "upscaler/upscaler.h"

namespace qm {

struct Device;
struct CommandBuffer;

struct UpscaleInfo {
  CommandBuffer* command_buffer = nullptr;
  ImageId color_image;
  ImageId depth_image;
  ImageId motion_vector_image;
  ImageId output_image;
  bool reset = false;
  float frame_time_delta = 0.0f;  // milliseconds
  std::array<float, 2> jitter{};  // render pixels
  bool sharpening_enabled = false;
  float sharpness = 0.0f;
  float camera_near = 0.0f;
  float camera_far = 0.0f;
  float vertical_field_of_view = 0.0f;  // radians
};

struct Fsr {
  std::shared_ptr<Device> device;
  upscaler::Context context{};
  upscaler::ContextDescription description{};
  VkExtent2D render_size{};
  VkExtent2D display_size{};
  std::vector<std::byte> scratch_memory;  // empty: no context

  explicit Fsr(std::shared_ptr<Device> device);
  ~Fsr();
  Fsr(const Fsr&) = delete;
  Fsr& operator=(const Fsr&) = delete;

  // Creates the context for these sizes, destroying an existing one first.
  // Its errors carry the name "[ERROR][Fsr::Fsr()]".
  void create_context(VkExtent2D render_size, VkExtent2D display_size);
  std::array<float, 2> get_jitter(uint32_t frame_index) const;
  void upscale(const UpscaleInfo& info);
};

}  // namespace qm
