#version 460
// Main shading pass. Colour 0: linear HDR colour = base colour x ((sun with
// exponential shadows from two cascades + the point lights) scaled by the
// unoccluded share + ambient light scaled by "ambient occlusion", the
// share's square). Colour 1: motion vectors, previous minus
// current position in render-target UV units without jitter.
//
// Shading toggles (DrawPushConstants.toggles by the TOGGLE_ indices of
// gpu_types.h): cascades coloured, shading normals as colour (world space,
// n * 0.5 + 0.5), ambient occlusion only, sun shadows off, point lights off.
//
// LightInfo floats: f0..f2 position, f3..f5 colour, f6 intensity, f7 linear
// and f8 quadratic attenuation (intensity / (1 + f7 d + f8 d^2)), f9 radius of
// the emitter: the light wraps around surfaces by the angle it subtends
// (radius / distance), so large emitters also reach surfaces that face
// slightly away from their centre.
#include "surface.glsl"
#include "esm.glsl"

layout(push_constant, scalar) uniform Push { DrawPushConstants pc; };

layout(location = 0) in vec3 in_world_position;
layout(location = 0, component = 3) in float in_u;
layout(location = 1) in vec3 in_world_normal;
layout(location = 1, component = 3) in float in_v;
layout(location = 2) in vec4 in_world_tangent;

layout(location = 0) out vec4 out_colour;
layout(location = 1) out vec2 out_motion;

const vec3 SUN_COLOUR = vec3(1.0, 0.9, 0.78);
const vec3 AMBIENT_COLOUR = vec3(0.09, 0.11, 0.15);
// Fraction of the ESM visibility cut off to hide light bleeding.
const float ESM_BLEED_CUT = 0.1;
// Shadow lookups move the receiver along its normal by this many texels.
const float NORMAL_OFFSET_TEXELS = 1.5;

bool toggle(int which) { return pc.toggles[which] != 0; }

struct SunShadow {
  float visibility;
  int cascade;  // -1 beyond both cascades
};

// Cascade 0 up to its split distance, cascade 1 wherever its matrix covers the
// point (with a margin of the blur radius); beyond both the sun is unshadowed.
// Both cascades' positions are computed without branches, so the cascade
// records are read at the program's top level (once per batch of fragments
// rather than per fragment); only the map lookup is conditional.
SunShadow sun_shadow(vec3 world, vec3 normal, float distance) {
  ShadowCascadeData data = CascadeDataRef(pc.cascade_data).cascades;
  const float margin = float(ESM_BLUR_RADIUS + 1) / float(CASCADE_SIZE);
  vec3 s[2];
  bool covered[2];
  for (int c = 0; c < 2; ++c) {
    vec3 p = world + normal * (data.texel_and_depth_size[c] * NORMAL_OFFSET_TEXELS);
    s[c] = (data.view_projection[c] * vec4(p, 1.0)).xyz;
    vec2 uv = s[c].xy * 0.5 + 0.5;
    covered[c] = !(distance > data.split_distances[c] || any(lessThan(uv, vec2(margin))) ||
                   any(greaterThan(uv, vec2(1.0 - margin))));
  }
  int cascade = covered[0] ? 0 : (covered[1] ? 1 : -1);
  if (cascade < 0) return SunShadow(1.0, -1);
  vec3 chosen = cascade == 0 ? s[0] : s[1];
  float log_depth = textureLod(sampler2DArray(texture_arrays[pc.esm_shadowmap_image], samplers[pc.linear_sampler]),
                               vec3(chosen.xy * 0.5 + 0.5, float(cascade)), 0.0)
                        .r;
  float visibility = clamp(exp(ESM_EXPONENT * (log_depth - chosen.z)), 0.0, 1.0);
  return SunShadow(clamp((visibility - ESM_BLEED_CUT) / (1.0 - ESM_BLEED_CUT), 0.0, 1.0), cascade);
}

// One light's contribution. The record is read before the test of the light
// count, at the program's top level (once per batch of fragments); the ten
// slots always exist.
void add_point_light(inout vec3 sum, uint i, uint count, vec3 world, vec3 n) {
  LightInfo light = LightsRef(pc.lights).lights[i];
  if (i >= count) return;
  vec3 to_light = vec3(light.f[0], light.f[1], light.f[2]) - world;
  float d = max(length(to_light), 1e-4);
  float wrap = clamp(light.f[9] / d, 0.0, 1.0);
  float n_dot_l = clamp((dot(n, to_light / d) + wrap) / (1.0 + wrap), 0.0, 1.0);
  float attenuation = light.f[6] / (1.0 + light.f[7] * d + light.f[8] * d * d);
  sum += vec3(light.f[3], light.f[4], light.f[5]) * (attenuation * n_dot_l);
}

