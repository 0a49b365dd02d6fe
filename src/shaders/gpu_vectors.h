#pragma once
// The GLSL vector and matrix types as C++ records, tightly packed as the
// scalar block layout packs them (a vec3 takes 12 bytes, a mat4 64, column
// after column). The C++ side of every header that both C++ and GLSL include
// (gpu_types.h, upscaler/shaders/upscaler_types.h) takes them from here.
#include <cstdint>

namespace qm::gpu {

using uint = uint32_t;
struct vec2 { float x, y; };
struct vec3 { float x, y, z; };
struct vec4 { float x, y, z, w; };
struct uvec2 { uint32_t x, y; };
struct mat4 { float m[16]; };

}  // namespace qm::gpu
