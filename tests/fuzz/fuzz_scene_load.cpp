// Drives the scene load step without a device: Scene::load_gltf, the reads
// of SceneLoader::load_primitive (read_accessor over the buffer files) and
// the texture decode path (read_image_source, decode_image, fit_to_device).
// The first input byte picks what the rest is:
//   0: a glTF JSON file, written beside a fixed .bin and PNG it may use;
//   1: the .bin of a fixed glTF file (two primitives, a buffer-view image);
//   2: an image file, decoded as a base colour (and as a normal map).
// The standard errors the loader documents (out of range, bad optional
// access) and the import's refusals that name the file are accepted;
// anything else, and every sanitizer report, is a finding.
//
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DQM_BUILD_FUZZERS=ON
//   ninja -C build-fuzz fuzz_scene_load
//   mkdir -p corpus-scene && QM_FUZZ_WRITE_SEEDS=corpus-scene build-fuzz/tests/fuzz/fuzz_scene_load -runs=0
//   build-fuzz/tests/fuzz/fuzz_scene_load -dict=tests/fuzz/gltf.dict -max_len=16384 -runs=1000000 corpus-scene
#include <FreeImage.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <unistd.h>

#include "scene/accessor.h"
#include "scene/scene.h"
#include "scene/scene_loader.h"
#include "scene/texture.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t MAX_DIMENSION = 1024;

// Two primitives (u16 and u32 indices, one with strided positions), one
// image in a buffer view, one by URI, and a node tree.
constexpr const char* FIXTURE_JSON = R"({"asset":{"version":"2.0"},
"buffers":[{"uri":"data.bin","byteLength":BIN_LENGTH}],
"bufferViews":[{"buffer":0,"byteOffset":0,"byteLength":6},{"buffer":0,"byteOffset":8,"byteLength":96,"byteStride":32},
{"buffer":0,"byteOffset":104,"byteLength":24},{"buffer":0,"byteOffset":128,"byteLength":48},{"buffer":0,"byteOffset":176,"byteLength":36},
{"buffer":0,"byteOffset":212,"byteLength":12},{"buffer":0,"byteOffset":224,"byteLength":PNG_LENGTH}],
"accessors":[{"bufferView":0,"count":3,"componentType":5123,"type":"SCALAR"},
{"bufferView":1,"byteOffset":4,"count":3,"componentType":5126,"type":"VEC3"},
{"bufferView":2,"count":3,"componentType":5126,"type":"VEC2"},{"bufferView":3,"count":3,"componentType":5126,"type":"VEC4"},
{"bufferView":4,"count":3,"componentType":5126,"type":"VEC3"},{"bufferView":5,"count":3,"componentType":5125,"type":"SCALAR"}],
"images":[{"bufferView":6,"mimeType":"image/png"},{"uri":"tile.png"}],
"textures":[{"source":0},{"source":1}],
"materials":[{"name":"leaf1","pbrMetallicRoughness":{"baseColorTexture":{"index":0}},"normalTexture":{"index":1}}],
"meshes":[{"primitives":[{"attributes":{"POSITION":1,"TEXCOORD_0":2,"TANGENT":3,"NORMAL":4},"indices":0,"material":0},
{"attributes":{"POSITION":1,"TEXCOORD_0":2,"TANGENT":3,"NORMAL":4},"indices":5}]}],
"nodes":[{"children":[1],"translation":[1,2,3]},{"mesh":0,"rotation":[0,0,0,1],"scale":[1,2,1]},{"matrix":[1,0,0,0,0,1,0,0,0,0,1,0,4,5,6,1],"mesh":0}]})";

std::vector<std::byte> read_bytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::byte> bytes(text.size());
  std::memcpy(bytes.data(), text.data(), text.size());
  return bytes;
}

