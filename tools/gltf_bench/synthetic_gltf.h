#pragma once
// A deterministic synthetic glTF document for the parse benchmark.
#include <cstddef>
#include <string>
#include <vector>

namespace qm::gltf_bench {

struct SyntheticSize {
  size_t nodes = 0;
  size_t meshes = 0;  // two primitives each, five accessors per primitive
  size_t materials = 0;
  size_t images = 0;  // each stored in a buffer view, with a texture
};

struct SyntheticGltf {
  std::string json;
  std::vector<unsigned char> bin;  // the one buffer's bytes
};

// binary: buffer 0 has no uri (the BIN chunk of a GLB); otherwise its uri
// is bin_uri.
SyntheticGltf make_synthetic_gltf(const SyntheticSize& size, bool binary, const std::string& bin_uri);

// The GLB container around a document and its BIN chunk.
std::vector<unsigned char> make_glb(const std::string& json, const std::vector<unsigned char>& bin);

}  // namespace qm::gltf_bench
