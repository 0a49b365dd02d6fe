#pragma once
// Small glTF scenes written by the tests: axis-aligned boxes standing on a
// square ground plane, every surface textured (base colour and normal map
// PNGs), with the geometry kept so tests can predict what the camera sees.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace qm_test {

using Vec3f = std::array<float, 3>;

struct Box {
  Vec3f min;
  Vec3f max;
};

struct FixtureScene {
  float ground_half_size = 10.0f;  // the plane z = 0 spans [-s, s] in x and y
  std::vector<Box> boxes;
  std::array<uint8_t, 3> base_colour{200, 200, 200};  // sRGB texels of every surface
  // Files glTF allows that are unusual: no material (nor textures and
  // images) at all, meshes that no node shows, and the ground as a
  // triangle strip (5) or fan (6) instead of a list (4).
  bool with_material = true;
  bool with_nodes = true;
  uint32_t ground_mode = 4;
};

// Writes scene.gltf, scene.bin, base.png and normal.png into `directory`
// and returns the path of the .gltf file.
std::filesystem::path write_fixture_scene(const FixtureScene& scene, const std::filesystem::path& directory);

// A ray against an axis-aligned box: the entry distance, if it hits.
std::optional<float> intersect_box(const Vec3f& origin, const Vec3f& direction, const Box& box);

}  // namespace qm_test
