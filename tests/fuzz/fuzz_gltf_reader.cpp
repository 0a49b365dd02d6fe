// Feeds arbitrary bytes to the glTF reader as JSON glTF and as GLB. Every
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DataBuffer buffer;
  if (!buffer.load_from_bytes(std::as_bytes(std::span(data, size)), "fuzz.glb")) return 0;
  Parser parser;
  for (const bool binary : {false, true}) {
    const Expected<Asset> result = binary ? parser.load_binary_gltf(buffer, ".") : parser.load_gltf(buffer, ".");
    require(result.has_value() == (result.error() == Error::none));
    if (!result.has_value()) continue;
    check_references(result.get());
    check_node_tree(result.get());
  }
  (void)determine_file_type(buffer.bytes());
  return 0;
}
