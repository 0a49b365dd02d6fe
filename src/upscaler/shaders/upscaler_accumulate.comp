#version 460
// The history's luma is kept at twice the display resolution per axis, so
// that resampling it along the motion every frame blurs detail at the
// display's own scale far less; its chroma, which carries little detail of
// its own, at the display resolution. One invocation per display pixel,
// which covers 2x2 luma texels. main() runs the method's steps in order:
// 1. the current samples: the 3x3 jittered render samples around the pixel
//    (read_footprint), their clip box (clip_box) and, per texel, their
//    Gaussian kernel estimate (kernel_weights, current_estimate); while a
//    texel has little history, a Lanczos-2 interpolation of them instead
//    (interpolate_unconfident);
// 2. reprojection (reproject): the pixel's previous position; the four
//    texels move with the motion of the pixel's nearest sample
//    (nearest-surface motion), so one block of history fetches serves them
//    all;
// 3. history fetch (fetch_luma_history, fetch_chroma_history): the history
//    luma at each texel's previous position, read with a 16-tap Catmull-Rom
//    filter, and the pixel's chroma; disocclusion, an off-screen previous
//    position, a change of shading under a still pixel (shading_changed) or
//    an invalid history drop it (texel_history);
// 4. clip (luma_extent, clip_luma, chroma_extent, clip_toward_mean): the
//    history clamped to the range of the pixel's 3x3 neighbourhood, mean
//    plus or minus a multiple of its deviation (on a still view at least
//    the history's own local range);
// 5. accumulation (accumulate_luma, accumulate_chroma): a running weighted
//    mean whose weight is counted in frames' worth of kernel weight and
//    capped (lower the faster the texel moves);
// 6. resolve: the display pixel is the mean of its four texels in linear
//    light, the box filter of a render at twice the resolution.
// The pixel's chroma goes through the same steps once, with the sum of its
// texels' kernels, a 5-tap Catmull-Rom filter (a bilinear read where the
// neighbourhood's chroma is nearly flat) and the 3x3 box in YCoCg. It is
// kept as luma-weighted chroma with its luma (Co, Cg, Y) and the pixel's
// accumulated frames: a texel's chroma is its luma times the pixel's ratio,
// so colour follows the sharp luma.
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
// Texel 0: 1 when some sample of the frame moves; texel 1: the count of
// samples whose change score reached the limit.
layout(set = 0, binding = 6) uniform usampler2D frame_summary;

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
// How fast a texel's cap falls to that share with its motion: 1 / the
// display pixels per frame at which it has.
const float CAP_FALL = 2.0;
// Motion, in history texels per frame, below which a pixel counts as still:
// its history is its own texels, read without a filter.
const float STILL_MOTION = 1.0 / 256.0;
// How fast a pixel's frame count goes from its texels' mean (still) to their
// least (moving) with its motion: 1 / the display pixels per frame at which
// it is their least.
const float MOVING_PIXEL = 20.0;
// The kernel's width on a still view, relative to the dispatch's.
const float STILL_KERNEL_SCALE = 0.8;
// The kernel's floor inside a texel's neighbourhood: it keeps a normalised
// estimate at extreme factors.
const float KERNEL_FLOOR = 1e-3;
// Accumulated frames from which the narrow kernel alone estimates the frame.
const float CONFIDENT_FRAMES = 0.25;
// A change of shading under a still pixel (a light went out, fog came in)
// drops its history when the change scores of its 3x3 samples (deviations
// from how they usually differ from the history) add up, over the square
// root of their count, to more than this in some YCoCg channel, or when
// most of them reach the limit (fog lowers a contrast: its scores differ in
// sign). Thin detail that the frame's samples miss at their jitter position
// reaches the limit in a line of three of them at most.
const float CHANGE_SUM = 5.0;
const int CHANGED_SAMPLES = 5;
// A frame in which this share of the samples reached the limit changed as a
// whole (a switch, fog): there the sum needs only this.
const float CHANGED_FRAME_SHARE = 0.05;
const float CHANGED_FRAME_SUM = 1.5;

