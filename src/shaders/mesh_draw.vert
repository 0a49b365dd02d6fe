#version 460
// Main shading pass: the same vertex placement as the prepass (the pipeline
// tests depth EQUAL), plus the world-space surface frame and the unjittered
// current and previous clip positions for the motion vectors.
#include "mesh_vertex.glsl"

layout(push_constant, scalar) uniform Push { DrawPushConstants pc; };

layout(location = 0) out vec3 out_world_position;
layout(location = 1) out vec3 out_world_normal;
layout(location = 2) out vec4 out_world_tangent;
layout(location = 3) out vec2 out_uv;
layout(location = 4) out vec4 out_clip;
layout(location = 5) out vec4 out_previous_clip;

invariant gl_Position;

void main() {
  CameraInfo camera = load_camera(pc.camera_info, pc.camera_slot);
  MeshVertex v = load_mesh_vertex(pc.scene_descriptor, pc.draw_index);
  vec3 world = world_position(v);
  gl_Position = jittered_clip_position(camera, world);
  out_world_position = world;
  out_world_normal = world_normal(v);
  out_world_tangent = world_tangent(v);
  out_uv = vertex_uv(v);
  // The scene is static: an instance's previous world position is its
  // current one, only the camera moved.
  out_clip = camera.view_projection * vec4(world, 1.0);
  out_previous_clip = camera.previous_view_projection * vec4(world, 1.0);
}
