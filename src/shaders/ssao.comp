#version 460
// Hemisphere SSAO, one invocation per pixel in 16 x 16 groups. The surface
// point comes from "depth buffer" through the inverse jittered projection
// (the prepass drew with the jittered one), its view-space normal from
// "ss normals". The 32 kernel offsets (+z hemisphere) are turned into view
// space by a frame built around the normal, rotated by the 4 x 4 noise tile
// (texel (x mod 4, y mod 4)). A sample counts as occluded when the depth
// buffer holds a surface in front of it by more than SSAO_BIAS, weighted by a
// range check that fades out occluders far outside the radius. Samples that
// land outside the image, or on sky, do not occlude. Writes
// 1 - occlusion / 32 into "ambient occlusion"; sky pixels get 1. A non-zero
// flag switches the effect off (every pixel 1).
#include "common.glsl"

layout(local_size_x = 16, local_size_y = 16) in;

layout(push_constant, scalar) uniform Push { SsaoPushConstants pc; };

layout(buffer_reference, scalar, buffer_reference_align = 4) readonly buffer KernelRef {
  vec3 samples[];
};

const uint KERNEL_SIZE = 32u;
const float SSAO_RADIUS = 0.5;
const float SSAO_BIAS = 0.025;

vec3 view_position(CameraInfo camera, vec2 pixel_centre, float depth) {
  vec2 ndc = pixel_centre / vec2(pc.render_size) * 2.0 - 1.0;
  vec4 p = camera.inverse_jittered_projection * vec4(ndc, depth, 1.0);
  return p.xyz / p.w;
}

float occlusion_at(ivec2 pixel) {
  if ((pc.flag & 0xFFu) != 0u) return 1.0;
  float depth = texelFetch(textures[pc.depth_image], pixel, 0).r;
  if (depth <= 0.0) return 1.0;
  CameraInfo camera = load_camera(pc.camera_info, pc.camera_slot);
  vec3 origin = view_position(camera, vec2(pixel) + 0.5, depth);
  vec3 normal = unpack_normal(texelFetch(utextures[pc.ss_normals_image], pixel, 0).r);

  vec3 random = imageLoad(storage_images_rgba32f[pc.noise_image], pixel % 4).xyz;
  vec3 tangent = random - normal * dot(random, normal);
  if (dot(tangent, tangent) < 1e-6) {
    tangent = abs(normal.x) < 0.9 ? vec3(1.0, 0.0, 0.0) : vec3(0.0, 1.0, 0.0);
    tangent -= normal * dot(tangent, normal);
  }
  tangent = normalize(tangent);
  mat3 frame = mat3(tangent, cross(normal, tangent), normal);

  KernelRef kernel = KernelRef(pc.kernel);
  ivec2 size = ivec2(pc.render_size);
  float occlusion = 0.0;
  for (uint i = 0u; i < KERNEL_SIZE; ++i) {
    vec3 s = origin + frame * kernel.samples[i] * SSAO_RADIUS;
    vec4 clip = camera.jittered_projection * vec4(s, 1.0);
    if (clip.w <= 0.0) continue;
    ivec2 p = ivec2(floor((clip.xy / clip.w * 0.5 + 0.5) * vec2(size)));
    if (any(lessThan(p, ivec2(0))) || any(greaterThanEqual(p, size))) continue;
    float scene_depth = texelFetch(textures[pc.depth_image], p, 0).r;
    if (scene_depth <= 0.0) continue;
    // View z is negative in front of the camera: larger is nearer.
    float scene_z = -view_distance(camera, scene_depth);
    float range = smoothstep(0.0, 1.0, SSAO_RADIUS / max(abs(origin.z - scene_z), 1e-6));
    occlusion += (scene_z >= s.z + SSAO_BIAS ? 1.0 : 0.0) * range;
  }
  return 1.0 - occlusion / float(KERNEL_SIZE);
}

void main() {
  ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
  if (any(greaterThanEqual(pixel, ivec2(pc.render_size)))) return;
  imageStore(storage_images_writeonly[pc.ambient_occlusion_image], pixel, vec4(occlusion_at(pixel)));
}
