#version 460
// Reads nothing; every vertex lies outside the view.
layout(location = 0) out vec3 out_view_normal;
layout(location = 1) out vec4 out_view_tangent;
layout(location = 2) out vec2 out_uv;

void main() {
  gl_Position = vec4(2.0, 2.0, 0.5, 1.0);
  out_view_normal = vec3(0.0, 0.0, 1.0);
  out_view_tangent = vec4(1.0, 0.0, 0.0, 1.0);
  out_uv = vec2(0.0);
}
