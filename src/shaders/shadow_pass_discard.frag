#version 460
// Shadow pass, alpha-tested materials: discards texels of the base-colour
// texture with alpha below one half, read at the top mip level so thin
// foliage keeps its coverage at any distance. The vertex stage hands over the
// material's base-colour image, so a fragment reads nothing but that one
// texel: the nearest one, clamped to the edge like the no mip sampler (a
// filtered lookup would read four texels and decode them from sRGB, for a
// coverage that moves the outline of a leaf by less than a texel).
#include "surface.glsl"

layout(push_constant, scalar) uniform Push { ShadowPushConstants pc; };

layout(location = 0) in vec2 in_uv;
layout(location = 1) flat in uint in_base_colour_image;

void main() {
  if (in_base_colour_image == NO_IMAGE) return;
  ivec2 size = textureSize(textures[in_base_colour_image], 0);
  ivec2 texel = clamp(ivec2(floor(in_uv * vec2(size))), ivec2(0), size - 1);
  float alpha = texelFetch(textures[in_base_colour_image], texel, 0).a;
  if (alpha < ALPHA_CUTOFF) discard;
}
