#version 460
// SubmissionGate's hold (tests/harness/gpu_submit.h): spins until the host
// has written a non-zero word, or for a bounded time, so that work after it
// cannot finish before the host says so.
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require

layout(local_size_x = 1) in;

layout(buffer_reference, std430, buffer_reference_align = 4) coherent volatile buffer Flag { uint open; };

layout(push_constant) uniform Push { uint64_t flag; } push;

void main() {
  Flag flag = Flag(push.flag);
  for (uint i = 0u; i < 400000000u && atomicAdd(flag.open, 0u) == 0u; ++i) {
  }
}
