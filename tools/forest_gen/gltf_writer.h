#pragma once
// Writes a glTF 2.0 document (JSON plus one .bin buffer) from plain records.
// The output depends only on the input: numbers are printed in their
// shortest exact form, so equal scenes give equal bytes.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "forest_gen/mesh.h"

namespace forest::gltf_out {

struct Material {
  std::string name;
  size_t base_colour_image = 0;
  size_t normal_image = 0;
  bool alpha_mask = false;  // alpha-tested foliage
};

struct Primitive {
  MeshData mesh;
  size_t material = 0;
};

struct Mesh {
  std::string name;
  std::vector<Primitive> primitives;
};

struct Trs {
  Vec3 translation;
  std::array<float, 4> rotation{0.0f, 0.0f, 0.0f, 1.0f};  // x, y, z, w
  float scale = 1.0f;
};
using Matrix = std::array<float, 16>;  // column-major

struct Node {
  std::string name;
  std::optional<size_t> mesh;
  std::vector<size_t> children;
  std::variant<Trs, Matrix> transform;
};

struct Document {
  std::vector<std::string> image_uris;
  std::vector<Material> materials;
  std::vector<Mesh> meshes;
  std::vector<Node> nodes;
  std::vector<size_t> scene_nodes;
};

struct Files {
  std::string json;
  std::vector<uint8_t> bin;
};

// `bin_uri` is the name the JSON gives the binary buffer.
Files serialize(const Document& document, const std::string& bin_uri);

}  // namespace forest::gltf_out
