#version 460
// The first ESM pass's groups and images, but each texel is only copied:
// the cascade's half of "shadowmap" into its layer of "esm tmp shadowmap".
#include "common.glsl"

layout(local_size_x = 64) in;

layout(push_constant, scalar) uniform Push { EsmBlurPushConstants pc; };

void main() {
  ivec2 texel = ivec2(gl_GlobalInvocationID.xy);
  float depth = texelFetch(textures[pc.shadowmap_image], texel + ivec2(int(pc.x_offset), 0), 0).r;
  imageStore(storage_image_arrays_writeonly[pc.esm_tmp_image], ivec3(texel, int(pc.cascade_index)), vec4(depth));
}
