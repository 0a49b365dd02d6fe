/*
 * Turns the textures and primitives of a scene's glTF assets into staged images and CPU streams,
 * then records the commands that fill the images. load_scene drives the work: load_texture decodes
 * pixels and hands them to stage_texture, which adds to pending_textures, while read_primitive
 * appends to the five streams and notes the offsets in the primitive's record. Failures travel as
 * LoadCode, and load_scene turns the first one into an exception. record_texture_uploads comes
 * later and walks pending_textures without emptying it; the destructor destroys whatever that list
 * still holds.
 */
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
#include "scene/texture.h"

namespace qm {
namespace {

// Unsigned byte indices are refused, and so is an accessor without a buffer view, which has no
// stored indices to read.
bool is_index_accessor(const gltf::Accessor& accessor) {
  return accessor.type == gltf::AccessorType::scalar && accessor.buffer_view &&
         (accessor.component_type == gltf::ComponentType::unsigned_short ||
          accessor.component_type == gltf::ComponentType::unsigned_int);
}

// What read_attribute demands of one vertex attribute, and the code it returns for each way of not
// meeting it. The component type is no field because it must be float for them all.
struct AttributeRule {
  const char* name;
  gltf::AccessorType type;
  LoadCode missing_code;
  LoadCode wrong_type_code;
};

// `out` is replaced only on success. `failed_accessor` is set only when reading the data fails,
// not for a missing or mistyped attribute, whose code already says enough. Nothing here ties
// Element to rule.type, so the caller must pair them.
template <typename Element>
LoadCode read_attribute(const std::filesystem::path& directory, const gltf::Asset& asset,
                        const gltf::Primitive& primitive, const AttributeRule& rule, std::vector<Element>& out,
                        std::optional<size_t>& failed_accessor) {
  const gltf::Attribute* attribute = primitive.find_attribute(rule.name);
  if (!attribute) return rule.missing_code;
  const gltf::Accessor& accessor = asset.accessors.at(attribute->accessor);
  // glTF also allows normalized integer texture coordinates; they end here with the wrong-type
  // code.
  if (accessor.component_type != gltf::ComponentType::float_ || accessor.type != rule.type) {
    return rule.wrong_type_code;
  }
  auto elements = read_accessor<Element>(directory, asset, accessor);
  if (const LoadCode* code = std::get_if<LoadCode>(&elements)) {
    failed_accessor = attribute->accessor;
    return *code;
  }
  out = std::move(std::get<std::vector<Element>>(elements));
  return LoadCode::success;
}

// Returns where the new elements start, counted in elements and not bytes: appending 24 to a
// stream of 100 returns 100 and leaves 124.
template <typename Element>
uint32_t append(std::vector<Element>& stream, const std::vector<Element>& elements) {
  const auto first = uint32_t(stream.size());
  stream.insert(stream.end(), elements.begin(), elements.end());
  return first;
}

// The triangles of a strip or a fan as a list, each with the winding the
// strip or fan gives it; a list stays as it is.
std::vector<uint32_t> triangle_list(gltf::PrimitiveMode mode, const std::vector<uint32_t>& indices) {
  if (mode == gltf::PrimitiveMode::triangles) return indices;
  std::vector<uint32_t> list;
  // The guard keeps the unsigned subtraction from wrapping when there are fewer than two indices.
  if (indices.size() >= 3) list.reserve((indices.size() - 2) * 3);
  // n indices give n - 2 triangles, and fewer than three give none. The bound is written as i + 2
  // so that it cannot wrap on a short list.
  for (size_t i = 0; i + 2 < indices.size(); ++i) {
    if (mode == gltf::PrimitiveMode::triangle_strip) {
      // Every second triangle of a strip swaps its last two corners.
      const size_t odd = i % 2;
      // Indices 0 1 2 3 4 give (0,1,2), (1,3,2), (2,3,4). Without the swap the middle triangle
      // would face the other way.
      list.insert(list.end(), {indices[i], indices[i + 1 + odd], indices[i + 2 - odd]});
    } else {
      // The shared first corner comes last: 0 1 2 3 gives (1,2,0), (2,3,0). This is a rotation, so
      // the winding is unchanged.
      list.insert(list.end(), {indices[i + 1], indices[i + 2], indices[0]});
    }
  }
  return list;
}

// Has to be checked before triangle_list, which treats whatever is neither a list nor a strip as a
// fan.
bool is_drawn_mode(gltf::PrimitiveMode mode) {
  return mode == gltf::PrimitiveMode::triangles || mode == gltf::PrimitiveMode::triangle_strip ||
         mode == gltf::PrimitiveMode::triangle_fan;
}

// The file an image's bytes come from, as the message shows it: the file
// path, the URI as written when it is not a local path, empty when the
// bytes are embedded.
std::string image_file(const SceneAsset& asset, uint32_t image) {
  const std::filesystem::path directory = asset.path.parent_path();
  const gltf::DataSource& data = asset.asset.images.at(image).data;
  if (const auto* uri = std::get_if<gltf::SourceUri>(&data)) {
    return uri->uri.is_local_path() ? (directory / uri->uri.fspath()).string() : uri->uri.raw();
  }
  if (const auto* view = std::get_if<gltf::SourceBufferView>(&data)) {
    // The image lies inside a buffer, so the file to name is the buffer's.
    return buffer_file_path(directory, asset.asset, asset.asset.buffer_views.at(view->buffer_view).buffer).string();
  }
  return {};
}

// Why primitive j of `mesh` failed, with the mode or the buffer file the
// code concerns.
std::string primitive_failure(const SceneAsset& asset, const SceneMesh& mesh, uint32_t j, LoadCode code,
                              const std::optional<size_t>& failed_accessor) {
  // This code gets its own text because the message has to name the offending mode, which
  // describe(code) is not given.
  if (code == LoadCode::primitive_mode_unsupported) {
    const gltf::PrimitiveMode mode = asset.asset.meshes.at(mesh.mesh).primitives.at(j).mode;
    return fmt::format("mode {} ({}) is not supported: only triangles, triangle strips and triangle fans are drawn",
                       gltf::to_string(mode), uint32_t(mode));
  }
  std::string text(describe(code));
  if (failed_accessor) {
    const gltf::Accessor& accessor = asset.asset.accessors.at(*failed_accessor);
    // Without a buffer view there is no buffer or file to name, only the accessor and, for an
    // excessive zero fill, its element count and the limit.
    if (accessor.buffer_view) {
      const size_t buffer = asset.asset.buffer_views.at(*accessor.buffer_view).buffer;
      const std::filesystem::path file = buffer_file_path(asset.path.parent_path(), asset.asset, buffer);
      text += fmt::format(" (accessor {}, buffer {}{})", *failed_accessor, buffer,
                          file.empty() ? std::string() : ": " + file.string());
    } else if (code == LoadCode::zero_fill_too_large) {
      text += fmt::format(" (accessor {}: {} elements, at most {})", *failed_accessor, accessor.count,
                          MAX_ZERO_FILLED_ELEMENTS);
    } else {
      text += fmt::format(" (accessor {})", *failed_accessor);
    }
  }
  return text;
}

// Features for optimal tiling only; those for linear tiling and for buffers are ignored.
// stage_texture passes this to fit_to_device as its format query.
VkFormatFeatureFlags optimal_features(VkPhysicalDevice physical_device, VkFormat format) {
  VkFormatProperties properties{};
  vkGetPhysicalDeviceFormatProperties(physical_device, format, &properties);
  return properties.optimalTilingFeatures;
}

}  // namespace

SceneLoader::SceneLoader(std::shared_ptr<Device> device_) : device(std::move(device_)) {}

SceneLoader::~SceneLoader() {
  // An entry in the list means the loader still owns both the buffer and the image, so code that
  // hands an image on must also remove its entry, or it is destroyed here.
  for (const PendingTextureUpload& upload : pending_textures) {
    device->destroy_buffer(upload.staging);
    device->destroy_image(upload.image);
  }
}

// On a throw the streams and pending_textures keep what was loaded before the failure; the
// destructor then releases the staged textures.
int SceneLoader::load_scene(Scene& scene) {
  for (uint32_t i = 0; i < scene.textures.size(); ++i) {
    const LoadCode code = load_texture(scene, i);
    if (code == LoadCode::success) continue;
    const SceneTexture& texture = scene.textures[i];
    const SceneAsset& asset = scene.assets.at(texture.asset);
    // A solid texture has no image to name, so the message names the material of its first use. It
    // must have at least one use, or at(0) throws std::out_of_range in place of this message.
    const std::string what =
        texture.solid ? fmt::format("base colour factor of material {}",
                                    scene.materials.at(texture.uses.at(0).material).material)
                      : fmt::format("image {}", texture.image);
    const std::string file = texture.solid ? std::string() : image_file(asset, texture.image);
    throw std::runtime_error(fmt::format("[ERROR][Scene::Scene()] Error loading texture: {}, {}{}: {}",
                                         asset.path.string(), what,
                                         file.empty() ? std::string() : fmt::format(" ({})", file), describe(code)));
  }
  for (const SceneMesh& mesh : scene.meshes) {
    const SceneAsset& asset = scene.assets.at(mesh.asset);
    // j counts within the mesh, while mesh.primitives maps it to the scene-wide index
    // read_primitive takes. primitive_failure uses j on the glTF mesh, so both lists must be in
    // the same order.
    for (uint32_t j = 0; j < mesh.primitive_count; ++j) {
      std::optional<size_t> failed_accessor;
      const LoadCode code = read_primitive(scene, mesh.primitives.at(j), failed_accessor);
      if (code == LoadCode::success) continue;
      throw std::runtime_error(
          fmt::format("[ERROR][Scene::Scene()] Error loading mesh group: {}, mesh {} primitive {}: {}",
                      asset.path.string(), mesh.mesh, j, primitive_failure(asset, mesh, j, code, failed_accessor)));
    }
  }
  return 0;
}

LoadCode SceneLoader::load_primitive(Scene& scene, uint32_t p) {
  std::optional<size_t> failed_accessor;
  return read_primitive(scene, p, failed_accessor);
}

// Works in three phases: check the primitive, read everything into local vectors, then append.
// Each error return comes before the first append, so it leaves both the streams and the record's
// geometry untouched.
LoadCode SceneLoader::read_primitive(Scene& scene, uint32_t p, std::optional<size_t>& failed_accessor) {
  ScenePrimitive& record = scene.primitives.at(p);
  const SceneAsset& asset = scene.assets.at(record.asset);
  const gltf::Primitive& primitive = asset.asset.meshes.at(record.mesh).primitives.at(record.primitive);

  if (!is_drawn_mode(primitive.mode)) return LoadCode::primitive_mode_unsupported;
  if (!primitive.indices_accessor) return LoadCode::no_indices;
  const gltf::Accessor& index_accessor = asset.asset.accessors.at(*primitive.indices_accessor);
  if (!is_index_accessor(index_accessor)) return LoadCode::bad_indices;

  const std::filesystem::path directory = asset.path.parent_path();
  // The result is 32 bits wide for 16-bit accessors too, as the index stream holds a single width.
  auto read_indices = read_accessor<uint32_t>(directory, asset.asset, index_accessor);
  if (const LoadCode* code = std::get_if<LoadCode>(&read_indices)) {
    failed_accessor = *primitive.indices_accessor;
    return *code;
  }
  const auto& new_indices = std::get<std::vector<uint32_t>>(read_indices);

  std::vector<gpu::vec3> new_positions;
  std::vector<gpu::vec2> new_uvs;
  std::vector<gpu::vec4> new_tangents;
  std::vector<gpu::vec3> new_normals;
  using gltf::AccessorType;
  using enum LoadCode;
  // `out` is generic so that read_attribute deduces its element type from the vector passed in.
  const auto read = [&](const AttributeRule& rule, auto& out) {
    return read_attribute(directory, asset.asset, primitive, rule, out, failed_accessor);
  };
  // In this order; the first failure is the result.
  LoadCode code = read({"POSITION", AccessorType::vec3, no_position, bad_position}, new_positions);
  if (code == success) code = read({"TEXCOORD_0", AccessorType::vec2, no_texcoord, bad_texcoord}, new_uvs);
  if (code == success) code = read({"TANGENT", AccessorType::vec4, no_tangent, bad_tangent}, new_tangents);
  if (code == success) code = read({"NORMAL", AccessorType::vec3, no_normal, bad_normal}, new_normals);
  if (code != success) return code;

  const size_t vertex_count = new_positions.size();
  // One index addresses all four attributes of a vertex, so the arrays must be equally long.
  if (new_uvs.size() != vertex_count || new_tangents.size() != vertex_count ||
      new_normals.size() != vertex_count) {
    return unequal_attribute_counts;
  }
  // Indices count from the primitive's own first vertex: with 24 vertices the highest allowed is
  // 23. A larger one would reach into another primitive's vertices or past the end of the streams.
  if (std::any_of(new_indices.begin(), new_indices.end(), [&](uint32_t i) { return i >= vertex_count; })) {
    return index_out_of_range;
  }
  // Only reorders and repeats indices that passed the range check, so the list needs no second
  // one.
  const std::vector<uint32_t> list = triangle_list(primitive.mode, new_indices);

  // index_count is that of the converted list, not of the file: a strip of 5 indices is drawn with
  // 9.
  PrimitiveGeometry geometry{.vertex_count = uint32_t(vertex_count), .index_count = uint32_t(list.size())};
  geometry.first_position = append(positions, new_positions);
  geometry.first_uv = append(uvs, new_uvs);
  geometry.first_tangent = append(tangents, new_tangents);
  geometry.first_normal = append(normals, new_normals);
  // The values go in as they are, without first_position added; whoever draws has to apply the
  // vertex offsets.
  geometry.first_index = append(indices, list);
  record.geometry = geometry;
  return success;
}

LoadCode SceneLoader::load_texture(Scene& scene, uint32_t t) {
  const SceneTexture& texture = scene.textures.at(t);
  // Needs no file, so it leaves before the image lookup, which would have no valid index to work
  // with.
  if (texture.solid) return stage_texture(scene, t, solid_colour_image(texture.factor, texture.alpha_cutoff), texture.name);
  const SceneAsset& asset = scene.assets.at(texture.asset);
  auto read = read_image_source(asset.path, asset.asset, texture.image);
  if (const LoadCode* code = std::get_if<LoadCode>(&read)) return *code;
  const ImageSource& source = std::get<ImageSource>(read);
  // Judged by the declared MIME type, before any attempt to decode.
  if (source.mime_type == gltf::MimeType::ktx2) return LoadCode::image_ktx2;

  const auto used_as = [&](bool TextureUse::*flag) {
    return std::any_of(texture.uses.begin(), texture.uses.end(), [&](const TextureUse& use) { return use.*flag; });
  };
  const bool base = used_as(&TextureUse::base_colour);
  const bool normal = used_as(&TextureUse::normal);
  // Nothing is staged, so record_texture_uploads leaves this texture's image_id alone. The source
  // was read above, so an unused image that cannot be read still fails.
  if (!base && !normal) return LoadCode::success;

  const uint32_t max_dimension = device->physical_device_properties.properties.limits.maxImageDimension2D;
  // `normal` selects linear formats and a single mip level, even when the image also serves as
  // base colour.
  auto decoded = decode_image(source.bytes, source.path, normal, max_dimension);
  if (const LoadCode* code = std::get_if<LoadCode>(&decoded)) return *code;
  DecodedImage& image = std::get<DecodedImage>(decoded);
  // Factors of one without a cutoff change nothing, so the pass over the texels is skipped.
  if (texture.factor != std::array<float, 4>{1.0f, 1.0f, 1.0f, 1.0f} || texture.alpha_cutoff) {
    apply_base_colour_factor(image, texture.factor, texture.alpha_cutoff);
  }
  return stage_texture(scene, t, std::move(image), source.name);
}

// Fitting comes first because it may change the format, pixels, mip count and usage, from which
// the buffer and image below are made. When it fails, nothing has been created yet.
LoadCode SceneLoader::stage_texture(Scene& scene, uint32_t t, DecodedImage image, const std::string& name) {
  const VkPhysicalDevice physical_device = device->physical_device;
  if (const LoadCode code = fit_to_device(image, [physical_device](VkFormat format) {
        return optimal_features(physical_device, format);
      });
      code != LoadCode::success) {
    return code;
  }

  // Holds mip level 0 only; the smaller levels are blitted on the GPU.
  const BufferId staging = device->create_buffer(BufferInfo{
      .size = image.pixels.size(), .memory_flags = MEMORY_HOST_ACCESS_SEQUENTIAL_WRITE, .name = name + " staging"});
  // The memory is requested for sequential writes, so fill it front to back and do not read it
  // back.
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
                                                          .name = name});
  // From here the pending list owns both handles. It keeps a pointer to the scene, which must
  // therefore stay at the same address until record_texture_uploads has run.
  pending_textures.push_back(PendingTextureUpload{.scene = &scene, .staging = staging, .image = image_id, .texture = t});
  return LoadCode::success;
}

