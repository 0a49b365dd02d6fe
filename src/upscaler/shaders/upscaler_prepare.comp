#version 460
// Render resolution. Per render pixel: the motion of the nearest surface
// among the pixel and its four edge neighbours (so thin foreground edges carry
// their own motion; diagonal neighbours would spread it too far into the
// background around every leaf),
// whether that surface was visible at its previous position (disocclusion
// from the previous frame's depth), its linear depth for the next frame, and
// how far it contradicts the history where it was (a change of shading that
// no reset announces: a light going out, fog coming in).
// The sample's colour goes along, tonemapped and in YCoCg: the accumulate
// pass reads each render sample for several display pixels, and finds its
// colour, motion, disocclusion and change score in one texel (see
// upscaler_samples.glsl).
#extension GL_GOOGLE_include_directive : require
#extension GL_KHR_shader_subgroup_vote : require
#extension GL_KHR_shader_subgroup_ballot : require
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
// Cleared before the pass. Texel 0: set to 1 when any sample of the frame
// moves; texel 1: the count of samples whose change score reaches the limit.
layout(set = 0, binding = 6, r32ui) uniform uimage2D frame_summary;
// Last frame's histories: the luma, a display pixel's 2x2 texels in one texel
// (.x (0, 0), .y (1, 0), .z (0, 1), .w (1, 1)); the chroma, Co, Cg, Y and the
// accumulated frames.
layout(set = 0, binding = 7) uniform sampler2D luma_history_input;
layout(set = 0, binding = 9) uniform sampler2D chroma_history_input;
// Per render pixel, read and written by its own invocation: the running
// moments of its sample's difference from the history (see ChangeMoments).
layout(set = 0, binding = 8, rgba32ui) uniform uimage2D change_moments;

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

// Where neither the view nor the history moves, a sample differs from the
// history where it was by about as much from frame to frame (the jitter puts
// it elsewhere in the texel's footprint, thin detail is hit or missed); each
// render pixel learns the mean and variance of that difference, per YCoCg
// channel, over the frames, and scores the frame's difference in
// deviations from that mean.
// Frames after which the moments count as known.
const uint CHANGE_LEARNED_FRAMES = 8u;
// The weight of one frame in the moments once they are known.
const float CHANGE_LEARNING = 1.0 / 8.0;
// Accumulated frames under which a history is too young to learn from (it
// has just started again).
const float CHANGE_MIN_HISTORY = 4.0;
// Added to the learned deviation, per YCoCg channel: differences this small
// score little even where the history matches the frame exactly.
const vec3 CHANGE_TOLERANCE = vec3(0.005, 0.003, 0.003);

float linear_depth(float d) { return 1.0 / max(pc.depth_sign * d + pc.depth_offset, 1e-8); }

// The smallest difference between z and last frame's linear depth in the
// 2x2 texels around `position` (render pixels).
float closest_previous(vec2 position, float z) {
  const vec4 d = abs(textureGather(previous_linear_depth, position * pc.depth_texel_size, 0) - z);
  return min(min(d.x, d.y), min(d.z, d.w));
}

// The history where the sample was last frame, tonemapped YCoCg (the luma
// texel at `position`, render pixels unjittered, and its display pixel's
// chroma), and the display pixel's accumulated frames.
vec4 history_at(vec2 position) {
  const ivec2 last = ivec2(UPSCALER_HISTORY_SCALE * pc.display_size) - 1;
  const ivec2 texel = clamp(ivec2(floor(position * float(UPSCALER_HISTORY_SCALE) * pc.render_to_display)), ivec2(0), last);
  const vec4 v = texelFetch(luma_history_input, texel >> 1, 0);
  const bvec2 odd = notEqual(texel & 1, ivec2(0));
  const float y = odd.y ? (odd.x ? v.w : v.z) : (odd.x ? v.y : v.x);
  const vec4 chroma = texelFetch(chroma_history_input, texel >> 1, 0);
  return vec4(y, chroma.xy, chroma.w);
}