vec3 point_lights(vec3 world, vec3 n) {
  vec3 sum = vec3(0.0);
  uint count = min(pc.light_count, LIGHT_SLOT_COUNT);
  // LIGHT_SLOT_COUNT calls, written out so that every read stays outside loops.
  add_point_light(sum, 0u, count, world, n);
  add_point_light(sum, 1u, count, world, n);
  add_point_light(sum, 2u, count, world, n);
  add_point_light(sum, 3u, count, world, n);
  add_point_light(sum, 4u, count, world, n);
  add_point_light(sum, 5u, count, world, n);
  add_point_light(sum, 6u, count, world, n);
  add_point_light(sum, 7u, count, world, n);
  add_point_light(sum, 8u, count, world, n);
  add_point_light(sum, 9u, count, world, n);
  return sum;
}

// Previous minus current UV of the surface point, both unjittered; zero
// where there is no previous frame (its view-projection is all zero) or the
// point was behind the previous camera.
vec2 motion_vector(CameraInfo camera) {
  // The scene is static: the surface point's previous world position is its
  // current one, only the camera moved.
  vec4 clip = camera.view_projection * vec4(in_world_position, 1.0);
  vec4 previous_clip = camera.previous_view_projection * vec4(in_world_position, 1.0);
  if (previous_clip.w <= 1e-6 || clip.w <= 1e-6) return vec2(0.0);
  vec2 current = clip.xy / clip.w * 0.5 + 0.5;
  vec2 previous = previous_clip.xy / previous_clip.w * 0.5 + 0.5;
  return previous - current;
}

void main() {
  CameraInfo camera = load_camera(pc.camera_info, pc.camera_slot);
  MaterialDescriptor material = load_material(pc.scene_descriptor, pc.draw_index);
  vec2 in_uv = vec2(in_u, in_v);
  vec3 albedo = base_colour(material, pc.repeat_sampler, in_uv).rgb;
  vec3 geometric = normalize(in_world_normal);
  vec3 n = shading_normal(material, pc.repeat_sampler, in_uv, in_world_normal, in_world_tangent);
  float occlusion = texelFetch(textures[pc.ambient_occlusion_image], ivec2(gl_FragCoord.xy), 0).r;

  float distance = dot(in_world_position - camera.position, camera.forward);
  SunShadow shadow = sun_shadow(in_world_position, geometric, distance);
  float visibility = toggle(TOGGLE_NO_SHADOWS) ? 1.0 : shadow.visibility;
  vec3 sun = normalize(pc.sun_direction);

  // "ambient occlusion" holds the square of the unoccluded share of the
  // hemisphere: the ambient light takes it as it is. The direct light takes
  // the share itself: the shadow map does not resolve contacts a few
  // centimetres across (the ground at a trunk or a rock, a fern's crown),
  // where nearby geometry also hides part of the sun's and the lamps' disc
  // and their light bounced in. Open surfaces (share near 1) keep it all.
  float direct_occlusion = sqrt(occlusion);
  vec3 direct = SUN_COLOUR * (max(dot(n, sun), 0.0) * visibility);
  if (!toggle(TOGGLE_NO_POINT_LIGHTS)) direct += point_lights(in_world_position, n);
  vec3 light = direct * direct_occlusion + AMBIENT_COLOUR * occlusion;
  vec3 colour = albedo * light;

  if (toggle(TOGGLE_CASCADE_COLOURS)) {
    const vec3 tints[3] = vec3[](vec3(1.0, 0.25, 0.25), vec3(0.25, 1.0, 0.25), vec3(0.25, 0.25, 1.0));
    colour *= tints[shadow.cascade < 0 ? 2 : shadow.cascade];
  }
  if (toggle(TOGGLE_OCCLUSION_ONLY)) colour = vec3(occlusion);
  if (toggle(TOGGLE_NORMALS)) colour = n * 0.5 + 0.5;

  out_colour = vec4(colour, 1.0);
  out_motion = motion_vector(camera);
}
