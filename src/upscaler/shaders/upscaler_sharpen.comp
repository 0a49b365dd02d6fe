#version 460
// Display resolution, when sharpening is enabled: an unsharp mask over the
// 4-neighbour cross of the accumulated (tonemapped) result, limited to the
// cross's own minimum and maximum so edges get no halo, then the linear output.
#extension GL_GOOGLE_include_directive : require
#include "upscaler_types.h"
#include "upscaler_color.glsl"

layout(local_size_x = 8, local_size_y = 8) in;

layout(set = 0, binding = 0) uniform sampler2D accumulated;
layout(set = 0, binding = 1, rgba16f) uniform writeonly image2D upscaled_output;

layout(push_constant) uniform Constants { SharpenConstants pc; };

vec3 fetch(ivec2 q) { return texelFetch(accumulated, clamp(q, ivec2(0), ivec2(pc.display_size) - 1), 0).rgb; }

void main() {
  const ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (any(greaterThanEqual(p, ivec2(pc.display_size)))) return;
  const vec3 c = fetch(p);
  const vec3 n = fetch(p + ivec2(0, -1));
  const vec3 s = fetch(p + ivec2(0, 1));
  const vec3 w = fetch(p + ivec2(-1, 0));
  const vec3 e = fetch(p + ivec2(1, 0));
  const vec3 lowest = min(c, min(min(n, s), min(w, e)));
  const vec3 highest = max(c, max(max(n, s), max(w, e)));
  const vec3 sharpened = c + 2.0 * pc.strength * (c - 0.25 * (n + s + w + e));
  imageStore(upscaled_output, p, vec4(output_color(clamp(sharpened, lowest, highest), pc.pre_exposure, pc.flags), 1.0));
}
