#version 460
// Second ESM blur pass (vertical), dispatched per cascade (the renderer's
// esm_dispatch_sizes) over layer pc.cascade_index of "esm tmp shadowmap"
// (sampled), writing the log-space result into the same layer of "esm
// shadowmap". Taps beyond the edges repeat the edge texel.
//
// The cascade is cut into blocks of ESM_BLOCK x ESM_BLOCK texels (constants.h),
// BLOCKS_PER_ROW to a row; group (x, y) of a dispatch (X, Y) stands for the
// block in column x mod BLOCKS_PER_ROW and row Y (x / BLOCKS_PER_ROW) + y. A
// group whose block row is a multiple of SEGMENT_BLOCKS blurs that block and
// the SEGMENT_BLOCKS - 1 blocks below it (ESM_SEGMENT rows), and the others
// have nothing to do; each of its ESM_BLOCK invocations takes one column, so
// that neighbouring invocations read and write neighbouring texels, and
// slides its window of ESM_TAPS values down the column ESM_RUN texels at a
// time, reading each texel once (plus the blur radius at both ends).
#include "common.glsl"
#include "esm.glsl"

layout(local_size_x = ESM_BLOCK) in;

layout(push_constant, scalar) uniform Push { EsmBlurPushConstants pc; };

const int BLOCKS_PER_ROW = int(CASCADE_SIZE / ESM_BLOCK);
const int SEGMENT_BLOCKS = int(ESM_SEGMENT / ESM_BLOCK);

float value_at(int column, int y) {
  return texelFetch(texture_arrays[pc.esm_tmp_image],
                    ivec3(column, clamp(y, 0, int(CASCADE_SIZE) - 1), int(pc.cascade_index)), 0).r;
}

void main() {
  int block_x = int(gl_WorkGroupID.x) % BLOCKS_PER_ROW;
  int block_y = (int(gl_WorkGroupID.x) / BLOCKS_PER_ROW) * int(gl_NumWorkGroups.y) + int(gl_WorkGroupID.y);
  // The work sits in a branch, not after an early return: with the return
  // the validation layer's synchronization checks count this program's
  // stores as writes to every storage image of the set.
  if (block_y % SEGMENT_BLOCKS == 0) {
    int column = int(ESM_BLOCK) * block_x + int(gl_LocalInvocationID.x);
    int start = int(ESM_BLOCK) * block_y;
    int layer = int(pc.cascade_index);
    float window[ESM_TAPS];
    [[unroll]] for (int i = 0; i < ESM_TAPS; ++i) window[i] = value_at(column, start - ESM_BLUR_RADIUS + i);
    for (int first = start; first < start + int(ESM_SEGMENT); first += ESM_RUN) {
      if (first > start) {
        [[unroll]] for (int i = 0; i < 2 * ESM_BLUR_RADIUS; ++i) window[i] = window[i + ESM_RUN];
        [[unroll]] for (int i = 2 * ESM_BLUR_RADIUS; i < ESM_TAPS; ++i) {
          window[i] = value_at(column, first - ESM_BLUR_RADIUS + i);
        }
      }
      float blurred[ESM_RUN];
      esm_blur_run(window, blurred);
      [[unroll]] for (int k = 0; k < ESM_RUN; ++k) {
        imageStore(storage_image_arrays_writeonly[pc.esm_image], ivec3(column, first + k, layer), vec4(blurred[k]));
      }
    }
  }
}
