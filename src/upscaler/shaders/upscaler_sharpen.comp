#version 460
// Display resolution, when sharpening is enabled: each display pixel is
// resolved from its 2x2 history luma texels and its chroma (their mean in
// linear light, as the accumulate pass does), then an unsharp mask over the 4-neighbour cross of
// the tonemapped values, limited to the cross's own minimum and maximum in
// linear light so edges get no halo, then the linear output.
#extension GL_GOOGLE_include_directive : require
#include "upscaler_types.h"
#include "upscaler_color.glsl"

#if UPSCALER_HISTORY_SCALE != 2
#error this pass covers 2x2 history texels per display pixel
#endif

layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0) uniform sampler2D accumulated_luma;
layout(set = 0, binding = 1) uniform sampler2D accumulated_chroma;
layout(set = 0, binding = 2, rgba16f) uniform writeonly image2D upscaled_output;

layout(push_constant) uniform Constants { SharpenConstants pc; };

// The display pixel q, linear.
vec3 resolve(ivec2 q) {
  const ivec2 pixel = clamp(q, ivec2(0), ivec2(pc.display_size) - 1);
  const vec3 chroma = texelFetch(accumulated_chroma, pixel, 0).xyz;  // Co, Cg, Y
  return resolve_pixel(texelFetch(accumulated_luma, pixel, 0), chroma_ratio(chroma.xy, chroma.z));
}

void main() {
  const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (any(greaterThanEqual(p, ivec2(pc.display_size)))) return;
  const vec3 c = resolve(p);
  const vec3 n = resolve(p + ivec2(0, -1));
  const vec3 s = resolve(p + ivec2(0, 1));
  const vec3 w = resolve(p + ivec2(-1, 0));
  const vec3 e = resolve(p + ivec2(1, 0));
  // The mask works on tonemapped values; the limit applies to the linear
  // result, channel by channel (a combination of channels clamped in
  // tonemapped space can come out brighter than every neighbour once the
  // tonemap is undone, which scales all channels by the combined luma).
  const vec3 tc = tonemap(c);
  const vec3 sharpened = tc + 2.0 * pc.strength * (tc - 0.25 * (tonemap(n) + tonemap(s) + tonemap(w) + tonemap(e)));
  const vec3 lowest = min(c, min(min(n, s), min(w, e)));
  const vec3 highest = max(c, max(max(n, s), max(w, e)));
  const vec3 limited = clamp(inverse_tonemap(max(sharpened, vec3(0.0))), lowest, highest);
  imageStore(upscaled_output, p, vec4(output_linear(limited, pc.pre_exposure, pc.flags), 1.0));
}
