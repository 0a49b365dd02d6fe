#version 460
// Texel (0, 0) of layer 1 of a 2D-array image through the array alias of the
// sampled-image binding, written to four words of a buffer at an offset.
#extension GL_EXT_nonuniform_qualifier : require
#extension GL_EXT_samplerless_texture_functions : require

layout(set = 0, binding = 0, std430) buffer Words { uint words[]; } buffers[];
layout(set = 0, binding = 2) uniform texture2DArray texture_arrays[];

layout(local_size_x = 1) in;

layout(push_constant) uniform Push {
  uint buffer_index;
  uint word_offset;
  uint image;
  uint padding;
} push;

void main() {
  const vec4 texel = texelFetch(texture_arrays[push.image], ivec3(0, 0, 1), 0);
  for (int i = 0; i < 4; ++i) buffers[push.buffer_index].words[push.word_offset + i] = floatBitsToUint(texel[i]);
}
