#version 460
layout(set = 0, binding = 0) uniform sampler2D tex;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 colour;
void main() {
  if (uv.x < 0.5) discard;
  colour = texture(tex, uv);
}
