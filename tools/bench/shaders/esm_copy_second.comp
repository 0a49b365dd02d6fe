#version 460
// The second ESM pass's groups and images, but each texel is only copied:
// layer c of "esm tmp shadowmap" into layer c of "esm shadowmap".
#include "common.glsl"

layout(local_size_x = 1, local_size_y = 64) in;

layout(push_constant, scalar) uniform Push { EsmBlurPushConstants pc; };

void main() {
  ivec3 texel = ivec3(gl_GlobalInvocationID.xy, int(pc.cascade_index));
  float value = texelFetch(texture_arrays[pc.esm_tmp_image], texel, 0).r;
  imageStore(storage_image_arrays_writeonly[pc.esm_image], texel, vec4(value));
}