// The render samples an invocation reads: the 3x3 around the sample nearest
// to the pixel centre. The four texel centres lie within a quarter of a
// render pixel of the pixel centre (the render size is at most the display
// size), so their own nearest samples are among them; a texel's 3x3
// neighbourhood is cut to what lies inside.
const int FOOTPRINT = 3;
const int FOOTPRINT_SAMPLES = FOOTPRINT * FOOTPRINT;

// ------------------------------------------------------------------ helpers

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

// Element (column, row) of a 3x3 footprint value, with selects rather than
// an array indexed by a variable (which would go through memory).
float footprint_at(vec3 rows[3], ivec2 at) {
  const vec3 row = at.y == 0 ? rows[0] : (at.y == 1 ? rows[1] : rows[2]);
  return at.x == 0 ? row.x : (at.x == 1 ? row.y : row.z);
}

// Footprint row j's luma.
vec3 row_of_luma(vec3 samples[FOOTPRINT_SAMPLES], int j) {
  return vec3(samples[j * FOOTPRINT].x, samples[j * FOOTPRINT + 1].x, samples[j * FOOTPRINT + 2].x);
}

// The running mean of a history over history_frames frames and a current
// estimate of frame_weight frames.
float blend(float history, float history_frames, float current, float frame_weight) {
  return (history * history_frames + current * frame_weight) / (history_frames + frame_weight);
}
vec3 blend(vec3 history, float history_frames, vec3 current, float frame_weight) {
  return (history * history_frames + current * frame_weight) / (history_frames + frame_weight);
}

// --------------------------------------------------------- the current frame

// What holds for the whole frame.
struct View {
  // No sample of the frame moves.
  bool still;
  // The change scores' sum that drops a still pixel's history.
  float change_sum;
  // The kernel: 1 / (2 sigma^2) and the normalisation of a texel's weight.
  float kernel_sharpness;
  float weight_normalization;
  bool history_valid;
};

View view_of_frame() {
  View view;
  view.still = texelFetch(frame_summary, ivec2(0), 0).r == 0u;
  const float changed_samples = float(texelFetch(frame_summary, ivec2(1, 0), 0).r);
  const float samples = float(pc.render_size.x) * float(pc.render_size.y);
  view.change_sum = changed_samples > CHANGED_FRAME_SHARE * samples ? CHANGED_FRAME_SUM : CHANGE_SUM;
  // A still view's history holds every jitter position of the sequence, so a
  // narrower kernel still gets enough samples per texel and resolves finer
  // detail; a moving texel keeps few frames and needs the wider one. The
  // frame weight is counted against the kernel's own expected weight.
  const float kernel_scale = view.still ? STILL_KERNEL_SCALE : 1.0;
  view.kernel_sharpness = pc.kernel_sharpness / (kernel_scale * kernel_scale);
  view.weight_normalization = pc.weight_normalization / (kernel_scale * kernel_scale);
  view.history_valid = (pc.flags & UPSCALER_HISTORY_VALID) != 0u;
  return view;
}

// The pixel's 3x3 render samples.
struct Footprint {
  ivec2 origin;                         // render pixel of sample (0, 0), before the clamp to the frame
  vec2 position[FOOTPRINT];             // unjittered sample positions, render pixels: .x of column i, .y of row i
  vec3 samples[FOOTPRINT_SAMPLES];      // tonemapped, YCoCg, row by row
  vec3 uncovered[FOOTPRINT];            // per row, the columns' disocclusion
  vec3 change;                          // still view: the sum of the samples' change scores
  int changed;                          // still view: the samples whose change score reached the limit
  vec2 centre_motion;                   // render pixels
};

Footprint read_footprint(ivec2 p, bool view_still) {
  Footprint footprint;
  footprint.change = vec3(0.0);
  footprint.changed = 0;
  const ivec2 last = ivec2(pc.render_size) - 1;
  const vec2 pixel_position = (vec2(p) + 0.5) / vec2(pc.display_size) * vec2(pc.render_size);
  footprint.origin = ivec2(floor(pixel_position + pc.jitter)) - 1;
  // Render pixel k holds the scene at k + 0.5 - jitter.
  ivec2 fetched[FOOTPRINT];
  for (int i = 0; i < FOOTPRINT; ++i) {
    fetched[i] = clamp(footprint.origin + i, ivec2(0), last);
    footprint.position[i] = vec2(fetched[i]) + 0.5 - pc.jitter;
  }
  [[unroll]] for (int j = 0; j < FOOTPRINT; ++j) {
    [[unroll]] for (int i = 0; i < FOOTPRINT; ++i) {
      const uvec4 texel = texelFetch(prepared_samples, ivec2(fetched[i].x, fetched[j].y), 0);
      const PreparedSample s = unpack_sample(texel);
      footprint.samples[j * FOOTPRINT + i] = s.ycocg;
      footprint.uncovered[j][i] = s.uncovered;
      if (i == 1 && j == 1) footprint.centre_motion = s.motion;
      if (view_still) {
        const vec3 change = unpack_change(texel);
        footprint.change += change;
        footprint.changed += any(greaterThanEqual(abs(change), vec3(CHANGE_SCORE_LIMIT))) ? 1 : 0;
      }
    }
  }
  return footprint;
}

