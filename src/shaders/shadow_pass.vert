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

// Whether a sphere (centre in clip space, radius in clip units) reaches the
// receiver region of cascade c.
bool reaches_region(CascadeDataRef data, uint c, vec2 centre, float radius) {
  vec4 box = data.cascades.receiver_regions[c];
  if (any(lessThan(centre + radius, box.xy)) || any(greaterThan(centre - radius, box.zw))) return false;
  for (uint e = 0u; e < 2u; ++e) {
    vec3 line = data.cascades.receiver_edges[2u * c + e];
    if (dot(line.xy, centre) - line.z > radius) return false;
  }
  return true;
}

void main() {
  SceneDescriptorRef scene = SceneDescriptorRef(pc.scene_descriptor);
  MeshDescriptorsRef meshes = MeshDescriptorsRef(scene.scene.mesh_descriptors);
  uint draw = pc.draw_index;
  uint c = pc.cascade_index;
  CascadeDataRef data = CascadeDataRef(pc.cascade_data);
  MaterialsRef materials = MaterialsRef(scene.scene.materials);
  uint material = meshes.meshes[draw].material;
  out_base_colour_image = materials.materials[material].base_colour_image;
  mat4x3 transform = TransformsRef(scene.scene.transforms).transforms[meshes.meshes[draw].first_transform +
                                                                       gl_InstanceIndex];
  mat4 cascade = data.cascades.view_projection[c];
  vec4 bounds = materials.materials[material].bounds;
  if (bounds.w > 0.0) {
    vec3 centre = transform * vec4(bounds.xyz, 1.0);
    mat3 linear = mat3(transform);
    float scale = sqrt(max(max(dot(linear[0], linear[0]), dot(linear[1], linear[1])), dot(linear[2], linear[2])));
    // One clip unit is half the world length of the cascade's square.
    float radius = 2.0 * bounds.w * scale / data.cascades.texel_and_depth_size[2u + c];
    if (!reaches_region(data, c, (cascade * vec4(centre, 1.0)).xy, radius)) {
      gl_Position = vec4(2.0, 2.0, 0.0, 1.0);
      out_uv = vec2(0.0);
      return;
    }
  }
  uint vertex = uint(gl_VertexIndex);
  vec3 position = Vec3Ref(scene.scene.positions).values[meshes.meshes[draw].first_position + vertex];
  gl_Position = cascade * vec4(transform * vec4(position, 1.0), 1.0);
  out_uv = Vec2Ref(scene.scene.uvs).values[meshes.meshes[draw].first_uv + vertex];
}
