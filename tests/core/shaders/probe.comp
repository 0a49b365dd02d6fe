#version 460
// Copies texel (0, 0) of one mip level of an image, read through the storage-image or the
// sampled-image array, into four words of a buffer of the storage-buffer
// array.
#include "bindless.glsl"

layout(local_size_x = 1) in;

layout(push_constant) uniform Probe {
  uint buffer_index;
  uint word_offset;
  uint image_index;
  uint sampler_index;
  uint from_storage;
  int lod;
} probe;

void main() {
  vec4 texel;
  if (probe.from_storage != 0)
    texel = imageLoad(storage_images[probe.image_index], ivec2(0));
  else
    texel = texelFetch(sampler2D(sampled_images[probe.image_index], samplers[probe.sampler_index]), ivec2(0), probe.lod);
  for (int i = 0; i < 4; ++i)
    buffers[probe.buffer_index].words[probe.word_offset + i] = floatBitsToUint(texel[i]);
}
