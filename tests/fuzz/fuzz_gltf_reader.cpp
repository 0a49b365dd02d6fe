// Feeds arbitrary bytes to the glTF reader as JSON glTF, as GLB, and as the
// JSON chunk of a well-formed GLB (random bytes rarely keep a container's
// lengths consistent, so this reaches the BIN-chunk handling). Every
// model it returns is walked and checked against the promises the scene
// loader relies on; a broken promise aborts, which libFuzzer reports.
//
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DQM_BUILD_FUZZERS=ON
//   ninja -C build-fuzz fuzz_gltf_reader
//   mkdir -p tests/fuzz/corpus-work/gltf && cp tests/fuzz/corpus/gltf/* tests/fuzz/corpus-work/gltf/
//   build-fuzz/tests/fuzz/fuzz_gltf_reader -dict=tests/fuzz/gltf.dict -runs=1000000 tests/fuzz/corpus-work/gltf
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>
#include <vector>

#include "gltf/gltf.h"

namespace {

using namespace qm::gltf;

void require(bool condition) {
  if (!condition) std::abort();
}

// Indices in range: .at() throws otherwise, which ends the fuzzer too.
void check_references(const Asset& asset) {
  for (const BufferView& view : asset.buffer_views) {
    const Buffer& buffer = asset.buffers.at(view.buffer);
    require(view.byte_offset <= buffer.byte_length && view.byte_length <= buffer.byte_length - view.byte_offset);
  }
  for (const Accessor& accessor : asset.accessors) {
    require(component_size(accessor.component_type) != 0 && component_count(accessor.type) != 0);
    if (!accessor.buffer_view || accessor.count == 0) continue;
    const BufferView& view = asset.buffer_views.at(*accessor.buffer_view);
    const uint64_t size = uint64_t(component_size(accessor.component_type)) * component_count(accessor.type);
    const uint64_t stride = view.byte_stride.value_or(size);
    // The last element ends inside the view (no overflow: the parser bounded count).
    require(accessor.byte_offset + (accessor.count - 1) * stride + size <= view.byte_length);
  }
  for (const Image& image : asset.images) {
    if (const auto* view = std::get_if<SourceBufferView>(&image.data)) (void)asset.buffer_views.at(view->buffer_view);
    if (const auto* uri = std::get_if<SourceUri>(&image.data)) (void)uri->uri.fspath();
  }
  for (const Texture& texture : asset.textures) {
    if (texture.image_index) (void)asset.images.at(*texture.image_index);
  }
  for (const Material& material : asset.materials) {
    if (material.base_color_texture) (void)asset.textures.at(material.base_color_texture->texture_index);
    if (material.normal_texture) (void)asset.textures.at(material.normal_texture->texture_index);
  }
  for (const Mesh& mesh : asset.meshes) {
    for (const Primitive& primitive : mesh.primitives) {
      for (const Attribute& attribute : primitive.attributes) (void)asset.accessors.at(attribute.accessor);
      if (primitive.indices_accessor) (void)asset.accessors.at(*primitive.indices_accessor);
      if (primitive.material_index) (void)asset.materials.at(*primitive.material_index);
    }
  }
  for (const Scene& scene : asset.scenes) {
    for (const size_t node : scene.nodes) (void)asset.nodes.at(node);
  }
  if (asset.default_scene) (void)asset.scenes.at(*asset.default_scene);
}

// The children links form a forest: a walk from every node visits at most
// as many nodes as there are.
void check_node_tree(const Asset& asset) {
  for (const Node& node : asset.nodes) {
    if (node.mesh_index) (void)asset.meshes.at(*node.mesh_index);
    if (node.camera_index) require(*node.camera_index < asset.camera_count);
  }
  std::vector<size_t> pending;
  for (size_t root = 0; root < asset.nodes.size(); ++root) {
    size_t visited = 0;
    pending.assign(1, root);
    while (!pending.empty()) {
      const Node& node = asset.nodes.at(pending.back());
      pending.pop_back();
      require(++visited <= asset.nodes.size());
      pending.insert(pending.end(), node.children.begin(), node.children.end());
    }
  }
}

void append_u32(std::vector<std::byte>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(std::byte((value >> (8 * i)) & 0xff));
}

// The input as JSON chunk, then a BIN chunk of `bin_size` bytes.
std::vector<std::byte> wrap_in_glb(std::span<const std::byte> json, uint32_t bin_size) {
  std::vector<std::byte> glb;
  append_u32(glb, 0x46546C67);
  append_u32(glb, 2);
  append_u32(glb, static_cast<uint32_t>(12 + 8 + json.size() + 8 + bin_size));
  append_u32(glb, static_cast<uint32_t>(json.size()));
  append_u32(glb, 0x4E4F534A);
  glb.insert(glb.end(), json.begin(), json.end());
  append_u32(glb, bin_size);
  append_u32(glb, 0x004E4942);
  glb.resize(glb.size() + bin_size, std::byte{0x5a});
  return glb;
}

void parse_and_check(const DataBuffer& buffer, bool binary) {
  Parser parser;
  const Expected<Asset> result = binary ? parser.load_binary_gltf(buffer, ".") : parser.load_gltf(buffer, ".");
  require(result.has_value() == (result.error() == Error::none));
  if (!result.has_value()) return;
  check_references(result.get());
  check_node_tree(result.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const std::byte> input = std::as_bytes(std::span(data, size));
  DataBuffer buffer;
  if (!buffer.load_from_bytes(input, "fuzz.glb")) return 0;
  (void)determine_file_type(buffer.bytes());
  parse_and_check(buffer, false);
  parse_and_check(buffer, true);
  // The BIN size comes from the input too, so buffers both fit and overflow it.
  const uint32_t bin_size = size == 0 ? 0 : uint32_t(data[size - 1]) * 4;
  DataBuffer glb;
  if (!glb.load_from_bytes(wrap_in_glb(input, bin_size), "fuzz.glb")) return 0;
  parse_and_check(glb, true);
  return 0;
}
