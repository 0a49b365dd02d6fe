#pragma once
// The renderer's pipelines, one row each, in the order create_pipelines
// builds them. A row names the Renderer member that holds the pipeline, its
// stages and SPIR-V files, its push block, its debug name (two rows may share
// one), the frame pass that binds it, the fixed-function state of a graphics
// pipeline, and the images its programs reach through the bindless set and
// how (no vertex program reads an image). The table drives create_pipelines
// and the bench's exchange of shader variants; the build compiles exactly its
// programs (src/shaders/CMakeLists.txt; tests/renderer/pipeline_table_test.cpp
// compares); the tests' validation filter reads the accesses.
#include <array>
#include <optional>
#include <span>

#include "core/pipeline.h"
#include "core/shader_interface.h"
#include "renderer/renderer.h"
#include "renderer/targets.h"
#include "shaders/gpu_types.h"
#include "upscaler/upscaler_pipelines.h"

namespace qm {

// What the graphics pipelines do not all share: every one draws triangle
// lists into a depth attachment, culls back faces, blends nothing.
struct GraphicsState {
  std::array<VkFormat, 2> colour_formats{};  // VK_FORMAT_UNDEFINED after the last
  DepthTestInfo depth;
  bool depth_clamp = false;
};

struct PipelineRow {
  Pipeline Renderer::*member = nullptr;
  std::array<ShaderFile, 2> shaders{};  // vertex and fragment, or compute alone
  PushBlock push;
  const char* name = nullptr;
  Pass pass = Pass::prepass;
  std::optional<GraphicsState> graphics;  // none: a compute pipeline
  ImageAccesses images;
};

// Every image that is not the program's own: the scene's textures.
inline constexpr const char* SCENE_TEXTURES = "textures";

constexpr std::array<ShaderFile, 2> draw_stages(const char* vertex, const char* fragment) {
  return {{{VK_SHADER_STAGE_VERTEX_BIT, vertex}, {VK_SHADER_STAGE_FRAGMENT_BIT, fragment}}};
}
constexpr std::array<ShaderFile, 2> compute_stage(const char* file) {
  return {{{VK_SHADER_STAGE_COMPUTE_BIT, file}, {}}};
}

// Reversed depth, nearer is greater; the shadow atlas's conventional depth;
// the main pass's equal test on the prepass's depth, without writes.
inline constexpr DepthTestInfo REVERSED_DEPTH{DEPTH_FORMAT, true, VK_COMPARE_OP_GREATER, 0.0f, 1.0f};
inline constexpr DepthTestInfo SHADOW_DEPTH{DEPTH_FORMAT, true, VK_COMPARE_OP_LESS_OR_EQUAL, 0.0f, 1.0f};
inline constexpr DepthTestInfo EQUAL_DEPTH{DEPTH_FORMAT, false, VK_COMPARE_OP_EQUAL, 0.0f, 1.0f};

inline constexpr ImageAccess SAMPLED_TEXTURES{SCENE_TEXTURES, ImageUse::sampled};

inline constexpr std::array PIPELINES = {
    PipelineRow{&Renderer::prepass_pipeline, draw_stages("prepass.vert.spv", "prepass.frag.spv"),
                QM_PUSH_BLOCK(gpu::DrawPushConstants), "prepass pipeline", Pass::prepass,
                GraphicsState{{NORMALS_FORMAT}, REVERSED_DEPTH, false}, {SAMPLED_TEXTURES}},
    PipelineRow{&Renderer::prepass_discard_pipeline, draw_stages("prepass.vert.spv", "prepass_discard.frag.spv"),
                QM_PUSH_BLOCK(gpu::DrawPushConstants), "prepass pipeline", Pass::prepass,
                GraphicsState{{NORMALS_FORMAT}, REVERSED_DEPTH, false}, {SAMPLED_TEXTURES}},
    PipelineRow{&Renderer::shadow_pipeline, draw_stages("shadow_pass.vert.spv", "shadow_pass.frag.spv"),
                QM_PUSH_BLOCK(gpu::ShadowPushConstants), "shadow pass pipeline", Pass::shadow,
                GraphicsState{{}, SHADOW_DEPTH, true}, {SAMPLED_TEXTURES}},
    PipelineRow{&Renderer::shadow_discard_pipeline,
                draw_stages("shadow_pass.vert.spv", "shadow_pass_discard.frag.spv"),
                QM_PUSH_BLOCK(gpu::ShadowPushConstants), "shadow pass discard pipeline", Pass::shadow,
                GraphicsState{{}, SHADOW_DEPTH, true}, {SAMPLED_TEXTURES}},
    PipelineRow{&Renderer::mesh_draw_pipeline, draw_stages("mesh_draw.vert.spv", "mesh_draw.frag.spv"),
                QM_PUSH_BLOCK(gpu::DrawPushConstants), "mesh draw pipeline", Pass::main,
                GraphicsState{{COLOUR_FORMAT, MOTION_FORMAT}, EQUAL_DEPTH, false},
                {SAMPLED_TEXTURES,
                 {AMBIENT_OCCLUSION_NAME, ImageUse::sampled},
                 {ESM_SHADOWMAP_NAME, ImageUse::sampled}}},
    PipelineRow{&Renderer::ssao_pipeline, compute_stage("ssao.comp.spv"), QM_PUSH_BLOCK(gpu::SsaoPushConstants),
                "ssao pipeline", Pass::ssao, std::nullopt,
                {{DEPTH_BUFFER_NAME, ImageUse::sampled},
                 {SS_NORMALS_NAME, ImageUse::sampled},
                 {SSAO_NOISE_NAME, ImageUse::storage_read},
                 {AMBIENT_OCCLUSION_NAME, ImageUse::storage_write}}},
    PipelineRow{&Renderer::fog_pipeline, compute_stage("fog_pass.comp.spv"), QM_PUSH_BLOCK(gpu::FogPushConstants),
                "fog pass pipeline", Pass::fog, std::nullopt,
                {{DEPTH_BUFFER_NAME, ImageUse::sampled}, {OFFSCREEN_NAME, ImageUse::storage_read_write}}},
    PipelineRow{&Renderer::first_depth_pass_pipeline, compute_stage("minmax_first_pass.comp.spv"),
                QM_PUSH_BLOCK(gpu::DepthReducePushConstants), "first depth pass pipeline", Pass::depth_reduce,
                std::nullopt, {{DEPTH_BUFFER_NAME, ImageUse::sampled}}},
    PipelineRow{&Renderer::subsequent_depth_pass_pipeline, compute_stage("minmax_subseq_pass.comp.spv"),
                QM_PUSH_BLOCK(gpu::DepthReducePushConstants), "subsequent depth pass pipeline", Pass::depth_reduce,
                std::nullopt, {}},
    PipelineRow{&Renderer::write_shadow_matrices_pipeline, compute_stage("write_shadow_matrices.comp.spv"),
                QM_PUSH_BLOCK(gpu::ShadowMatricesPushConstants), "write shadow matrices pipeline", Pass::cascades,
                std::nullopt, {}},
    PipelineRow{&Renderer::first_esm_pass_pipeline, compute_stage("esm_first_pass.comp.spv"),
                QM_PUSH_BLOCK(gpu::EsmBlurPushConstants), "first esm pass pipeline", Pass::esm, std::nullopt,
                {{SHADOWMAP_NAME, ImageUse::sampled}, {ESM_TMP_SHADOWMAP_NAME, ImageUse::storage_write}}},
    PipelineRow{&Renderer::second_esm_pass_pipeline, compute_stage("esm_second_pass.comp.spv"),
                QM_PUSH_BLOCK(gpu::EsmBlurPushConstants), "second esm pass pipeline", Pass::esm, std::nullopt,
                {{ESM_TMP_SHADOWMAP_NAME, ImageUse::sampled}, {ESM_SHADOWMAP_NAME, ImageUse::storage_write}}},
};

// The renderer's images in the upscaler's roles (record_upscale hands them to
// Fsr::upscale), by which the upscaler's rows read as the frame's images.
struct UpscalerImage {
  const char* role = nullptr;
  const char* image = nullptr;
};
inline constexpr std::array<UpscalerImage, 4> UPSCALER_IMAGES = {{{upscaler::COLOR_INPUT, OFFSCREEN_NAME},
                                                                  {upscaler::DEPTH_INPUT, DEPTH_BUFFER_NAME},
                                                                  {upscaler::MOTION_VECTOR_INPUT, MOTION_VECTORS_NAME},
                                                                  {upscaler::OUTPUT, FSR_TARGET_NAME}}};

// The stages of every row, in row order.
constexpr std::array<ShaderFile, 2 * PIPELINES.size()> pipeline_shader_files() {
  std::array<ShaderFile, 2 * PIPELINES.size()> files{};
  for (size_t i = 0; i < PIPELINES.size(); ++i) {
    files[2 * i] = PIPELINES[i].shaders[0];
    files[2 * i + 1] = PIPELINES[i].shaders[1];
  }
  return files;
}

// Each member holds one row's pipeline.
constexpr bool members_distinct() {
  for (size_t i = 0; i < PIPELINES.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (PIPELINES[i].member == PIPELINES[j].member) return false;
  return true;
}
static_assert(members_distinct(), "two rows of PIPELINES name the same Renderer member");

}  // namespace qm
