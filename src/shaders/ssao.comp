#version 460
// Hemisphere SSAO, one invocation per pixel in 16 x 16 groups. The surface
// point comes from "depth buffer" through the inverse jittered projection
// (the prepass drew with the jittered one), its view-space normal from
// "ss normals". The 32 kernel offsets (+z hemisphere) are turned into view
// space by a frame built around the normal, rotated by the 4 x 4 noise tile
// (texel (x mod 4, y mod 4)). A sample counts as occluded when the depth
// buffer holds a surface in front of it by more than a bias (growing with the distance) but by less
// than the radius: a surface far in front of the sample (a grass blade or a
// leaf between the camera and the ground behind it) is not near the point
// and casts no occlusion there, so thin foliage leaves no grey halo on what
// lies behind it. Samples that land outside the image, or on sky, do not
// occlude.
//
// The noise tile makes every pixel's 32 samples a different rotation, so the
// raw term carries a 4 x 4 pattern; each pixel then averages the raw term
// over a 4 x 4 window of its group that contains it (every window holds each
// rotation once), weighted by how close each neighbour's depth is to its
// own, so an edge does not bleed into the surface behind it. Writes the
// square of the mean unoccluded share (a crease reads clearly in the ambient
// light) into "ambient occlusion"; sky pixels get 1. A non-zero flag
// switches the effect off (every pixel 1).
#include "common.glsl"

layout(local_size_x = 16, local_size_y = 16) in;

layout(push_constant, scalar) uniform Push { SsaoPushConstants pc; };

layout(buffer_reference, scalar, buffer_reference_align = 4) readonly buffer KernelRef {
  vec3 samples[];
};

const uint KERNEL_SIZE = 32u;
const float SSAO_RADIUS = 1.0;
const float SSAO_BIAS = 0.025;
// The bias grows with the view distance: far away a pixel spans more depth,
// and a surface seen at a grazing angle would shadow itself between the
// depth buffer's samples.
const float SSAO_BIAS_PER_METRE = 0.004;
// An occluder in front of its sample by less than this share of the radius
// counts fully, by more than the radius not at all.
const float SSAO_FULL_RANGE = 0.5;
// Blur: a neighbour whose view distance differs by more than this share of
// the pixel's own (plus the absolute part, metres) gets no weight.
const float BLUR_DEPTH_SHARE = 0.04;
const float BLUR_DEPTH_ABSOLUTE = 0.02;

shared float raw_share[256];    // unoccluded share, before the blur
shared float raw_distance[256]; // view distance, 0 for sky and outside pixels

vec3 view_position(CameraInfo camera, vec2 pixel_centre, float depth) {
  vec2 ndc = pixel_centre / vec2(pc.render_size) * 2.0 - 1.0;
  vec4 p = camera.inverse_jittered_projection * vec4(ndc, depth, 1.0);
  return p.xyz / p.w;
}

// The unoccluded share of pixel's hemisphere; `distance` its view distance
// (0 for sky).
float unoccluded_share(CameraInfo camera, ivec2 pixel, out float distance) {
  distance = 0.0;
  float depth = texelFetch(textures[pc.depth_image], pixel, 0).r;
  if (depth <= 0.0) return 1.0;
  vec3 origin = view_position(camera, vec2(pixel) + 0.5, depth);
  distance = -origin.z;
  vec3 normal = unpack_normal(texelFetch(utextures[pc.ss_normals_image], pixel, 0).r);

  vec3 random = imageLoad(storage_images_rgba32f[pc.noise_image], pixel % 4).xyz;
  vec3 tangent = random - normal * dot(random, normal);
  if (dot(tangent, tangent) < 1e-6) {
    tangent = abs(normal.x) < 0.9 ? vec3(1.0, 0.0, 0.0) : vec3(0.0, 1.0, 0.0);
    tangent -= normal * dot(tangent, normal);
  }
  tangent = normalize(tangent);
  mat3 frame = mat3(tangent, cross(normal, tangent), normal);

  float bias = SSAO_BIAS + SSAO_BIAS_PER_METRE * distance;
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
    // View z is negative in front of the camera: larger is nearer. How far
    // the visible surface lies in front of the sample.
    float in_front = -view_distance(camera, scene_depth) - s.z;
    float range = 1.0 - smoothstep(SSAO_FULL_RANGE * SSAO_RADIUS, SSAO_RADIUS, in_front);
    occlusion += (in_front >= bias ? 1.0 : 0.0) * range;
  }
  return 1.0 - occlusion / float(KERNEL_SIZE);
}

void main() {
  ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
  ivec2 local = ivec2(gl_LocalInvocationID.xy);
  bool inside = all(lessThan(pixel, ivec2(pc.render_size)));
  bool enabled = (pc.flag & 0xFFu) == 0u;
  float distance = 0.0;
  float share = 1.0;
  if (inside && enabled) share = unoccluded_share(load_camera(pc.camera_info, pc.camera_slot), pixel, distance);
  raw_share[local.y * 16 + local.x] = share;
  raw_distance[local.y * 16 + local.x] = distance;
  barrier();
  if (!inside) return;

  float result = 1.0;
  if (distance > 0.0) {
    // The 4 x 4 window from one before the pixel, moved inside the group.
    ivec2 first = clamp(local - 1, ivec2(0), ivec2(12));
    float tolerance = BLUR_DEPTH_SHARE * distance + BLUR_DEPTH_ABSOLUTE;
    float sum = 0.0;
    float weight_sum = 0.0;
    for (int j = 0; j < 4; ++j) {
      for (int i = 0; i < 4; ++i) {
        int k = (first.y + j) * 16 + first.x + i;
        float d = raw_distance[k];
        float weight = d > 0.0 ? max(1.0 - abs(d - distance) / tolerance, 0.0) : 0.0;
        sum += weight * raw_share[k];
        weight_sum += weight;
      }
    }
    float mean_share = sum / weight_sum;  // the pixel itself has weight 1
    result = mean_share * mean_share;
  }
  imageStore(storage_images_writeonly[pc.ambient_occlusion_image], pixel, vec4(result));
}