void write_bytes(const fs::path& path, std::span<const std::byte> bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void write_text(const fs::path& path, const std::string& text) {
  write_bytes(path, std::as_bytes(std::span(text.data(), text.size())));
}

std::string replace(std::string text, const std::string& key, const std::string& value) {
  text.replace(text.find(key), key.size(), value);
  return text;
}

struct Fixture {
  fs::path dir;
  std::vector<std::byte> bin;
  std::vector<std::byte> png;
  std::string json;
};

Fixture make_fixture() {
  Fixture f;
  f.dir = fs::temp_directory_path() / ("qm_fuzz_scene_" + std::to_string(::getpid()));
  fs::create_directories(f.dir);
  FIBITMAP* bitmap = FreeImage_Allocate(5, 3, 24);
  for (unsigned y = 0; y < 3; ++y) std::memset(FreeImage_GetScanLine(bitmap, int(y)), int(40 * y + 7), 15);
  FreeImage_Save(FIF_PNG, bitmap, (f.dir / "tile.png").string().c_str(), 0);
  FreeImage_Unload(bitmap);
  f.png = read_bytes(f.dir / "tile.png");

  f.bin.resize(224);
  const uint16_t short_indices[3] = {0, 1, 2};
  std::memcpy(f.bin.data(), short_indices, sizeof(short_indices));
  for (size_t i = 8; i + 4 <= 212; i += 4) {
    const float value = float(i) * 0.25f;
    std::memcpy(f.bin.data() + i, &value, 4);
  }
  const uint32_t int_indices[3] = {2, 1, 0};
  std::memcpy(f.bin.data() + 212, int_indices, sizeof(int_indices));
  f.bin.insert(f.bin.end(), f.png.begin(), f.png.end());

  f.json = replace(replace(FIXTURE_JSON, "BIN_LENGTH", std::to_string(f.bin.size())), "PNG_LENGTH",
                   std::to_string(f.png.size()));
  write_bytes(f.dir / "data.bin", f.bin);
  write_text(f.dir / "fixture.gltf", f.json);
  write_text(f.dir / "mutated.gltf", replace(f.json, "data.bin", "mutated.bin"));
  return f;
}

const Fixture& fixture() {
  static const Fixture f = make_fixture();
  return f;
}

// Roughly lavapipe: no one- or two-channel sRGB, no blits of three floats,
// no linear filtering of integer formats.
VkFormatFeatureFlags device_like(VkFormat format) {
  constexpr VkFormatFeatureFlags sample = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_TRANSFER_DST_BIT;
  constexpr VkFormatFeatureFlags blit = VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT;
  switch (format) {
    case VK_FORMAT_R8_SRGB:
    case VK_FORMAT_R8G8_SRGB: return 0;
    case VK_FORMAT_R32G32B32_SFLOAT: return sample;
    case VK_FORMAT_R16_UINT:
    case VK_FORMAT_R16G16B16A16_UINT:
    case VK_FORMAT_R32_UINT:
    case VK_FORMAT_R32_SINT: return sample | blit;
    default: return sample | blit | VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
  }
}

void decode(std::span<const std::byte> bytes, const fs::path& path, bool normal) {
  auto decoded = qm::decode_image(bytes, path, normal, MAX_DIMENSION);
  auto* image = std::get_if<qm::DecodedImage>(&decoded);
  if (!image) return;
  if (image->width == 0 || image->height == 0 || image->width > MAX_DIMENSION || image->height > MAX_DIMENSION) {
    std::abort();
  }
  const uint64_t pixels = uint64_t(image->width) * image->height;
  if (image->pixels.size() % pixels != 0) std::abort();
  if (qm::fit_to_device(*image, device_like) == qm::LoadCode::success && image->pixels.size() % pixels != 0) {
    std::abort();
  }
}

void load(const fs::path& file) {
  qm::Scene scene(nullptr);
  try {
    const auto result = scene.load_gltf(fixture().dir, file);
    const auto* root = std::get_if<qm::NodeHandle>(&result);
    if (!root) return;
    qm::SceneLoader loader(nullptr);
    for (uint32_t p = 0; p < scene.primitives.size(); ++p) {
      const size_t before = loader.positions.size();
      if (loader.load_primitive(scene, p) != qm::LoadCode::success && loader.positions.size() != before) std::abort();
      if (const auto& g = scene.primitives[p].geometry) {
        for (uint32_t i = 0; i < g->index_count; ++i) {
          if (loader.indices.at(g->first_index + i) >= g->vertex_count) std::abort();
        }
      }
    }
    const qm::SceneAsset& asset = scene.assets.at(0);
    for (const qm::SceneTexture& texture : scene.textures) {
      auto source = qm::read_image_source(asset.path, asset.asset, texture.image);
      if (const auto* image = std::get_if<qm::ImageSource>(&source)) decode(image->bytes, image->path, !texture.uses.empty());
    }
    scene.compute_instance_transforms(*root, qm::IDENTITY_TRANSFORM);
  } catch (const std::out_of_range&) {
  } catch (const std::bad_optional_access&) {
  } catch (const std::runtime_error& error) {
    // The import refuses some parsed files, naming them; nothing else throws
    // a runtime error here.
    if (std::string_view(error.what()).rfind("[ERROR][Scene::load_gltf()]", 0) != 0) throw;
  }
}

void write_seeds(const fs::path& dir) {
  const Fixture& f = fixture();
  const auto seed = [&](const char* name, char mode, std::span<const std::byte> bytes) {
    std::vector<std::byte> data = {std::byte(mode)};
    data.insert(data.end(), bytes.begin(), bytes.end());
    write_bytes(dir / name, data);
  };
  seed("gltf", 0, std::as_bytes(std::span(f.json.data(), f.json.size())));
  seed("bin", 1, f.bin);
  seed("png", 2, f.png);
  const struct {
    const char* name;
    FREE_IMAGE_FORMAT format;
    FREE_IMAGE_TYPE type;
    int bpp;
  } images[] = {{"grey.png", FIF_PNG, FIT_BITMAP, 8},   {"mono.bmp", FIF_BMP, FIT_BITMAP, 1},
                {"rgb16.png", FIF_PNG, FIT_RGB16, 48},  {"rgbf.pfm", FIF_PFM, FIT_RGBF, 96},
                {"rgba.tga", FIF_TARGA, FIT_BITMAP, 32}, {"jpeg.jpg", FIF_JPEG, FIT_BITMAP, 24},
                {"uint16.png", FIF_PNG, FIT_UINT16, 16}};
  for (const auto& image : images) {
    FIBITMAP* bitmap = FreeImage_AllocateT(image.type, 3, 2, image.bpp);
    FreeImage_Save(image.format, bitmap, (f.dir / image.name).string().c_str(), 0);
    FreeImage_Unload(bitmap);
    seed(image.name, 2, read_bytes(f.dir / image.name));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* seeds = std::getenv("QM_FUZZ_WRITE_SEEDS")) write_seeds(seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Fixture& f = fixture();
  const std::span<const std::byte> rest(reinterpret_cast<const std::byte*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      write_bytes(f.dir / "input.gltf", rest);
      load("input.gltf");
      break;
    case 1:
      write_bytes(f.dir / "mutated.bin", rest);
      load("mutated.gltf");
      break;
    default:
      decode(rest, "input.png", false);
      decode(rest, "input.png", true);
      break;
  }
  return 0;
}
