#version 460
// Subsequent depth-range pass: every group merges up to P =
// DEPTH_PAIRS_PER_GROUP pairs (constants.h) of the previous pass into one.
//
// Layout: the first pass writes its pairs densely (pair i at index i). Pass k
// (k = 1, 2, ...) sees its inputs with the stride s = P^(k-1): input j is the
// pair at index j * s. Group g reduces inputs [P g, P g + P - 1] and writes
// its result over its own first input, index P g * s, which no other group of
// the pass reads; that is input g of the next pass (stride P s).
// After the last pass (one group) pair 0 holds the whole range. The stride is
// rebuilt here from the render size and the previous count, which determine
// how many passes ran before.
#include "depth_limits.glsl"

layout(local_size_x = 256) in;

layout(push_constant, scalar) uniform Push { DepthReducePushConstants pc; };

const uint PAIRS_PER_INVOCATION = DEPTH_PAIRS_PER_GROUP / 256u;

uint input_stride() {
  uint count = ((pc.render_size.x + DEPTH_TILE - 1u) / DEPTH_TILE) * ((pc.render_size.y + DEPTH_TILE - 1u) / DEPTH_TILE);
  uint stride = 1u;
  while (count > pc.previous_count && count > 1u) {
    count = (count + DEPTH_PAIRS_PER_GROUP - 1u) / DEPTH_PAIRS_PER_GROUP;
    stride *= DEPTH_PAIRS_PER_GROUP;
  }
  return stride;
}

void main() {
  DepthLimitsRef limits = DepthLimitsRef(pc.depth_limits);
  uint stride = input_stride();
  uint first = gl_WorkGroupID.x * DEPTH_PAIRS_PER_GROUP;
  vec2 range = EMPTY_DEPTH_RANGE;
  for (uint i = 0u; i < PAIRS_PER_INVOCATION; ++i) {
    uint j = first + i * 256u + gl_LocalInvocationIndex;
    if (j < pc.previous_count) range = merge_depth_ranges(range, limits.pairs[j * stride]);
  }
  range = reduce_group(range, gl_LocalInvocationIndex);
  if (gl_LocalInvocationIndex == 0u) limits.pairs[first * stride] = range;
}
