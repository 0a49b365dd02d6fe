// The prepared render samples (R32G32B32A32_UINT, render size), written by
// the prepare pass and read by the accumulate pass: per render pixel its
// colour (tonemapped YCoCg: luma as a float, the two chroma channels as
// halves), its dilated motion (render pixels, halves), its disocclusion
// (0 visible last frame, 1 uncovered; a half) and how far it contradicts the
// history where it was last frame (per YCoCg channel a score within
// [-CHANGE_SCORE_LIMIT, CHANGE_SCORE_LIMIT], 5 bits each).
#ifndef QM_UPSCALER_SAMPLES_GLSL
#define QM_UPSCALER_SAMPLES_GLSL

const float CHANGE_SCORE_LIMIT = 3.0;
const float CHANGE_SCORE_STEP = CHANGE_SCORE_LIMIT / 15.0;

struct PreparedSample {
  vec3 ycocg;
  vec2 motion;
  float uncovered;
};

uvec4 pack_sample(vec3 ycocg, vec2 motion, float uncovered, vec3 change) {
  const uvec3 scores = uvec3(round(change / CHANGE_SCORE_STEP) + 15.0);
  const uint packed_change = scores.x | (scores.y << 5) | (scores.z << 10);
  return uvec4(floatBitsToUint(ycocg.x), packHalf2x16(ycocg.yz), packHalf2x16(motion),
               (packHalf2x16(vec2(uncovered, 0.0)) & 0xffffu) | (packed_change << 16));
}

PreparedSample unpack_sample(uvec4 texel) {
  PreparedSample s;
  s.ycocg = vec3(uintBitsToFloat(texel.x), unpackHalf2x16(texel.y));
  s.motion = unpackHalf2x16(texel.z);
  s.uncovered = unpackHalf2x16(texel.w & 0xffffu).x;
  return s;
}

// The change score, apart: only a still view reads it.
vec3 unpack_change(uvec4 texel) {
  const uint packed_change = texel.w >> 16;
  return (vec3(uvec3(packed_change, packed_change >> 5, packed_change >> 10) & 31u) - 15.0) * CHANGE_SCORE_STEP;
}

#endif