// The reconstruction kernel, separable: per sub-position s (texel column or
// row s of the pixel) a vec3 over the footprint's three columns (.x arrays)
// or rows (.y arrays). A column more than one away from the texel's nearest
// sample weighs zero, so every loop over the footprint runs over all of it
// with constant indices.
struct Kernel {
  vec3 gauss_x[2], gauss_y[2];  // Gaussian, floored inside the neighbourhood
  vec2 position[2];             // texel centre, render pixels
  ivec2 nearest[2];             // the nearest sample's column and row
};

Kernel kernel_weights(ivec2 p, Footprint footprint, View view) {
  Kernel kernel;
  const vec2 history_size = float(UPSCALER_HISTORY_SCALE) * vec2(pc.display_size);
  const vec2 render_to_history = float(UPSCALER_HISTORY_SCALE) * pc.render_to_display;
  // Texel (sx, sy) of this pixel is 2p + (sx, sy).
  for (int s = 0; s < 2; ++s) {
    kernel.position[s] = (vec2(2 * p + s) + 0.5) / history_size * vec2(pc.render_size);
    kernel.nearest[s] = ivec2(floor(kernel.position[s] + pc.jitter)) - footprint.origin;
    for (int i = 0; i < FOOTPRINT; ++i) {
      const vec2 texels = (footprint.position[i] - kernel.position[s]) * render_to_history;
      const bvec2 inside = lessThanEqual(abs(ivec2(i) - kernel.nearest[s]), ivec2(1));
      const vec2 g = mix(vec2(0.0), exp(-view.kernel_sharpness * texels * texels) + KERNEL_FLOOR, inside);
      kernel.gauss_x[s][i] = g.x;
      kernel.gauss_y[s][i] = g.y;
    }
  }
  return kernel;
}

// The clip box, shared by the four texels: mean and half-extent of the
// footprint's samples.
struct ClipBox {
  vec3 mean;
  vec3 extent;
};

ClipBox clip_box(Footprint footprint) {
  vec3 moment1 = vec3(0.0);
  vec3 moment2 = vec3(0.0);
  for (int k = 0; k < FOOTPRINT_SAMPLES; ++k) {
    moment1 += footprint.samples[k];
    moment2 += footprint.samples[k] * footprint.samples[k];
  }
  ClipBox box;
  box.mean = moment1 / float(FOOTPRINT_SAMPLES);
  box.extent = CLIP * sqrt(max(moment2 / float(FOOTPRINT_SAMPLES) - box.mean * box.mean, vec3(0.0)));
  return box;
}

// The kernel estimates, separably: per footprint row the luma weighted by
// each texel column's weights, and the pixel's colour weighted by its
// kernel (the sum of its two columns' and rows').
struct CurrentEstimate {
  vec3 row_luma[2];  // [texel column][footprint row]
  vec3 pixel;        // tonemapped YCoCg
};

