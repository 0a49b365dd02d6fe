#pragma once
// A real device on the machine's Vulkan driver, under the validation layer
// of the test harness, with helpers to submit work and wait for it.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/check.h"
#include "core/command_buffer.h"
#include "core/device.h"
#include "core/instance.h"
#include "core/pipeline.h"
#include "error_message.h"
#include "gpu_submit.h"

namespace qm_core_test {

// A 2D image with one mip level and one array layer.
inline qm::ImageInfo image_2d(uint32_t width, uint32_t height, VkImageUsageFlags usage, const char* name = "",
                              VkFormat format = VK_FORMAT_R8G8B8A8_UNORM,
                              VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT) {
  return qm::image_2d_info(format, {width, height}, usage, aspect, name);
}

struct GpuTest : testing::Test {
  std::shared_ptr<qm::Instance> instance = std::make_shared<qm::Instance>();
  std::shared_ptr<qm::Device> device = std::make_shared<qm::Device>(instance);

  // Records with `record`, submits with no semaphores and waits for the
  // device to be idle.
  void run(const std::function<void(qm::CommandBuffer&)>& record, const qm::SubmitInfo& extra = {}) {
    qm_test::submit_and_wait(device, record, extra);
  }

  uint64_t gpu_counter() const {
    uint64_t value = 0;
    vkGetSemaphoreCounterValue(device->device, device->main_gpu_semaphore, &value);
    return value;
  }

  static std::filesystem::path shader(const char* name) { return std::filesystem::path(QM_CORE_TEST_SHADER_DIR) / name; }

  // Texel (0, 0) of mip `lod`, read by a compute shader through the bindless
  // storage-image array (the image in GENERAL) or the sampled-image array
  // (READ_ONLY_OPTIMAL), written to a buffer reached through the
  // storage-buffer array.
  std::array<float, 4> probe(qm::ImageId image, bool from_storage, int lod = 0) {
    struct Push {
      uint32_t buffer_index, word_offset, image_index, sampler_index, from_storage;
      int32_t lod;
    };
    qm::SamplerInfo nearest;
    nearest.magnification_filter = nearest.minification_filter = VK_FILTER_NEAREST;
    nearest.mipmap_filter = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    const qm::SamplerId sampler = device->create_sampler(nearest);
    const qm::BufferId out = device->create_buffer({64, qm::MEMORY_HOST_ACCESS_RANDOM, "probe output"});
    const qm::Pipeline pipeline(qm::ComputePipelineInfo{device, shader("probe.comp.spv"), "main", sizeof(Push), "probe"});
    const Push push{out.index, 4, image.index, sampler.index, from_storage ? 1u : 0u, lod};
    run([&](qm::CommandBuffer& cmd) {
      cmd.cmd_barrier(qm::GlobalBarrier{.from = {VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT},
                                        .to = {VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_READ_BIT}});
      cmd.cmd_bind_compute_pipeline(pipeline);
      cmd.cmd_push_constants(push);
      cmd.cmd_dispatch({1, 1, 1});
    });
    std::array<float, 4> texel{};
    std::memcpy(texel.data(), static_cast<const uint32_t*>(device->get_buffer_host_pointer(out)) + 4, sizeof texel);
    device->destroy_buffer(out);
    device->destroy_sampler(sampler);
    return texel;
  }
};

using qm_test::error_of;

}  // namespace qm_core_test
