#version 460
// Reads nothing; every vertex lies outside the cascade.
layout(location = 0) out vec2 out_uv;
layout(location = 1) flat out uint out_base_colour_image;

void main() {
  gl_Position = vec4(2.0, 2.0, 0.5, 1.0);
  out_uv = vec2(0.0);
  out_base_colour_image = 0xFFFFFFFFu;
}
