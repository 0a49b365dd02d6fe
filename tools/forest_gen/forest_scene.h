#pragma once
// Assembles the forest scene: textures, materials, meshes and the node tree,
// and writes it with its map.
#include <filesystem>

namespace forest {

struct SceneStats {
  size_t meshes = 0;
  size_t primitives = 0;
  size_t materials = 0;
  size_t nodes = 0;
  size_t mesh_nodes = 0;
  size_t triangles = 0;         // after instancing
  size_t triangles_unique = 0;  // in the buffer
  size_t bytes = 0;             // all files written
  float path_clearance = 0.0f;  // smallest distance from the path to a solid or the ground
};

// Writes forest_leaves_twofaced.gltf, its .bin, the textures and map.png into
// `directory` (created if missing). Raises std::runtime_error on write errors
// and when the camera path comes closer than 0.3 to a solid or the ground.
// `density`: the forest layout's density (forest_layout).
SceneStats write_forest_scene(const std::filesystem::path& directory, int density = 1);

}  // namespace forest
