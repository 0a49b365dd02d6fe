#version 460
// Texel (0, 0) of a 2D image read through one alias of the sampled-image
// binding and texel (0, 0) of layer 1 of a 2D-array image through another
// alias of the same binding, as the renderer's programs declare that binding
// (src/shaders/common.glsl), written to eight words of a buffer.
#extension GL_EXT_nonuniform_qualifier : require
#extension GL_EXT_samplerless_texture_functions : require

layout(set = 0, binding = 0, std430) buffer Words { uint words[]; } buffers[];
layout(set = 0, binding = 2) uniform texture2D textures[];
layout(set = 0, binding = 2) uniform texture2DArray texture_arrays[];

layout(local_size_x = 1) in;

layout(push_constant) uniform Push {
  uint buffer_index;
  uint plain_image;
  uint array_image;
} push;

void main() {
  const vec4 plain = texelFetch(textures[push.plain_image], ivec2(0), 0);
  const vec4 layered = texelFetch(texture_arrays[push.array_image], ivec3(0, 0, 1), 0);
  for (int i = 0; i < 4; ++i) {
    buffers[push.buffer_index].words[i] = floatBitsToUint(plain[i]);
    buffers[push.buffer_index].words[4 + i] = floatBitsToUint(layered[i]);
  }
}
