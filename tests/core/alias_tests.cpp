// The renderer's programs declare the sampled-image binding of the bindless
// set three ways (2D float, 2D unsigned and 2D array textures) and read each
// image through the alias that matches its view. Here one program reads a 2D
// image and a 2D-array image through two aliases of that binding: the reads
// must return the images' texels, and the layer must accept the program,
// with its GPU-assisted checks too (QM_GPU_ASSISTED_VALIDATION=1).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>

#include "gpu_fixture.h"

namespace qm_core_test {
namespace {

// Clears the given layers of `image` to `colour` and leaves it for sampling.
void clear_for_sampling(qm::CommandBuffer& cmd, qm::ImageId image, uint32_t layer, std::array<float, 4> colour) {
  const qm::ImageMipArraySlice slice{0, 1, layer, 1, VK_IMAGE_ASPECT_COLOR_BIT};
  const qm::Use cleared{VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL};
  cmd.cmd_barrier({.image = image, .slice = slice, .to = cleared});
  VkClearColorValue value{};
  std::memcpy(value.float32, colour.data(), sizeof value.float32);
  cmd.cmd_image_clear({VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, value, image, slice});
  cmd.cmd_barrier({.image = image,
                   .slice = slice,
                   .from = cleared,
                   .to = {VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                          VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL}});
}

// A 2D image of red and a two-layer 2D-array image of blue and green, to
// be sampled, and eight words of output.
struct AliasTest : GpuTest {
  static constexpr VkImageUsageFlags USAGE = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  static constexpr std::array<float, 8> EXPECTED{1, 0, 0, 1, 0, 1, 0, 1};  // red, then layer 1's green

  struct Push {
    uint32_t buffer_index, word_offset, image, padding;
  };

  qm::ImageId plain = device->create_image(image_2d(1, 1, USAGE, "alias test 2D image"));
  qm::ImageId layered = device->create_image(two_layers());
  qm::BufferId out = device->create_buffer({32, qm::MEMORY_HOST_ACCESS_RANDOM, "alias test output"});

  static qm::ImageInfo two_layers() {
    qm::ImageInfo info = image_2d(1, 1, USAGE, "alias test 2D array image");
    info.array_layer_count = 2;
    return info;
  }

  qm::Pipeline pipeline(const char* file, const char* name) {
    return qm::Pipeline(qm::ComputePipelineInfo{device, shader(file), "main", sizeof(Push), name});
  }

  // Runs `dispatch` after the clears and returns the eight words it wrote.
  std::array<float, 8> read_with(const std::function<void(qm::CommandBuffer&)>& dispatch) {
    run([&](qm::CommandBuffer& cmd) {
      clear_for_sampling(cmd, plain, 0, {1.0f, 0.0f, 0.0f, 1.0f});
      clear_for_sampling(cmd, layered, 0, {0.0f, 0.0f, 1.0f, 1.0f});
      clear_for_sampling(cmd, layered, 1, {0.0f, 1.0f, 0.0f, 1.0f});
      dispatch(cmd);
      cmd.cmd_barrier(qm::GlobalBarrier{.from = {VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_WRITE_BIT},
                                        .to = {VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT}});
    });
    std::array<float, 8> texels{};
    std::memcpy(texels.data(), device->get_buffer_host_pointer(out), sizeof texels);
    return texels;
  }

  void TearDown() override {
    device->destroy_buffer(out);
    device->destroy_image(plain);
    device->destroy_image(layered);
  }
};

// One program, both aliases.
TEST_F(AliasTest, OneProgramReadsA2DAndAnArrayImageThroughTwoAliases) {
  const qm::Pipeline both = pipeline("aliases.comp.spv", "alias test pipeline");
  EXPECT_EQ(read_with([&](qm::CommandBuffer& cmd) {
              cmd.cmd_bind_compute_pipeline(both);
              cmd.cmd_push_constants(Push{out.index, plain.index, layered.index, 0});
              cmd.cmd_dispatch({1, 1, 1});
            }),
            EXPECTED);
}

// Two programs, each with one alias, one after the other (as the two ESM
// blur passes read "shadowmap" and "esm tmp shadowmap").
TEST_F(AliasTest, TwoProgramsReadA2DAndAnArrayImageThroughTheirOwnAlias) {
  const qm::Pipeline plain_reader = pipeline("alias_plain.comp.spv", "alias test 2D pipeline");
  const qm::Pipeline array_reader = pipeline("alias_array.comp.spv", "alias test array pipeline");
  EXPECT_EQ(read_with([&](qm::CommandBuffer& cmd) {
              cmd.cmd_bind_compute_pipeline(plain_reader);
              cmd.cmd_push_constants(Push{out.index, 0, plain.index, 0});
              cmd.cmd_dispatch({1, 1, 1});
              cmd.cmd_bind_compute_pipeline(array_reader);
              cmd.cmd_push_constants(Push{out.index, 4, layered.index, 0});
              cmd.cmd_dispatch({1, 1, 1});
            }),
            EXPECTED);
}

}  // namespace
}  // namespace qm_core_test
