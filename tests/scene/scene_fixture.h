#pragma once
// Small glTF files written by the tests: a builder that collects buffer
// views, accessors and the other lists as JSON text, and writes a .gltf with
// its .bin (or a .glb) into a fresh temporary directory. PNG images come from
// FreeImage_Save.
#include <FreeImage.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "../gltf/gltf_fixtures.h"
#include "../harness/error_message.h"

namespace qm_scene_test {

namespace fs = std::filesystem;

inline constexpr int U8 = 5121;
inline constexpr int U16 = 5123;
inline constexpr int U32 = 5125;
inline constexpr int F32 = 5126;

// A directory of its own under the system temporary directory, removed at
// the end of the test.
struct TempDir {
  fs::path path;
  TempDir() {
    std::random_device random;
    path = fs::temp_directory_path() / fmt::format("qm_scene_{:08x}{:08x}", random(), random());
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

inline void write_file(const fs::path& path, const void* data, size_t size) {
  std::ofstream file(path, std::ios::binary);
  file.write(static_cast<const char*>(data), std::streamsize(size));
  ASSERT_TRUE(file.good()) << path;
}
inline void write_file(const fs::path& path, const std::string& text) { write_file(path, text.data(), text.size()); }

using qm_test::error_of;

inline std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out;
}

struct GltfBuilder {
  std::string bin_uri = "data.bin";
  std::vector<std::byte> bin;
  std::vector<std::string> buffer_views, accessors, images, textures, materials, meshes, nodes;
  std::vector<std::string> extra_buffers;  // whole JSON objects after buffer 0

  // Appends bytes (4-aligned) and a view over them; returns the view index.
  uint32_t add_view(const void* data, size_t size, std::optional<uint32_t> stride = std::nullopt,
                    uint32_t buffer = 0) {
    while (bin.size() % 4) bin.push_back(std::byte{0});
    const size_t offset = bin.size();
    bin.resize(offset + size);
    std::memcpy(bin.data() + offset, data, size);
    std::string view = fmt::format(R"({{"buffer":{},"byteOffset":{},"byteLength":{})", buffer, offset, size);
    if (stride) view += fmt::format(R"(,"byteStride":{})", *stride);
    buffer_views.push_back(view + "}");
    return uint32_t(buffer_views.size() - 1);
  }
  uint32_t add_accessor(uint32_t view, uint64_t byte_offset, uint64_t count, int component, const char* type,
                        const std::string& extra = "") {
    accessors.push_back(fmt::format(R"({{"bufferView":{},"byteOffset":{},"count":{},"componentType":{},"type":"{}"{}}})",
                                    view, byte_offset, count, component, type, extra));
    return uint32_t(accessors.size() - 1);
  }
  template <typename T>
  uint32_t add_data(const std::vector<T>& values, uint64_t count, int component, const char* type) {
    return add_accessor(add_view(values.data(), values.size() * sizeof(T)), 0, count, component, type);
  }

  // Attribute accessors of n vertices with recognisable values: position i
  // is (i, 10 + i, 20 + i), uv (i, -i), tangent (i, 0, 0, 1), normal (0, 0, i).
  struct Attributes {
    uint32_t position, texcoord, tangent, normal;
  };
  Attributes add_vertices(uint32_t n, float base = 0.0f) {
    std::vector<float> p, u, t, nn;
    for (uint32_t i = 0; i < n; ++i) {
      const float v = base + float(i);
      p.insert(p.end(), {v, 10 + v, 20 + v});
      u.insert(u.end(), {v, -v});
      t.insert(t.end(), {v, 0, 0, 1});
      nn.insert(nn.end(), {0, 0, v});
    }
    return {add_data(p, n, F32, "VEC3"), add_data(u, n, F32, "VEC2"), add_data(t, n, F32, "VEC4"),
            add_data(nn, n, F32, "VEC3")};
  }
  static std::string attributes_json(const Attributes& a) {
    return fmt::format(R"({{"POSITION":{},"TEXCOORD_0":{},"TANGENT":{},"NORMAL":{}}})", a.position, a.texcoord,
                       a.tangent, a.normal);
  }
  // A complete primitive: n vertices, u16 indices 0, 1, ..., n - 1.
  std::string primitive(uint32_t n, std::optional<uint32_t> material = std::nullopt, float base = 0.0f) {
    std::vector<uint16_t> indices;
    for (uint32_t i = 0; i < n; ++i) indices.push_back(uint16_t(i));
    const uint32_t index_accessor = add_data(indices, n, U16, "SCALAR");
    std::string json = fmt::format(R"({{"attributes":{},"indices":{})", attributes_json(add_vertices(n, base)),
                                   index_accessor);
    if (material) json += fmt::format(R"(,"material":{})", *material);
    return json + "}";
  }
  uint32_t add_mesh(const std::vector<std::string>& primitives, const std::string& name = "") {
    meshes.push_back(fmt::format(R"({{"name":"{}","primitives":[{}]}})", name, join(primitives)));
    return uint32_t(meshes.size() - 1);
  }
  uint32_t add_node(const std::string& json) {
    nodes.push_back(json);
    return uint32_t(nodes.size() - 1);
  }
  uint32_t add_image_uri(const std::string& uri, const std::string& name = "") {
    images.push_back(fmt::format(R"({{"uri":"{}","name":"{}"}})", uri, name));
    textures.push_back(fmt::format(R"({{"source":{}}})", images.size() - 1));
    return uint32_t(images.size() - 1);  // texture index == image index
  }
  uint32_t add_material(const std::string& name, std::optional<uint32_t> base_colour,
                        std::optional<uint32_t> normal = std::nullopt) {
    std::string json = fmt::format(R"({{"name":"{}")", name);
    if (base_colour) json += fmt::format(R"(,"pbrMetallicRoughness":{{"baseColorTexture":{{"index":{}}}}})", *base_colour);
    if (normal) json += fmt::format(R"(,"normalTexture":{{"index":{}}})", *normal);
    materials.push_back(json + "}");
    return uint32_t(materials.size() - 1);
  }

