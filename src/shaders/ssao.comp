#version 460
#extension GL_EXT_control_flow_attributes : require
// Hemisphere SSAO, one invocation per pixel in SCREEN_TILE x SCREEN_TILE
// groups (constants.h). The surface point comes from "depth buffer" through
// the inverse jittered projection (the prepass drew with the jittered one),
// its view-space normal from "ss normals". The 32 kernel offsets (+z
// hemisphere) are turned into view space by a frame built around the normal,
// rotated by the 4 x 4 noise tile (texel (x mod 4, y mod 4)).
// Each pixel tests half of the offsets: the even
// ones where x + y / 2 (rounded down) is even, the odd ones elsewhere. The
// offsets grow in length from first to last, so each half spans every
// length; the half depends only on the noise texel and 8 of the 16 texels
// take each, so an average that gives every rotation the same weight also
// gives every offset the same weight. A sample counts as occluded when the
// depth buffer holds a surface in front of it by more than a bias (growing
// with the distance) but by less than the radius: a surface far in front of
// the sample (a grass blade or a leaf between the camera and the ground
// behind it) is not near the point and casts no occlusion there, so thin
// foliage leaves no grey halo on what lies behind it. Samples that land
// outside the image, or on sky, do not occlude.
//
// The noise tile makes every pixel's samples a different rotation (and
// half), so the raw term carries a 4 x 4 pattern; each pixel then averages
// the raw term over the 5 x 5 window centred on it, weighted 1 2 2 2 1 along
// each axis (every rotation has the same total weight, and the tapered ends
// keep the pattern from rippling where the occlusion changes quickly), and
// by how close each neighbour lies to the pixel's tangent plane, so an edge
// does not bleed into the surface behind it while a surface seen at a slant
// (the ground ahead, whose depth changes quickly from row to row) still
// averages over the whole window. The group computes the raw term of its
// pixels and of the 2 pixel wide border its edge pixels' windows reach into:
// TILE x TILE raw terms in shared memory, some invocations computing two,
// so every pixel's window is centred on it and the group's edges do not
// show. Writes the square of the mean unoccluded share (a crease reads
// clearly in the ambient light) into "ambient occlusion"; sky pixels get 1.
// A non-zero flag switches the effect off (every pixel 1).
#include "common.glsl"

layout(local_size_x = SCREEN_TILE, local_size_y = SCREEN_TILE) in;

layout(push_constant, scalar) uniform Push { SsaoPushConstants pc; };

layout(buffer_reference, scalar, buffer_reference_align = 4) readonly buffer KernelRef {
  vec3 samples[];
};

const uint KERNEL_SIZE = 32u;
const uint HALF_KERNEL = KERNEL_SIZE / 2u;
const float SSAO_RADIUS = 1.0;
const float SSAO_BIAS = 0.025;
// The bias grows with the view distance: far away a pixel spans more depth,
// and a surface seen at a grazing angle would shadow itself between the
// depth buffer's samples.
const float SSAO_BIAS_PER_METRE = 0.004;
// An occluder in front of its sample by less than this share of the radius
// counts fully, by more than the radius not at all.
const float SSAO_FULL_RANGE = 0.5;
// Blur: a neighbour lying off the pixel's tangent plane by more than this
// share of the pixel's view distance (plus the absolute part, metres) gets
// no weight.
const float BLUR_DEPTH_SHARE = 0.04;
const float BLUR_DEPTH_ABSOLUTE = 0.02;
// The window's weights along each axis, from two before the pixel to two
// after it: the two ends share a noise column (row) and together weigh as
// much as each of the others, so every rotation has the same weight.
const float WINDOW_WEIGHTS[5] = float[](1.0, 2.0, 2.0, 2.0, 1.0);

// The raw terms of the group's pixels and their border: the tile starts
// two pixels before the group's first pixel in x and y.
const int TILE = int(SCREEN_TILE) + 4;
const int TILE_PIXELS = TILE * TILE;
shared vec4 raw[TILE_PIXELS];  // view-space point (0 for sky and outside pixels), unoccluded share

