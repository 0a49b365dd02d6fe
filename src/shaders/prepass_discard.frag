#version 460
// Depth prepass, alpha-tested materials (foliage): texels of the base-colour
// texture with alpha below one half are discarded. Implicit derivatives need
// every invocation of the quad (those of a partly discarded quad are
// undefined), so the base colour is sampled and the texture-coordinate
// derivatives are taken before the discard; the normal map is sampled after
// it with those derivatives, so discarded texels skip it.
#include "prepass_surface.glsl"

void main() {
  MaterialDescriptor material = load_material(pc.scene_descriptor, pc.draw_index);
  float alpha = base_colour(material, pc.repeat_sampler, in_uv).a;
  vec2 uv_dx = dFdx(in_uv);
  vec2 uv_dy = dFdy(in_uv);
  if (alpha < ALPHA_CUTOFF) discard;
  write_prepass_normal_grad(material, uv_dx, uv_dy);
}
