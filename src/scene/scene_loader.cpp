#include "scene/scene_loader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <variant>

#include "core/command_buffer.h"
#include "core/device.h"
#include "scene/accessor.h"
#include "scene/load_codes.h"
#include "scene/texture.h"

namespace qm {
namespace {

bool is_index_accessor(const gltf::Accessor& accessor) {
  return accessor.type == gltf::AccessorType::scalar && accessor.buffer_view &&
         (accessor.component_type == gltf::ComponentType::unsigned_short ||
          accessor.component_type == gltf::ComponentType::unsigned_int);
}

struct AttributeRule {
  const char* name;
  gltf::AccessorType type;
  int missing_code;
  int wrong_type_code;
};

template <typename Element>
int read_attribute(const std::filesystem::path& directory, const gltf::Asset& asset,
                   const gltf::Primitive& primitive, const AttributeRule& rule, std::vector<Element>& out) {
  const gltf::Attribute* attribute = primitive.find_attribute(rule.name);
  if (!attribute) return rule.missing_code;
  const gltf::Accessor& accessor = asset.accessors.at(attribute->accessor);
  if (accessor.component_type != gltf::ComponentType::float_ || accessor.type != rule.type) {
    return rule.wrong_type_code;
  }
  auto elements = read_accessor<Element>(directory, asset, accessor);
  if (const int* code = std::get_if<int>(&elements)) return *code;
  out = std::move(std::get<std::vector<Element>>(elements));
  return load_code::success;
}

template <typename Element>
uint32_t append(std::vector<Element>& stream, const std::vector<Element>& elements) {
  const auto first = uint32_t(stream.size());
  stream.insert(stream.end(), elements.begin(), elements.end());
  return first;
}

// The file an image's bytes come from, for messages; empty when embedded.
std::filesystem::path image_file(const SceneAsset& asset, uint32_t image) {
  const std::filesystem::path directory = asset.path.parent_path();
  const gltf::DataSource& data = asset.asset.images.at(image).data;
  if (const auto* uri = std::get_if<gltf::SourceUri>(&data)) return directory / uri->uri.fspath();
  if (const auto* view = std::get_if<gltf::SourceBufferView>(&data)) {
    return buffer_file_path(directory, asset.asset, asset.asset.buffer_views.at(view->buffer_view).buffer);
  }
  return {};
}

VkFormatFeatureFlags optimal_features(VkPhysicalDevice physical_device, VkFormat format) {
  VkFormatProperties properties{};
  vkGetPhysicalDeviceFormatProperties(physical_device, format, &properties);
  return properties.optimalTilingFeatures;
}

}  // namespace

SceneLoader::SceneLoader(std::shared_ptr<Device> device_) : device(std::move(device_)) {}

SceneLoader::~SceneLoader() {
  for (const PendingTextureUpload& upload : pending_textures) {
    device->destroy_buffer(upload.staging);
    device->destroy_image(upload.image);
  }
}

int SceneLoader::load_scene(Scene& scene) {
  for (uint32_t i = 0; i < scene.textures.size(); ++i) {
    const int code = load_texture(scene, i);
    if (code == load_code::success) continue;
    const SceneTexture& texture = scene.textures[i];
    const SceneAsset& asset = scene.assets.at(texture.asset);
    const std::filesystem::path file = image_file(asset, texture.image);
    throw std::runtime_error(fmt::format("[ERROR][Scene::Scene()] Error loading texture: {}, image {}{}: {}",
                                         asset.path.string(), texture.image,
                                         file.empty() ? std::string() : fmt::format(" ({})", file.string()),
                                         load_code::describe(code)));
  }
  for (const SceneMesh& mesh : scene.meshes) {
    const SceneAsset& asset = scene.assets.at(mesh.asset);
    for (uint32_t j = 0; j < mesh.primitive_count; ++j) {
      const int code = load_primitive(scene, mesh.primitives.at(j));
      if (code == load_code::success) continue;
      throw std::runtime_error(
          fmt::format("[ERROR][Scene::Scene()] Error loading mesh group: {}, mesh {} primitive {}: {}",
                      asset.path.string(), mesh.mesh, j, load_code::describe(code)));
    }
  }
  return 0;
}

int SceneLoader::load_primitive(Scene& scene, uint32_t p) {
  ScenePrimitive& record = scene.primitives.at(p);
  const SceneAsset& asset = scene.assets.at(record.asset);
  const gltf::Primitive& primitive = asset.asset.meshes.at(record.mesh).primitives.at(record.primitive);

  if (!primitive.indices_accessor) return load_code::no_indices;
  const gltf::Accessor& index_accessor = asset.asset.accessors.at(*primitive.indices_accessor);
  if (!is_index_accessor(index_accessor)) return load_code::bad_indices;

  const std::filesystem::path directory = asset.path.parent_path();
  auto read_indices = read_accessor<uint32_t>(directory, asset.asset, index_accessor);
  if (const int* code = std::get_if<int>(&read_indices)) return *code;
  const auto& new_indices = std::get<std::vector<uint32_t>>(read_indices);

  std::vector<gpu::vec3> new_positions;
  std::vector<gpu::vec2> new_uvs;
  std::vector<gpu::vec4> new_tangents;
  std::vector<gpu::vec3> new_normals;
  using gltf::AccessorType;
  using namespace load_code;
  const auto read = [&](const AttributeRule& rule, auto& out) {
    return read_attribute(directory, asset.asset, primitive, rule, out);
  };
  // In this order; the first failure is the result.
  int code = read({"POSITION", AccessorType::vec3, no_position, bad_position}, new_positions);
  if (code == success) code = read({"TEXCOORD_0", AccessorType::vec2, no_texcoord, bad_texcoord}, new_uvs);
  if (code == success) code = read({"TANGENT", AccessorType::vec4, no_tangent, bad_tangent}, new_tangents);
  if (code == success) code = read({"NORMAL", AccessorType::vec3, no_normal, bad_normal}, new_normals);
  if (code != success) return code;

  const size_t vertex_count = new_positions.size();
  if (new_uvs.size() != vertex_count || new_tangents.size() != vertex_count ||
      new_normals.size() != vertex_count) {
    return unequal_attribute_counts;
  }
  if (std::any_of(new_indices.begin(), new_indices.end(), [&](uint32_t i) { return i >= vertex_count; })) {
    return index_out_of_range;
  }

  PrimitiveGeometry geometry{.vertex_count = uint32_t(vertex_count), .index_count = uint32_t(new_indices.size())};
  geometry.first_position = append(positions, new_positions);
  geometry.first_uv = append(uvs, new_uvs);
  geometry.first_tangent = append(tangents, new_tangents);
  geometry.first_normal = append(normals, new_normals);
  geometry.first_index = append(indices, new_indices);
  record.geometry = geometry;
  return success;
}

int SceneLoader::load_texture(Scene& scene, uint32_t t) {
  const SceneTexture& texture = scene.textures.at(t);
  const SceneAsset& asset = scene.assets.at(texture.asset);
  auto read = read_image_source(asset.path, asset.asset, texture.image);
  if (const int* code = std::get_if<int>(&read)) return *code;
  const ImageSource& source = std::get<ImageSource>(read);
  if (source.mime_type == gltf::MimeType::ktx2) return load_code::image_ktx2;

  const auto used_as = [&](bool TextureUse::*flag) {
    return std::any_of(texture.uses.begin(), texture.uses.end(), [&](const TextureUse& use) { return use.*flag; });
  };
  const bool base = used_as(&TextureUse::base_colour);
  const bool normal = used_as(&TextureUse::normal);
  if (!base && !normal) return load_code::success;

  const uint32_t max_dimension = device->physical_device_properties.properties.limits.maxImageDimension2D;
  auto decoded = decode_image(source.bytes, source.path, normal, max_dimension);
  if (const int* code = std::get_if<int>(&decoded)) return *code;
  DecodedImage& image = std::get<DecodedImage>(decoded);
  const VkPhysicalDevice physical_device = device->physical_device;
  if (const int code = fit_to_device(image, [physical_device](VkFormat format) {
        return optimal_features(physical_device, format);
      })) {
    return code;
  }

  const BufferId staging = device->create_buffer(BufferInfo{
      .size = image.pixels.size(), .memory_flags = MEMORY_HOST_ACCESS_SEQUENTIAL_WRITE,
      .name = source.name + " staging"});
  std::memcpy(device->get_buffer_host_pointer(staging), image.pixels.data(), image.pixels.size());
  const ImageId image_id = device->create_image(ImageInfo{.dimensions = 2,
                                                          .format = image.format,
                                                          .extent = {image.width, image.height, 1},
                                                          .mip_level_count = image.mip_level_count,
                                                          .array_layer_count = 1,
                                                          .sample_count = 1,
                                                          .usage = image.usage,
                                                          .memory_flags = 0,
                                                          .aspect = VK_IMAGE_ASPECT_COLOR_BIT,
                                                          .name = source.name});
  pending_textures.push_back(PendingTextureUpload{.scene = &scene, .staging = staging, .image = image_id, .texture = t});
  return load_code::success;
}

void SceneLoader::record_texture_uploads(CommandBuffer& cb) {
  struct Target {
    ImageId image;
    VkExtent3D extent;
    uint32_t levels;
  };
  std::vector<Target> targets;
  for (const PendingTextureUpload& upload : pending_textures) {
    const ImageInfo& info = device->info_image(upload.image);
    targets.push_back(Target{upload.image, info.extent, info.mip_level_count});
  }
  const auto slice = [](uint32_t base, uint32_t count) {
    return ImageMipArraySlice{.base_mip_level = base, .level_count = count, .base_array_layer = 0,
                              .layer_count = 1, .image_aspect = VK_IMAGE_ASPECT_COLOR_BIT};
  };

  for (size_t u = 0; u < pending_textures.size(); ++u) {
    const PendingTextureUpload& upload = pending_textures[u];
    upload.scene->textures.at(upload.texture).image_id = upload.image;
    cb.cmd_image_memory_transition_barrier(ImageMemoryBarrierInfo{
        .src_stages = VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT,
        .src_access = VK_ACCESS_2_NONE,
        .dst_stages = VK_PIPELINE_STAGE_2_TRANSFER_BIT,
        .dst_access = VK_ACCESS_2_TRANSFER_WRITE_BIT,
        .src_layout = VK_IMAGE_LAYOUT_UNDEFINED,
        .dst_layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
        .image_slice = slice(0, targets[u].levels),
        .image_id = upload.image});
  }

  for (size_t u = 0; u < pending_textures.size(); ++u) {
    cb.cmd_copy_buffer_to_image(CopyBufferToImageInfo{
        .buffer = pending_textures[u].staging,
        .buffer_offset = 0,
        .image = targets[u].image,
        .image_layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
        .image_slice = ImageArraySlice{.mip_level = 0, .base_array_layer = 0, .layer_count = 1,
                                       .image_aspect = VK_IMAGE_ASPECT_COLOR_BIT},
        .image_offset = {0, 0, 0},
        .image_extent = targets[u].extent});
  }

  for (const Target& target : targets) {
    if (target.levels <= 1) continue;
    auto width = int32_t(target.extent.width);
    auto height = int32_t(target.extent.height);
    for (uint32_t level = 1; level < target.levels; ++level) {
      cb.cmd_image_memory_transition_barrier(ImageMemoryBarrierInfo{
          .src_stages = VK_PIPELINE_STAGE_2_TRANSFER_BIT,
          .src_access = VK_ACCESS_2_TRANSFER_WRITE_BIT,
          .dst_stages = VK_PIPELINE_STAGE_2_TRANSFER_BIT,
          .dst_access = VK_ACCESS_2_TRANSFER_READ_BIT,
          .src_layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
          .dst_layout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
          .image_slice = slice(level - 1, 1),
          .image_id = target.image});
      const int32_t next_width = width > 1 ? width / 2 : 1;
      const int32_t next_height = height > 1 ? height / 2 : 1;
      cb.cmd_blit_image(BlitImageInfo{.src_image = target.image,
                                      .dst_image = target.image,
                                      .src_image_layout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                                      .dst_image_layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                      .src_mip_level = level - 1,
                                      .dst_mip_level = level,
                                      .src_offsets = {{0, 0, 0}, {width, height, 1}},
                                      .dst_offsets = {{0, 0, 0}, {next_width, next_height, 1}}});
      width = next_width;
      height = next_height;
    }
    cb.cmd_image_memory_transition_barrier(ImageMemoryBarrierInfo{
        .src_stages = VK_PIPELINE_STAGE_2_TRANSFER_BIT,
        .src_access = VK_ACCESS_2_TRANSFER_WRITE_BIT,
        .dst_stages = VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT,
        .dst_access = VK_ACCESS_2_NONE,
        .src_layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
        .dst_layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
        .image_slice = slice(target.levels - 1, 1),
        .image_id = target.image});
  }

  for (const Target& target : targets) {
    const bool single = target.levels == 1;
    cb.cmd_image_memory_transition_barrier(ImageMemoryBarrierInfo{
        .src_stages = VK_PIPELINE_STAGE_2_TRANSFER_BIT,
        .src_access = single ? VK_ACCESS_2_TRANSFER_WRITE_BIT : VK_ACCESS_2_TRANSFER_READ_BIT,
        .dst_stages = VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT,
        .dst_access = VK_ACCESS_2_NONE,
        .src_layout = single ? VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL : VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
        .dst_layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
        .image_slice = slice(0, single ? 1 : target.levels - 1),
        .image_id = target.image});
  }
}

}  // namespace qm