// The unoccluded share of pixel's hemisphere over its half of the kernel;
// `origin` its view-space point (0 for sky).
float unoccluded_share(CameraInfo camera, ivec2 pixel, out vec3 origin) {
  origin = vec3(0.0);
  float depth = texelFetch(textures[pc.depth_image], pixel, 0).r;
  if (depth <= 0.0) return 1.0;
  vec2 ndc = (vec2(pixel) + 0.5) / vec2(pc.render_size) * 2.0 - 1.0;
  vec4 h = camera.inverse_jittered_projection * vec4(ndc, depth, 1.0);
  origin = h.xyz / h.w;
  float distance = -origin.z;
  vec3 normal = unpack_normal(texelFetch(utextures[pc.ss_normals_image], pixel, 0).r);

  vec3 random = imageLoad(storage_images_rgba32f[pc.noise_image], pixel % 4).xyz;
  vec3 tangent = random - normal * dot(random, normal);
  if (dot(tangent, tangent) < 1e-6) {
    tangent = abs(normal.x) < 0.9 ? vec3(1.0, 0.0, 0.0) : vec3(0.0, 1.0, 0.0);
    tangent -= normal * dot(tangent, normal);
  }
  tangent = normalize(tangent);
  mat3 frame = mat3(tangent, cross(normal, tangent), normal) * SSAO_RADIUS;

  float bias = SSAO_BIAS + SSAO_BIAS_PER_METRE * distance;
  // Project once: with q = M * (x, y, z, 1) for M the jittered projection's
  // x, y and w rows scaled to pixels, a view point's pixel is q.xy / q.z,
  // and kernel sample k's q is q_origin + to_pixel * k.
  mat4 p = camera.jittered_projection;
  vec2 half_size = 0.5 * vec2(pc.render_size);
  mat4x3 m = mat4x3(vec3(p[0].xy * half_size + p[0].w * half_size, p[0].w),
                    vec3(p[1].xy * half_size + p[1].w * half_size, p[1].w),
                    vec3(p[2].xy * half_size + p[2].w * half_size, p[2].w),
                    vec3(p[3].xy * half_size + p[3].w * half_size, p[3].w));
  vec3 q_origin = m * vec4(origin, 1.0);
  mat3 to_pixel = mat3(m) * frame;
  vec3 to_z = vec3(frame[0].z, frame[1].z, frame[2].z);
  float near = camera.projection[3][2];
  KernelRef kernel = KernelRef(pc.kernel);
  ivec2 size = ivec2(pc.render_size);
  uint half_index = uint(pixel.x + (pixel.y >> 1)) & 1u;
  float occlusion = 0.0;
  for (uint i = 0u; i < HALF_KERNEL; ++i) {
    vec3 k = kernel.samples[2u * i + half_index];
    vec3 q = q_origin + to_pixel * k;
    if (q.z <= 0.0) continue;
    ivec2 at = ivec2(floor(q.xy * (1.0 / q.z)));
    if (any(greaterThanEqual(uvec2(at), uvec2(size)))) continue;
    float scene_depth = texelFetch(textures[pc.depth_image], at, 0).r;
    if (scene_depth <= 0.0) continue;
    // View z is negative in front of the camera: larger is nearer. How far
    // the visible surface (view distance near / depth) lies in front of the
    // sample.
    float in_front = -(origin.z + dot(to_z, k)) - near / scene_depth;
    float range = 1.0 - smoothstep(SSAO_FULL_RANGE * SSAO_RADIUS, SSAO_RADIUS, in_front);
    occlusion += in_front >= bias ? range : 0.0;
  }
  return 1.0 - occlusion / float(HALF_KERNEL);
}

void main() {
  ivec2 local = ivec2(gl_LocalInvocationID.xy);
  ivec2 tile_origin = ivec2(gl_WorkGroupID.xy) * int(SCREEN_TILE) - 2;
  ivec2 size = ivec2(pc.render_size);
  bool enabled = (pc.flag & 0xFFu) == 0u;
  CameraInfo camera = load_camera(pc.camera_info, pc.camera_slot);
  // The TILE_PIXELS raw terms, in rounds over the group's invocations.
  for (int t = local.y * int(SCREEN_TILE) + local.x; t < TILE_PIXELS; t += int(SCREEN_TILE * SCREEN_TILE)) {
    ivec2 at = tile_origin + ivec2(t % TILE, t / TILE);
    vec3 position = vec3(0.0);
    float share = 1.0;
    if (enabled && all(greaterThanEqual(at, ivec2(0))) && all(lessThan(at, size)))
      share = unoccluded_share(camera, at, position);
    raw[t] = vec4(position, share);
  }
  barrier();
  ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
  if (any(greaterThanEqual(pixel, size))) return;

  // The pixel sits at tile position local + 2; its window runs from two
  // before it to two after it, i.e. from tile position local.
  vec3 centre = raw[(local.y + 2) * TILE + local.x + 2].xyz;
  float distance = -centre.z;
  float result = 1.0;
  if (distance > 0.0) {
    vec3 normal = unpack_normal(texelFetch(utextures[pc.ss_normals_image], pixel, 0).r);
    float inverse_tolerance = 1.0 / (BLUR_DEPTH_SHARE * distance + BLUR_DEPTH_ABSOLUTE);
    float plane = dot(normal, centre);
    float sum = 0.0;
    float weight_sum = 0.0;
    [[unroll]] for (int j = 0; j < 5; ++j) {
      [[unroll]] for (int i = 0; i < 5; ++i) {
        vec4 r = raw[(local.y + j) * TILE + local.x + i];
        float off_plane = abs(dot(normal, r.xyz) - plane);
        float weight = r.z < 0.0 ? max(1.0 - off_plane * inverse_tolerance, 0.0) : 0.0;
        weight *= WINDOW_WEIGHTS[i] * WINDOW_WEIGHTS[j];
        sum += weight * r.w;
        weight_sum += weight;
      }
    }
    float mean_share = sum / weight_sum;  // the pixel itself has weight 4
    result = mean_share * mean_share;
  }
  imageStore(storage_images_writeonly[pc.ambient_occlusion_image], pixel, vec4(result));
}
