// The check that a shader module is the one a pipeline expects, before
// Vulkan sees it: the program's own modules against the records they are
// built with, and wrong ones (another stage, another record, another size,
// no names, no block) refused with the file, what it has and what was
// expected.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/pipeline.h"
#include "core/shader_interface.h"
#include "core/spirv_reflection.h"
#include "error_message.h"
#include "renderer/pipeline_table.h"
#include "shaders/gpu_types.h"
#include "upscaler/upscaler_pipelines.h"

namespace {

namespace gpu = qm::gpu;
using qm_test::error_of;

const std::filesystem::path PROGRAM_SHADERS = "src/shaders/bin";  // the tests run in the source tree
const std::filesystem::path TEST_SHADERS = QM_CORE_TEST_SHADER_DIR;

std::vector<uint32_t> module_words(const std::filesystem::path& path) {
  std::vector<uint32_t> words = qm::read_spirv(path);
  qm::check_spirv(words, path);
  return words;
}

// Every module of the pipeline tables holds the record of its row's push
// block, by the name and size the shared headers give it, and passes the
// check; only the fragment programs of the shadow pass read no push
// constants.
TEST(ShaderModuleCheck, EachModuleOfThePipelineTablesHoldsTheRecordOfItsRow) {
  struct Row {
    const char* name;
    std::vector<qm::ShaderFile> stages;
    qm::PushBlock push;
  };
  std::vector<Row> rows;
  for (const qm::PipelineRow& row : qm::PIPELINES) {
    std::vector<qm::ShaderFile> stages;
    for (const qm::ShaderFile& stage : row.shaders)
      if (stage.file != nullptr) stages.push_back(stage);
    rows.push_back({row.name, stages, row.push});
  }
  for (const qm::upscaler::PassRow& row : qm::upscaler::UPSCALER_PIPELINES) {
    rows.push_back({row.name, {{VK_SHADER_STAGE_COMPUTE_BIT, row.shader}}, row.push});
  }
  std::set<std::string> without_block;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const qm::ShaderExpectation expected{row.name, "main", row.push.type_name, row.push.size};
    bool declared = false;
    std::vector<std::filesystem::path> paths;
    for (const qm::ShaderFile& stage : row.stages) {
      SCOPED_TRACE(stage.file);
      paths.push_back(PROGRAM_SHADERS / stage.file);
      const std::vector<uint32_t> words = module_words(paths.back());
      const qm::ReflectedModule reflected = qm::reflect_spirv(words);
      ASSERT_EQ(reflected.entry_points.size(), 1u);
      EXPECT_EQ(reflected.entry_points[0].name, "main");
      if (reflected.push_block) {
        EXPECT_EQ(reflected.push_block->type_name, row.push.type_name);
        EXPECT_EQ(reflected.push_block->size, row.push.size);
      } else {
        without_block.insert(stage.file);
      }
      EXPECT_NO_THROW(declared = qm::check_shader_stage(words, paths.back(), stage.stage, expected) || declared);
    }
    EXPECT_NO_THROW(qm::check_push_constants_declared(declared, paths, expected));
  }
  EXPECT_EQ(without_block, (std::set<std::string>{"shadow_pass.frag.spv", "shadow_pass_discard.frag.spv"}));
}

// A block declared without a wrapped record is named by the block itself;
// its size is the end of its last member.
TEST(ShaderModuleCheck, ABlockOfItsOwnIsNamedByItself) {
  const qm::ReflectedModule probe = qm::reflect_spirv(module_words(TEST_SHADERS / "probe.comp.spv"));
  ASSERT_TRUE(probe.push_block.has_value());
  EXPECT_EQ(probe.push_block->type_name, "Probe");
  EXPECT_EQ(probe.push_block->size, 24u);
}

// The same module without its debug names (as glslc -O writes it).
std::vector<uint32_t> without_names(const std::vector<uint32_t>& words) {
  std::vector<uint32_t> stripped(words.begin(), words.begin() + 5);
  for (size_t at = 5; at < words.size(); at += words[at] >> 16) {
    const uint32_t opcode = words[at] & 0xFFFFu;
    if (opcode == 5 || opcode == 6) continue;  // OpName, OpMemberName
    stripped.insert(stripped.end(), words.begin() + std::ptrdiff_t(at),
                    words.begin() + std::ptrdiff_t(at + (words[at] >> 16)));
  }
  return stripped;
}

