#version 460
// Shadow pass: places the draw's instances in the clip space of cascade
// pc.cascade_index (the renderer sets the viewport to that cascade's half of
// the atlas); conventional depth, clamped by the pipeline.
#include "mesh_vertex.glsl"

layout(push_constant, scalar) uniform Push { ShadowPushConstants pc; };

layout(location = 0) out vec2 out_uv;

void main() {
  ShadowCascadeData cascades = CascadeDataRef(pc.cascade_data).cascades;
  MeshVertex v = load_mesh_vertex(pc.scene_descriptor, pc.draw_index);
  gl_Position = cascades.view_projection[pc.cascade_index] * vec4(world_position(v), 1.0);
  out_uv = vertex_uv(v);
}
