#version 460
layout(set = 0, binding = 0) uniform sampler2D tex;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 colour;
void alpha_test(float alpha) {
  if (alpha < 0.5) discard;
}
void main() {
  alpha_test(uv.x);
  colour = texture(tex, uv);
}
