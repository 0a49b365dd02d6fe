#version 460
// Shadow pass, alpha-tested materials: discards texels of the base-colour
// texture with alpha below one half, sampled at the top mip level with the
// no mip sampler so thin foliage keeps its coverage at any distance.
#include "surface.glsl"

layout(push_constant, scalar) uniform Push { ShadowPushConstants pc; };

layout(location = 0) in vec2 in_uv;

void main() {
  MaterialDescriptor material = load_material(pc.scene_descriptor, pc.draw_index);
  if (material.base_colour_image == NO_IMAGE) return;
  float alpha = textureLod(sampler2D(textures[material.base_colour_image], samplers[pc.no_mip_sampler]),
                           in_uv, 0.0).a;
  if (alpha < ALPHA_CUTOFF) discard;
}
