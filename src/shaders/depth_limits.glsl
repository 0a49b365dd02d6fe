// The depth-range reduction's pairs in "depth limits": (minimum, maximum) of
// the reversed depth. Cleared sky (depth 0, infinitely far) takes no part:
// the minimum is that of the geometry, so the range covers what is drawn. A
// tile or range without geometry holds the empty pair (1, 0), which merges
// away under min / max; pair 0 is (1, 0) only when nothing was drawn at all.
#ifndef QM_DEPTH_LIMITS_GLSL
#define QM_DEPTH_LIMITS_GLSL

#include "common.glsl"

layout(buffer_reference, scalar, buffer_reference_align = 8) buffer DepthLimitsRef {
  vec2 pairs[];
};

const vec2 EMPTY_DEPTH_RANGE = vec2(1.0, 0.0);

vec2 merge_depth_ranges(vec2 a, vec2 b) { return vec2(min(a.x, b.x), max(a.y, b.y)); }

vec2 depth_range_of(float depth) {
  return depth > 0.0 ? vec2(depth) : EMPTY_DEPTH_RANGE;
}

// Tree reduction of one pair per invocation over a 256-invocation group;
// the result is valid in invocation 0.
shared vec2 group_ranges[256];

vec2 reduce_group(vec2 range, uint invocation) {
  group_ranges[invocation] = range;
  barrier();
  for (uint stride = 128u; stride > 0u; stride >>= 1u) {
    if (invocation < stride) {
      group_ranges[invocation] = merge_depth_ranges(group_ranges[invocation],
                                                    group_ranges[invocation + stride]);
    }
    barrier();
  }
  return group_ranges[0];
}

#endif  // QM_DEPTH_LIMITS_GLSL