CurrentEstimate current_estimate(Footprint footprint, Kernel kernel) {
  CurrentEstimate current;
  const vec3 pixel_x = kernel.gauss_x[0] + kernel.gauss_x[1];
  const vec3 pixel_y = kernel.gauss_y[0] + kernel.gauss_y[1];
  vec3 row_colour[FOOTPRINT];
  for (int j = 0; j < FOOTPRINT; ++j) {
    const vec3 y = row_of_luma(footprint.samples, j);
    current.row_luma[0][j] = dot(kernel.gauss_x[0], y);
    current.row_luma[1][j] = dot(kernel.gauss_x[1], y);
    vec3 c = vec3(0.0);
    for (int i = 0; i < FOOTPRINT; ++i) c += pixel_x[i] * footprint.samples[j * FOOTPRINT + i];
    row_colour[j] = c;
  }
  current.pixel = vec3(0.0);
  for (int j = 0; j < FOOTPRINT; ++j) current.pixel += pixel_y[j] * row_colour[j];
  const float pixel_weight = dot(pixel_x, vec3(1.0)) * dot(pixel_y, vec3(1.0));
  current.pixel /= pixel_weight;
  return current;
}

// The frame's own estimate of the texels while they have little history: a
// Lanczos-2 interpolation, kept within the range of the 2x2 samples around
// the texel (no rings at edges). Separable: its weights and ranges per texel
// column and row.
float[4] interpolate_unconfident(Footprint footprint, Kernel kernel) {
  // Per sub-position and footprint column (row): the Lanczos weight inside
  // the texel's 3x3 neighbourhood, and whether the sample is within one
  // render pixel (the 2x2 samples around the texel).
  vec3 lx[2], ly[2];
  bvec3 nx[2], ny[2];
  for (int s = 0; s < 2; ++s) {
    for (int i = 0; i < FOOTPRINT; ++i) {
      const vec2 r = footprint.position[i] - kernel.position[s];
      const bvec2 inside = lessThanEqual(abs(ivec2(i) - kernel.nearest[s]), ivec2(1));
      lx[s][i] = inside.x ? lanczos2(r.x) : 0.0;
      ly[s][i] = inside.y ? lanczos2(r.y) : 0.0;
      nx[s][i] = inside.x && abs(r.x) < 1.0;
      ny[s][i] = inside.y && abs(r.y) < 1.0;
    }
  }
  float interpolated[4];
  [[unroll]] for (int sx = 0; sx < 2; ++sx) {
    // Per footprint row: the luma weighted across, and its range over the
    // columns near the texel.
    vec3 row_sum, row_min, row_max;
    for (int j = 0; j < FOOTPRINT; ++j) {
      const vec3 y = row_of_luma(footprint.samples, j);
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
  return interpolated;
}

// ------------------------------------------------------------- reprojection

// Where the pixel was last frame. Its four texels move with the motion of
// the sample nearest to the pixel centre, so their previous positions are
// 2x2 texels at one fraction apart, and a 16-tap Catmull-Rom filter for each
// reads a 5x5 block of the luma history.
struct Reprojection {
  vec2 motion;          // render pixels
  vec2 uv;              // the pixel centre's previous position
  bool still;           // the pixel does not move
  bool on_screen;       // its previous position was on screen
  float cap;            // the most frames its history keeps
  float moving;         // 0 (still) to 1 (moving): how its texels share their frame count
  // The luma history block: its first pixel (2x2 texels) and whether the
  // block starts one texel before the first tap; the taps' weights.
  ivec2 first_pixel;
  bvec2 odd;
  vec4 weights_x;
  vec4 weights_y;
};

Reprojection reproject(ivec2 p, vec2 motion) {
  Reprojection previous;
  const vec2 render_to_history = float(UPSCALER_HISTORY_SCALE) * pc.render_to_display;
  previous.motion = motion;
  const vec2 previous_first = vec2(2 * p) + 0.5 + motion * render_to_history;  // history texels
  const vec2 tap_floor = floor(previous_first - 0.5);
  const vec2 f = previous_first - 0.5 - tap_floor;
  previous.weights_x = catmull_rom_weights(f.x);
  previous.weights_y = catmull_rom_weights(f.y);
  // The history keeps a pixel's 2x2 luma texels in one texel (.xy its top
  // row, .zw its bottom one), so the 6x6 texels from the first tap's pixel
  // on are 3x3 fetches; the block starts one texel before the first tap
  // when that tap is an odd texel.
  const ivec2 first = ivec2(tap_floor - 1.0);
  previous.first_pixel = first >> 1;
  previous.odd = notEqual(first & 1, ivec2(0));

  previous.uv = (vec2(p) + 0.5 + motion * pc.render_to_display) / vec2(pc.display_size);
  previous.still = all(lessThan(abs(motion * render_to_history), vec2(STILL_MOTION)));
  previous.on_screen = all(greaterThanEqual(previous.uv, vec2(0.0))) && all(lessThanEqual(previous.uv, vec2(1.0)));
  // Display pixels per frame. Every frame's resampling blurs a moving
  // history a little and moving edges pick up errors from the dilated
  // motion: a moving pixel keeps fewer frames, the fewer the faster it moves.
  const float moved = length(motion * pc.render_to_display);
  const float share = mix(1.0, MOVING_HISTORY_SHARE, clamp(moved * CAP_FALL, 0.0, 1.0));
  previous.cap = pc.max_history_frames * share / (1.0 + moved);
  previous.moving = clamp(MOVING_PIXEL * moved, 0.0, 1.0);
  return previous;
}

// ------------------------------------------------------------ history fetch

// The four texels' history luma (texel t = sx + 2 sy), and on a still view
// the range of the history around them.
struct LumaHistory {
  vec4 texels;
  float low;   // the range of tap rows and columns 0..3, on a still view
  float high;
};

// One fetch of the block: the 2x2 texels of history pixel q. A fetch beyond
// the edge repeats the edge texels, as a clamp to the edge does texel by
// texel.
vec4 fetch_history_pixel(ivec2 q) {
  const ivec2 last_pixel = ivec2(pc.display_size) - 1;
  vec4 v = texelFetch(luma_history_input, clamp(q, ivec2(0), last_pixel), 0);
  v.yw = q.x < 0 ? v.xz : v.yw;
  v.xz = q.x > last_pixel.x ? v.yw : v.xz;
  v.zw = q.y < 0 ? v.xy : v.zw;
  v.xy = q.y > last_pixel.y ? v.zw : v.xy;
  return v;
}

// The 6x6 texels of the block are 3x3 fetches, filtered row by row as the
// fetches bring them in, so that two rows of it are live at a time, not all
// six (a texel in history row sy filters tap rows sy to sy + 3). Block row R
// is tap row R - odd.y: its weights are zero outside the taps.
//
// Where the whole view is still, thin detail that this frame's samples miss
// at their jitter position (a spruce tip against the sky, which a flat 3x3
// box would clip out) keeps its history: a still texel's box reaches at
// least as far as its history's own range around it. Where the view moves,
// a still pixel is more likely background without motion vectors (the sky)
// that moving detail has just left.
LumaHistory fetch_luma_history(Reprojection previous, bool view_still) {
  LumaHistory history;
  history.texels = vec4(0.0);
  history.low = 1.0;
  history.high = 0.0;
  const bvec2 odd = previous.odd;
  [[unroll]] for (int b = 0; b < 3; ++b) {
    float rows[2][6];
    [[unroll]] for (int a = 0; a < 3; ++a) {
      const vec4 v = fetch_history_pixel(previous.first_pixel + ivec2(a, b));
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
        history.low = min(history.low, min(min(taps[0], taps[1]), min(taps[2], taps[3])));
        history.high = max(history.high, max(max(taps[0], taps[1]), max(taps[2], taps[3])));
      }
      const vec4 wx = previous.weights_x;
      const vec2 filtered = vec2(dot(wx, vec4(taps[0], taps[1], taps[2], taps[3])),
                                 dot(wx, vec4(taps[1], taps[2], taps[3], taps[4])));
      // The texels of history row 0 filter tap rows 0..3, those of row 1
      // tap rows 1..4.
      const vec4 wy = previous.weights_y;
      history.texels.xy += (odd.y ? tap_weight(wy, block_row - 1) : tap_weight(wy, block_row)) * filtered;
      history.texels.zw += (odd.y ? tap_weight(wy, block_row - 2) : tap_weight(wy, block_row - 1)) * filtered;
    }
  }
  return history;
}

// The pixel's chroma (Co, Cg, Y) and accumulated frames. Most of a frame
// skips the Catmull-Rom filter's reads: a still pixel reads its own texel,
// and a moving one bilinearly where the frame's chroma is nearly flat.
vec4 fetch_chroma_history(ivec2 p, Reprojection previous, ClipBox box) {
  if (previous.still) return texelFetch(chroma_history_input, p, 0);
  if (max(box.extent.y, box.extent.z) < FLAT_CHROMA) {
    return textureLod(chroma_history_input, previous.uv, 0.0);
  }
  return catmull_rom(chroma_history_input, previous.uv, vec2(pc.display_size));
}

// Whether the shading changed under the pixel since last frame.
bool shading_changed(Footprint footprint, View view) {
  return any(greaterThan(abs(footprint.change) / 3.0, vec3(view.change_sum))) || footprint.changed >= CHANGED_SAMPLES;
}

// Per texel: its disocclusion, from its own nearest sample, and the history
// it keeps.
struct TexelHistory {
  bvec4 used;
  vec4 frames;
  bool any_unconfident;  // some texel has too little history for the narrow kernel alone
};

TexelHistory texel_history(Footprint footprint, Kernel kernel, Reprojection previous, float history_frames,
                           bool history_valid, bool changed) {
  TexelHistory history;
  history.any_unconfident = false;
  [[unroll]] for (int t = 0; t < 4; ++t) {
    const float uncovered = footprint_at(footprint.uncovered, ivec2(kernel.nearest[t & 1].x, kernel.nearest[t >> 1].y));
    history.used[t] = history_valid && previous.on_screen && uncovered < 1.0 && !changed;
    history.frames[t] = history.used[t] ? clamp(history_frames, 0.0, previous.cap) * (1.0 - uncovered) : 0.0;
    history.any_unconfident = history.any_unconfident || history.frames[t] < CONFIDENT_FRAMES;
  }
  return history;
}

// --------------------------------------------------------------------- clip

// Half-extent of a texel's luma clip box around the footprint's mean: on a
// still pixel widened, on a still view at least the history's own range.
float luma_extent(ClipBox box, Reprojection previous, LumaHistory history, bool view_still) {
  const float still_history_range = view_still ? history.high - history.low : 0.0;
  return previous.still ? max(STILL_CLIP_SCALE * box.extent.x, still_history_range) : box.extent.x;
}

float clip_luma(float history, ClipBox box, float extent) {
  return clamp(history, box.mean.x - extent, box.mean.x + extent);
}

// Half-extents of the pixel's YCoCg clip box: as for the luma, on a still
// pixel of a still view at least the range of the history's own 3x3 pixels.
vec3 chroma_extent(ivec2 p, ClipBox box, Reprojection previous, bool view_still) {
  vec3 extent = previous.still ? STILL_CLIP_SCALE * box.extent : box.extent;
  if (view_still && previous.still) {
    vec3 low = vec3(1e9);
    vec3 high = vec3(-1e9);
    [[unroll]] for (int k = 0; k < 9; ++k) {
      const ivec2 q = clamp(p + ivec2(k % 3, k / 3) - 1, ivec2(0), ivec2(pc.display_size) - 1);
      const vec3 c = texelFetch(chroma_history_input, q, 0).zxy;  // (Co, Cg, Y) -> YCoCg
      low = min(low, c);
      high = max(high, c);
    }
    extent = max(extent, high - low);
  }
  return extent;
}

vec3 clip_toward_mean(vec3 value, vec3 mean, vec3 extent) {
  const vec3 offset = value - mean;
  const vec3 units = abs(offset) / max(extent, vec3(1e-6));
  const float largest = max(units.x, max(units.y, units.z));
  return largest > 1.0 ? mean + offset / largest : value;
}

// ------------------------------------------------------------- accumulation

// The four texels' new luma and accumulated frames, and the mean of their
// frame weights.
struct AccumulatedLuma {
  vec4 luma;
  vec4 frames;
  float frame_weight;
};

AccumulatedLuma accumulate_luma(Kernel kernel, CurrentEstimate current, float interpolated[4], TexelHistory kept,
                                LumaHistory history, float extent, ClipBox box, Reprojection previous, View view) {
  AccumulatedLuma result;
  float frame_weight_sum = 0.0;
  [[unroll]] for (int t = 0; t < 4; ++t) {
    const int sx = t & 1;
    const int sy = t >> 1;
    const vec3 wx = kernel.gauss_x[sx];
    const vec3 wy = kernel.gauss_y[sy];
    const float weight = dot(wx, vec3(1.0)) * dot(wy, vec3(1.0));
    const float frame_weight = weight * view.weight_normalization;
    const float history_frames = kept.frames[t];
    float estimate = dot(wy, current.row_luma[sx]) / weight;
    const float confidence = clamp(history_frames / CONFIDENT_FRAMES, 0.0, 1.0);
    if (confidence < 1.0) estimate = mix(interpolated[t], estimate, confidence);

    float luma = estimate;
    float frames = frame_weight;
    if (kept.used[t]) {
      luma = blend(clip_luma(history.texels[t], box, extent), history_frames, estimate, frame_weight);
      frames = min(history_frames + frame_weight, previous.cap);
    }
    result.luma[t] = clamp(luma, 0.0, 1.0);
    result.frames[t] = frames;
    frame_weight_sum += frame_weight;
  }
  result.frame_weight = 0.25 * frame_weight_sum;
  return result;
}

// The texels' shared count of frames: where the pixel moves, that of its
// least certain texel (after a disocclusion in part of the pixel every texel
// starts again, or the new texels would pass for old ones); where it is
// still, the mean (the jitter alone flags single texels of thin detail as
// uncovered, and a reset of the whole pixel would make it flicker).
float shared_frames(vec4 frames, Reprojection previous) {
  return mix(0.25 * (frames[0] + frames[1] + frames[2] + frames[3]),
             min(min(frames[0], frames[1]), min(frames[2], frames[3])), previous.moving);
}

// The pixel's tonemapped YCoCg: its clipped chroma history blended with the
// frame's, over the texels' shared history.
vec3 accumulate_chroma(ivec2 p, vec3 history, float history_frames, CurrentEstimate current, float frame_weight,
                       ClipBox box, Reprojection previous, bool view_still) {
  if (!(history_frames > 0.0)) return current.pixel;
  const vec3 clipped = clip_toward_mean(history, box.mean, chroma_extent(p, box, previous, view_still));
  return blend(clipped, history_frames, current.pixel, frame_weight);
}

// --------------------------------------------------------------------- main

void main() {
  const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (any(greaterThanEqual(p, ivec2(pc.display_size)))) return;
  const View view = view_of_frame();

  // The current samples.
  const Footprint footprint = read_footprint(p, view.still);
  const Kernel kernel = kernel_weights(p, footprint, view);
  const ClipBox box = clip_box(footprint);
  const CurrentEstimate current = current_estimate(footprint, kernel);

  // Reprojection and the history fetch.
  const Reprojection previous = reproject(p, footprint.centre_motion);
  LumaHistory luma_history = LumaHistory(vec4(0.0), 1.0, 0.0);
  vec4 chroma_history = vec4(0.0);
  if (view.history_valid) {
    luma_history = fetch_luma_history(previous, view.still);
    chroma_history = fetch_chroma_history(p, previous, box);
  }
  // Like a disocclusion, a change of shading drops the history.
  const bool changed = view.still && previous.still && shading_changed(footprint, view);
  const TexelHistory kept = texel_history(footprint, kernel, previous, chroma_history.a, view.history_valid, changed);
  float interpolated[4] = float[4](0.0, 0.0, 0.0, 0.0);
  if (kept.any_unconfident) interpolated = interpolate_unconfident(footprint, kernel);

  // Clip and accumulation, per texel for the luma, per pixel for its colour.
  const float extent = luma_extent(box, previous, luma_history, view.still);
  const AccumulatedLuma luma =
      accumulate_luma(kernel, current, interpolated, kept, luma_history, extent, box, previous, view);
  imageStore(luma_history_output, p, luma.luma);
  const vec3 pixel = accumulate_chroma(p, chroma_history.zxy, shared_frames(kept.frames, previous), current,
                                       luma.frame_weight, box, previous, view.still);
  const float pixel_frames = min(shared_frames(luma.frames, previous), previous.cap);
  const float pixel_luma = max(pixel.x, 0.0);
  imageStore(chroma_history_output, p, vec4(pixel.yz, pixel_luma, pixel_frames));

  // Resolve.
  if ((pc.flags & UPSCALER_WRITE_OUTPUT) != 0u) {
    const vec3 linear = resolve_pixel(luma.luma, chroma_ratio(pixel.yz, pixel_luma));
    imageStore(upscaled_output, p, vec4(output_linear(linear, pc.pre_exposure, pc.flags), 1.0));
  }
}