// A render pixel's learned difference from the history, in one RGBA32_UINT
// texel: the mean and the variance per YCoCg channel as halves, the frames
// learned.
struct ChangeMoments {
  vec3 mean;
  vec3 variance;
  uint frames;
};

ChangeMoments load_moments(ivec2 p) {
  const uvec4 t = imageLoad(change_moments, p);
  return ChangeMoments(vec3(unpackHalf2x16(t.x), unpackHalf2x16(t.y).x),
                       vec3(unpackHalf2x16(t.y).y, unpackHalf2x16(t.z)), t.w);
}

void store_moments(ivec2 p, ChangeMoments m) {
  imageStore(change_moments, p, uvec4(packHalf2x16(m.mean.xy), packHalf2x16(vec2(m.mean.z, m.variance.x)),
                                      packHalf2x16(m.variance.yz), m.frames));
}

// The change score of the still sample at `position` (render pixels,
// unjittered) with tonemapped YCoCg `ycocg` (0 until the moments are known),
// the moments updated. They start again where the history has just started
// again (after a change the accumulate pass drops it).
vec3 change_score(ivec2 p, vec2 position, vec3 ycocg) {
  const vec4 history = history_at(position);
  const vec3 d = ycocg - history.xyz;
  const ChangeMoments m = load_moments(p);
  const bool learning = history.w >= CHANGE_MIN_HISTORY;
  const bool known = learning && m.frames >= CHANGE_LEARNED_FRAMES;
  const vec3 score = known ? clamp((d - m.mean) / (sqrt(m.variance) + CHANGE_TOLERANCE), -CHANGE_SCORE_LIMIT,
                                   CHANGE_SCORE_LIMIT)
                           : vec3(0.0);
  ChangeMoments next = ChangeMoments(vec3(0.0), vec3(0.0), 0u);
  if (learning) {
    // The first frames weigh as a plain mean does.
    const float weight = max(1.0 / float(m.frames + 1u), CHANGE_LEARNING);
    next.mean = mix(m.mean, d, weight);
    next.variance = m.frames > 0u ? mix(m.variance, (d - m.mean) * (d - m.mean), weight) : vec3(0.0);
    next.frames = min(m.frames + 1u, CHANGE_LEARNED_FRAMES);
  }
  store_moments(p, next);
  return score;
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
    imageAtomicOr(frame_summary, ivec2(0), 1u);
  }

  const vec3 ycocg = rgb_to_ycocg(tonemap(sanitize(texelFetch(color_input, p, 0).rgb / pc.pre_exposure)));
  float disocclusion = 0.0;
  vec3 change = vec3(0.0);
  const bool still = length(motion) < VIEW_MOTION;
  // The moments of a sample that moves, or has no history, start again.
  if (pc.history_valid == 0u || !still) store_moments(p, ChangeMoments(vec3(0.0), vec3(0.0), 0u));
  if (pc.history_valid != 0u) {
    // The sample of pixel p sits at the unjittered position p + 0.5 - jitter;
    // it was at that plus the motion last frame, where last frame's texel k
    // held the sample at k + 0.5 - previous_jitter. It was off screen if the
    // unjittered position was: within the screen, a point beyond the last
    // sample of last frame's row or column still had that sample beside it.
    const vec2 previous_position = vec2(p) + 0.5 - pc.jitter + motion;
    const vec2 previous = previous_position + pc.previous_jitter;
    if (still) change = change_score(p, previous_position, ycocg);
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
  // One atomic per subgroup that has samples at the limit.
  const bool at_limit = any(greaterThanEqual(abs(change), vec3(CHANGE_SCORE_LIMIT)));
  const uint changed = subgroupBallotBitCount(subgroupBallot(at_limit));
  if (changed > 0u && subgroupElect()) imageAtomicAdd(frame_summary, ivec2(1, 0), changed);
  imageStore(samples_output, p, pack_sample(ycocg, motion, disocclusion, change));
}