  // The JSON document; buffer 0 is `buffer0` (default: the .bin by URI).
  std::string json(std::optional<std::string> buffer0 = std::nullopt) const {
    std::vector<std::string> buffers = {buffer0.value_or(
        fmt::format(R"({{"uri":"{}","byteLength":{}}})", bin_uri, bin.size()))};
    buffers.insert(buffers.end(), extra_buffers.begin(), extra_buffers.end());
    std::string out = R"({"asset":{"version":"2.0"})";
    const auto list = [&](const char* key, const std::vector<std::string>& items) {
      if (!items.empty()) out += fmt::format(R"(,"{}":[{}])", key, join(items));
    };
    if (!bin.empty() || buffer0) list("buffers", buffers);
    list("bufferViews", buffer_views);
    list("accessors", accessors);
    list("images", images);
    list("textures", textures);
    list("materials", materials);
    list("meshes", meshes);
    list("nodes", nodes);
    return out + "}";
  }
  // Writes <name> and the .bin into dir; returns the glTF path.
  fs::path write(const fs::path& dir, const std::string& name = "scene.gltf") const {
    write_file(dir / bin_uri, bin.data(), bin.size());
    write_file(dir / name, json());
    return dir / name;
  }
  // A GLB whose BIN chunk follows the JSON chunk (so it starts at a
  // non-zero file offset).
  fs::path write_glb(const fs::path& dir, const std::string& name = "scene.glb") const {
    const std::vector<std::byte> out =
        qm::gltf::test::make_glb(json(fmt::format(R"({{"byteLength":{}}})", bin.size())), bin);
    write_file(dir / name, out.data(), out.size());
    return dir / name;
  }
};

// Writes a PNG through FreeImage. bpp 8 (greyscale), 24 or 32; pixel(x, y)
// gives the bytes of the pixel at column x, row y counted from the top, in
// FreeImage's memory order (B, G, R[, A]).
inline void write_png(const fs::path& path, unsigned width, unsigned height, unsigned bpp,
                      const std::function<std::vector<uint8_t>(unsigned, unsigned)>& pixel) {
  FIBITMAP* bitmap = FreeImage_Allocate(int(width), int(height), int(bpp));
  ASSERT_NE(bitmap, nullptr);
  if (bpp == 8) {
    RGBQUAD* palette = FreeImage_GetPalette(bitmap);
    for (unsigned i = 0; i < 256; ++i) palette[i] = RGBQUAD{BYTE(i), BYTE(i), BYTE(i), 0};
  }
  for (unsigned y = 0; y < height; ++y) {
    BYTE* row = FreeImage_GetScanLine(bitmap, int(height - 1 - y));  // FreeImage rows are bottom-up
    for (unsigned x = 0; x < width; ++x) {
      const std::vector<uint8_t> bytes = pixel(x, y);
      std::memcpy(row + x * (bpp / 8), bytes.data(), bytes.size());
    }
  }
  ASSERT_TRUE(FreeImage_Save(FIF_PNG, bitmap, path.string().c_str(), 0)) << path;
  FreeImage_Unload(bitmap);
}

inline void write_solid_png(const fs::path& path, unsigned width, unsigned height, unsigned bpp = 32) {
  write_png(path, width, height, bpp, [bpp](unsigned x, unsigned y) {
    std::vector<uint8_t> bytes(bpp / 8);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(x * 7 + y * 13 + i);
    return bytes;
  });
}

}  // namespace qm_scene_test
