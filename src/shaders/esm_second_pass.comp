#version 460
// Second ESM blur pass (vertical), dispatched (2048, 32, 1) per cascade over
// layer pc.cascade_index of "esm tmp shadowmap" (sampled), writing the
// log-space result into the same layer of "esm shadowmap". Each group blurs
// one block of 8 x 8 texels: group (x, y) the block in column 8 (x mod 256)
// and row 8 (32 (x / 256) + y); each of its 8 invocations one column of the
// block, so that neighbouring invocations read and write neighbouring
// texels. Taps beyond the edges repeat the edge texel.
#include "common.glsl"
#include "esm.glsl"

layout(local_size_x = 8) in;

layout(push_constant, scalar) uniform Push { EsmBlurPushConstants pc; };

const int BLOCKS_PER_ROW = CASCADE_SIZE / 8;

void main() {
  int block_x = int(gl_WorkGroupID.x) % BLOCKS_PER_ROW;
  int block_y = (int(gl_WorkGroupID.x) / BLOCKS_PER_ROW) * int(gl_NumWorkGroups.y) + int(gl_WorkGroupID.y);
  int column = 8 * block_x + int(gl_LocalInvocationID.x);
  int first = 8 * block_y;
  int layer = int(pc.cascade_index);
  float values[ESM_TAPS];
  [[unroll]] for (int i = 0; i < ESM_TAPS; ++i) {
    int y = clamp(first - ESM_BLUR_RADIUS + i, 0, CASCADE_SIZE - 1);
    values[i] = texelFetch(texture_arrays[pc.esm_tmp_image], ivec3(column, y, layer), 0).r;
  }
  float blurred[ESM_RUN];
  esm_blur_run(values, blurred);
  [[unroll]] for (int k = 0; k < ESM_RUN; ++k) {
    imageStore(storage_image_arrays_writeonly[pc.esm_image], ivec3(column, first + k, layer), vec4(blurred[k]));
  }
}
