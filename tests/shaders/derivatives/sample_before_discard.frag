#version 460
layout(set = 0, binding = 0) uniform sampler2D tex;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 colour;
void main() {
  vec4 c = texture(tex, uv);
  if (c.a < 0.5) discard;
  colour = c;
}
