// Fragment side of the depth prepass, shared by prepass.frag and
// prepass_discard.frag. Depth comes from the rasterizer (reversed depth);
// colour 0 ("ss normals", R16_UINT) receives the view-space shading normal
// (normal map applied) octahedral-packed into 8 + 8 bits (pack_normal).
#ifndef QM_PREPASS_SURFACE_GLSL
#define QM_PREPASS_SURFACE_GLSL

#include "surface.glsl"

layout(push_constant, scalar) uniform Push { DrawPushConstants pc; };

layout(location = 0) in vec3 in_view_normal;
layout(location = 1) in vec4 in_view_tangent;
layout(location = 2) in vec2 in_uv;

layout(location = 0) out uint out_normal;

void write_prepass_normal(MaterialDescriptor material) {
  out_normal = pack_normal(shading_normal(material, pc.repeat_sampler, in_uv, in_view_normal,
                                          in_view_tangent));
}

// With the texture-coordinate derivatives taken before a discard.
void write_prepass_normal_grad(MaterialDescriptor material, vec2 uv_dx, vec2 uv_dy) {
  out_normal = pack_normal(shading_normal_grad(material, pc.repeat_sampler, in_uv, uv_dx, uv_dy, in_view_normal,
                                               in_view_tangent));
}

#endif  // QM_PREPASS_SURFACE_GLSL
