#version 460
// Shadow pass, opaque materials: depth only, written by the rasterizer.
#include "common.glsl"

layout(location = 0) in vec2 in_uv;

void main() {}