// Works in passes over all textures: prepare the layouts, copy level 0, build the mips, then make
// the remaining levels readable by shaders. This only records, so the staging buffers must live
// until the commands have finished on the GPU.
void SceneLoader::record_texture_uploads(CommandBuffer& cb) {
  struct Target {
    ImageId image;
    VkExtent3D extent;
    uint32_t levels;
  };
  // Runs parallel to pending_textures: index u means the same texture in both.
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
    // All levels become transfer destinations at once, so the mip loop only has to turn each
    // finished level into a source. Coming from UNDEFINED discards the old contents, which is fine
    // as each level is written afterwards.
    cb.cmd_barrier({.image = upload.image,
                    .slice = slice(0, targets[u].levels),
                    .from = {VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT, VK_ACCESS_2_NONE, VK_IMAGE_LAYOUT_UNDEFINED},
                    .to = {VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                           VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL}});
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
    // Each level is made from the one before it, so the order matters. An 8x2 image with 4 levels
    // goes 8x2, 4x1, 2x1, 1x1.
    for (uint32_t level = 1; level < target.levels; ++level) {
      // Makes the level just written, by the copy or by the previous blit, visible to the read in
      // the next blit.
      cb.cmd_barrier({.image = target.image,
                      .slice = slice(level - 1, 1),
                      .from = {VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                               VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL},
                      .to = {VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT,
                             VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL}});
      // Halves rounding down but stops at 1, since a long image reaches 1 on its short side first
      // and a blit region of size 0 would write nothing.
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
    // The last level was never a blit source and so is still a transfer destination, unlike the
    // levels before it.
    cb.cmd_barrier({.image = target.image,
                    .slice = slice(target.levels - 1, 1),
                    .from = {VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                             VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL},
                    .to = {VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, VK_ACCESS_2_NONE,
                           VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL}});
  }

  for (const Target& target : targets) {
    // A one-level image skipped the mip loop and is still in the layout of the copy. Otherwise
    // levels 0 to levels - 2 are blit sources: of 4 levels, 0 to 2 change here and 3 has already
    // done so.
    const bool single = target.levels == 1;
    cb.cmd_barrier({.image = target.image,
                    .slice = slice(0, single ? 1 : target.levels - 1),
                    .from = {VK_PIPELINE_STAGE_2_TRANSFER_BIT,
                             single ? VK_ACCESS_2_TRANSFER_WRITE_BIT : VK_ACCESS_2_TRANSFER_READ_BIT,
                             single ? VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL : VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL},
                    .to = {VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, VK_ACCESS_2_NONE,
                           VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL}});
  }
}

}  // namespace qm
