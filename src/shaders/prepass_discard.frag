#version 460
// Depth prepass, alpha-tested materials (foliage): texels of the base-colour
// texture with alpha below one half are discarded. Both textures are sampled
// before the discard: implicit derivatives need every invocation of the quad,
// and those of a partly discarded quad are undefined.
#include "prepass_surface.glsl"

void main() {
  MaterialDescriptor material = load_material(pc.scene_descriptor, pc.draw_index);
  float alpha = base_colour(material, pc.repeat_sampler, in_uv).a;
  write_prepass_normal(material);
  if (alpha < ALPHA_CUTOFF) discard;
}
