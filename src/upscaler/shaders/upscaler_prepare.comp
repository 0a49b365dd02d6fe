#version 460
// Render resolution. Per render pixel: the motion of the nearest surface
// among the pixel and its four edge neighbours (so thin foreground edges carry
// their own motion; diagonal neighbours would spread it too far into the
// background around every leaf),
// whether that surface was visible at its previous position (disocclusion
// from the previous frame's depth), and its linear depth for the next frame.
// The sample's colour goes along, tonemapped and in YCoCg: the accumulate
// pass reads each render sample for several display pixels, and finds its
// colour, motion and disocclusion in one texel (see upscaler_samples.glsl).
#extension GL_GOOGLE_include_directive : require
#extension GL_KHR_shader_subgroup_vote : require
#include "upscaler_types.h"
#include "upscaler_color.glsl"
#include "upscaler_samples.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0) uniform sampler2D depth_input;
layout(set = 0, binding = 1) uniform sampler2D motion_input;
layout(set = 0, binding = 2) uniform sampler2D previous_linear_depth;
layout(set = 0, binding = 3, r32f) uniform writeonly image2D linear_depth_output;
layout(set = 0, binding = 4, rgba32ui) uniform writeonly uimage2D samples_output;
layout(set = 0, binding = 5) uniform sampler2D color_input;
// Cleared before the pass; set to 1 when any sample of the frame moves.
layout(set = 0, binding = 6, r32ui) uniform uimage2D view_motion;

layout(push_constant) uniform Constants { PrepareConstants pc; };

// Relative depth step from which a neighbour counts as a nearer surface.
const float FOREGROUND_MARGIN = 0.05;

// Motion (render pixels per frame) below which a pixel counts as still, and
// above which it does not at all; the share of its depth by which a still
// pixel's surface must come nearer to count as uncovered.
const vec2 STILL_MOTION = vec2(0.05, 0.25);
const float STILL_DEPTH_SHARE = 0.5;
// Motion (render pixels per frame) from which the view counts as moving.
const float VIEW_MOTION = 1e-3;

float linear_depth(float d) { return 1.0 / max(pc.depth_sign * d + pc.depth_offset, 1e-8); }

// The smallest difference between z and last frame's linear depth in the
// 2x2 texels around `position` (render pixels).
float closest_previous(vec2 position, float z) {
  const vec4 d = abs(textureGather(previous_linear_depth, position * pc.depth_texel_size, 0) - z);
  return min(min(d.x, d.y), min(d.z, d.w));
}

void main() {
  const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  const ivec2 size = ivec2(pc.render_size);
  if (any(greaterThanEqual(p, size))) return;

  float z[3][3];
  float nearest_z = 3.4e38;
  ivec2 nearest = p;
  for (int dy = -1; dy <= 1; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      const ivec2 q = clamp(p + ivec2(dx, dy), ivec2(0), size - 1);
      const float zq = linear_depth(texelFetch(depth_input, q, 0).r);
      z[dy + 1][dx + 1] = zq;
      if (zq < nearest_z && (dx == 0 || dy == 0)) {
        nearest_z = zq;
        nearest = q;
      }
    }
  }
  // On a continuous surface the nearest neighbour is only a little nearer and
  // moves differently (the ground below a pixel moves faster): the pixel keeps
  // its own motion unless a clearly nearer surface (an edge) is next to it.
  const ivec2 source = nearest_z < z[1][1] * (1.0 - FOREGROUND_MARGIN) ? nearest : p;
  const vec2 motion = texelFetch(motion_input, source, 0).rg * pc.motion_vector_scale;
  imageStore(linear_depth_output, p, vec4(nearest_z));
  // One atomic per subgroup that has a moving sample.
  if (subgroupAny(any(greaterThan(abs(motion), vec2(VIEW_MOTION)))) && subgroupElect()) {
    imageAtomicOr(view_motion, ivec2(0), 1u);
  }

  float disocclusion = 0.0;
  if (pc.history_valid != 0u) {
    // The sample of pixel p sits at the unjittered position p + 0.5 - jitter;
    // it was at that plus the motion last frame, where last frame's texel k
    // held the sample at k + 0.5 - previous_jitter. It was off screen if the
    // unjittered position was: within the screen, a point beyond the last
    // sample of last frame's row or column still had that sample beside it.
    const vec2 previous_position = vec2(p) + 0.5 - pc.jitter + motion;
    const vec2 previous = previous_position + pc.previous_jitter;
    if (any(lessThan(previous_position, vec2(0.0))) || any(greaterThan(previous_position, vec2(size)))) {
      disocclusion = 1.0;
    } else {
      float closest = closest_previous(previous, nearest_z);
      if (length(motion) < STILL_MOTION.x) {
        // Where nothing moves, thin detail that last frame's samples missed
        // around this point can still lie a pixel further off: the 4x4
        // around the point.
        for (int k = 0; k < 4; ++k) {
          const vec2 offset = vec2(k & 1, k >> 1) * 2.0 - 1.0;
          closest = min(closest, closest_previous(previous + offset, nearest_z));
        }
      }
      // Tolerance: a relative margin for the camera's own motion plus the
      // local depth slope (the smaller side in each axis, so a silhouette
      // does not widen it).
      const float zc = z[1][1];
      const float slope_x = min(abs(z[1][0] - zc), abs(z[1][2] - zc));
      const float slope_y = min(abs(z[0][1] - zc), abs(z[2][1] - zc));
      // Where nothing moves, the jitter alone moves the samples across thin
      // alpha-tested detail (grass), whose depth then differs from the
      // previous frame's at the same point without anything having been
      // uncovered: a still pixel needs a large depth change.
      const float still = 1.0 - smoothstep(STILL_MOTION.x, STILL_MOTION.y, length(motion));
      const float tolerance = max(0.02 * nearest_z + 1.5 * (slope_x + slope_y), STILL_DEPTH_SHARE * still * nearest_z);
      disocclusion = clamp((closest - tolerance) / max(tolerance, 1e-8), 0.0, 1.0);
    }
  }
  const vec3 c = texelFetch(color_input, p, 0).rgb;
  imageStore(samples_output, p, pack_sample(rgb_to_ycocg(tonemap(sanitize(c / pc.pre_exposure))), motion, disocclusion));
}
