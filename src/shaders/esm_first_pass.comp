#version 460
// First ESM blur pass (horizontal), dispatched per cascade (the renderer's
// esm_dispatch_sizes): it blurs the rows of the cascade's half of
// "shadowmap" (x offset in the push constants) and writes the log-space
// result (esm.glsl) into layer pc.cascade_index of "esm tmp shadowmap". Taps
// beyond the cascade's edges repeat the edge texel.
//
// A group (x, y) with y a multiple of ESM_LINES (constants.h) blurs the
// ESM_SEGMENT texels from ESM_SEGMENT x on of rows y to y + ESM_LINES - 1,
// one row per invocation, and the groups in between have nothing to do: an
// invocation slides its window of ESM_TAPS values along its row, ESM_RUN
// texels at a time, so it reads each texel of the row once (plus the blur
// radius at both ends) instead of the window of every run afresh.
#include "common.glsl"
#include "esm.glsl"

layout(local_size_x = ESM_LINES) in;

layout(push_constant, scalar) uniform Push { EsmBlurPushConstants pc; };

float depth_at(int x, int row) {
  return texelFetch(textures[pc.shadowmap_image], ivec2(clamp(x, 0, int(CASCADE_SIZE) - 1) + int(pc.x_offset), row),
                    0).r;
}

void main() {
  // The work sits in a branch, not after an early return: with the return
  // the validation layer's synchronization checks count this program's
  // stores as writes to every storage image of the set.
  if (gl_WorkGroupID.y % ESM_LINES == 0u) {
    int row = int(gl_WorkGroupID.y) + int(gl_LocalInvocationID.x);
    int start = int(gl_WorkGroupID.x) * int(ESM_SEGMENT);
    float window[ESM_TAPS];
    [[unroll]] for (int i = 0; i < ESM_TAPS; ++i) window[i] = depth_at(start - ESM_BLUR_RADIUS + i, row);
    for (int first = start; first < start + int(ESM_SEGMENT); first += ESM_RUN) {
      if (first > start) {
        [[unroll]] for (int i = 0; i < 2 * ESM_BLUR_RADIUS; ++i) window[i] = window[i + ESM_RUN];
        [[unroll]] for (int i = 2 * ESM_BLUR_RADIUS; i < ESM_TAPS; ++i) {
          window[i] = depth_at(first - ESM_BLUR_RADIUS + i, row);
        }
      }
      float blurred[ESM_RUN];
      esm_blur_run(window, blurred);
      [[unroll]] for (int k = 0; k < ESM_RUN; ++k) {
        imageStore(storage_image_arrays_writeonly[pc.esm_tmp_image], ivec3(first + k, row, int(pc.cascade_index)),
                   vec4(blurred[k]));
      }
    }
  }
}
