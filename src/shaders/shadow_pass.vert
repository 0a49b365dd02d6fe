#version 460
// Shadow pass: places the draw's instances in the clip space of cascade
// pc.cascade_index (the renderer sets the viewport to that cascade's half of
// the atlas); conventional depth, clamped by the pipeline. An instance whose
// bounding sphere (its material's bounds) lies outside the cascade's
// receiver region casts no shadow anything shaded with this cascade can see:
// its vertices all go to one point outside the clip volume, so its triangles
// are dropped before rasterisation and its vertex data is not read. The
// fragment stage gets the base-colour image of the material (alpha test).
//
// Every record the test needs is read at the top of the program, outside any
// branch, and the test itself has no branch: loads from addresses that are
// the same for the whole draw (push constants, the draw's mesh and material,
// the cascade data) then happen once per batch of vertices instead of once
// per vertex, which the instance test, run for every vertex, would
// otherwise pay on the CPU rasteriser.
#include "mesh_vertex.glsl"

layout(push_constant, scalar) uniform Push { ShadowPushConstants pc; };

layout(location = 0) out vec2 out_uv;
layout(location = 1) flat out uint out_base_colour_image;

void main() {
  SceneDescriptor scene = SceneDescriptorRef(pc.scene_descriptor).scene;
  uint c = pc.cascade_index;
  MeshDescriptor mesh = MeshDescriptorsRef(scene.mesh_descriptors).meshes[pc.draw_index];
  MaterialDescriptor material = MaterialsRef(scene.materials).materials[mesh.material];
  mat4x3 transform = TransformsRef(scene.transforms).transforms[mesh.first_transform + gl_InstanceIndex];
  CascadeDataRef data = CascadeDataRef(pc.cascade_data);
  mat4 cascade = data.cascades.view_projection[c];
  vec4 box = data.cascades.receiver_regions[c];
  vec3 edge0 = data.cascades.receiver_edges[2u * c];
  vec3 edge1 = data.cascades.receiver_edges[2u * c + 1u];
  float depth_size = data.cascades.texel_and_depth_size[2u + c];

  // Whether the instance's sphere (centre in clip space, radius in clip
  // units) misses the receiver region: the rectangle or one of its two
  // edges. Radius 0 (bounds unknown) keeps every instance.
  vec3 world_centre = transform * vec4(material.bounds.xyz, 1.0);
  mat3 linear = mat3(transform);
  float scale = sqrt(max(max(dot(linear[0], linear[0]), dot(linear[1], linear[1])), dot(linear[2], linear[2])));
  // One clip unit is half the world length of the cascade's square.
  float radius = 2.0 * material.bounds.w * scale / depth_size;
  vec2 centre = (cascade * vec4(world_centre, 1.0)).xy;
  bool misses = any(lessThan(centre + radius, box.xy)) || any(greaterThan(centre - radius, box.zw)) ||
                dot(edge0.xy, centre) - edge0.z > radius || dot(edge1.xy, centre) - edge1.z > radius;

  out_base_colour_image = material.base_colour_image;
  if (material.bounds.w > 0.0 && misses) {
    gl_Position = vec4(2.0, 2.0, 0.0, 1.0);
    out_uv = vec2(0.0);
    return;
  }
  uint vertex = uint(gl_VertexIndex);
  vec3 position = Vec3Ref(scene.positions).values[mesh.first_position + vertex];
  gl_Position = cascade * vec4(transform * vec4(position, 1.0), 1.0);
  out_uv = Vec2Ref(scene.uvs).values[mesh.first_uv + vertex];
}
