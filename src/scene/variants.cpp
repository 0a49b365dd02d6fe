// SceneLoader::add_variants: the further draws of primitives that the
// pipelines cannot draw from the primitive itself (see PrimitiveVariant), and
// the scene's world bounds, both from the loaded streams and the instance
// transforms, before the upload empties the streams.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "scene/scene_loader.h"

namespace qm {
namespace {

template <typename Element>
uint32_t append_copy(std::vector<Element>& stream, uint32_t first, uint32_t count) {
  const auto start = uint32_t(stream.size());
  stream.reserve(stream.size() + count);
  for (uint32_t i = 0; i < count; ++i) stream.push_back(stream[size_t(first) + i]);
  return start;
}

// Lazily made copies of one primitive's streams, shared by its variants.
struct PrimitiveCopies {
  std::optional<uint32_t> reversed_indices;
  std::optional<uint32_t> turned_normals;
};

// A back face is the front face turned around: its winding reverses, and so
// do its normal and its tangent frame (tangent and bitangent sign), so the
// mapped normal comes out reversed. A mirror reverses the winding too, and
// the bitangent sign: the cross product of the mirrored normal and tangent
// points the other way from the mirrored bitangent.
PrimitiveGeometry variant_geometry(SceneLoader& loader, const PrimitiveGeometry& own, bool back, bool mirror,
                                   PrimitiveCopies& copies) {
  PrimitiveGeometry geometry = own;
  if (back != mirror) {
    if (!copies.reversed_indices) {
      const uint32_t first = append_copy(loader.indices, own.first_index, own.index_count);
      for (uint32_t t = 0; t + 2 < own.index_count; t += 3) {
        std::swap(loader.indices[size_t(first) + t + 1], loader.indices[size_t(first) + t + 2]);
      }
      copies.reversed_indices = first;
    }
    geometry.first_index = *copies.reversed_indices;
  }
  if (back) {
    if (!copies.turned_normals) {
      const uint32_t first = append_copy(loader.normals, own.first_normal, own.vertex_count);
      for (uint32_t v = 0; v < own.vertex_count; ++v) {
        gpu::vec3& n = loader.normals[size_t(first) + v];
        n = {-n.x, -n.y, -n.z};
      }
      copies.turned_normals = first;
    }
    geometry.first_normal = *copies.turned_normals;
  }
  geometry.first_tangent = append_copy(loader.tangents, own.first_tangent, own.vertex_count);
  const float axis = back ? -1.0f : 1.0f;
  const float sign = back != mirror ? -1.0f : 1.0f;
  for (uint32_t v = 0; v < own.vertex_count; ++v) {
    gpu::vec4& t = loader.tangents[size_t(geometry.first_tangent) + v];
    t = {axis * t.x, axis * t.y, axis * t.z, sign * t.w};
  }
  return geometry;
}

void include(SceneBounds& bounds, const std::array<float, 3>& p) {
  const bool first = bounds.empty();
  for (size_t k = 0; k < 3; ++k) {
    bounds.min[k] = first ? p[k] : std::min(bounds.min[k], p[k]);
    bounds.max[k] = first ? p[k] : std::max(bounds.max[k], p[k]);
  }
}

std::array<float, 3> apply(const Transform4x3& t, const std::array<float, 3>& p) {
  std::array<float, 3> out{};
  for (size_t row = 0; row < 3; ++row) out[row] = t[row] * p[0] + t[3 + row] * p[1] + t[6 + row] * p[2] + t[9 + row];
  return out;
}

}  // namespace

void SceneLoader::add_variants(Scene& scene) {
  for (const SceneMesh& mesh : scene.meshes) {
    const auto mirrored = mesh.mirrored_instance_count;
    const auto unmirrored = uint32_t(mesh.instance_transforms.size()) - mirrored;
    for (uint32_t j = 0; j < mesh.primitive_count; ++j) {
      const uint32_t p = mesh.primitives.at(j);
      const ScenePrimitive& primitive = scene.primitives.at(p);
      const bool double_sided = primitive.material && scene.materials.at(*primitive.material).double_sided;
      PrimitiveCopies copies;
      for (const bool mirror : {false, true}) {
        for (const bool back : {false, true}) {
          // The primitive's own draw is the front of its unmirrored instances.
          if ((!mirror && !back) || (back && !double_sided) || (mirror ? mirrored : unmirrored) == 0) continue;
          scene.variants.push_back(
              PrimitiveVariant{.primitive = p,
                               .back_faces = back,
                               .mirrored = mirror,
                               .geometry = variant_geometry(*this, primitive.geometry.value(), back, mirror, copies),
                               .first_instance = mirror ? unmirrored : 0,
                               .instance_count = mirror ? mirrored : unmirrored});
        }
      }
    }
  }
}

SceneBounds SceneLoader::world_bounds(const Scene& scene) const {
  SceneBounds world;
  for (const SceneMesh& mesh : scene.meshes) {
    SceneBounds object;
    for (uint32_t j = 0; j < mesh.primitive_count; ++j) {
      const PrimitiveGeometry& geometry = scene.primitives.at(mesh.primitives.at(j)).geometry.value();
      for (uint32_t v = 0; v < geometry.vertex_count; ++v) {
        const gpu::vec3& p = positions.at(size_t(geometry.first_position) + v);
        include(object, {p.x, p.y, p.z});
      }
    }
    if (object.empty()) continue;
    for (const Transform4x3& transform : mesh.instance_transforms) {
      for (uint32_t corner = 0; corner < 8; ++corner) {
        const std::array<float, 3> p = {(corner & 1) ? object.max[0] : object.min[0],
                                        (corner & 2) ? object.max[1] : object.min[1],
                                        (corner & 4) ? object.max[2] : object.min[2]};
        include(world, apply(transform, p));
      }
    }
  }
  return world;
}

}  // namespace qm
