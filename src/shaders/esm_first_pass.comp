#version 460
// First ESM blur pass (horizontal), dispatched (32, 2048, 1) per cascade:
// group (x, y) blurs texels 64 x to 64 x + 63 of row y of the cascade's half
// of "shadowmap" (x offset in the push constants), ESM_RUN consecutive ones
// per invocation, and writes the log-space result (esm.glsl) into layer
// pc.cascade_index of "esm tmp shadowmap". Taps beyond the cascade's edges
// repeat the edge texel.
#include "common.glsl"
#include "esm.glsl"

layout(local_size_x = 64 / ESM_RUN) in;

layout(push_constant, scalar) uniform Push { EsmBlurPushConstants pc; };

void main() {
  int row = int(gl_WorkGroupID.y);
  int first = int(gl_WorkGroupID.x) * 64 + int(gl_LocalInvocationID.x) * ESM_RUN;
  float depths[ESM_TAPS];
  [[unroll]] for (int i = 0; i < ESM_TAPS; ++i) {
    int x = clamp(first - ESM_BLUR_RADIUS + i, 0, CASCADE_SIZE - 1) + int(pc.x_offset);
    depths[i] = texelFetch(textures[pc.shadowmap_image], ivec2(x, row), 0).r;
  }
  float blurred[ESM_RUN];
  esm_blur_run(depths, blurred);
  [[unroll]] for (int k = 0; k < ESM_RUN; ++k) {
    imageStore(storage_image_arrays_writeonly[pc.esm_tmp_image], ivec3(first + k, row, int(pc.cascade_index)),
               vec4(blurred[k]));
  }
}
