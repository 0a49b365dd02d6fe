#version 460
// Shadow pass: places the draw's instances in the clip space of cascade
// pc.cascade_index (the renderer sets the viewport to that cascade's half of
// the atlas); conventional depth, clamped by the pipeline. An instance whose
// bounding sphere (its material's bounds) lies outside the cascade's
// receiver region casts no shadow anything shaded with this cascade can see:
// its vertices all go to one point outside the clip volume, so its triangles
// are dropped before rasterisation and its vertex data is not read. The
// fragment stage gets the base-colour image of the material (alpha test).
#include "mesh_vertex.glsl"

layout(push_constant, scalar) uniform Push { ShadowPushConstants pc; };

layout(location = 0) out vec2 out_uv;
layout(location = 1) flat out uint out_base_colour_image;

// Whether the sphere (object space) of an instance overlaps the region
// (clip space) of the cascade with matrix m and world length 2 r of its
// clip square's side. A sphere of radius 0 has no known bounds and always
// overlaps.
bool reaches_region(vec4 bounds, mat4x3 transform, mat4 m, float side, vec4 region) {
  if (bounds.w <= 0.0) return true;
  vec3 centre = transform * vec4(bounds.xyz, 1.0);
  mat3 linear = mat3(transform);
  float scale = sqrt(max(max(dot(linear[0], linear[0]), dot(linear[1], linear[1])), dot(linear[2], linear[2])));
  vec2 c = (m * vec4(centre, 1.0)).xy;
  float radius = 2.0 * bounds.w * scale / side;
  return all(greaterThanEqual(c + radius, region.xy)) && all(lessThanEqual(c - radius, region.zw));
}

void main() {
  ShadowCascadeData cascades = CascadeDataRef(pc.cascade_data).cascades;
  MeshVertex v = load_mesh_vertex(pc.scene_descriptor, pc.draw_index);
  MaterialDescriptor material = MaterialsRef(v.scene.materials).materials[v.mesh.material];
  uint c = pc.cascade_index;
  out_base_colour_image = material.base_colour_image;
  if (!reaches_region(material.bounds, v.transform, cascades.view_projection[c], cascades.texel_and_depth_size[2 + c],
                      cascades.receiver_regions[c])) {
    gl_Position = vec4(2.0, 2.0, 0.0, 1.0);
    out_uv = vec2(0.0);
    return;
  }
  gl_Position = cascades.view_projection[c] * vec4(world_position(v), 1.0);
  out_uv = vertex_uv(v);
}
