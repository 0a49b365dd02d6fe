// Feeds arbitrary bytes to the glTF reader as JSON glTF and as GLB, and
// touches what it returns, so that any read outside the input or any
// inconsistent model shows up under the sanitizers.
#include <cstddef>
#include <cstdint>
#include <span>

#include "gltf/gltf.h"

namespace {

using namespace qm::gltf;

// Follows every index the model holds; a parser that let one out of range
// through makes these lookups fault under the address sanitizer.
size_t walk(const Asset& asset) {
  size_t sum = 0;
  for (const BufferView& view : asset.buffer_views) sum += asset.buffers.at(view.buffer).byte_length;
  for (const Accessor& accessor : asset.accessors) {
    if (accessor.buffer_view) sum += asset.buffer_views.at(*accessor.buffer_view).byte_length;
  }
  for (const Image& image : asset.images) {
    if (const auto* view = std::get_if<SourceBufferView>(&image.data)) sum += asset.buffer_views.at(view->buffer_view).byte_offset;
    if (const auto* uri = std::get_if<SourceUri>(&image.data)) sum += uri->uri.fspath().native().size() + uri->uri.is_local_path();
  }
  for (const Texture& texture : asset.textures) {
    if (texture.image_index) sum += asset.images.at(*texture.image_index).name.size();
  }
  for (const Material& material : asset.materials) {
    if (material.base_color_texture) sum += asset.textures.at(material.base_color_texture->texture_index).name.size();
    if (material.normal_texture) sum += asset.textures.at(material.normal_texture->texture_index).name.size();
  }
  for (const Mesh& mesh : asset.meshes) {
    for (const Primitive& primitive : mesh.primitives) {
      for (const Attribute& attribute : primitive.attributes) sum += asset.accessors.at(attribute.accessor).count;
      if (primitive.indices_accessor) sum += asset.accessors.at(*primitive.indices_accessor).count;
      if (primitive.material_index) sum += asset.materials.at(*primitive.material_index).name.size();
    }
  }
  for (const Node& node : asset.nodes) {
    if (node.mesh_index) sum += asset.meshes.at(*node.mesh_index).primitives.size();
    for (const size_t child : node.children) sum += asset.nodes.at(child).children.size();
  }
  for (const Buffer& buffer : asset.buffers) {
    if (const auto* uri = std::get_if<SourceUri>(&buffer.data)) sum += uri->file_byte_offset;
  }
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  DataBuffer buffer;
  if (!buffer.load_from_bytes(std::as_bytes(std::span(data, size)), "fuzz.glb")) return 0;
  Parser parser;
  volatile size_t sink = 0;
  for (const bool binary : {false, true}) {
    const Expected<Asset> result =
        binary ? parser.load_binary_gltf(buffer, ".") : parser.load_gltf(buffer, ".");
    if (result.has_value()) sink = sink + walk(result.get());
  }
  (void)determine_file_type(buffer.bytes());
  return 0;
}
