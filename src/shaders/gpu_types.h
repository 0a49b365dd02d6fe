// Records shared by the CPU and the shader programs. Included by C++ and by
// GLSL (with GL_EXT_scalar_block_layout and 64-bit integers enabled), so a
// layout exists once. Everything is tightly packed (scalar block layout):
// a vec3 takes 12 bytes, a mat4 64, column after column.
#ifndef QM_GPU_TYPES_H
#define QM_GPU_TYPES_H

#include "constants.h"

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>

#include "gpu_vectors.h"
namespace qm::gpu {
#endif

// One per frame slot (three slots in "camera info buffer").
struct CameraInfo {
  vec3 position;
  vec3 frustum_right;
  vec3 frustum_down;
  vec3 forward;
  mat4 view;
  mat4 inverse_view;
  mat4 projection;
  mat4 inverse_projection;
  mat4 jittered_projection;
  mat4 inverse_jittered_projection;
  mat4 view_projection;
  mat4 inverse_view_projection;
  mat4 previous_view_projection;
  mat4 jittered_view_projection;
};

// The views of the main shading pass: indices of DrawPushConstants.toggles,
// each view on where its element is non-zero.
#define TOGGLE_CASCADE_COLOURS 0  // red where cascade 0 shades, green cascade 1, blue beyond
#define TOGGLE_NORMALS 1          // shading normals as colour
#define TOGGLE_OCCLUSION_ONLY 2   // the ambient occlusion term as grey
#define TOGGLE_NO_SHADOWS 3       // the sun lights every surface facing it
#define TOGGLE_NO_POINT_LIGHTS 4
#define TOGGLE_COUNT 5

// Prepass and main shading pass, pushed before every draw.
struct DrawPushConstants {
  uint64_t scene_descriptor;
  uint64_t camera_info;
  uint64_t cascade_data;
  uint64_t lights;
  uint ss_normals_image;
  uint ambient_occlusion_image;
  uint esm_shadowmap_image;
  uint camera_slot;
  uint draw_index;
  uint repeat_sampler;
  uint linear_sampler;
  vec3 sun_direction;
  int toggles[TOGGLE_COUNT];  // by the TOGGLE_ indices above
  uint light_count;
};

struct DepthReducePushConstants {
  uint64_t depth_limits;
  uvec2 render_size;
  uint linear_sampler;
  uint previous_count;
  uint depth_image;
  uint padding;
};

struct ShadowMatricesPushConstants {
  uint64_t camera_info;
  uint camera_slot;
  uint padding0;
  uint64_t depth_limits;
  uint64_t cascade_data;
  vec3 sun_direction;
  uint padding1;
};

struct ShadowPushConstants {
  uint64_t scene_descriptor;
  uint64_t cascade_data;
  uint draw_index;
  uint no_mip_sampler;
  uint cascade_index;
  uint padding;
};

struct EsmBlurPushConstants {
  uint esm_tmp_image;
  uint esm_image;
  uint shadowmap_image;
  uint cascade_index;
  uint x_offset;
  uint zero;
};

struct SsaoPushConstants {
  uint64_t kernel;
  uint64_t camera_info;
  uint camera_slot;
  uint ss_normals_image;
  uint noise_image;
  uint depth_image;
  uint ambient_occlusion_image;
  uvec2 render_size;
  uint flag;  // byte 44 is the flag (always 0), bytes 45..47 padding
};

struct FogPushConstants {
  uint64_t camera_info;
  uint camera_slot;
  uint depth_image;
  uint offscreen_image;
  uvec2 render_size;
  vec3 sun_direction;
  uint fog_flag;
  uint padding;
};

// One per primitive; its position in "gpu_mesh_descriptors" is the draw index.
struct MeshDescriptor {
  uint first_transform;
  uint first_position;
  uint first_uv;
  uint first_tangent;
  uint first_normal;
  uint first_index;
  uint material;
};

// One per scene material.
struct MaterialDescriptor {
  // The smallest sphere (centre xyz, radius w) that holds every primitive
  // drawn with this material, each in its own object space; radius 0 when
  // unknown. The shadow pass skips instances whose sphere
  // cannot reach what the cascade shades.
  vec4 bounds;
  uint base_colour_image;  // bindless image index, NO_IMAGE when none
  uint normal_image;
};

// Device addresses of the scene buffers ("gpu_scene_descriptor").
struct SceneDescriptor {
  uint64_t mesh_descriptors;
  uint64_t materials;
  uint64_t transforms;
  uint64_t positions;
  uint64_t uvs;
  uint64_t normals;
  uint64_t tangents;
  uint64_t indices;
};

// Ten floats per light; their meaning is the main shading program's.
struct LightInfo {
  float f[10];
};

// "shadowmap cascade data", written by write_shadow_matrices.comp and read by
// the shadow and main shading programs.
struct ShadowCascadeData {
  // World space to cascade clip space: x and y in [-1, 1] over the cascade's
  // half of the atlas, conventional depth in [0, 1] (0 toward the sun).
  mat4 view_projection[CASCADE_COUNT];
  // x, y: view distance (along the camera's forward) where cascade 0 and
  // cascade 1 end; z, w: start and end distance of the depth range covered.
  vec4 split_distances;
  // x, y: world size of one shadow texel of cascade 0 and 1; z, w: world
  // length of their [0, 1] depth ranges.
  vec4 texel_and_depth_size;
  // Per cascade, the region of its clip space outside which no shadow texel
  // can reach a shaded point: the frustum slice the cascade shades, widened
  // by the texels the blur and the lookup reach. A point (x, y) of the
  // region lies in the rectangle receiver_regions[c] (x min, y min, x max,
  // y max) and on the inner side of the two lines receiver_edges[2 c] and
  // receiver_edges[2 c + 1] (a x + b y <= d for a line (a, b, d), (a, b) of
  // unit length): the edges of the slice's outline that cut the most off
  // the rectangle.
  vec4 receiver_regions[CASCADE_COUNT];
  vec3 receiver_edges[2 * CASCADE_COUNT];
};

#ifdef __cplusplus
static_assert(sizeof(CameraInfo) == 688);
static_assert(offsetof(CameraInfo, view) == 48);
static_assert(offsetof(CameraInfo, inverse_view) == 112);
static_assert(offsetof(CameraInfo, projection) == 176);
static_assert(offsetof(CameraInfo, inverse_projection) == 240);
static_assert(offsetof(CameraInfo, jittered_projection) == 304);
static_assert(offsetof(CameraInfo, inverse_jittered_projection) == 368);
static_assert(offsetof(CameraInfo, view_projection) == 432);
static_assert(offsetof(CameraInfo, inverse_view_projection) == 496);
static_assert(offsetof(CameraInfo, previous_view_projection) == 560);
static_assert(offsetof(CameraInfo, jittered_view_projection) == 624);

static_assert(sizeof(DrawPushConstants) == 96);
static_assert(offsetof(DrawPushConstants, camera_info) == 8);
static_assert(offsetof(DrawPushConstants, cascade_data) == 16);
static_assert(offsetof(DrawPushConstants, lights) == 24);
static_assert(offsetof(DrawPushConstants, ss_normals_image) == 32);
static_assert(offsetof(DrawPushConstants, ambient_occlusion_image) == 36);
static_assert(offsetof(DrawPushConstants, esm_shadowmap_image) == 40);
static_assert(offsetof(DrawPushConstants, camera_slot) == 44);
static_assert(offsetof(DrawPushConstants, draw_index) == 48);
static_assert(offsetof(DrawPushConstants, repeat_sampler) == 52);
static_assert(offsetof(DrawPushConstants, linear_sampler) == 56);
static_assert(offsetof(DrawPushConstants, sun_direction) == 60);
static_assert(offsetof(DrawPushConstants, toggles) == 72);
static_assert(offsetof(DrawPushConstants, light_count) == 92);

static_assert(sizeof(DepthReducePushConstants) == 32);
static_assert(offsetof(DepthReducePushConstants, render_size) == 8);
static_assert(offsetof(DepthReducePushConstants, previous_count) == 20);
static_assert(offsetof(DepthReducePushConstants, depth_image) == 24);

static_assert(sizeof(ShadowMatricesPushConstants) == 48);
static_assert(offsetof(ShadowMatricesPushConstants, depth_limits) == 16);
static_assert(offsetof(ShadowMatricesPushConstants, cascade_data) == 24);
static_assert(offsetof(ShadowMatricesPushConstants, sun_direction) == 32);

static_assert(sizeof(ShadowPushConstants) == 32);
static_assert(offsetof(ShadowPushConstants, draw_index) == 16);
static_assert(offsetof(ShadowPushConstants, cascade_index) == 24);

static_assert(sizeof(EsmBlurPushConstants) == 24);
static_assert(offsetof(EsmBlurPushConstants, x_offset) == 16);

static_assert(sizeof(SsaoPushConstants) == 48);
static_assert(offsetof(SsaoPushConstants, ambient_occlusion_image) == 32);
static_assert(offsetof(SsaoPushConstants, render_size) == 36);
static_assert(offsetof(SsaoPushConstants, flag) == 44);

static_assert(sizeof(FogPushConstants) == 48);
static_assert(offsetof(FogPushConstants, render_size) == 20);
static_assert(offsetof(FogPushConstants, sun_direction) == 28);
static_assert(offsetof(FogPushConstants, fog_flag) == 40);

static_assert(sizeof(MeshDescriptor) == 28);
static_assert(sizeof(MaterialDescriptor) == 24);
static_assert(offsetof(MaterialDescriptor, bounds) == 0);
static_assert(offsetof(MaterialDescriptor, base_colour_image) == 16);
static_assert(sizeof(SceneDescriptor) == 64);
static_assert(sizeof(LightInfo) == 40);
static_assert(sizeof(ShadowCascadeData) == 240);
static_assert(sizeof(ShadowCascadeData) <= 272);  // "shadowmap cascade data" size
}  // namespace qm::gpu
#endif

#endif  // QM_GPU_TYPES_H
