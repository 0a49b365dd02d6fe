// The prepared render samples (R32G32B32A32_UINT, render size), written by
// the prepare pass and read by the accumulate pass: per render pixel its
// colour (tonemapped YCoCg: luma as a float, the two chroma channels as
// halves), its dilated motion (render pixels, halves) and its disocclusion
// (0 visible last frame, 1 uncovered; a half).
#ifndef QM_UPSCALER_SAMPLES_GLSL
#define QM_UPSCALER_SAMPLES_GLSL

struct PreparedSample {
  vec3 ycocg;
  vec2 motion;
  float uncovered;
};

uvec4 pack_sample(vec3 ycocg, vec2 motion, float uncovered) {
  return uvec4(floatBitsToUint(ycocg.x), packHalf2x16(ycocg.yz), packHalf2x16(motion), packHalf2x16(vec2(uncovered, 0.0)));
}

PreparedSample unpack_sample(uvec4 texel) {
  PreparedSample s;
  s.ycocg = vec3(uintBitsToFloat(texel.x), unpackHalf2x16(texel.y));
  s.motion = unpackHalf2x16(texel.z);
  s.uncovered = unpackHalf2x16(texel.w).x;
  return s;
}

#endif
