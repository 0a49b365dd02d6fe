#version 460
// Height fog, in place on "offscreen", one invocation per pixel in groups of
// SCREEN_TILE x SCREEN_TILE pixels (constants.h); fog_flag 1 switches it on,
// 0 leaves the image untouched.
//
// The density falls off exponentially with height,
//   density(z) = FOG_DENSITY * exp(-FOG_FALLOFF * (z - FOG_BASE_HEIGHT)),
// and is integrated in closed form along the view ray from the eye to the
// surface (rebuilt from the depth and the frame's projection). The fog
// colour is a cool haze that turns toward the sun colour when looking toward
// the sun (in-scattering). Sky pixels (depth 0) are integrated out to
// SKY_DISTANCE, so the horizon takes the fog colour while the sky overhead
// stays clear.
#include "common.glsl"

layout(local_size_x = SCREEN_TILE, local_size_y = SCREEN_TILE) in;

layout(push_constant, scalar) uniform Push { FogPushConstants pc; };

const float FOG_DENSITY = 0.04;
const float FOG_FALLOFF = 0.25;
const float FOG_BASE_HEIGHT = 0.0;
const float SKY_DISTANCE = 1000.0;
const vec3 FOG_COLOUR = vec3(0.32, 0.36, 0.42);
const vec3 SUN_SCATTER_COLOUR = vec3(0.9, 0.78, 0.6);
const float SUN_SCATTER_POWER = 8.0;

// Optical depth of the ray origin + t * direction (unit direction) for t in
// [0, ray_length].
float optical_depth(vec3 origin, vec3 direction, float ray_length) {
  float start = FOG_DENSITY * exp(-FOG_FALLOFF * (origin.z - FOG_BASE_HEIGHT));
  float k = FOG_FALLOFF * direction.z;
  // (1 - exp(-k L)) / k tends to L as k goes to 0.
  float along = abs(k) < 1e-4 ? ray_length : (1.0 - exp(-k * ray_length)) / k;
  return start * along;
}

void main() {
  ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
  if (pc.fog_flag == 0u || any(greaterThanEqual(pixel, ivec2(pc.render_size)))) return;

  CameraInfo camera = load_camera(pc.camera_info, pc.camera_slot);
  float depth = texelFetch(textures[pc.depth_image], pixel, 0).r;
  // The pixel centre in NDC (x to the right, y down), taken back to view
  // space through the projection the depth buffer was drawn with (jittered,
  // and narrowed while the camera zooms: the frustum vectors keep the
  // unzoomed field of view, so they do not span this image).
  vec2 ndc = (vec2(pixel) + 0.5) / vec2(pc.render_size) * 2.0 - 1.0;
  vec4 near_point = camera.inverse_jittered_projection * vec4(ndc, 1.0, 1.0);
  vec3 view_ray = near_point.xyz / near_point.w;  // on the near plane
  // view_distance is along -z; the ray is longer by |ray| / -ray.z.
  float ray_scale = length(view_ray) / -view_ray.z;
  float distance = depth > 0.0 ? view_distance(camera, depth) * ray_scale : SKY_DISTANCE;
  vec3 direction = normalize(mat3(camera.inverse_view) * view_ray);

  float fog = 1.0 - exp(-optical_depth(camera.position, direction, distance));
  float towards_sun = max(dot(direction, normalize(pc.sun_direction)), 0.0);
  vec3 fog_colour = mix(FOG_COLOUR, SUN_SCATTER_COLOUR, pow(towards_sun, SUN_SCATTER_POWER));

  vec4 colour = imageLoad(storage_images_rgba16f[pc.offscreen_image], pixel);
  imageStore(storage_images_rgba16f[pc.offscreen_image], pixel,
             vec4(mix(colour.rgb, fog_colour, clamp(fog, 0.0, 1.0)), colour.a));
}
