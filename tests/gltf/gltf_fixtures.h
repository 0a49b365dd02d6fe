#pragma once
// Small glTF fixtures assembled in memory: JSON text and GLB containers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "gltf/gltf.h"

namespace qm::gltf::test {

inline std::span<const std::byte> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::byte*>(text.data()), text.size()};
}

inline void append_u32(std::vector<std::byte>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(std::byte((value >> (8 * i)) & 0xff));
}

// A GLB of version 2: the JSON chunk padded with spaces, then the BIN chunk
// (when `bin` is not empty) padded with zeros, lengths as the format wants.
inline std::vector<std::byte> make_glb(std::string_view json, std::span<const std::byte> bin = {}) {
  std::vector<std::byte> json_chunk(as_bytes(json).begin(), as_bytes(json).end());
  while (json_chunk.size() % 4 != 0) json_chunk.push_back(std::byte{' '});
  std::vector<std::byte> bin_chunk(bin.begin(), bin.end());
  while (bin_chunk.size() % 4 != 0) bin_chunk.push_back(std::byte{0});
  const size_t total = 12 + 8 + json_chunk.size() + (bin.empty() ? 0 : 8 + bin_chunk.size());
  std::vector<std::byte> glb;
  append_u32(glb, 0x46546C67);
  append_u32(glb, 2);
  append_u32(glb, static_cast<uint32_t>(total));
  append_u32(glb, static_cast<uint32_t>(json_chunk.size()));
  append_u32(glb, 0x4E4F534A);
  glb.insert(glb.end(), json_chunk.begin(), json_chunk.end());
  if (!bin.empty()) {
    append_u32(glb, static_cast<uint32_t>(bin_chunk.size()));
    append_u32(glb, 0x004E4942);
    glb.insert(glb.end(), bin_chunk.begin(), bin_chunk.end());
  }
  return glb;
}

inline Expected<Asset> parse_json(std::string_view json, Options options = {}) {
  DataBuffer data;
  data.load_from_bytes(as_bytes(json));
  return Parser().load_gltf(data, ".", options);
}

inline Expected<Asset> parse_glb(std::span<const std::byte> glb, const std::filesystem::path& origin = "scene.glb") {
  DataBuffer data;
  data.load_from_bytes(glb, origin);
  return Parser().load_binary_gltf(data, ".", {});
}

}  // namespace qm::gltf::test
