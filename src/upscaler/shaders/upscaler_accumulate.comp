#version 460
// Display resolution. Per display pixel:
// 1. reconstruction: the 3x3 jittered render samples around the pixel,
//    weighted by a Gaussian of their distance to the pixel centre; while the
//    pixel has little history, a Lanczos-2 interpolation of them instead;
// 2. reprojection: the history at the pixel's previous position (nearest-
//    surface motion), read with a 5-tap Catmull-Rom filter;
// 3. rectification: the history clipped toward the mean of the 3x3
//    neighbourhood in YCoCg, to a box of its standard deviation, wider when
//    the pixel is still;
// 4. accumulation: a running weighted mean whose weight, counted in frames'
//    worth of kernel weight, is kept in history alpha and capped (lower for
//    moving pixels).
// Disocclusion, an off-screen previous position or an invalid history drop
// the history.
#extension GL_GOOGLE_include_directive : require
#include "upscaler_types.h"
#include "upscaler_color.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0) uniform sampler2D color_input;
layout(set = 0, binding = 1) uniform sampler2D prepared_motion;
layout(set = 0, binding = 2) uniform sampler2D history_input;
layout(set = 0, binding = 3, rgba16f) uniform writeonly image2D history_output;
layout(set = 0, binding = 4, rgba16f) uniform writeonly image2D upscaled_output;

layout(push_constant) uniform Constants { AccumulateConstants pc; };

// Clip box half-extent in standard deviations: still and moving pixels.
const float STILL_CLIP = 2.0;
const float MOVING_CLIP = 1.25;
// Share of the history cap that a moving pixel keeps.
const float MOVING_HISTORY_SHARE = 0.33;
// Accumulated frames from which the narrow kernel alone estimates the frame.
const float CONFIDENT_FRAMES = 4.0;

vec4 history_catmull_rom(vec2 uv) {
  const vec2 size = vec2(pc.display_size);
  const vec2 position = uv * size;
  const vec2 center = floor(position - 0.5) + 0.5;
  const vec2 f = position - center;
  const vec2 w0 = f * (-0.5 + f * (1.0 - 0.5 * f));
  const vec2 w1 = 1.0 + f * f * (-2.5 + 1.5 * f);
  const vec2 w2 = f * (0.5 + f * (2.0 - 1.5 * f));
  const vec2 w3 = f * f * (-0.5 + 0.5 * f);
  // The two middle taps of each axis merge into one bilinear tap; the four
  // corner taps are left out.
  const vec2 w12 = w1 + w2;
  const vec2 t0 = (center - 1.0) / size;
  const vec2 t3 = (center + 2.0) / size;
  const vec2 t12 = (center + w2 / w12) / size;
  const float a = w12.x * w0.y;
  const float b = w0.x * w12.y;
  const float c = w12.x * w12.y;
  const float d = w3.x * w12.y;
  const float e = w12.x * w3.y;
  const vec4 sum = textureLod(history_input, vec2(t12.x, t0.y), 0.0) * a +
                   textureLod(history_input, vec2(t0.x, t12.y), 0.0) * b +
                   textureLod(history_input, t12, 0.0) * c +
                   textureLod(history_input, vec2(t3.x, t12.y), 0.0) * d +
                   textureLod(history_input, vec2(t12.x, t3.y), 0.0) * e;
  return sum / (a + b + c + d + e);
}

// Lanczos-2 over render pixels: the sharp interpolation of the frame's own
// samples that a pixel without history shows.
float lanczos2(float x) {
  const float px = 3.14159265 * x;
  return abs(x) < 1e-4 ? 1.0 : abs(x) >= 2.0 ? 0.0 : 2.0 * sin(px) * sin(0.5 * px) / (px * px);
}

vec3 clip_toward_mean(vec3 value, vec3 mean, vec3 extent) {
  const vec3 offset = value - mean;
  const vec3 units = abs(offset) / max(extent, vec3(1e-6));
  const float largest = max(units.x, max(units.y, units.z));
  return largest > 1.0 ? mean + offset / largest : value;
}

