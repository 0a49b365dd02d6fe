#version 460
// The history's luma is kept at twice the display resolution per axis, so
// that resampling it along the motion every frame blurs detail at the
// display's own scale far less; its chroma, which carries little detail of
// its own, at the display resolution. One invocation per display pixel,
// which covers 2x2 luma texels; per texel:
// 1. reconstruction: the 3x3 jittered render samples around the texel,
//    weighted by a Gaussian of their distance to the texel centre; while the
//    texel has little history, a Lanczos-2 interpolation of them instead;
// 2. reprojection: the history luma at the texel's previous position, read
//    with a 16-tap Catmull-Rom filter; the four texels move with the motion
//    of the pixel's nearest sample (nearest-surface motion), so one block of
//    history fetches serves them all;
// 3. rectification: the history luma clamped to the range of the pixel's
//    3x3 neighbourhood, mean plus or minus a multiple of its deviation (on a
//    still view at least the history's own local range);
// 4. accumulation: a running weighted mean whose weight is counted in
//    frames' worth of kernel weight and capped (lower the faster the texel
//    moves).
// The pixel's chroma goes through the same steps once, with the sum of its
// texels' kernels, a 5-tap Catmull-Rom filter (a bilinear read where the
// neighbourhood's chroma is nearly flat) and the 3x3 box in YCoCg. It is
// kept as luma-weighted chroma with its luma (Co, Cg, Y) and the pixel's
// accumulated frames: a texel's chroma is its luma times the pixel's ratio,
// so colour follows the sharp luma. Disocclusion, an off-screen previous
// position or an invalid history drop the history. The display pixel is the
// mean of its four texels in linear light, the box filter of a render at
// twice the resolution.
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_control_flow_attributes : require
#include "upscaler_types.h"
#include "upscaler_color.glsl"
#include "upscaler_samples.glsl"

#if UPSCALER_HISTORY_SCALE != 2
#error this pass covers 2x2 history texels per display pixel
#endif

layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0) uniform usampler2D prepared_samples;
// The luma histories hold a display pixel's 2x2 texels in one R16G16B16A16_UNORM
// texel: .x (0, 0), .y (1, 0), .z (0, 1), .w (1, 1).
layout(set = 0, binding = 1) uniform sampler2D luma_history_input;
layout(set = 0, binding = 2) uniform sampler2D chroma_history_input;
layout(set = 0, binding = 3) uniform writeonly image2D luma_history_output;
layout(set = 0, binding = 4, rgba16f) uniform writeonly image2D chroma_history_output;
layout(set = 0, binding = 5, rgba16f) uniform writeonly image2D upscaled_output;
layout(set = 0, binding = 6) uniform usampler2D view_motion;  // 1: some sample of the frame moves

layout(push_constant) uniform Constants { AccumulateConstants pc; };

// Clip box half-extent in standard deviations.
const float CLIP = 2.0;
// The box's widening for a still texel: its history is the mean over many
// jitter positions, and thin detail (a grass blade) that the frame's own 3x3
// samples miss at one jitter position must not be clipped out of it then.
const float STILL_CLIP_SCALE = 6.0;
// Clip box half-extent of Co and Cg below which a moving pixel's chroma
// history is read bilinearly: where the frame's own colour hardly varies
// around the pixel, the sharper filter changes nothing that shows and costs
// five reads instead of one.
const float FLAT_CHROMA = 0.03;
// Share of the history cap that a moving texel keeps.
const float MOVING_HISTORY_SHARE = 0.33;
// The kernel's width on a still view, relative to the dispatch's.
const float STILL_KERNEL_SCALE = 0.8;
// Accumulated frames from which the narrow kernel alone estimates the frame.
const float CONFIDENT_FRAMES = 0.25;

// The Catmull-Rom weights of the four taps around a position a fraction f
// past the second one.
vec4 catmull_rom_weights(float f) {
  return vec4(f * (-0.5 + f * (1.0 - 0.5 * f)), 1.0 + f * f * (-2.5 + 1.5 * f), f * (0.5 + f * (2.0 - 1.5 * f)),
              f * f * (-0.5 + 0.5 * f));
}

// Weight k of four taps, zero outside them.
float tap_weight(vec4 weights, int k) { return k >= 0 && k <= 3 ? weights[clamp(k, 0, 3)] : 0.0; }

