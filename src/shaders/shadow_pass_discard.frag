#version 460
// Shadow pass, alpha-tested materials: discards texels of the base-colour
// texture with alpha below one half, sampled at the top mip level with the
// no mip sampler so thin foliage keeps its coverage at any distance. The
// vertex stage hands over the material's base-colour image, so a fragment
// reads nothing but that texel.
#include "surface.glsl"

layout(push_constant, scalar) uniform Push { ShadowPushConstants pc; };

layout(location = 0) in vec2 in_uv;
layout(location = 1) flat in uint in_base_colour_image;

void main() {
  if (in_base_colour_image == NO_IMAGE) return;
  float alpha = textureLod(sampler2D(textures[in_base_colour_image], samplers[pc.no_mip_sampler]), in_uv, 0.0).a;
  if (alpha < ALPHA_CUTOFF) discard;
}
