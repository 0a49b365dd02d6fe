// Declarations every shader program shares: extensions, the CPU/GPU records,
// the bindless set (set 0) and the buffer-reference types through which the
// programs read the buffers whose device addresses they receive.
#ifndef QM_COMMON_GLSL
#define QM_COMMON_GLSL

#extension GL_EXT_scalar_block_layout : require
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_buffer_reference2 : require
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require
#extension GL_EXT_nonuniform_qualifier : require
#extension GL_EXT_samplerless_texture_functions : require

#include "gpu_types.h"

// Bindless set. Binding 0 (storage buffers) is not used by the programs:
// they reach buffers by device address. Storage images are declared with the
// format of the image they read (only base formats, which need no extended
// format support) or without a format for write-only access (the device
// enables shaderStorageImageWriteWithoutFormat).
layout(set = 0, binding = 1) writeonly uniform image2D storage_images_writeonly[];
layout(set = 0, binding = 1) writeonly uniform image2DArray storage_image_arrays_writeonly[];
layout(set = 0, binding = 1, rgba16f) uniform image2D storage_images_rgba16f[];
layout(set = 0, binding = 1, rgba32f) readonly uniform image2D storage_images_rgba32f[];
layout(set = 0, binding = 2) uniform texture2D textures[];
layout(set = 0, binding = 2) uniform utexture2D utextures[];
layout(set = 0, binding = 2) uniform texture2DArray texture_arrays[];
layout(set = 0, binding = 3) uniform sampler samplers[];

layout(buffer_reference, scalar, buffer_reference_align = 8) readonly buffer SceneDescriptorRef {
  SceneDescriptor scene;
};
layout(buffer_reference, scalar, buffer_reference_align = 4) readonly buffer MeshDescriptorsRef {
  MeshDescriptor meshes[];
};
layout(buffer_reference, scalar, buffer_reference_align = 4) readonly buffer MaterialsRef {
  MaterialDescriptor materials[];
};
// Instance transforms: four columns of three floats (48 bytes) each.
layout(buffer_reference, scalar, buffer_reference_align = 4) readonly buffer TransformsRef {
  mat4x3 transforms[];
};
layout(buffer_reference, scalar, buffer_reference_align = 4) readonly buffer Vec2Ref {
  vec2 values[];
};
layout(buffer_reference, scalar, buffer_reference_align = 4) readonly buffer Vec3Ref {
  vec3 values[];
};
layout(buffer_reference, scalar, buffer_reference_align = 4) readonly buffer Vec4Ref {
  vec4 values[];
};
layout(buffer_reference, scalar, buffer_reference_align = 4) readonly buffer CameraInfosRef {
  CameraInfo cameras[];
};
layout(buffer_reference, scalar, buffer_reference_align = 4) readonly buffer LightsRef {
  LightInfo lights[];
};
layout(buffer_reference, scalar, buffer_reference_align = 4) readonly buffer CascadeDataRef {
  ShadowCascadeData cascades;
};

// The camera record of this frame's slot.
CameraInfo load_camera(uint64_t camera_info, uint camera_slot) {
  return CameraInfosRef(camera_info).cameras[camera_slot];
}

// Distance in front of the camera (-z in view space) of a reversed,
// infinite-far depth value: depth = near / distance. The near distance is
// element [3][2] of the projection (unchanged by the jitter).
float view_distance(CameraInfo camera, float depth) {
  return camera.projection[3][2] / depth;
}

// Octahedral encoding of a unit normal into 8 + 8 bits: x in the low byte,
// y in the high byte.
uint pack_normal(vec3 n) {
  n /= abs(n.x) + abs(n.y) + abs(n.z);
  vec2 e = n.xy;
  if (n.z < 0.0) {
    e = (1.0 - abs(n.yx)) * vec2(n.x >= 0.0 ? 1.0 : -1.0, n.y >= 0.0 ? 1.0 : -1.0);
  }
  uvec2 q = uvec2(round(clamp(e * 0.5 + 0.5, 0.0, 1.0) * 255.0));
  return q.x | (q.y << 8);
}

vec3 unpack_normal(uint packed) {
  vec2 e = vec2(float(packed & 0xFFu), float((packed >> 8) & 0xFFu)) / 255.0 * 2.0 - 1.0;
  vec3 n = vec3(e, 1.0 - abs(e.x) - abs(e.y));
  if (n.z < 0.0) {
    n.xy = (1.0 - abs(n.yx)) * vec2(n.x >= 0.0 ? 1.0 : -1.0, n.y >= 0.0 ? 1.0 : -1.0);
  }
  return normalize(n);
}

#endif  // QM_COMMON_GLSL
