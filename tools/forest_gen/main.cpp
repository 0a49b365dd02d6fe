// forest_gen: writes the built-in forest scene into the directory given as
// its argument; --density N writes a forest with about N times as many
// objects in the same area; --help lists the options.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "forest_gen/forest_scene.h"

namespace {

// Turns the command line into one write_forest_scene call and prints the counts it returns. The
// exit code is 0 after success or --help, 2 for a bad command line and 1 when the generator
// throws.
constexpr const char* USAGE = R"(usage: forest_gen DIR [--density N]
Writes the built-in forest scene into DIR: forest_leaves_twofaced.gltf, its
buffer and texture files, and map.png, a top-down map of the trees, rocks,
lights and the camera path. The same options write the same bytes.
  DIR            output directory, created if missing (the build writes
                 assets/forest_new)
  --density N    about N times as many trees, rocks, ferns and grass in the
                 same area: a whole number from 1 to 16 (default 1, the
                 built-in scene)
  --help         this text
)";

}  // namespace

int main(int argc, char** argv) {
  // A separate first pass lets --help win wherever it stands, even as in "--density --help".
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(USAGE, stdout);
      return 0;
    }
  }
  const char* directory = nullptr;
  int density = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--density") == 0 && i + 1 < argc) {
      char* end = nullptr;
      const long value = std::strtol(argv[++i], &end, 10);
      // "4x" stops at the x and fails the first test. Empty text parses as 0 and an overflowing
      // number becomes the limit of long, so the range tests refuse both.
      if (*end != '\0' || value < 1 || value > 16) {
        std::fprintf(stderr, "forest_gen: --density needs a whole number from 1 to 16, not '%s'\n", argv[i]);
        return 2;
      }
      density = static_cast<int>(value);
    } else if (directory == nullptr && argv[i][0] != '-') {
      directory = argv[i];
    } else {
      // A second directory, an unknown option or a --density with no value lands here; clearing
      // the directory sends them all to the usage exit below.
      directory = nullptr;
      break;
    }
  }
  if (directory == nullptr) {
    std::fputs(USAGE, stderr);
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
    return 1;
  }
  return 0;
}
