// Pipelines from SPIR-V files, the pipeline layouts by push-constant size,
// descriptor writes by image usage, and depth-only and depth-less drawing.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>
#include <unistd.h>

#include "device_internals.h"
#include "gpu_fixture.h"

namespace qm_core_test {
namespace {

using PipelineTest = GpuTest;

// A scratch directory for files a test writes, removed afterwards.
struct ScratchDir {
  std::filesystem::path path;
  // mkdtemp replaces the XXXXXX in place with a unique suffix, so the pattern has to be a writable
  // array and not a pointer to a literal. It returns that same array, whose text is copied into
  // path before the array goes out of scope.
  ScratchDir() {
    char pattern[] = "/tmp/qm_core_spirv_XXXXXX";
    path = mkdtemp(pattern);
  }
  // Recursive, so the files made by write() go together with the directory.
  ~ScratchDir() { std::filesystem::remove_all(path); }
  // Fills the file with `bytes` copies of 0x01; 0 gives an empty file. The stream is a temporary
  // that closes at the end of its statement, so the contents are on disk before the path is
  // returned.
  std::filesystem::path write(const char* name, size_t bytes) const {
    std::ofstream(path / name, std::ios::binary) << std::string(bytes, '\x01');
    return path / name;
  }
};

TEST(ReadSpirv, RejectsWhatIsNotAModule) {
  const ScratchDir dir;
  // The written sizes cover both ways a length can be unusable: 6 and 3 bytes are not whole 32-bit
  // words (6 is one word and two bytes over), and 0 holds no word at all. A directory has to fail
  // like a missing file, with the path message and not the read one.
  const std::pair<std::filesystem::path, const char*> cases[] = {
      {dir.path / "missing.spv", "[ERROR][Pipeline::Pipeline()] Shader spirv path invalid"},
      {dir.path, "[ERROR][Pipeline::Pipeline()] Shader spirv path invalid"},
      {dir.write("odd.spv", 6), "[ERROR][Pipeline::Pipeline()] Failed to read entire shader spirv"},
      {dir.write("short.spv", 3), "[ERROR][Pipeline::Pipeline()] Failed to read entire shader spirv"},
      {dir.write("empty.spv", 0), "[ERROR][Pipeline::Pipeline()] Failed to read entire shader spirv"},
  };
  for (const auto& [path, prefix] : cases) {
    const std::filesystem::path& file = path;  // clang 14 captures no structured binding
    const std::string message = error_of([&] { qm::read_spirv(file); });
    // rfind with start position 0 can match at the very beginning only, which makes this a
    // starts-with test. The rest of the message stays free to vary.
    EXPECT_EQ(message.rfind(prefix, 0), 0u) << path << ": " << message;
    // A file that exists is named (a missing one is named by the callers,
    // which look for it first).
    if (std::filesystem::is_regular_file(path)) {
      EXPECT_NE(message.find(path.string()), std::string::npos) << message;
    }
  }
  // Eight bytes make two words. As each byte is 0x01, the expected value is the same in either
  // byte order.
  EXPECT_EQ(qm::read_spirv(dir.write("words.spv", 8)), (std::vector<uint32_t>{0x01010101u, 0x01010101u}));
}

// Each case edits a compiled module (or replaces it) into one that no
// driver may be handed; every message names the file and the fault.
TEST_F(PipelineTest, CheckSpirvRefusesWhatIsNotAModule) {
  const std::vector<uint32_t> module = qm::read_spirv(shader("probe.comp.spv"));
  // The unedited module has to pass first; otherwise the cases below could be refused for a reason
  // other than their edit.
  ASSERT_NO_THROW(qm::check_spirv(module, "probe.comp.spv"));
  using Words = std::vector<uint32_t>;
  // Edits a copy, so each case starts from the intact module and carries just its own fault.
  const auto edited = [&](const std::function<void(Words&)>& edit) {
    Words words = module;
    edit(words);
    return words;
  };
  Words noise(1024);
  // The fixed seed yields the same words on each run, so the first word is known not to match the
  // magic number by chance on some later run.
  std::mt19937 random(11);
  for (uint32_t& word : noise) word = random();
  // Words 0 to 4 are the SPIR-V header: magic, version, generator, id bound, schema. w[5] is
  // therefore the first word of the first instruction, with its word count in the high 16 bits and
  // its opcode in the low 16. Masking with 0xFFFF leaves a count of 0, OR-ing 0xFFFF0000 claims
  // 65535 words, and the last case swaps the opcode for 3 while keeping the length, so the
  // instructions after it still line up.
  const struct {
    const char* label;
    Words words;
    const char* fragment;
  } cases[] = {
      {"4096 random bytes", noise, "magic number"},
      {"four words", Words(module.begin(), module.begin() + 4), "shorter than the 5-word header"},
      {"bytes reversed", edited([](Words& w) {
         for (uint32_t& word : w) {
           // Swaps the four bytes of a word: the magic number 0x07230203 becomes 0x03022307, which
           // is recognisable as a module of the other byte order and so earns its own message
           // instead of the one for a wrong magic number.
           word = (word >> 24) | ((word >> 8) & 0xFF00u) | ((word << 8) & 0xFF0000u) | (word << 24);
         }
       }), "byte order"},
      {"version 2.0", edited([](Words& w) { w[1] = 0x00020000u; }), "version word"},
      {"version 1.7", edited([](Words& w) { w[1] = 0x00010700u; }), "version word"},
      {"id bound 0", edited([](Words& w) { w[3] = 0; }), "id bound"},
      {"schema 1", edited([](Words& w) { w[4] = 1; }), "schema"},
      {"header only", Words(module.begin(), module.begin() + 5), "no OpEntryPoint"},
      {"cut inside its last instruction of several words", edited([](Words& w) {
         size_t cut = 0;
         // Steps from instruction to instruction by the word count in the high half of each first
         // word. It ends only because no count in the intact module is 0.
         for (size_t at = 5; at < w.size(); at += w[at] >> 16) {
           // One-word instructions cannot be cut in the middle, so they are passed over. If the
           // last longer one starts at word 100 with a count of 4, cut ends as 101: its first word
           // stays and promises three more that are gone.
           if ((w[at] >> 16) >= 2) cut = at + 1;
         }
         w.resize(cut);
       }), "past the end of the file"},
      {"word count 0", edited([](Words& w) { w[5] &= 0xFFFFu; }), "word count of 0"},
      {"word count past the end", edited([](Words& w) { w[5] = 0xFFFF0000u | (w[5] & 0xFFFFu); }),
       "past the end of the file"},
      {"capability not first", edited([](Words& w) { w[5] = (w[5] & 0xFFFF0000u) | 3u; }), "not OpCapability"},
  };
  for (const auto& c : cases) {
    // The path serves the message alone; the words come from memory and no such file has to exist.
    const std::string message = error_of([&] { qm::check_spirv(c.words, "bad/module.spv"); });
    EXPECT_EQ(message.rfind("[ERROR][Pipeline::Pipeline()] Invalid shader spirv: bad/module.spv: ", 0), 0u)
        << c.label << ": " << message;
    EXPECT_NE(message.find(c.fragment), std::string::npos) << c.label << ": " << message;
  }

  // A pipeline refuses such a file before the driver sees it.
  const ScratchDir dir;
  const std::filesystem::path garbage = dir.path / "garbage.comp.spv";
  // 1024 words are 4096 bytes, a multiple of 4, so the file passes the length test of read_spirv
  // and is refused for its contents. The temporary stream closes here, before the pipeline opens
  // the file.
  std::ofstream(garbage, std::ios::binary).write(reinterpret_cast<const char*>(noise.data()), 4096);
  const std::string message =
      error_of([&] { qm::Pipeline(qm::ComputePipelineInfo{device, garbage, "main", 24, "garbage"}); });
  EXPECT_EQ(message.rfind("[ERROR][Pipeline::Pipeline()] Invalid shader spirv: " + garbage.string(), 0), 0u)
      << message;
}

TEST_F(PipelineTest, ReadsCompiledModule) {
  const std::vector<uint32_t> words = qm::read_spirv(shader("probe.comp.spv"));
  // Fatal on failure, so words[0] is not read from an empty vector. More than 5 words means that
  // something follows the header.
  ASSERT_GT(words.size(), 5u);
  EXPECT_EQ(words[0], 0x07230203u);  // the SPIR-V magic number
  // Shows that the whole file was read, with nothing dropped or padded.
  EXPECT_EQ(words.size() * 4, std::filesystem::file_size(shader("probe.comp.spv")));
}

TEST_F(PipelineTest, LayoutByPushConstantSize) {
  const qm::ResourceTable& table = *qm::DeviceInternals::resource_table(*device);
  // The index is the size in 4-byte words, rounded up: 5 bytes need 2 words, 50 need 13 and 127
  // need 32. Index 0 is the layout for no push constants, and 128 bytes is the largest size
  // accepted.
  const std::pair<uint32_t, size_t> sizes[] = {{0, 0}, {1, 1}, {4, 1}, {5, 2}, {50, 13}, {96, 24}, {127, 32}, {128, 32}};
  for (const auto& [size, index] : sizes) EXPECT_EQ(table.layout_for_push_constant_size(size), table.pipeline_layouts[index]);
  EXPECT_THROW(table.layout_for_push_constant_size(129), std::out_of_range);
  // Rounding up as (size + 3) / 4 in 32 bits would wrap this to 2 / 4 = 0 and select the layout
  // without push constants, so the range has to be tested on the size itself.
  EXPECT_THROW(table.layout_for_push_constant_size(0xFFFFFFFFu), std::out_of_range);
  for (size_t i = 0; i < table.pipeline_layouts.size(); ++i) {
    EXPECT_NE(table.pipeline_layouts[i], VK_NULL_HANDLE);
    // The handles must differ pairwise; if two were equal, the index comparisons above could pass
    // with the wrong entry.
    for (size_t j = 0; j < i; ++j) EXPECT_NE(table.pipeline_layouts[i], table.pipeline_layouts[j]);
  }

  const qm::Pipeline p96(qm::ComputePipelineInfo{device, shader("probe.comp.spv"), "main", 96, "probe 96"});
  const qm::Pipeline p50(qm::ComputePipelineInfo{device, shader("probe.comp.spv"), "main", 50, "probe 50"});
  // A pipeline takes its layout from the shared table: 96 / 4 = 24, and 50 rounds up to 13.
  EXPECT_EQ(p96.layout, table.pipeline_layouts[24]);
  EXPECT_EQ(p50.layout, table.pipeline_layouts[13]);
  EXPECT_THROW(qm::Pipeline(qm::ComputePipelineInfo{device, shader("probe.comp.spv"), "main", 129, "too big"}),
               std::out_of_range);
  EXPECT_EQ(error_of([&] { qm::Pipeline(qm::ComputePipelineInfo{device, "no/such.spv", "main", 24, "missing"}); }),
            "[ERROR][Pipeline::Pipeline()] Shader spirv path invalid");
}

TEST_F(PipelineTest, MovesTransferOwnership) {
  qm::Pipeline a(qm::ComputePipelineInfo{device, shader("probe.comp.spv"), "main", 24, "a"});
  // Kept apart because the move resets a.pipeline to null, leaving nothing to compare with.
  const VkPipeline handle = a.pipeline;
  qm::Pipeline b(std::move(a));
  EXPECT_EQ(a.pipeline, VK_NULL_HANDLE);
  EXPECT_EQ(b.pipeline, handle);

  qm::Pipeline c(qm::ComputePipelineInfo{device, shader("probe.comp.spv"), "main", 24, "a"});  // same name is fine
  const VkPipeline replaced = c.pipeline;
  c = std::move(b);  // the old pipeline of c is queued, not leaked
  EXPECT_EQ(c.pipeline, handle);
  // Fatal on failure, since front() on an empty queue is undefined.
  ASSERT_EQ(qm::DeviceInternals::pipeline_zombies(*device).size(), 1u);
  EXPECT_EQ(qm::DeviceInternals::pipeline_zombies(*device).front().pipeline, replaced);
  { qm::Pipeline gone(std::move(c)); }
  // The inner scope moved the handle out of c and then destroyed its new owner, which queued it
  // behind `replaced`. The moved-from objects add no entries, so the count is exactly 2.
  EXPECT_EQ(qm::DeviceInternals::pipeline_zombies(*device).size(), 2u);
  // This test has submitted no work that could still use either pipeline, so one cleanup is
  // expected to empty the queue.
  device->cleanup_resources();
  EXPECT_TRUE(qm::DeviceInternals::pipeline_zombies(*device).empty());
}

TEST_F(PipelineTest, ImageDescriptorsFollowUsage) {
  qm::ImageInfo info = image_2d(
      2, 2, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
      "sampled and storage");
  const qm::ImageId both = device->create_image(info);
  // Transfer-destination usage stays in each variant because cmd_image_clear needs it.
  info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  info.name = "sampled only";
  const qm::ImageId sampled = device->create_image(info);
  info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  info.name = "no descriptor";
  // Creation itself is the test here. Vulkan forbids writing a sampled or storage descriptor for
  // an image without the matching usage, so neither may be written for this one.
  device->create_image(info);

  const auto clear_to = [&](qm::CommandBuffer& cmd, qm::ImageId id, VkClearColorValue color, VkImageLayout layout) {
    // Serves as the destination of the first barrier and the source of the second, so both agree
    // on the layout the image has during the clear.
    const qm::Use cleared{VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                          VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL};
    cmd.cmd_barrier({.image = id, .to = cleared});
    cmd.cmd_image_clear({VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, color, id, {}});
    cmd.cmd_barrier({.image = id,
                     .from = cleared,
                     .to = {VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_READ_BIT, layout}});
  };
  run([&](qm::CommandBuffer& cmd) {
    // The final layouts have to match how probe() reads: GENERAL through the storage array,
    // READ_ONLY_OPTIMAL through the sampled one.
    clear_to(cmd, both, {{1.0f, 0.0f, 0.0f, 1.0f}}, VK_IMAGE_LAYOUT_GENERAL);
    clear_to(cmd, sampled, {{0.0f, 1.0f, 0.0f, 1.0f}}, VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL);
  });
  // Exact comparison works because 0 and 1 are stored without rounding in an 8-bit UNORM channel.
  EXPECT_EQ(probe(both, true), (std::array<float, 4>{1, 0, 0, 1}));
  EXPECT_EQ(probe(sampled, false), (std::array<float, 4>{0, 1, 0, 1}));

  run([&](qm::CommandBuffer& cmd) {
    // The global barrier in probe() changes no layout, so the image has to be moved here before it
    // can be read as sampled. The source names its current layout, GENERAL, which keeps the red
    // contents.
    cmd.cmd_barrier({.image = both,
                     .from = {VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_READ_BIT,
                              VK_IMAGE_LAYOUT_GENERAL},
                     .to = {VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_READ_BIT,
                            VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL}});
  });
  // The same element of the sampled-image array holds the image too.
  EXPECT_EQ(probe(both, false), (std::array<float, 4>{1, 0, 0, 1}));
}

// Pushed as raw bytes by both drawing tests: the colour at offset 0 and the depth at 16, 20 bytes
// in all. Order and size have to stay in step with what the shaders read.
struct DrawPush {
  float color[4];
  float depth;
};

TEST_F(PipelineTest, DepthOnlyPassWritesDepth) {
  const qm::ImageId depth =
      device->create_image(image_2d(4, 4, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                                    "depth", VK_FORMAT_D32_SFLOAT, VK_IMAGE_ASPECT_DEPTH_BIT));

  qm::GraphicsPipelineInfo pipeline_info;
  pipeline_info.device = device;
  // No fragment shader and no colour attachment are set; the depth value comes from rasterisation
  // alone.
  pipeline_info.vertex_shader_path = shader("fullscreen.vert.spv");
  // GREATER works together with the clear to 0 below: 0.75 > 0 passes and is written. With a clear
  // to 1 the triangle would fail the test and leave the image unchanged.
  pipeline_info.depth_test = qm::DepthTestInfo{VK_FORMAT_D32_SFLOAT, true, VK_COMPARE_OP_GREATER, 0.0f, 1.0f};
  pipeline_info.raster.face_culling = VK_CULL_MODE_NONE;
  pipeline_info.push_constant_size = sizeof(DrawPush);
  pipeline_info.name = "depth only";
  const qm::Pipeline pipeline(pipeline_info);

  run([&](qm::CommandBuffer& cmd) {
    // A depth format has no colour aspect, so both barriers on this image have to name the depth
    // one.
    const qm::ImageMipArraySlice depth_slice{.image_aspect = VK_IMAGE_ASPECT_DEPTH_BIT};
    cmd.cmd_barrier({.image = depth,
                     .slice = depth_slice,
                     .to = {VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                            VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT |
                                VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT,
                            VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL}});

    qm::RenderPassBeginInfo pass;
    VkClearValue clear{};
    clear.depthStencil = {0.0f, 0};
    pass.depth_attachment = qm::RenderAttachmentInfo{depth, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                                                     VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_STORE_OP_STORE, clear};
    pass.render_area = {{0, 0}, {4, 4}};
    cmd.cmd_begin_renderpass(pass);
    cmd.cmd_bind_graphics_pipeline(pipeline);
    // A zero bias leaves the rasterised depth as pushed, which the comparison with 0.75 depends
    // on.
    vkCmdSetDepthBias(cmd.command_buffer, 0.0f, 0.0f, 0.0f);
    cmd.cmd_push_constants(DrawPush{{0, 0, 0, 0}, 0.75f});
    cmd.cmd_draw({3, 1, 0, 0});
    cmd.cmd_end_renderpass();
    EXPECT_FALSE(cmd.in_renderpass);
    // The unmatched end must throw before it records anything, because this command buffer is
    // still given a barrier and submitted afterwards.
    EXPECT_THROW(cmd.cmd_end_renderpass(), std::runtime_error);

    // The depth writes, including the attachment store, belong to the late fragment tests stage,
    // so the compute read has to wait for that stage.
    cmd.cmd_barrier({.image = depth,
                     .slice = depth_slice,
                     .from = {VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                              VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL},
                     .to = {VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                            VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL}});
  });
  // Sampling a depth image returns the depth in the first component. 0.75 is exact in a 32-bit
  // float.
  EXPECT_FLOAT_EQ(probe(depth, false)[0], 0.75f);
}

TEST_F(PipelineTest, DepthlessPassBlendsColour) {
  const qm::ImageId colour =
      device->create_image(image_2d(4, 4, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, "colour"));

  qm::GraphicsPipelineInfo pipeline_info;
  pipeline_info.device = device;
  pipeline_info.vertex_shader_path = shader("fullscreen.vert.spv");
  pipeline_info.fragment_shader_path = shader("flat.frag.spv");
  // Only the destination factors are changed here, so that what is already in the attachment is
  // added in full.
  qm::BlendInfo additive;
  additive.dst_color_blend_factor = VK_BLEND_FACTOR_ONE;
  additive.dst_alpha_blend_factor = VK_BLEND_FACTOR_ONE;
  pipeline_info.color_attachments = {{VK_FORMAT_R8G8B8A8_UNORM, additive}};
  pipeline_info.raster.face_culling = VK_CULL_MODE_NONE;
  pipeline_info.push_constant_size = sizeof(DrawPush);
  pipeline_info.name = "additive";
  const qm::Pipeline pipeline(pipeline_info);
  const qm::BufferId indices = device->create_buffer({8, qm::MEMORY_HOST_ACCESS_SEQUENTIAL_WRITE, "indices"});
  // Three 16-bit indices take 6 bytes; the fourth fills the 8-byte buffer and is not drawn.
  const uint16_t triangle[] = {0, 1, 2, 0};
  std::memcpy(device->get_buffer_host_pointer(indices), triangle, sizeof triangle);

  run([&](qm::CommandBuffer& cmd) {
    // Blending reads the attachment as well as writing it, hence both access bits.
    cmd.cmd_barrier({.image = colour,
                     .to = {VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                            VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT,
                            VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL}});

    qm::RenderPassBeginInfo pass;
    VkClearValue clear{};
    // The clear colour is the destination term of the blend, so it has to differ from zero for the
    // sum to show that blending took place.
    clear.color = {{0.25f, 0.0f, 0.0f, 0.5f}};
    pass.color_attachments = {{colour, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_ATTACHMENT_LOAD_OP_CLEAR,
                               VK_ATTACHMENT_STORE_OP_STORE, clear}};
    pass.render_area = {{0, 0}, {4, 4}};
    cmd.cmd_begin_renderpass(pass);
    cmd.cmd_bind_graphics_pipeline(pipeline);
    vkCmdSetDepthBias(cmd.command_buffer, 0.0f, 0.0f, 0.0f);
    cmd.cmd_set_viewport({0.0f, 0.0f, 4.0f, 4.0f, 0.0f, 1.0f});
    cmd.cmd_push_constants(DrawPush{{0.5f, 0.5f, 0.0f, 0.25f}, 0.5f});
    // The index type has to match the uint16_t array copied into the buffer.
    cmd.cmd_set_index_buffer({indices, 0, VK_INDEX_TYPE_UINT16});
    cmd.cmd_draw_indexed({3, 1, 0, 0, 0});
    cmd.cmd_end_renderpass();

    cmd.cmd_barrier({.image = colour,
                     .from = {VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                              VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL},
                     .to = {VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                            VK_IMAGE_LAYOUT_READ_ONLY_OPTIMAL}});
  });
  const std::array<float, 4> texel = probe(colour, false);
  // Clear plus pushed colour: red 0.25 + 0.5, green 0 + 0.5, alpha 0.5 + 0.25. Scaling the source
  // by its alpha would give red 0.375 instead.
  const float expected[] = {0.75f, 0.5f, 0.0f, 0.75f};
  // The tolerance is one 8-bit step, as these values are not exact in UNORM: 0.5 is 127.5 steps
  // and is stored as 127 or 128.
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(texel[i], expected[i], 1.0f / 255.0f) << i;
}

}  // namespace
}  // namespace qm_core_test
