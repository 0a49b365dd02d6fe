#version 460
// First ESM blur pass (horizontal), dispatched (32, 2048, 1) per cascade: each
// group blurs 64 texels of one row of the cascade's half of "shadowmap"
// (x offset in the push constants) and writes the log-space result (esm.glsl)
// into layer pc.cascade_index of "esm tmp shadowmap". Taps beyond the
// cascade's edges repeat the edge texel.
#include "common.glsl"
#include "esm.glsl"

layout(local_size_x = 64) in;

layout(push_constant, scalar) uniform Push { EsmBlurPushConstants pc; };

shared float moments[64 + 2 * ESM_BLUR_RADIUS];

void main() {
  int row = int(gl_WorkGroupID.y);
  int first = int(gl_WorkGroupID.x) * 64 - ESM_BLUR_RADIUS;
  for (uint i = gl_LocalInvocationID.x; i < 64u + 2u * uint(ESM_BLUR_RADIUS); i += 64u) {
    int x = clamp(first + int(i), 0, CASCADE_SIZE - 1) + int(pc.x_offset);
    moments[i] = esm_moment(texelFetch(textures[pc.shadowmap_image], ivec2(x, row), 0).r);
  }
  barrier();
  uint centre = gl_LocalInvocationID.x + uint(ESM_BLUR_RADIUS);
  float sum = ESM_BLUR_WEIGHTS[0] * moments[centre];
  for (int k = 1; k <= ESM_BLUR_RADIUS; ++k) {
    sum += ESM_BLUR_WEIGHTS[k] * (moments[centre - uint(k)] + moments[centre + uint(k)]);
  }
  ivec3 texel = ivec3(int(gl_GlobalInvocationID.x), row, int(pc.cascade_index));
  imageStore(storage_image_arrays_writeonly[pc.esm_tmp_image], texel, vec4(esm_log_depth(sum)));
}
