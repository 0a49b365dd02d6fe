#version 460
// Depth prepass: places the draw's instances with the jittered view-projection
// and hands the view-space normal frame and the texture coordinate to the
// fragment stage.
#include "mesh_vertex.glsl"

layout(push_constant, scalar) uniform Push { DrawPushConstants pc; };

layout(location = 0) out vec3 out_view_normal;
layout(location = 1) out vec4 out_view_tangent;
layout(location = 2) out vec2 out_uv;

invariant gl_Position;

void main() {
  CameraInfo camera = load_camera(pc.camera_info, pc.camera_slot);
  MeshVertex v = load_mesh_vertex(pc.scene_descriptor, pc.draw_index);
  gl_Position = jittered_clip_position(camera, world_position(v));
  mat3 view = mat3(camera.view);
  out_view_normal = view * world_normal(v);
  vec4 tangent = world_tangent(v);
  out_view_tangent = vec4(view * tangent.xyz, tangent.w);
  out_uv = vertex_uv(v);
}
