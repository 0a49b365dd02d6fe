#version 460
// Shadow pass, opaque materials: depth only, written by the rasterizer. It
// takes none of the vertex stage's outputs (the texture coordinates and the
// image are the alpha test's), so linking can drop them and their loads.
#include "common.glsl"

void main() {}
