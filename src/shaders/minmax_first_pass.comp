#version 460
// First depth-range pass: one group per DEPTH_TILE x DEPTH_TILE tile of
// "depth buffer" (constants.h), each invocation STEP x STEP pixels; writes
// the tile's pair at index tile_y * tiles_x + tile_x (tiles_x = the dispatch
// width).
#include "depth_limits.glsl"

// 16 x 16 invocations: the 256 of reduce_group.
layout(local_size_x = 16, local_size_y = 16) in;
const int STEP = int(DEPTH_TILE) / 16;

layout(push_constant, scalar) uniform Push { DepthReducePushConstants pc; };

void main() {
  ivec2 first = ivec2(gl_WorkGroupID.xy) * int(DEPTH_TILE) + ivec2(gl_LocalInvocationID.xy) * STEP;
  ivec2 size = ivec2(pc.render_size);
  vec2 range = EMPTY_DEPTH_RANGE;
  for (int y = 0; y < STEP; ++y) {
    for (int x = 0; x < STEP; ++x) {
      ivec2 p = first + ivec2(x, y);
      if (any(greaterThanEqual(p, size))) continue;
      range = merge_depth_ranges(range, depth_range_of(texelFetch(textures[pc.depth_image], p, 0).r));
    }
  }
  range = reduce_group(range, gl_LocalInvocationIndex);
  if (gl_LocalInvocationIndex == 0u) {
    DepthLimitsRef(pc.depth_limits).pairs[gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x] = range;
  }
}
