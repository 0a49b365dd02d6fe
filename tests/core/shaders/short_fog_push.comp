#version 460
// A module built against another version of the shared header: its
// push-constant record has the fog pass's name but not its size.
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_scalar_block_layout : require
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require

layout(local_size_x = 1) in;

struct FogPushConstants {
  uint64_t camera_info;
  uint camera_slot;
};
layout(push_constant, scalar) uniform Push { FogPushConstants pc; };

layout(buffer_reference, scalar) buffer Words { uint words[]; };

void main() { Words(pc.camera_info).words[0] = pc.camera_slot; }
