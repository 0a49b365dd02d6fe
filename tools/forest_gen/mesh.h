#pragma once
// Triangle meshes of the forest's models, with the four vertex streams the
// renderer reads (position, normal, tangent with handedness, uv).
#include <array>
#include <cstdint>
#include <vector>

#include "forest_gen/forest_layout.h"

namespace forest {

struct Vertex {
  Vec3 position;
  Vec3 normal;
  std::array<float, 4> tangent{1.0f, 0.0f, 0.0f, 1.0f};
  Vec2 uv;
};

// One primitive's worth of geometry: counter-clockwise front faces.
struct MeshData {
  std::vector<Vertex> vertices;
  std::vector<uint32_t> indices;
  size_t triangle_count() const { return indices.size() / 3; }
};

// Fills every vertex's tangent from the uv layout: xyz is the unit direction
// of increasing u in the surface, w = +1 or -1 chooses the bitangent
// cross(normal, tangent) * w that points toward the top of the picture
// (decreasing v), as glTF normal maps expect.
void generate_tangents(MeshData& mesh);

MeshData build_ground();
MeshData build_tree_wood(const TreeModel& tree);
MeshData build_tree_leaves(const TreeModel& tree);
MeshData build_rock(int variant);
MeshData build_log();
MeshData build_fern(int variant);
MeshData build_grass(int variant);

}  // namespace forest
