#pragma once
// The upscaler's compute pipelines, one row each: the program, its push
// block, its debug name and, binding by binding, the images of its
// push-descriptor set and how the program uses them (a sampled binding is a
// combined image sampler, a storage one a storage image). context_create
// builds the pipelines and their set layouts from these rows, in the order of
// UPSCALER_PIPELINES; the build compiles exactly their programs
// (src/upscaler/CMakeLists.txt; tests/renderer/pipeline_table_test.cpp
// compares); the tests' validation filter reads the accesses.
#include <array>

#include "core/shader_interface.h"
#include "upscaler/shaders/upscaler_types.h"

namespace qm::upscaler {

// The caller's images, as a dispatch description hands them in.
inline constexpr const char* COLOR_INPUT = "colour input";
inline constexpr const char* DEPTH_INPUT = "depth input";
inline constexpr const char* MOTION_VECTOR_INPUT = "motion vector input";
inline constexpr const char* OUTPUT = "output";

// The context's own images, by debug name (those kept in two halves carry
// " 0" and " 1" after it).
inline constexpr const char* LUMA_HISTORY_NAME = "upscaler luma history";
inline constexpr const char* CHROMA_HISTORY_NAME = "upscaler chroma history";
inline constexpr const char* LINEAR_DEPTH_NAME = "upscaler linear depth";
inline constexpr const char* SAMPLES_NAME = "upscaler prepared samples";
inline constexpr const char* CHANGE_MOMENTS_NAME = "upscaler change moments";
inline constexpr const char* FRAME_SUMMARY_NAME = "upscaler frame summary";

struct PassRow {
  const char* shader = nullptr;  // SPIR-V file of the compute stage
  PushBlock push;
  const char* name = nullptr;  // debug name
  ImageAccesses bindings;      // binding i: the image and how the program uses it
};

constexpr ImageAccess sampled_image(const char* image) { return {image, ImageUse::sampled}; }
constexpr ImageAccess written_image(const char* image) { return {image, ImageUse::storage_write}; }

// Render resolution: motion dilation, disocclusion, linear depth and the
// prepared samples; each sample's difference from the previous frame's
// histories scored against its change moments, which it updates; the frame
// summary (whether the view moves, how many samples contradict their
// history) through atomics.
inline constexpr PassRow PREPARE_PASS{"upscaler_prepare.comp.spv",
                                      QM_PUSH_BLOCK(gpu::PrepareConstants),
                                      "upscaler prepare pipeline",
                                      {sampled_image(DEPTH_INPUT), sampled_image(MOTION_VECTOR_INPUT),
                                       sampled_image(LINEAR_DEPTH_NAME),  // the previous frame's
                                       written_image(LINEAR_DEPTH_NAME), written_image(SAMPLES_NAME),
                                       sampled_image(COLOR_INPUT), {FRAME_SUMMARY_NAME, ImageUse::storage_read_write},
                                       sampled_image(LUMA_HISTORY_NAME),  // the previous frame's
                                       {CHANGE_MOMENTS_NAME, ImageUse::storage_read_write},
                                       sampled_image(CHROMA_HISTORY_NAME)}};  // the previous frame's
// Display resolution: the histories from the samples, and the output unless
// it is sharpened.
inline constexpr PassRow ACCUMULATE_PASS{"upscaler_accumulate.comp.spv",
                                         QM_PUSH_BLOCK(gpu::AccumulateConstants),
                                         "upscaler accumulate pipeline",
                                         {sampled_image(SAMPLES_NAME), sampled_image(LUMA_HISTORY_NAME),
                                          sampled_image(CHROMA_HISTORY_NAME), written_image(LUMA_HISTORY_NAME),
                                          written_image(CHROMA_HISTORY_NAME), written_image(OUTPUT),
                                          sampled_image(FRAME_SUMMARY_NAME)}};
// Display resolution, when sharpening: the output from the histories.
inline constexpr PassRow SHARPEN_PASS{"upscaler_sharpen.comp.spv",
                                      QM_PUSH_BLOCK(gpu::SharpenConstants),
                                      "upscaler sharpen pipeline",
                                      {sampled_image(LUMA_HISTORY_NAME), sampled_image(CHROMA_HISTORY_NAME),
                                       written_image(OUTPUT)}};

inline constexpr std::array UPSCALER_PIPELINES = {PREPARE_PASS, ACCUMULATE_PASS, SHARPEN_PASS};

}  // namespace qm::upscaler
