#version 460
// Main shading pass: the same vertex placement as the prepass (the pipeline
// tests depth EQUAL), plus the world-space position, surface frame and
// texture coordinate. The fragment program derives the motion vector's clip
// positions from the world position: fewer varyings to set up per triangle.
#include "mesh_vertex.glsl"

layout(push_constant, scalar) uniform Push { DrawPushConstants pc; };

// Three four-component varyings: the texture coordinate fills the fourth
// components of the position and the normal.
layout(location = 0) out vec3 out_world_position;
layout(location = 0, component = 3) out float out_u;
layout(location = 1) out vec3 out_world_normal;
layout(location = 1, component = 3) out float out_v;
layout(location = 2) out vec4 out_world_tangent;

invariant gl_Position;

void main() {
  CameraInfo camera = load_camera(pc.camera_info, pc.camera_slot);
  MeshVertex v = load_mesh_vertex(pc.scene_descriptor, pc.draw_index);
  vec3 world = world_position(v);
  gl_Position = jittered_clip_position(camera, world);
  out_world_position = world;
  out_world_normal = world_normal(v);
  out_world_tangent = world_tangent(v);
  vec2 uv = vertex_uv(v);
  out_u = uv.x;
  out_v = uv.y;
}
