#pragma once
// A real device under the validation layer, with the small amount of
// plumbing the shader-program tests need: host-visible buffers read by
// device address, images filled from and read back into host memory, the
// compiled programs from src/shaders/bin and camera records.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/command_buffer.h"
#include "core/device.h"
#include "core/instance.h"
#include "core/pipeline.h"
#include "shaders/gpu_types.h"

namespace qm_shader_test {

using qm::gpu::mat4;
using qm::gpu::vec3;

inline constexpr VkPipelineStageFlags2 COMPUTE = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;
inline constexpr VkAccessFlags2 SHADER_RW = VK_ACCESS_2_SHADER_READ_BIT | VK_ACCESS_2_SHADER_WRITE_BIT;

// A camera as both cameras build it: look-at view, infinite reversed-depth
// projection with y flipped, frustum vectors; every CameraInfo matrix filled
// (no jitter, previous view-projection as given). A zooming fly camera
// narrows its projection but keeps the frustum vectors of its unzoomed field
// of view: frustum_vector_fov, when not 0.
struct TestCamera {
  vec3 position;
  vec3 forward;
  float near = 0.1f;
  float vertical_fov = 1.2217305f;  // 70 degrees
  float aspect = 16.0f / 9.0f;
  float frustum_vector_fov = 0.0f;
};
qm::gpu::CameraInfo make_camera_info(const TestCamera& camera, const mat4& previous_view_projection = {});

mat4 multiply(const mat4& a, const mat4& b);
mat4 inverse(const mat4& m);
std::array<float, 4> transform(const mat4& m, std::array<float, 4> v);

// IEEE half precision, for the 16-bit float images.
uint16_t to_half(float value);
float from_half(uint16_t value);

// Octahedral 8 + 8 normal packing as the prepass writes it.
uint16_t pack_normal(vec3 n);

struct ShaderTest : testing::Test {
  std::shared_ptr<qm::Instance> instance = std::make_shared<qm::Instance>();
  std::shared_ptr<qm::Device> device = std::make_shared<qm::Device>(instance);

  static std::filesystem::path program(const std::string& file);

  // Records with `record`, submits, waits until the device is idle and runs
  // the deferred destruction.
  void run(const std::function<void(qm::CommandBuffer&)>& record);

  qm::Pipeline compute_pipeline(const std::string& file, uint32_t push_constant_size);

  // Host-visible buffer with the given contents (zero-filled beyond them).
  qm::BufferId host_buffer(const void* data, size_t size, size_t capacity = 0);
  template <typename T>
  qm::BufferId host_buffer(const std::vector<T>& values) {
    return host_buffer(values.data(), values.size() * sizeof(T));
  }
  template <typename T>
  std::vector<T> read_buffer(qm::BufferId id, size_t count) {
    std::vector<T> values(count);
    std::memcpy(values.data(), device->get_buffer_host_pointer(id), count * sizeof(T));
    return values;
  }
  uint64_t address(qm::BufferId id) const { return device->get_buffer_device_address(id); }

  // A 2D image (array layers side by side in `pixels`, layer after layer)
  // filled through a staging copy and left in `layout`, ready for compute
  // and fragment reads and writes. The usage gains TRANSFER_SRC and
  // TRANSFER_DST.
  qm::ImageId filled_image(qm::ImageInfo info, const void* pixels, size_t size, VkImageLayout layout);
  // The whole image (all layers) copied back; `layout` is its layout now and
  // after the copy, `stages` / `access` the writes to wait for.
  std::vector<uint8_t> read_image(qm::ImageId id, VkImageLayout layout,
                                  VkPipelineStageFlags2 stages = COMPUTE,
                                  VkAccessFlags2 access = VK_ACCESS_2_SHADER_WRITE_BIT);
  template <typename T>
  std::vector<T> read_image_as(qm::ImageId id, VkImageLayout layout, VkPipelineStageFlags2 stages = COMPUTE,
                               VkAccessFlags2 access = VK_ACCESS_2_SHADER_WRITE_BIT) {
    const std::vector<uint8_t> bytes = read_image(id, layout, stages, access);
    std::vector<T> values(bytes.size() / sizeof(T));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
    return values;
  }

  // The three samplers of the renderer.
  qm::SamplerId linear_sampler();
  qm::SamplerId repeat_sampler();
  qm::SamplerId no_mip_sampler();
};

}  // namespace qm_shader_test
