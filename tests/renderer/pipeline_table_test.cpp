// The pipeline tables against the build: the shader sources the build
// compiles (QM_SHADER_PROGRAMS from src/shaders/CMakeLists.txt,
// QM_UPSCALER_SHADER_PROGRAMS from src/upscaler/CMakeLists.txt) are exactly
// the programs the rows are built from.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "renderer/pipeline_table.h"
#include "upscaler/upscaler_pipelines.h"

namespace {

// "a.vert b.frag" -> {"a.vert.spv", "b.frag.spv"}
std::set<std::string> compiled_files(std::string_view sources) {
  std::set<std::string> files;
  for (size_t start = 0; start < sources.size();) {
    const size_t end = std::min(sources.find(' ', start), sources.size());
    if (end > start) files.insert(std::string(sources.substr(start, end - start)) + ".spv");
    start = end + 1;
  }
  return files;
}

TEST(PipelineTable, TheBuildCompilesExactlyTheRendererRowsPrograms) {
  std::set<std::string> used;
  for (const qm::PipelineRow& row : qm::PIPELINES)
    for (const qm::ShaderFile& shader : row.shaders)
      if (shader.file) used.insert(shader.file);
  EXPECT_EQ(compiled_files(QM_SHADER_PROGRAMS), used);
}

TEST(PipelineTable, TheBuildCompilesExactlyTheUpscalerRowsPrograms) {
  std::set<std::string> used;
  for (const qm::upscaler::PassRow& row : qm::upscaler::UPSCALER_PIPELINES) used.insert(row.shader);
  EXPECT_EQ(compiled_files(QM_UPSCALER_SHADER_PROGRAMS), used);
}

// A graphics row has a vertex and a fragment program, a compute row one
// compute program; the stage is what the module's entry point is checked
// against.
TEST(PipelineTable, StagesMatchTheKindOfPipeline) {
  for (const qm::PipelineRow& row : qm::PIPELINES) {
    if (row.graphics) {
      EXPECT_EQ(row.shaders[0].stage, VK_SHADER_STAGE_VERTEX_BIT) << row.name;
      EXPECT_EQ(row.shaders[1].stage, VK_SHADER_STAGE_FRAGMENT_BIT) << row.name;
      EXPECT_NE(row.shaders[1].file, nullptr) << row.name;
    } else {
      EXPECT_EQ(row.shaders[0].stage, VK_SHADER_STAGE_COMPUTE_BIT) << row.name;
      EXPECT_EQ(row.shaders[1].file, nullptr) << row.name;
    }
    EXPECT_NE(row.shaders[0].file, nullptr) << row.name;
  }
}

}  // namespace
