#version 460
// Second ESM blur pass (vertical), dispatched (2048, 32, 1) per cascade: each
// group blurs 64 texels of one column of layer pc.cascade_index of
// "esm tmp shadowmap" (sampled) and writes the log-space result into the same
// layer of "esm shadowmap". Taps beyond the edges repeat the edge texel.
#include "common.glsl"
#include "esm.glsl"

layout(local_size_x = 1, local_size_y = 64) in;

layout(push_constant, scalar) uniform Push { EsmBlurPushConstants pc; };

shared float moments[64 + 2 * ESM_BLUR_RADIUS];

void main() {
  int column = int(gl_WorkGroupID.x);
  int layer = int(pc.cascade_index);
  int first = int(gl_WorkGroupID.y) * 64 - ESM_BLUR_RADIUS;
  for (uint i = gl_LocalInvocationID.y; i < 64u + 2u * uint(ESM_BLUR_RADIUS); i += 64u) {
    int y = clamp(first + int(i), 0, CASCADE_SIZE - 1);
    moments[i] = esm_moment(texelFetch(texture_arrays[pc.esm_tmp_image], ivec3(column, y, layer), 0).r);
  }
  barrier();
  uint centre = gl_LocalInvocationID.y + uint(ESM_BLUR_RADIUS);
  float sum = ESM_BLUR_WEIGHTS[0] * moments[centre];
  for (int k = 1; k <= ESM_BLUR_RADIUS; ++k) {
    sum += ESM_BLUR_WEIGHTS[k] * (moments[centre - uint(k)] + moments[centre + uint(k)]);
  }
  ivec3 texel = ivec3(column, int(gl_GlobalInvocationID.y), layer);
  imageStore(storage_image_arrays_writeonly[pc.esm_image], texel, vec4(esm_log_depth(sum)));
}
