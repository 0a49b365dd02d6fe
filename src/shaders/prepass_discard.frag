#version 460
// Depth prepass, alpha-tested materials (foliage): texels of the base-colour
// texture with alpha below one half are discarded.
#include "prepass_surface.glsl"

void main() {
  MaterialDescriptor material = load_material(pc.scene_descriptor, pc.draw_index);
  if (base_colour(material, pc.repeat_sampler, in_uv).a < ALPHA_CUTOFF) discard;
  write_prepass_normal(material);
}
