// Colour helpers shared by the display-resolution passes. Accumulation runs
// on tonemapped colour c / (1 + Y), Y the YCoCg luma, so a few very bright
// samples cannot dominate a pixel's average; the inverse restores linear HDR.
#ifndef QM_UPSCALER_COLOR_GLSL
#define QM_UPSCALER_COLOR_GLSL

const float HALF_MAX = 65504.0;

float luma(vec3 c) { return dot(c, vec3(0.25, 0.5, 0.25)); }

// Non-finite or negative input must not reach the history, where it would
// stay for good.
vec3 sanitize(vec3 c) { return any(isnan(c)) ? vec3(0.0) : clamp(c, vec3(0.0), vec3(HALF_MAX)); }

vec3 tonemap(vec3 c) { return c / (1.0 + luma(c)); }

vec3 inverse_tonemap(vec3 t) { return min(t / max(1.0 - luma(t), 1.0 / HALF_MAX), vec3(HALF_MAX)); }

vec3 rgb_to_ycocg(vec3 c) {
  return vec3(luma(c), 0.5 * c.r - 0.5 * c.b, -0.25 * c.r + 0.5 * c.g - 0.25 * c.b);
}

vec3 ycocg_to_rgb(vec3 c) { return vec3(c.x + c.y - c.z, c.x + c.z, c.x - c.y - c.z); }

// Chroma (Co, Cg) per unit of luma y; within what colours with no negative
// channel can have.
vec2 chroma_ratio(vec2 chroma, float y) { return clamp(chroma / max(y, 1e-6), vec2(-2.0, -1.0), vec2(2.0, 1.0)); }

// A display pixel in linear light: the mean of its 2x2 texels' inverse
// tonemaps, the texels of luma y carrying the pixel's chroma per unit of
// luma (ratio). A texel's colour is y times that of luma 1, so the four
// inverse tonemaps are one colour scaled by each texel's y / (1 - y L).
vec3 resolve_pixel(vec4 texel_luma, vec2 ratio) {
  const vec3 unit = max(ycocg_to_rgb(vec3(1.0, ratio)), vec3(0.0));
  const vec4 scale = texel_luma / max(1.0 - texel_luma * luma(unit), 1.0 / HALF_MAX);
  return min(unit * (0.25 * (scale.x + scale.y + scale.z + scale.w)), vec3(HALF_MAX));
}

// The output of a linear result: pre-exposure undone, clamped to [0, 1]
// unless the output is HDR.
vec3 output_linear(vec3 c, float pre_exposure, uint flags) {
  const vec3 linear = c * pre_exposure;
  return (flags & UPSCALER_HIGH_DYNAMIC_RANGE) != 0u ? linear : clamp(linear, vec3(0.0), vec3(1.0));
}

#endif
