// forest_gen: writes the built-in forest scene into the directory given as
// its only argument.
#include <cstdio>
#include <exception>

#include "forest_gen/forest_scene.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: forest_gen <output directory>\n");
    return 2;
  }
  try {
    const forest::SceneStats s = forest::write_forest_scene(argv[1]);
    std::printf(
        "forest_gen: %zu meshes, %zu primitives (draws), %zu materials, %zu nodes (%zu show a mesh), "
        "%zu triangles drawn (%zu stored), %.1f MB written, camera path clearance %.3f\n",
        s.meshes, s.primitives, s.materials, s.nodes, s.mesh_nodes, s.triangles, s.triangles_unique,
        static_cast<double>(s.bytes) / 1e6, static_cast<double>(s.path_clearance));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