TEST(ShaderModuleCheck, AWrongModuleIsRefusedWithWhatItHasAndWhatWasExpected) {
  const std::string prefix = "[ERROR][Pipeline::Pipeline()] Wrong shader module: ";
  const qm::PushBlock fog = QM_PUSH_BLOCK(gpu::FogPushConstants);
  const qm::PushBlock draw = QM_PUSH_BLOCK(gpu::DrawPushConstants);
  const qm::ShaderExpectation fog_pass{"fog pass pipeline", "main", fog.type_name, fog.size};
  const qm::ShaderExpectation prepass{"prepass pipeline", "main", draw.type_name, draw.size};
  struct Case {
    const char* what;
    std::filesystem::path path;
    std::vector<uint32_t> words;
    VkShaderStageFlagBits stage;
    qm::ShaderExpectation expected;
    std::string message;  // after the prefix and the path
  };
  const std::filesystem::path ssao = PROGRAM_SHADERS / "ssao.comp.spv";
  const std::filesystem::path fragment = PROGRAM_SHADERS / "prepass.frag.spv";
  const std::filesystem::path short_fog = TEST_SHADERS / "short_fog_push.comp.spv";
  const std::filesystem::path fog_file = PROGRAM_SHADERS / "fog_pass.comp.spv";
  const std::filesystem::path probe = TEST_SHADERS / "probe.comp.spv";
  const Case cases[] = {
      {"another record of the same size", ssao, module_words(ssao), VK_SHADER_STAGE_COMPUTE_BIT, fog_pass,
       "its push-constant block is SsaoPushConstants (48 bytes); the fog pass pipeline expects FogPushConstants (48 "
       "bytes)"},
      {"another stage", fragment, module_words(fragment), VK_SHADER_STAGE_VERTEX_BIT, prepass,
       "its entry points are \"main\" (fragment); the prepass pipeline expects a vertex shader \"main\""},
      {"another size", short_fog, module_words(short_fog), VK_SHADER_STAGE_COMPUTE_BIT, fog_pass,
       "its push-constant block is FogPushConstants (12 bytes); the fog pass pipeline expects FogPushConstants (48 "
       "bytes)"},
      {"no names", fog_file, without_names(module_words(fog_file)), VK_SHADER_STAGE_COMPUTE_BIT, fog_pass,
       "its push-constant block holds an unnamed record (48 bytes; a module without debug names); the fog pass "
       "pipeline expects FogPushConstants (48 bytes)"},
      {"another entry point", fog_file, module_words(fog_file), VK_SHADER_STAGE_COMPUTE_BIT,
       {"fog pass pipeline", "fog", fog.type_name, fog.size},
       "its entry points are \"main\" (compute); the fog pass pipeline expects a compute shader \"fog\""},
      {"no record named, a block larger than the range", probe, module_words(probe), VK_SHADER_STAGE_COMPUTE_BIT,
       {"probe", "main", "", 16}, "its push-constant block is Probe (24 bytes); the probe expects a push-constant "
                                  "block of at most 16 bytes"},
      {"no record named, no range", probe, module_words(probe), VK_SHADER_STAGE_COMPUTE_BIT, {"probe", "main", "", 0},
       "its push-constant block is Probe (24 bytes); the probe expects no push constants"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_of([&] { qm::check_shader_stage(c.words, c.path, c.stage, c.expected); }),
              prefix + c.path.string() + ": " + c.message);
  }
  // The right modules pass, and say whether they have a block.
  EXPECT_TRUE(qm::check_shader_stage(module_words(fog_file), fog_file, VK_SHADER_STAGE_COMPUTE_BIT, fog_pass));
  EXPECT_TRUE(qm::check_shader_stage(module_words(probe), probe, VK_SHADER_STAGE_COMPUTE_BIT, {"probe", "main", "", 96}));
  const std::filesystem::path shadow_fragment = PROGRAM_SHADERS / "shadow_pass.frag.spv";
  EXPECT_FALSE(qm::check_shader_stage(module_words(shadow_fragment), shadow_fragment, VK_SHADER_STAGE_FRAGMENT_BIT,
                                      {"shadow pass pipeline", "main", "ShadowPushConstants", 32}));
}

// A pipeline whose record names a record none of its modules declares was
// given modules made for another one.
TEST(ShaderModuleCheck, APipelineWhoseModulesHaveNoBlockIsRefused) {
  const qm::PushBlock fog = QM_PUSH_BLOCK(gpu::FogPushConstants);
  const qm::ShaderExpectation fog_pass{"fog pass pipeline", "main", fog.type_name, fog.size};
  const std::filesystem::path no_push = TEST_SHADERS / "no_push.comp.spv";
  EXPECT_FALSE(qm::check_shader_stage(module_words(no_push), no_push, VK_SHADER_STAGE_COMPUTE_BIT, fog_pass));
  EXPECT_EQ(error_of([&] { qm::check_push_constants_declared(false, std::span(&no_push, 1), fog_pass); }),
            "[ERROR][Pipeline::Pipeline()] Wrong shader module: " + no_push.string() +
                ": it has no push-constant block; the fog pass pipeline expects FogPushConstants (48 bytes)");
  const std::filesystem::path two[] = {"a.vert.spv", "b.frag.spv"};
  EXPECT_EQ(error_of([&] { qm::check_push_constants_declared(false, two, fog_pass); }),
            "[ERROR][Pipeline::Pipeline()] Wrong shader module: a.vert.spv and b.frag.spv: they have no "
            "push-constant block; the fog pass pipeline expects FogPushConstants (48 bytes)");
  EXPECT_NO_THROW(qm::check_push_constants_declared(true, std::span(&no_push, 1), fog_pass));
  // Without a record named there is nothing to declare.
  EXPECT_NO_THROW(qm::check_push_constants_declared(false, std::span(&no_push, 1), {"probe", "main", "", 24}));
}

}  // namespace