void main() {
  const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (any(greaterThanEqual(p, ivec2(pc.display_size)))) return;

  const vec2 uv = (vec2(p) + 0.5) / vec2(pc.display_size);
  const vec2 render_position = uv * vec2(pc.render_size);  // unjittered, render pixels
  const ivec2 last = ivec2(pc.render_size) - 1;
  // Render pixel k holds the scene at k + 0.5 - jitter: the nearest sample.
  const ivec2 center = clamp(ivec2(floor(render_position + pc.jitter)), ivec2(0), last);

  vec3 weighted = vec3(0.0);
  float weight = 0.0;
  vec3 interpolation_sum = vec3(0.0);
  float interpolation_weight = 0.0;
  vec3 nearest_min = vec3(1e9);
  vec3 nearest_max = vec3(0.0);
  vec3 moment1 = vec3(0.0);
  vec3 moment2 = vec3(0.0);
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      const ivec2 q = clamp(center + ivec2(dx, dy), ivec2(0), last);
      const vec3 t = tonemap(sanitize(texelFetch(color_input, q, 0).rgb / pc.pre_exposure));
      const vec3 y = rgb_to_ycocg(t);
      moment1 += y;
      moment2 += y * y;
      const vec2 r = vec2(q) + 0.5 - pc.jitter - render_position;  // render pixels
      const vec2 offset = r * pc.render_to_display;
      const float distance2 = dot(offset, offset);
      // The small floors keep a normalised estimate at extreme factors.
      const float w = exp(-pc.kernel_sharpness * distance2) + 1e-6;
      weighted += w * t;
      weight += w;
      const float l = lanczos2(r.x) * lanczos2(r.y);
      if (abs(r.x) < 1.0 && abs(r.y) < 1.0) {  // the 2x2 samples around the pixel
        nearest_min = min(nearest_min, t);
        nearest_max = max(nearest_max, t);
      }
      interpolation_sum += l * t;
      interpolation_weight += l;
    }
  }
  const vec3 mean = moment1 / 9.0;
  const vec3 deviation = sqrt(max(moment2 / 9.0 - mean * mean, vec3(0.0)));
  const float frame_weight = weight * pc.weight_normalization;

  const vec4 motion = texelFetch(prepared_motion, center, 0);
  const vec2 previous_uv = uv + motion.xy / vec2(pc.render_size);
  const bool on_screen = all(greaterThanEqual(previous_uv, vec2(0.0))) && all(lessThanEqual(previous_uv, vec2(1.0)));
  const bool use_history = (pc.flags & UPSCALER_HISTORY_VALID) != 0u && on_screen && motion.z < 1.0;

  // Lanczos rings at edges: the interpolation stays within the range of the
  // 2x2 samples around the pixel.
  const vec3 interpolated = clamp(interpolation_sum / interpolation_weight, nearest_min, nearest_max);
  vec3 result = interpolated;
  float frames = frame_weight;
  if (use_history) {
    const vec4 history = history_catmull_rom(previous_uv);
    const float moved = length(motion.xy * pc.render_to_display);
    const float moving = clamp(moved * 2.0, 0.0, 1.0);
    const float clip = mix(STILL_CLIP, MOVING_CLIP, moving);
    // Resampling blurs a moving history a little every frame: it keeps fewer
    // frames, the fewer the faster it moves (display pixels per frame).
    const float cap = pc.max_history_frames * mix(1.0, MOVING_HISTORY_SHARE, moving) / (1.0 + moved);
    const float history_frames = clamp(history.a, 0.0, cap) * (1.0 - motion.z);
    const vec3 rectified =
        ycocg_to_rgb(clip_toward_mean(rgb_to_ycocg(max(history.rgb, vec3(0.0))), mean, clip * deviation));
    // The frame's own estimate: narrow once a few frames have accumulated.
    const vec3 current = mix(interpolated, weighted / weight, clamp(history_frames / CONFIDENT_FRAMES, 0.0, 1.0));
    result = (rectified * history_frames + current * frame_weight) / (history_frames + frame_weight);
    frames = min(history_frames + frame_weight, cap);
  }
  result = max(result, vec3(0.0));
  imageStore(history_output, p, vec4(result, frames));
  if ((pc.flags & UPSCALER_WRITE_OUTPUT) != 0u) {
    imageStore(upscaled_output, p, vec4(output_color(result, pc.pre_exposure, pc.flags), 1.0));
  }
}
