#version 460
// One triangle that covers the viewport, at a depth given by push constant.
layout(push_constant) uniform Draw {
  vec4 color;
  float depth;
} draw;

void main() {
  const vec2 corner = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
  gl_Position = vec4(corner * 2.0 - 1.0, draw.depth, 1.0);
}
