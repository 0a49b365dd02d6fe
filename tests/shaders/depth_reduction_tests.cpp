// The depth-range reduction: minmax_first_pass over 48 x 48 tiles, then
// minmax_subseq_pass until one group remains, as the frame runs them; pair 0
// must be the true range of the geometry (sky, depth 0, excluded).
#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "shader_fixture.h"

namespace qm_shader_test {
namespace {

struct ReductionCase {
  uint32_t width;
  uint32_t height;
  std::vector<uint32_t> subsequent_groups;  // the frame's plan for this size
};

class DepthReductionTest : public ShaderTest, public testing::WithParamInterface<ReductionCase> {
 protected:
  // Runs the whole reduction over `depth` and returns pair 0; checks the
  // number of subsequent passes and their group counts on the way.
  std::array<float, 2> reduce(uint32_t width, uint32_t height, const std::vector<float>& depth,
                              const std::vector<uint32_t>& expected_groups) {
    qm::ImageInfo info;
    info.format = VK_FORMAT_D32_SFLOAT;
    info.extent = {width, height, 1};
    info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    const qm::ImageId image =
        filled_image(info, depth.data(), depth.size() * 4, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    const uint32_t tiles_x = (width + 47) / 48;
    const uint32_t tiles_y = (height + 47) / 48;
    // Filled with a value no pass may leave behind in pair 0.
    const std::vector<float> poison(size_t(tiles_x) * tiles_y * 2, -7.0f);
    const qm::BufferId limits = host_buffer(poison);
    const qm::SamplerId sampler = linear_sampler();
    qm::Pipeline first = compute_pipeline("minmax_first_pass.comp.spv", 32);
    qm::Pipeline subsequent = compute_pipeline("minmax_subseq_pass.comp.spv", 32);

    std::vector<uint32_t> groups_run;
    run([&](qm::CommandBuffer& cmd) {
      qm::gpu::DepthReducePushConstants push{address(limits), {width, height}, sampler.index, 0, image.index, 0};
      cmd.cmd_bind_compute_pipeline(first);
      cmd.cmd_push_constants(push);
      cmd.cmd_dispatch({tiles_x, tiles_y, 1});
      uint32_t count = tiles_x * tiles_y;
      uint32_t groups = (count + 2303) / 2304;
      while (true) {
        cmd.cmd_barrier(qm::GlobalBarrier{.from = {COMPUTE, SHADER_RW}, .to = {COMPUTE, SHADER_RW}});
        push.previous_count = count;
        cmd.cmd_bind_compute_pipeline(subsequent);
        cmd.cmd_push_constants(push);
        cmd.cmd_dispatch({groups, 1, 1});
        groups_run.push_back(groups);
        if (groups == 1) break;
        count = groups;
        groups = (count + 2303) / 2304;
      }
      cmd.cmd_barrier(qm::GlobalBarrier{.from = {COMPUTE, VK_ACCESS_2_SHADER_WRITE_BIT},
                                        .to = {VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT}});
    });
    EXPECT_EQ(groups_run, expected_groups);
    const std::vector<float> pairs = read_buffer<float>(limits, 2);
    return {pairs[0], pairs[1]};
  }
};

// A depth image with sky (0) in its top rows and geometry elsewhere; the
// nearest point sits in the middle, the farthest in the bottom-right pixel
// (the last, partial tile of odd sizes).
std::vector<float> scene_depth(uint32_t width, uint32_t height, float nearest, float farthest) {
  std::vector<float> depth(size_t(width) * height);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      depth[size_t(y) * width + x] = y < height / 8 ? 0.0f : 0.01f + 0.3f * float((x * 7 + y * 13) % 101) / 101.0f;
  depth[size_t(height / 2) * width + width / 2] = nearest;
  depth.back() = farthest;
  return depth;
}

TEST_P(DepthReductionTest, PairZeroHoldsTheRangeOfTheGeometry) {
  const ReductionCase c = GetParam();
  const std::vector<float> depth = scene_depth(c.width, c.height, 0.9f, 0.0025f);
  const auto range = reduce(c.width, c.height, depth, c.subsequent_groups);
  EXPECT_EQ(range[0], 0.0025f);
  EXPECT_EQ(range[1], 0.9f);
}

INSTANTIATE_TEST_SUITE_P(RenderSizes, DepthReductionTest,
                         testing::Values(ReductionCase{960, 540, {1}},      // 20 x 12 tiles
                                         ReductionCase{48, 48, {1}},        // one tile, previous count 1
                                         ReductionCase{3840, 2160, {2, 1}},  // 3600 tiles
                                         ReductionCase{1097, 617, {1}},     // partial tiles on both axes
                                         ReductionCase{30, 20, {1}}),       // smaller than one tile
                         [](const testing::TestParamInfo<ReductionCase>& param_info) {
                           return std::to_string(param_info.param.width) + "x" + std::to_string(param_info.param.height);
                         });

TEST_F(DepthReductionTest, RangeAcrossTheSecondGroupOfAThreePassReduction) {
  // 3600 tiles: the extremes lie in tiles reduced by group 1 of the first
  // subsequent pass, so its result must survive into pair 0.
  std::vector<float> depth(size_t(3840) * 2160, 0.5f);
  depth[size_t(2100) * 3840 + 3000] = 0.125f;
  depth[size_t(2000) * 3840 + 100] = 0.75f;
  const auto range = reduce(3840, 2160, depth, {2, 1});
  EXPECT_EQ(range[0], 0.125f);
  EXPECT_EQ(range[1], 0.75f);
}

TEST_F(DepthReductionTest, OnlySkyGivesTheEmptyRange) {
  const std::vector<float> depth(size_t(960) * 540, 0.0f);
  const auto range = reduce(960, 540, depth, {1});
  EXPECT_GT(range[0], range[1]);
  EXPECT_EQ(range[0], 1.0f);
  EXPECT_EQ(range[1], 0.0f);
}

}  // namespace
}  // namespace qm_shader_test