vec4 catmull_rom(sampler2D history, vec2 uv, vec2 size) {
  const vec2 position = uv * size;
  const vec2 center = floor(position - 0.5) + 0.5;
  const vec2 f = position - center;
  const vec4 wx = catmull_rom_weights(f.x);
  const vec4 wy = catmull_rom_weights(f.y);
  const vec2 w0 = vec2(wx[0], wy[0]);
  const vec2 w1 = vec2(wx[1], wy[1]);
  const vec2 w2 = vec2(wx[2], wy[2]);
  const vec2 w3 = vec2(wx[3], wy[3]);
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
  const vec4 sum = textureLod(history, vec2(t12.x, t0.y), 0.0) * a +
                   textureLod(history, vec2(t0.x, t12.y), 0.0) * b +
                   textureLod(history, t12, 0.0) * c +
                   textureLod(history, vec2(t3.x, t12.y), 0.0) * d +
                   textureLod(history, vec2(t12.x, t3.y), 0.0) * e;
  return sum / (a + b + c + d + e);
}

// Lanczos-2 over render pixels: the sharp interpolation of the frame's own
// samples that a texel without history shows. sinc(x) sinc(x / 2) has a
// simple zero at 1 and a double one at 2; with those factored out the rest
// is smooth in x^2, and a quadratic matches it to within 0.006 (no sines).
float lanczos2(float x) {
  const float u = min(x * x, 4.0);
  const float v = 1.0 - 0.25 * u;
  return (1.0 - u) * v * v * (1.0 + u * (-0.535 + 0.09 * u));
}

vec3 clip_toward_mean(vec3 value, vec3 mean, vec3 extent) {
  const vec3 offset = value - mean;
  const vec3 units = abs(offset) / max(extent, vec3(1e-6));
  const float largest = max(units.x, max(units.y, units.z));
  return largest > 1.0 ? mean + offset / largest : value;
}

// Element (column, row) of a 3x3 footprint value, with selects rather than
// an array indexed by a variable (which would go through memory).
float footprint_at(vec3 rows[3], ivec2 at) {
  const vec3 row = at.y == 0 ? rows[0] : (at.y == 1 ? rows[1] : rows[2]);
  return at.x == 0 ? row.x : (at.x == 1 ? row.y : row.z);
}

// The render samples an invocation reads: the 3x3 around the sample nearest
// to the pixel centre. The four texel centres lie within a quarter of a
// render pixel of the pixel centre (the render size is at most the display
// size), so their own nearest samples are among them; a texel's 3x3
// neighbourhood is cut to what lies inside.
const int FOOTPRINT = 3;

