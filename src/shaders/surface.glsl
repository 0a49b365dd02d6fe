// Material inputs of the surface programs: the primitive's material record,
// the base-colour texture and the tangent-space normal map.
#ifndef QM_SURFACE_GLSL
#define QM_SURFACE_GLSL

#include "common.glsl"

MaterialDescriptor load_material(uint64_t scene_descriptor, uint draw_index) {
  SceneDescriptor scene = SceneDescriptorRef(scene_descriptor).scene;
  MeshDescriptor mesh = MeshDescriptorsRef(scene.mesh_descriptors).meshes[draw_index];
  return MaterialsRef(scene.materials).materials[mesh.material];
}

// A filtered lookup of a surface texture at implicit derivatives. Where the
// texture coordinates do not change across the quad (a primitive whose
// coordinates are all equal), the anisotropic filter's footprint ratio is
// zero over zero, which lavapipe turns into a black texel; a point footprint
// reads the top level, so that is what is read there. The test takes the
// quad's coarse derivatives, the same for all its invocations, so the
// implicit-derivative lookup still runs in the whole quad.
vec4 sample_surface(uint image, uint sampler_index, vec2 uv) {
  if (dFdxCoarse(uv) == vec2(0.0) && dFdyCoarse(uv) == vec2(0.0)) {
    return textureLod(sampler2D(textures[image], samplers[sampler_index]), uv, 0.0);
  }
  return texture(sampler2D(textures[image], samplers[sampler_index]), uv);
}

// Base colour (RGB linear: sRGB textures are decoded by the hardware) and
// alpha; opaque white when the material has no base-colour texture.
vec4 base_colour(MaterialDescriptor material, uint sampler_index, vec2 uv) {
  if (material.base_colour_image == NO_IMAGE) return vec4(1.0);
  return sample_surface(material.base_colour_image, sampler_index, uv);
}

// The shading normal: the tangent-space normal map applied to the
// interpolated frame (normal, tangent with the bitangent sign in w), or the
// interpolated normal when the material has no normal map or the frame is
// degenerate. All three vectors in the same space; the result too.
// `m`: the normal map's texel mapped to [-1, 1].
vec3 mapped_normal(vec3 n, vec4 tangent, vec3 m) {
  vec3 t = tangent.xyz - n * dot(n, tangent.xyz);
  if (dot(t, t) < 1e-12) return n;
  t = normalize(t);
  vec3 b = cross(n, t) * (tangent.w < 0.0 ? -1.0 : 1.0);
  vec3 mapped = mat3(t, b, n) * m;
  return dot(mapped, mapped) > 1e-12 ? normalize(mapped) : n;
}

vec3 shading_normal(MaterialDescriptor material, uint sampler_index, vec2 uv, vec3 normal,
                    vec4 tangent) {
  vec3 n = normalize(normal);
  if (material.normal_image == NO_IMAGE) return n;
  // Sampled before any per-pixel branch, so the implicit derivatives are
  // defined for the whole quad.
  vec3 m = texture(sampler2D(textures[material.normal_image], samplers[sampler_index]), uv).xyz * 2.0 - 1.0;
  return mapped_normal(n, tangent, m);
}

// The same with the normal map sampled at the given texture-coordinate
// derivatives, so it may follow a per-pixel branch (a discard): the
// derivatives are taken before it, while the whole quad still runs.
vec3 shading_normal_grad(MaterialDescriptor material, uint sampler_index, vec2 uv, vec2 uv_dx, vec2 uv_dy,
                         vec3 normal, vec4 tangent) {
  vec3 n = normalize(normal);
  if (material.normal_image == NO_IMAGE) return n;
  vec3 m = textureGrad(sampler2D(textures[material.normal_image], samplers[sampler_index]), uv, uv_dx, uv_dy).xyz *
               2.0 -
           1.0;
  return mapped_normal(n, tangent, m);
}

#endif  // QM_SURFACE_GLSL
