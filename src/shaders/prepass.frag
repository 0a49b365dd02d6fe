#version 460
// Depth prepass, opaque materials.
#include "prepass_surface.glsl"

void main() {
  write_prepass_normal(load_material(pc.scene_descriptor, pc.draw_index));
}
