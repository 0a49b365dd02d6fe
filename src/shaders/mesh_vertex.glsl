// Vertex fetch for the indexed, instanced scene draws. The index buffer holds
// indices relative to the primitive's first vertex and the draws use vertex
// offset 0, so gl_VertexIndex is the index into the primitive's streams;
// gl_InstanceIndex picks the instance transform.
#ifndef QM_MESH_VERTEX_GLSL
#define QM_MESH_VERTEX_GLSL

#include "common.glsl"

struct MeshVertex {
  SceneDescriptor scene;
  MeshDescriptor mesh;
  mat4x3 transform;  // object to world
  uint vertex;       // index into the primitive's streams
};

MeshVertex load_mesh_vertex(uint64_t scene_descriptor, uint draw_index) {
  MeshVertex v;
  v.scene = SceneDescriptorRef(scene_descriptor).scene;
  v.mesh = MeshDescriptorsRef(v.scene.mesh_descriptors).meshes[draw_index];
  v.transform = TransformsRef(v.scene.transforms).transforms[v.mesh.first_transform + gl_InstanceIndex];
  v.vertex = uint(gl_VertexIndex);
  return v;
}

vec3 world_position(MeshVertex v) {
  vec3 p = Vec3Ref(v.scene.positions).values[v.mesh.first_position + v.vertex];
  return v.transform * vec4(p, 1.0);
}

vec2 vertex_uv(MeshVertex v) {
  return Vec2Ref(v.scene.uvs).values[v.mesh.first_uv + v.vertex];
}

// Normals and tangent directions go through the inverse transpose, so
// non-uniform scales keep them perpendicular to the surface.
mat3 normal_matrix(MeshVertex v) {
  return transpose(inverse(mat3(v.transform)));
}

vec3 world_normal(MeshVertex v) {
  vec3 n = Vec3Ref(v.scene.normals).values[v.mesh.first_normal + v.vertex];
  return normalize(normal_matrix(v) * n);
}

// xyz the world tangent, w the bitangent sign.
vec4 world_tangent(MeshVertex v) {
  vec4 t = Vec4Ref(v.scene.tangents).values[v.mesh.first_tangent + v.vertex];
  return vec4(normalize(mat3(v.transform) * t.xyz), t.w < 0.0 ? -1.0 : 1.0);
}

// The prepass and the main shading pass both place vertices with exactly this
// expression (and declare gl_Position invariant), so the main pass's EQUAL
// depth test sees the prepass depth bit for bit.
vec4 jittered_clip_position(CameraInfo camera, vec3 world) {
  return camera.jittered_view_projection * vec4(world, 1.0);
}

#endif  // QM_MESH_VERTEX_GLSL
