// Push-constant blocks of the upscaler's three compute passes, shared by the
// C++ side (src/upscaler/upscaler.cpp) and the GLSL sources beside this file.
// Every member is 4 bytes or a pair of them at an 8-byte offset, so the
// GLSL std430 push-constant layout and the C++ layout agree.
#ifndef QM_UPSCALER_TYPES_H
#define QM_UPSCALER_TYPES_H

#ifdef __cplusplus
#include <cstdint>

#include "shaders/gpu_vectors.h"
namespace qm::upscaler::gpu {
using qm::gpu::uint;
using qm::gpu::uvec2;
using qm::gpu::vec2;
#endif

// The history's resolution per axis, in display pixels.
#define UPSCALER_HISTORY_SCALE 2

// Bits of AccumulateConstants.flags and SharpenConstants.flags.
#define UPSCALER_HISTORY_VALID 1u
#define UPSCALER_WRITE_OUTPUT 2u
#define UPSCALER_HIGH_DYNAMIC_RANGE 4u

// Render resolution: nearest-depth motion dilation, disocclusion test,
// linear depth for the next frame, the tonemapped colour of the sample and
// its change score against last frame's histories (luma and chroma) where it
// was.
struct PrepareConstants {
  vec2 jitter;               // this frame's jitter, render pixels
  vec2 previous_jitter;      // last frame's jitter, render pixels
  vec2 motion_vector_scale;  // motion texel -> render pixels
  vec2 depth_texel_size;     // 1 / extent of the internal depth images
  vec2 render_to_display;    // display size / render size, per axis
  uvec2 render_size;
  uvec2 display_size;
  // Linear depth, up to a constant factor: 1 / (depth_sign * d + depth_offset).
  float depth_sign;
  float depth_offset;
  uint history_valid;  // 0: no previous depth to compare with
  float pre_exposure;  // the colour input is divided by it
};

// Display resolution, UPSCALER_HISTORY_SCALE^2 history texels per pixel:
// reconstruction, reprojection, rectification, accumulation.
struct AccumulateConstants {
  vec2 jitter;              // render pixels
  vec2 render_to_display;   // display size / render size, per axis
  uvec2 render_size;
  uvec2 display_size;
  float pre_exposure;
  float kernel_sharpness;       // 1 / (2 sigma^2), sigma in history texels
  float weight_normalization;   // 1 / expected kernel weight of one frame, per texel
  float max_history_frames;
  uint flags;
};

// Display resolution, optional: the history resolved to display pixels and
// sharpened, contrast-limited.
struct SharpenConstants {
  uvec2 display_size;
  float strength;
  float pre_exposure;
  uint flags;
  uint pad;
};

#ifdef __cplusplus
static_assert(sizeof(PrepareConstants) == 72);
static_assert(sizeof(AccumulateConstants) == 52);
static_assert(sizeof(SharpenConstants) == 24);
}  // namespace qm::upscaler::gpu
#endif

#endif
