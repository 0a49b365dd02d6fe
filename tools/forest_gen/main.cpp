// forest_gen: writes the built-in forest scene into the directory given as
// its argument; --density N writes a forest with about N times as many
// objects in the same area.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "forest_gen/forest_scene.h"

int main(int argc, char** argv) {
  const char* directory = nullptr;
  int density = 1;
  for (int i = 1; i < argc; ++i) {
    // When --density is the last argument, this test fails and the leading dash also keeps it from
    // being taken as a directory, so the usage text appears.
    if (std::strcmp(argv[i], "--density") == 0 && i + 1 < argc) {
      char* end = nullptr;
      const long value = std::strtol(argv[++i], &end, 10);
      // `end` rejects trailing text such as "4x". An empty argument parses as 0 and an overflowing
      // one as the limit of long, so the range test catches both.
      if (*end != '\0' || value < 1 || value > 16) {
        std::fprintf(stderr, "forest_gen: --density needs a whole number from 1 to 16, not '%s'\n", argv[i]);
        return 2;
      }
      density = static_cast<int>(value);
    } else if (directory == nullptr && argv[i][0] != '-') {
      directory = argv[i];
    } else {
      // An unknown option or a second directory clears the result, which leads to the usage
      // message below.
      directory = nullptr;
      break;
    }
  }
  if (directory == nullptr) {
    std::fprintf(stderr, "usage: forest_gen <output directory> [--density N]\n");
    return 2;
  }
  try {
    const forest::SceneStats s = forest::write_forest_scene(directory, density);
    std::printf(
        "forest_gen: %zu meshes, %zu primitives (draws), %zu materials, %zu nodes (%zu show a mesh), "
        "%zu triangles drawn (%zu stored), %.1f MB written, camera path clearance %.3f\n",
        s.meshes, s.primitives, s.materials, s.nodes, s.mesh_nodes, s.triangles, s.triangles_unique,
        static_cast<double>(s.bytes) / 1e6, static_cast<double>(s.path_clearance));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    // Exit code 1 means the export failed, 2 a bad command line.
    return 1;
  }
  return 0;
}