void main() {
  const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (any(greaterThanEqual(p, ivec2(pc.display_size)))) return;
  // Whether no sample of the frame moves; the same for the whole frame.
  const bool view_still = texelFetch(view_motion, ivec2(0), 0).r == 0u;
  // A still view's history holds every jitter position of the sequence, so a
  // narrower kernel still gets enough samples per texel and resolves finer
  // detail; a moving texel keeps few frames and needs the wider one. The
  // frame weight is counted against the kernel's own expected weight.
  const float kernel_scale = view_still ? STILL_KERNEL_SCALE : 1.0;
  const float kernel_sharpness = pc.kernel_sharpness / (kernel_scale * kernel_scale);
  const float weight_normalization = pc.weight_normalization / (kernel_scale * kernel_scale);

  const float scale = float(UPSCALER_HISTORY_SCALE);
  const vec2 history_size = scale * vec2(pc.display_size);
  const vec2 render_to_history = scale * pc.render_to_display;
  const ivec2 last = ivec2(pc.render_size) - 1;
  // Texel (sx, sy) of this pixel is 2p + (sx, sy).
  const vec2 pixel_position = (vec2(p) + 0.5) / vec2(pc.display_size) * vec2(pc.render_size);
  const ivec2 origin = ivec2(floor(pixel_position + pc.jitter)) - 1;
  // Render pixel k holds the scene at k + 0.5 - jitter.
  ivec2 fetched[FOOTPRINT];
  vec2 sample_position[FOOTPRINT];  // .x: column i, .y: row i
  vec3 samples[FOOTPRINT * FOOTPRINT];  // tonemapped, YCoCg
  vec3 uncovered_at[FOOTPRINT];  // per row, the columns' disocclusion
  vec2 centre_motion;
  for (int i = 0; i < FOOTPRINT; ++i) {
    fetched[i] = clamp(origin + i, ivec2(0), last);
    sample_position[i] = vec2(fetched[i]) + 0.5 - pc.jitter;
  }
  [[unroll]] for (int j = 0; j < FOOTPRINT; ++j) {
    [[unroll]] for (int i = 0; i < FOOTPRINT; ++i) {
      const PreparedSample s = unpack_sample(texelFetch(prepared_samples, ivec2(fetched[i].x, fetched[j].y), 0));
      samples[j * FOOTPRINT + i] = s.ycocg;
      uncovered_at[j][i] = s.uncovered;
      if (i == 1 && j == 1) centre_motion = s.motion;
    }
  }

  // Weights over the footprint, separable: per sub-position s (texel column
  // or row s of the pixel) a vec3 over the footprint's three columns (.x
  // arrays) or rows (.y arrays). A column more than one away from the
  // texel's nearest sample weighs zero, so every loop below runs over the
  // whole footprint with constant indices.
  vec3 gauss_x[2], gauss_y[2];  // Gaussian, floored inside the neighbourhood
  vec2 position[2];             // texel centre, render pixels
  ivec2 nearest[2];             // the nearest sample's column and row
  for (int s = 0; s < 2; ++s) {
    position[s] = (vec2(2 * p + s) + 0.5) / history_size * vec2(pc.render_size);
    nearest[s] = ivec2(floor(position[s] + pc.jitter)) - origin;
    for (int i = 0; i < FOOTPRINT; ++i) {
      const vec2 texels = (sample_position[i] - position[s]) * render_to_history;
      const bvec2 inside = lessThanEqual(abs(ivec2(i) - nearest[s]), ivec2(1));
      // The small floor keeps a normalised estimate at extreme factors.
      const vec2 g = mix(vec2(0.0), exp(-kernel_sharpness * texels * texels) + 1e-3, inside);
      gauss_x[s][i] = g.x;
      gauss_y[s][i] = g.y;
    }
  }

  // Shared by the four texels: the clip box from the footprint, the 3x3
  // samples around the sample nearest to the pixel centre.
  vec3 moment1 = vec3(0.0);
  vec3 moment2 = vec3(0.0);
  for (int k = 0; k < FOOTPRINT * FOOTPRINT; ++k) {
    moment1 += samples[k];
    moment2 += samples[k] * samples[k];
  }
  const vec3 mean = moment1 / 9.0;
  const vec3 clip_extent = CLIP * sqrt(max(moment2 / 9.0 - mean * mean, vec3(0.0)));

  // The kernel estimates, separably: per footprint row, the luma weighted by
  // each texel column's weights and the colour by the pixel's (the sum of
  // its two columns').
  const vec3 pixel_x = gauss_x[0] + gauss_x[1];
  const vec3 pixel_y = gauss_y[0] + gauss_y[1];
  vec3 row_luma[2];
  vec3 row_colour[FOOTPRINT];
  for (int j = 0; j < FOOTPRINT; ++j) {
    const vec3 y = vec3(samples[j * FOOTPRINT].x, samples[j * FOOTPRINT + 1].x, samples[j * FOOTPRINT + 2].x);
    row_luma[0][j] = dot(gauss_x[0], y);
    row_luma[1][j] = dot(gauss_x[1], y);
    vec3 c = vec3(0.0);
    for (int i = 0; i < FOOTPRINT; ++i) c += pixel_x[i] * samples[j * FOOTPRINT + i];
    row_colour[j] = c;
  }
  vec3 pixel_current = vec3(0.0);
  for (int j = 0; j < FOOTPRINT; ++j) pixel_current += pixel_y[j] * row_colour[j];
  const float pixel_weight = dot(pixel_x, vec3(1.0)) * dot(pixel_y, vec3(1.0));
  pixel_current /= pixel_weight;

  const bool history_valid = (pc.flags & UPSCALER_HISTORY_VALID) != 0u;

  // Reprojection, shared by the four texels: they move with the motion of
  // the sample nearest to the pixel centre, so their previous positions are
  // 2x2 texels at one fraction apart, and a 16-tap Catmull-Rom filter for
  // each reads a 5x5 block of the luma history, which nine fetches bring in.
  const vec2 pixel_motion = centre_motion;
  const vec2 previous_first = vec2(2 * p) + 0.5 + pixel_motion * render_to_history;  // history texels
  const vec2 tap_floor = floor(previous_first - 0.5);
  const vec2 f = previous_first - 0.5 - tap_floor;
  const vec4 cr_x = catmull_rom_weights(f.x);
  const vec4 cr_y = catmull_rom_weights(f.y);
  const vec2 first_tap = tap_floor - 1.0;
  // The history keeps a pixel's 2x2 luma texels in one texel (.xy its top
  // row, .zw its bottom one), so the 6x6 texels from the first tap's pixel
  // on are 3x3 fetches; the block starts one texel before the first tap
  // when that tap is an odd texel. A fetch beyond the edge repeats the edge
  // texels, as a clamp to the edge does texel by texel.
  const ivec2 first = ivec2(first_tap);
  const ivec2 first_pixel = first >> 1;
  const bvec2 odd = notEqual(first & 1, ivec2(0));
  const ivec2 last_pixel = ivec2(pc.display_size) - 1;
  // The four texels' history luma, row by row of the block as the fetches
  // bring it in, so that two rows of it are live at a time, not all six (a
  // texel in history row sy filters tap rows sy to sy + 3). Block row R is
  // tap row R - odd.y: its weights are zero outside the taps.
  vec4 history_lumas = vec4(0.0);  // texel t = sx + 2 sy
  // Where the whole view is still, thin detail that this frame's samples
  // miss at their jitter position (a spruce tip against the sky, which a
  // flat 3x3 box would clip out) keeps its history: a still texel's box
  // reaches at least as far as its history's own range around it. Where the
  // view moves, a still pixel is more likely background without motion
  // vectors (the sky) that moving detail has just left.
  float history_low = 1.0;  // the range of tap rows and columns 0..3, on a still view
  float history_high = 0.0;
  if (history_valid) {
    [[unroll]] for (int b = 0; b < 3; ++b) {
      float rows[2][6];
      [[unroll]] for (int a = 0; a < 3; ++a) {
        const ivec2 q = first_pixel + ivec2(a, b);
        vec4 v = texelFetch(luma_history_input, clamp(q, ivec2(0), last_pixel), 0);
        v.yw = q.x < 0 ? v.xz : v.yw;
        v.xz = q.x > last_pixel.x ? v.yw : v.xz;
        v.zw = q.y < 0 ? v.xy : v.zw;
        v.xy = q.y > last_pixel.y ? v.zw : v.xy;
        rows[0][2 * a] = v.x;
        rows[0][2 * a + 1] = v.y;
        rows[1][2 * a] = v.z;
        rows[1][2 * a + 1] = v.w;
      }
      [[unroll]] for (int k = 0; k < 2; ++k) {
        const int block_row = 2 * b + k;
        // Tap columns 0..4 of this row.
        float taps[5];
        [[unroll]] for (int i = 0; i < 5; ++i) taps[i] = odd.x ? rows[k][i + 1] : rows[k][i];
        // Block row R is tap row R - odd.y (the indices below are constants
        // once the loops are unrolled, so each weight is one select).
        const bool in_taps = odd.y ? block_row >= 1 && block_row <= 4 : block_row <= 3;
        if (view_still && in_taps) {
          history_low = min(history_low, min(min(taps[0], taps[1]), min(taps[2], taps[3])));
          history_high = max(history_high, max(max(taps[0], taps[1]), max(taps[2], taps[3])));
        }
        const vec2 filtered = vec2(dot(cr_x, vec4(taps[0], taps[1], taps[2], taps[3])),
                                   dot(cr_x, vec4(taps[1], taps[2], taps[3], taps[4])));
        // The texels of history row 0 filter tap rows 0..3, those of row 1
        // tap rows 1..4.
        history_lumas.xy += (odd.y ? tap_weight(cr_y, block_row - 1) : tap_weight(cr_y, block_row)) * filtered;
        history_lumas.zw += (odd.y ? tap_weight(cr_y, block_row - 2) : tap_weight(cr_y, block_row - 1)) * filtered;
      }
    }
  }
  const vec2 previous_pixel = (vec2(p) + 0.5 + pixel_motion * pc.render_to_display) / vec2(pc.display_size);
  const bool pixel_still = all(lessThan(abs(pixel_motion * render_to_history), vec2(1.0 / 256.0)));
  const float still_history_range = view_still ? history_high - history_low : 0.0;
  // Chroma and accumulated frames (in branches: most of a frame skips the
  // Catmull-Rom filter's reads).
  vec4 chroma_history = vec4(0.0);
  if (history_valid) {
    if (pixel_still) {
      chroma_history = texelFetch(chroma_history_input, p, 0);
    } else if (max(clip_extent.y, clip_extent.z) < FLAT_CHROMA) {
      chroma_history = textureLod(chroma_history_input, previous_pixel, 0.0);
    } else {
      chroma_history = catmull_rom(chroma_history_input, previous_pixel, vec2(pc.display_size));
    }
  }
  // Display pixels per frame. Every frame's resampling blurs a moving
  // history a little and moving edges pick up errors from the dilated
  // motion: a moving pixel keeps fewer frames, the fewer the faster it moves.
  const float moved = length(pixel_motion * pc.render_to_display);
  const float cap = pc.max_history_frames * mix(1.0, MOVING_HISTORY_SHARE, clamp(moved * 2.0, 0.0, 1.0)) / (1.0 + moved);
  const bool on_screen = all(greaterThanEqual(previous_pixel, vec2(0.0))) && all(lessThanEqual(previous_pixel, vec2(1.0)));

  // Per texel: its disocclusion, from its own nearest sample, and the
  // history it keeps.
  bool use_history[4];
  float texel_history_frames[4];
  bool any_unconfident = false;
  [[unroll]] for (int t = 0; t < 4; ++t) {
    const float uncovered = footprint_at(uncovered_at, ivec2(nearest[t & 1].x, nearest[t >> 1].y));
    use_history[t] = history_valid && on_screen && uncovered < 1.0;
    texel_history_frames[t] = use_history[t] ? clamp(chroma_history.a, 0.0, cap) * (1.0 - uncovered) : 0.0;
    any_unconfident = any_unconfident || texel_history_frames[t] < CONFIDENT_FRAMES;
  }

  // The frame's own estimate: narrow once a few frames have accumulated,
  // before that a Lanczos-2 interpolation, kept within the range of the 2x2
  // samples around the texel (no rings at edges). The interpolation is
  // separable: its weights and ranges per texel column and row.
  float interpolated[4] = float[4](0.0, 0.0, 0.0, 0.0);
  if (any_unconfident) {
    // Per sub-position and footprint column (row): the Lanczos weight inside
    // the texel's 3x3 neighbourhood, and whether the sample is within one
    // render pixel (the 2x2 samples around the texel).
    vec3 lx[2], ly[2];
    bvec3 nx[2], ny[2];
    for (int s = 0; s < 2; ++s) {
      for (int i = 0; i < FOOTPRINT; ++i) {
        const vec2 r = sample_position[i] - position[s];
        const bvec2 inside = lessThanEqual(abs(ivec2(i) - nearest[s]), ivec2(1));
        lx[s][i] = inside.x ? lanczos2(r.x) : 0.0;
        ly[s][i] = inside.y ? lanczos2(r.y) : 0.0;
        nx[s][i] = inside.x && abs(r.x) < 1.0;
        ny[s][i] = inside.y && abs(r.y) < 1.0;
      }
    }
    [[unroll]] for (int sx = 0; sx < 2; ++sx) {
      // Per footprint row: the luma weighted across, and its range over the
      // columns near the texel.
      vec3 row_sum, row_min, row_max;
      for (int j = 0; j < FOOTPRINT; ++j) {
        const vec3 y = vec3(samples[j * FOOTPRINT].x, samples[j * FOOTPRINT + 1].x, samples[j * FOOTPRINT + 2].x);
        row_sum[j] = dot(lx[sx], y);
        const vec3 low = mix(vec3(1e9), y, nx[sx]);
        const vec3 high = mix(vec3(-1e9), y, nx[sx]);
        row_min[j] = min(low.x, min(low.y, low.z));
        row_max[j] = max(high.x, max(high.y, high.z));
      }
      [[unroll]] for (int sy = 0; sy < 2; ++sy) {
        const float weight = dot(lx[sx], vec3(1.0)) * dot(ly[sy], vec3(1.0));
        const vec3 low = mix(vec3(1e9), row_min, ny[sy]);
        const vec3 high = mix(vec3(-1e9), row_max, ny[sy]);
        interpolated[sx + 2 * sy] = clamp(dot(ly[sy], row_sum) / weight, min(low.x, min(low.y, low.z)),
                                          max(high.x, max(high.y, high.z)));
      }
    }
  }

  float luma[4];
  float texel_frames[4];
  float frame_weight_sum = 0.0;
  [[unroll]] for (int t = 0; t < 4; ++t) {
    const int sx = t & 1;
    const int sy = t >> 1;
    const vec3 wx = gauss_x[sx];
    const vec3 wy = gauss_y[sy];
    const float weight = dot(wx, vec3(1.0)) * dot(wy, vec3(1.0));
    const float frame_weight = weight * weight_normalization;
    const float history_frames = texel_history_frames[t];
    float current = dot(wy, row_luma[sx]) / weight;
    const float confidence = clamp(history_frames / CONFIDENT_FRAMES, 0.0, 1.0);
    if (confidence < 1.0) current = mix(interpolated[t], current, confidence);

    float result = current;
    float frames = frame_weight;
    if (use_history[t]) {
      const float extent = pixel_still ? max(STILL_CLIP_SCALE * clip_extent.x, still_history_range) : clip_extent.x;
      const float rectified = clamp(history_lumas[t], mean.x - extent, mean.x + extent);
      result = (rectified * history_frames + current * frame_weight) / (history_frames + frame_weight);
      frames = min(history_frames + frame_weight, cap);
    }
    luma[t] = clamp(result, 0.0, 1.0);
    texel_frames[t] = frames;
    frame_weight_sum += frame_weight;
  }
  imageStore(luma_history_output, p, vec4(luma[0], luma[1], luma[2], luma[3]));

  // The pixel's chroma and its count of accumulated frames, which its four
  // texels share. Where it moves, that of its least certain texel: after a
  // disocclusion in part of the pixel every texel starts again, or the new
  // texels would pass for old ones. Where it is still, the mean: the jitter
  // alone flags single texels of thin detail as uncovered, and a reset of
  // the whole pixel would make it flicker.
  const float pixel_moving = clamp(20.0 * moved, 0.0, 1.0);
  const float pixel_history_frames =
      mix(0.25 * (texel_history_frames[0] + texel_history_frames[1] + texel_history_frames[2] + texel_history_frames[3]),
          min(min(texel_history_frames[0], texel_history_frames[1]), min(texel_history_frames[2], texel_history_frames[3])),
          pixel_moving);
  const float pixel_frame_weight = 0.25 * frame_weight_sum;
  vec3 pixel_result = pixel_current;
  if (pixel_history_frames > 0.0) {
    // (Co, Cg, Y) -> YCoCg.
    vec3 extent = pixel_still ? STILL_CLIP_SCALE * clip_extent : clip_extent;
    if (view_still && pixel_still) {
      // As for the luma: the range of the history's own 3x3 pixels.
      vec3 low = vec3(1e9);
      vec3 high = vec3(-1e9);
      [[unroll]] for (int k = 0; k < 9; ++k) {
        const ivec2 q = clamp(p + ivec2(k % 3, k / 3) - 1, ivec2(0), ivec2(pc.display_size) - 1);
        const vec3 c = texelFetch(chroma_history_input, q, 0).zxy;
        low = min(low, c);
        high = max(high, c);
      }
      extent = max(extent, high - low);
    }
    const vec3 rectified = clip_toward_mean(chroma_history.zxy, mean, extent);
    pixel_result = (rectified * pixel_history_frames + pixel_current * pixel_frame_weight) /
                   (pixel_history_frames + pixel_frame_weight);
  }
  const float pixel_frames =
      min(mix(0.25 * (texel_frames[0] + texel_frames[1] + texel_frames[2] + texel_frames[3]),
              min(min(texel_frames[0], texel_frames[1]), min(texel_frames[2], texel_frames[3])), pixel_moving),
          cap);
  const float pixel_luma = max(pixel_result.x, 0.0);
  imageStore(chroma_history_output, p, vec4(pixel_result.yz, pixel_luma, pixel_frames));

  // Chroma per unit of luma; within what colours with no negative channel
  // can have.
  const vec2 ratio = clamp(pixel_result.yz / max(pixel_luma, 1e-6), vec2(-2.0, -1.0), vec2(2.0, 1.0));
  if ((pc.flags & UPSCALER_WRITE_OUTPUT) != 0u) {
    const vec3 linear = resolve_pixel(vec4(luma[0], luma[1], luma[2], luma[3]), ratio);
    imageStore(upscaled_output, p, vec4(output_linear(linear, pc.pre_exposure, pc.flags), 1.0));
  }
}
