#version 460
// Second ESM blur pass (vertical), dispatched (2048, 32, 1) per cascade:
// group (x, y) blurs texels 64 y to 64 y + 63 of column x of layer
// pc.cascade_index of "esm tmp shadowmap" (sampled), ESM_RUN of them per
// invocation, and writes the log-space result into the same layer of
// "esm shadowmap". Taps beyond the edges repeat the edge texel.
#include "common.glsl"
#include "esm.glsl"

layout(local_size_x = 64 / ESM_RUN) in;

layout(push_constant, scalar) uniform Push { EsmBlurPushConstants pc; };

void main() {
  int column = int(gl_WorkGroupID.x);
  int layer = int(pc.cascade_index);
  int first = int(gl_WorkGroupID.y) * 64 + int(gl_LocalInvocationID.x) * ESM_RUN;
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
