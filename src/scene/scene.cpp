/*
 * Imports glTF files into the scene's common lists, walks the node tree for world transforms and
 * turns the loaded scene into draw records. An import parses and checks the file first, then
 * appends textures, materials, meshes with their primitives, and nodes, shifting the file's
 * indices by the list sizes found at the start. Parents link to children through first_child and
 * next_sibling, and the walk that collects each mesh's instance transforms follows those links.
 * Draw records can be built only once primitives have their geometry and the instance lists are
 * filled, since both are read there.
 */
#include "scene/scene.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "core/device.h"
#include "scene/import_warnings.h"
#include "shaders/constants.h"

namespace qm {
namespace {

using Matrix4 = std::array<float, 16>;  // column-major

// Spreads twelve floats over sixteen: column 1, for instance, moves from t[3..5] to m[4..6]. The
// fourth row starts as zeros from the initialiser.
Matrix4 to_matrix4(const Transform4x3& t) {
  Matrix4 m{};
  for (int column = 0; column < 4; ++column) {
    for (int row = 0; row < 3; ++row) m[column * 4 + row] = t[column * 3 + row];
  }
  // Completes the bottom row (0, 0, 0, 1). With 0 here a product would lose the left operand's
  // translation.
  m[15] = 1.0f;
  return m;
}

// Drops the fourth row, so the result equals the input only for an affine matrix, whose fourth row
// is (0, 0, 0, 1).
Transform4x3 to_transform4x3(const Matrix4& m) {
  Transform4x3 t{};
  for (int column = 0; column < 4; ++column) {
    for (int row = 0; row < 3; ++row) t[column * 3 + row] = m[column * 4 + row];
  }
  return t;
}

// Element (row, column) lies at column * 4 + row. For column vectors the product applies b first
// and then a, so a parent's transform belongs on the left.
Matrix4 multiply(const Matrix4& a, const Matrix4& b) {
  Matrix4 m{};
  for (int column = 0; column < 4; ++column) {
    for (int row = 0; row < 4; ++row) {
      float sum = 0.0f;
      for (int k = 0; k < 4; ++k) sum += a[k * 4 + row] * b[column * 4 + k];
      m[column * 4 + row] = sum;
    }
  }
  return m;
}

// T(t) x R(q) x S(s); the quaternion is used as stored.
Transform4x3 compose_trs(const gltf::TRS& trs) {
  const auto [tx, ty, tz] = trs.translation;
  const auto [x, y, z, w] = trs.rotation;
  const auto [sx, sy, sz] = trs.scale;
  const Matrix4 translation = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, tx, ty, tz, 1};
  // Each source line is one column of the matrix. With x = y = 0 and z = w = 0.7071 the first
  // column comes to about (0, 1, 0), a quarter turn about z that takes +x to +y. The formula
  // assumes a unit quaternion; another length would distort the result.
  const Matrix4 rotation = {1 - 2 * (y * y + z * z), 2 * (x * y + z * w), 2 * (x * z - y * w), 0,
                            2 * (x * y - z * w), 1 - 2 * (x * x + z * z), 2 * (y * z + x * w), 0,
                            2 * (x * z + y * w), 2 * (y * z - x * w), 1 - 2 * (x * x + y * y), 0,
                            0, 0, 0, 1};
  const Matrix4 scale = {sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, sz, 0, 0, 0, 0, 1};
  return to_transform4x3(multiply(multiply(translation, rotation), scale));
}

// A node stores either a matrix or separate translation, rotation and scale; std::get throws if
// the variant holds neither.
Transform4x3 node_transform(const gltf::Node& node) {
  if (const auto* matrix = std::get_if<gltf::Matrix>(&node.transform)) return to_transform4x3(*matrix);
  return compose_trs(std::get<gltf::TRS>(node.transform));
}

// " (\"name\")" when there is a name, for messages.
std::string quoted_name(const std::string& name) {
  return name.empty() ? std::string() : fmt::format(" (\"{}\")", name);
}

// What the scene's records cannot hold, checked before any is appended:
// a mesh of more than MAX_MESH_PRIMITIVES primitives, a material texture
// whose glTF texture names no image.
void check_importable(const std::filesystem::path& path, const gltf::Asset& asset) {
  for (size_t j = 0; j < asset.meshes.size(); ++j) {
    const gltf::Mesh& mesh = asset.meshes[j];
    // SceneMesh keeps its primitive indices in an array of this fixed size. 105 primitives pass
    // and 106 throw here, before the filling loop in load_gltf could overrun the array's bounds
    // check halfway through an import.
    if (mesh.primitives.size() > MAX_MESH_PRIMITIVES) {
      throw std::out_of_range(fmt::format(
          "[ERROR][Scene::load_gltf()] {}: mesh {}{} has {} primitives; a mesh holds at most {}", path.string(), j,
          quoted_name(mesh.name), mesh.primitives.size(), MAX_MESH_PRIMITIVES));
    }
  }
  for (size_t m = 0; m < asset.materials.size(); ++m) {
    const gltf::Material& material = asset.materials[m];
    const auto check = [&](const std::optional<gltf::TextureInfo>& info, const char* slot) {
      // An unused slot passes, as does a texture that names an image. This is what lets texture_of
      // in load_gltf call value() on the image index later.
      if (!info || asset.textures.at(info->texture_index).image_index) return;
      throw std::runtime_error(fmt::format(
          "[ERROR][Scene::load_gltf()] {}: material {}{} uses texture {} as its {} texture, and that texture has "
          "no image source",
          path.string(), m, quoted_name(material.name), info->texture_index, slot));
    };
    check(material.base_color_texture, "base colour");
    check(material.normal_texture, "normal");
  }
}

// The factor and alpha cutoff a material's base colour texels need on top of
// what the renderer does itself (white where there is no texture, a fixed
// alpha test at ALPHA_CUTOFF for alpha-tested draws): RGB factor within
// [0, 1]; for MASK the alpha factor and, unless it is ALPHA_CUTOFF, the
// cutoff; alpha untouched otherwise, since only the alpha test reads it.
SceneTexture base_colour_variant(const gltf::Material& material) {
  SceneTexture variant;
  const bool mask = material.alpha_mode == gltf::AlphaMode::mask;
  for (size_t c = 0; c < 4; ++c) {
    // Outside MASK the alpha factor becomes 1, so an opaque material with alpha 0.3 and a white
    // RGB factor still counts as white and can use the file's image directly. An RGB factor of 1.5
    // is clamped to 1.
    variant.factor[c] = c < 3 || mask ? std::clamp(material.base_color_factor[c], 0.0f, 1.0f) : 1.0f;
  }
  // The cutoff stays empty when it equals the renderer's own, so such a material needs no variant
  // on account of its cutoff.
  if (mask && material.alpha_cutoff != float(ALPHA_CUTOFF)) variant.alpha_cutoff = material.alpha_cutoff;
  return variant;
}

// Two solid textures match whatever their image index, which they do not use. The asset is not
// compared, so the caller must search only among variants of one file.
bool same_variant(const SceneTexture& a, const SceneTexture& b) {
  return a.solid == b.solid && (a.solid || a.image == b.image) && a.factor == b.factor &&
         a.alpha_cutoff == b.alpha_cutoff;
}

// The scene texture a material's base colour samples: `image` (the scene
// texture of the file's image) as it is, or a variant of it carrying the
// material's factor and cutoff, or a single texel where the material has no
// texture and white is not what it means; none when it is. Variants are
// appended from `first_variant` on and shared by the materials that need
// the same one.
std::optional<uint32_t> base_colour_texture(std::vector<SceneTexture>& textures, size_t first_variant, uint32_t asset,
                                            std::optional<uint32_t> image, const gltf::Material& material) {
  SceneTexture wanted = base_colour_variant(material);
  wanted.asset = asset;
  const bool white = wanted.factor == std::array<float, 4>{1.0f, 1.0f, 1.0f, 1.0f};
  // The image needs neither a factor nor a remapped alpha, so its own record serves and no variant
  // is made.
  if (image && white && !wanted.alpha_cutoff) return image;
  if (!image) {
    const float cutoff = wanted.alpha_cutoff.value_or(float(ALPHA_CUTOFF));
    // Without a texture every texel has the alpha factor as its alpha, so the alpha test keeps all
    // or nothing. For MASK with factor 0.3 and cutoff 0.5 nothing is kept, and a solid texel is
    // needed even if the RGB is white; with factor 0.8 everything is kept.
    const bool all_kept = material.alpha_mode != gltf::AlphaMode::mask || wanted.factor[3] >= cutoff;
    const bool white_rgb = wanted.factor[0] == 1.0f && wanted.factor[1] == 1.0f && wanted.factor[2] == 1.0f;
    if (white_rgb && all_kept) return std::nullopt;
    wanted.solid = true;
    wanted.name = "base colour factor";
  } else {
    // `*image` is an index into the scene's list, while the field copied here counts in the file.
    wanted.image = textures[*image].image;
    wanted.name = textures[*image].name;
  }
  // Starting at first_variant skips the plain images and the variants of files imported earlier,
  // whose image numbers could coincide with this file's.
  for (size_t t = first_variant; t < textures.size(); ++t) {
    if (same_variant(textures[t], wanted)) return uint32_t(t);
  }
  // The append may move the list's elements, so the result is handed back as an index and not as a
  // reference.
  textures.push_back(std::move(wanted));
  return uint32_t(textures.size() - 1);
}

// The first match decides: a node with both a mesh and children is of kind mesh, and group is left
// for nodes that have children but no mesh, camera or light.
NodeKind node_kind(const gltf::Node& node) {
  if (node.mesh_index) return NodeKind::mesh;
  if (node.camera_index) return NodeKind::camera;
  if (node.light_index) return NodeKind::light;
  if (!node.children.empty()) return NodeKind::group;
  return NodeKind::empty;
}

}  // namespace

// The describe overload for GltfImportFailure relies on the closing bracket of these texts to
// place its details inside it.
std::string_view describe(GltfLoadError error) {
  switch (error) {
    case GltfLoadError::file_unreadable: return "file_unreadable (the file could not be read)";
    case GltfLoadError::parse_failed: return "parse_failed (not a valid glTF asset)";
    case GltfLoadError::invalid_file_type: return "invalid_file_type (neither JSON glTF nor GLB)";
  }
  return "unknown";
}

std::string describe(const GltfImportFailure& failure) {
  if (failure.reason == gltf::Error::missing_extension) {
    // The file is valid glTF; it is this renderer that cannot read it.
    return fmt::format("parse_failed ({}: this renderer does not support {})", gltf::to_string(failure.reason),
                       failure.detail);
  }
  std::string text(describe(failure.error));
  if (failure.reason != gltf::Error::none && text.ends_with(")")) {
    const std::string detail = failure.detail.empty() ? std::string() : ": " + failure.detail;
    // Inserting at size - 1 puts the reason just before the closing bracket, turning "(not a valid
    // glTF asset)" into "(not a valid glTF asset: reason: detail)". A text without a bracket, such
    // as "unknown", is left as it is.
    text.insert(text.size() - 1, fmt::format(": {}{}", gltf::to_string(failure.reason), detail));
  }
  return text;
}

// Widening to 4x4 lets the general product handle the translation: b's offset is turned and scaled
// by a, then a's offset is added.
Transform4x3 multiply_transforms(const Transform4x3& a, const Transform4x3& b) {
  return to_transform4x3(multiply(to_matrix4(a), to_matrix4(b)));
}

bool mirrors(const Transform4x3& t) {
  // Expands the 3x3 determinant over columns t[0..2], t[3..5] and t[6..8], in double to keep
  // rounding from flipping the sign of a small result. The translation plays no part. Scale (-1,
  // 1, 1) gives -1 and mirrors; (-1, -1, 1) gives 1 and does not; a flattening scale with a zero
  // gives 0 and counts as not mirroring.
  const double determinant = double(t[0]) * (double(t[4]) * t[8] - double(t[7]) * t[5]) -
                             double(t[3]) * (double(t[1]) * t[8] - double(t[7]) * t[2]) +
                             double(t[6]) * (double(t[1]) * t[5] - double(t[4]) * t[2]);
  return determinant < 0.0;
}

bool is_foliage_material(const std::string& name) {
  static constexpr std::array<std::string_view, 5> foliage = {"leaf1", "Ferns", "Ferns.001", "Grass.001",
                                                              "Grass.002"};
  // Compares whole names, so "Ferns.002" is not foliage although "Ferns.001" is.
  return std::find(foliage.begin(), foliage.end(), name) != foliage.end();
}

// The scene shares ownership of the device, which therefore still exists when the destructor hands
// back buffers and images.
Scene::Scene(std::shared_ptr<Device> device_) : device(std::move(device_)) {}

Scene::~Scene() {
  // Ids that the upload never created are still zero (version 0 is never a
  // valid id) and are skipped.
  for (BufferId id : {transforms_buffer, positions_buffer, uvs_buffer, tangents_buffer, normals_buffer,
                      indices_buffer, mesh_descriptors_buffer, scene_descriptor_buffer, materials_buffer}) {
    if (id.version != 0) device->destroy_buffer(id);
  }
  for (const SceneTexture& texture : textures) {
    // Textures that never received a device image have no id and are passed over.
    if (texture.image_id) device->destroy_image(*texture.image_id);
  }
}

SceneNode& Scene::node(NodeHandle handle) {
  if (!node_pool.is_valid(handle)) throw std::out_of_range("[ERROR][Scene::node()] Invalid node handle");
  return node_pool.slot(handle);
}

const SceneNode& Scene::node(NodeHandle handle) const {
  if (!node_pool.is_valid(handle)) throw std::out_of_range("[ERROR][Scene::node()] Invalid node handle");
  return node_pool.slot(handle);
}

std::variant<NodeHandle, GltfImportFailure> Scene::load_gltf(const std::filesystem::path& assets_directory,
                                                             const std::filesystem::path& scene_file) {
  gltf::Parser parser(0);
  gltf::DataBuffer data;
  const std::filesystem::path path = assets_directory / scene_file;
  if (!data.load_from_file(path, 0)) return GltfImportFailure{GltfLoadError::file_unreadable};

  // The type is judged from the file's bytes, so its name extension does not decide which parser
  // entry is used.
  const gltf::FileType type = gltf::determine_file_type(data.bytes());
  if (type == gltf::FileType::invalid) return GltfImportFailure{GltfLoadError::invalid_file_type};
  const gltf::Options options{.require_asset_member = false, .allow_double = true};
  gltf::Expected<gltf::Asset> parsed = type == gltf::FileType::json
                                           ? parser.load_gltf(data, path.parent_path(), options)
                                           : parser.load_binary_gltf(data, path.parent_path(), options);
  if (parsed.error() != gltf::Error::none) {
    return GltfImportFailure{GltfLoadError::parse_failed, parsed.error(), parsed.detail()};
  }
  // The parser has checked every index and that the nodes form a forest.
  gltf::Asset asset = std::move(parsed.get());
  // Must stay ahead of the first append: a throw from here leaves the scene's lists as they were.
  check_importable(path, asset);
  std::vector<std::string> warnings = import_warnings(path, asset);
  for (const std::string& warning : warnings) fmt::print(stderr, "[WARNING][Scene::load_gltf()] {}\n", warning);

  // The list sizes before the import are the offsets from file indices to scene indices. If the
  // scene already holds 12 materials, the file's material 3 becomes scene material 15.
  const auto a = uint32_t(assets.size());
  const auto first_texture = uint32_t(textures.size());
  const auto first_material = uint32_t(materials.size());
  const auto first_mesh = uint32_t(meshes.size());
  const auto first_primitive = uint32_t(primitives.size());

  // Unused images get a record too, so that image i of the file lies exactly at first_texture + i.
  // Variants may be appended only after this loop.
  for (size_t i = 0; i < asset.images.size(); ++i) {
    textures.push_back(SceneTexture{.asset = a, .image = uint32_t(i), .name = asset.images[i].name});
  }

  // Goes from the glTF texture to its image and then to the scene texture; several glTF textures
  // naming one image share one record.
  const auto texture_of = [&](const gltf::TextureInfo& info) {
    return uint32_t(asset.textures.at(info.texture_index).image_index.value()) + first_texture;
  };
  const size_t first_variant = textures.size();
  for (size_t m = 0; m < asset.materials.size(); ++m) {
    const gltf::Material& material = asset.materials[m];
    const auto s = uint32_t(materials.size());
    SceneMaterial record{.asset = a,
                         .material = uint32_t(m),
                         .name = material.name,
                         .alpha_test = material.alpha_mode == gltf::AlphaMode::mask,
                         .double_sided = material.double_sided};
    const std::optional<uint32_t> image =
        material.base_color_texture ? std::optional(texture_of(*material.base_color_texture)) : std::nullopt;
    if (const auto t = base_colour_texture(textures, first_variant, a, image, material)) {
      // The link is kept in both directions: the texture lists the materials that use it, and the
      // material stores the texture's index. The lookup follows the call above because that call
      // may have grown the list.
      textures.at(*t).uses.push_back(TextureUse{.base_colour = true, .material = s});
      record.base_colour_texture = t;
    }
    if (material.normal_texture) {
      // Normal maps take the plain image record, since the factor and cutoff of variants concern
      // the base colour only. One image can thus be listed for both uses.
      const uint32_t t = texture_of(*material.normal_texture);
      textures.at(t).uses.push_back(TextureUse{.normal = true, .material = s});
      record.normal_texture = t;
    }
    materials.push_back(std::move(record));
  }

  for (size_t j = 0; j < asset.meshes.size(); ++j) {
    const gltf::Mesh& mesh = asset.meshes[j];
    SceneMesh record{.primitive_count = uint32_t(mesh.primitives.size()), .asset = a, .mesh = uint32_t(j),
                     .name = mesh.name};
    for (size_t k = 0; k < mesh.primitives.size(); ++k) {
      // The list's size before the append below is the index the new primitive will get.
      // Primitives are appended mesh by mesh, an order that the numbering in build_frame_info
      // depends on.
      record.primitives.at(k) = uint32_t(primitives.size());
      const auto& material = mesh.primitives[k].material_index;
      primitives.push_back(ScenePrimitive{
          .material = material ? std::optional(uint32_t(*material) + first_material) : std::nullopt,
          .asset = a,
          .mesh = uint32_t(j),
          .primitive = uint32_t(k)});
    }
    meshes.push_back(std::move(record));
  }

  std::vector<NodeHandle> handles;
  handles.reserve(asset.nodes.size());
  // All nodes are allocated before any is filled, because a child may stand before or after its
  // parent in the file; handles[n] then exists for every file index n.
  for (size_t n = 0; n < asset.nodes.size(); ++n) {
    handles.push_back(node_pool.allocate(SceneNode{}));
    nodes.push_back(handles.back());
  }
  for (size_t n = 0; n < asset.nodes.size(); ++n) {
    const gltf::Node& source = asset.nodes[n];
    SceneNode& target = node(handles[n]);
    if (source.mesh_index) target.mesh = uint32_t(*source.mesh_index) + first_mesh;
    target.transform = node_transform(source);
    target.name = source.name;
    target.kind = node_kind(source);
    // Children [4, 7, 2] give first_child 4, then 4 links to 7 and 7 to 2, whose next_sibling
    // stays empty. A node has a single next_sibling, so it can stand in only one child list; the
    // parser's forest check ensures that.
    for (size_t c = 0; c < source.children.size(); ++c) {
      const NodeHandle child = handles.at(source.children[c]);
      if (c == 0) target.first_child = child;
      SceneNode& child_node = node(child);
      child_node.parent = handles[n];
      if (c + 1 < source.children.size()) child_node.next_sibling = handles.at(source.children[c + 1]);
    }
  }

  // The asset number keeps root names of equally named files apart: "hall.gltf" imported first
  // yields "hall_0".
  const NodeHandle root = node_pool.allocate(SceneNode{
      .transform = IDENTITY_TRANSFORM, .kind = NodeKind::root,
      .name = scene_file.stem().string() + "_" + std::to_string(a)});
  nodes.push_back(root);

  std::optional<NodeHandle> previous;
  for (NodeHandle handle : handles) {
    SceneNode& orphan = node(handle);
    // Runs after the child links are complete, so a node without a parent here is a top-level node
    // of the file. These become the new root's children, chained in file order.
    if (orphan.parent) continue;
    orphan.parent = root;
    if (previous) {
      node(*previous).next_sibling = handle;
    } else {
      node(root).first_child = handle;
    }
    previous = handle;
  }

  // The parsed asset is moved away only now, since the loops above read from it. The record lands
  // at index `a`, which the textures, materials, meshes and primitives already store.
  assets.push_back(SceneAsset{.path = path,
                              .asset = std::move(asset),
                              .first_texture = first_texture,
                              .first_material = first_material,
                              .first_mesh = first_mesh,
                              .first_primitive = first_primitive,
                              .root = root,
                              .warnings = std::move(warnings)});
  return root;
}

// Only appends: a second call for the same tree would add each instance again. The start node's
// own transform is included, with `parent` applied on its left.
void Scene::compute_instance_transforms(NodeHandle start, const Transform4x3& parent) {
  // Depth-first with an explicit stack, so a deep hierarchy cannot exhaust
  // the call stack. A node's instance is appended once all its children
  // are done (post-order).
  struct Frame {
    NodeHandle handle;
    Transform4x3 world;
    std::optional<NodeHandle> next_child;
  };
  std::vector<Frame> stack;
  const auto push = [&](NodeHandle handle, const Transform4x3& parent_world) {
    const SceneNode& n = node(handle);
    stack.push_back(Frame{handle, multiply_transforms(parent_world, n.transform), n.first_child});
  };
  push(start, parent);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next_child) {
      const NodeHandle child = *top.next_child;
      // Steps on to the next sibling before descending, or the same child would be visited
      // forever. It must also precede the push, which can reallocate the stack and leave `top`
      // dangling; the loop fetches `top` afresh afterwards.
      top.next_child = node(child).next_sibling;
      const Transform4x3 world = top.world;
      push(child, world);
      continue;
    }
    // Nodes that show the same mesh add to one list, which makes them instances of the same draws.
    if (const auto mesh = node(top.handle).mesh) meshes.at(*mesh).instance_transforms.push_back(top.world);
    stack.pop_back();
  }
}

SceneDraws Scene::build_frame_info() const {
  SceneDraws info;
  info.scene_descriptor_address = device->get_buffer_device_address(scene_descriptor_buffer);
  info.index_buffer = indices_buffer;
  // Counts on across both output lists, so the index names a MeshDescriptor and not a position in
  // either list.
  uint32_t draw_index = 0;
  // Alpha-tested: the foliage materials by name, and every MASK material.
  const auto add = [&](const ScenePrimitive& primitive, const PrimitiveGeometry& geometry, uint32_t instances) {
    const SceneMaterial* material = primitive.material ? &materials.at(*primitive.material) : nullptr;
    // A primitive without a material goes to the ordinary draws.
    const bool alpha_tested = material && (is_foliage_material(material->name) || material->alpha_test);
    (alpha_tested ? info.foliage_draws : info.draws)
        .push_back(MeshDraw{.draw_index = draw_index++,
                            .vertex_count = geometry.vertex_count,
                            .index_count = geometry.index_count,
                            .first_index = geometry.first_index,
                            .instance_count = instances});
  };
  for (const SceneMesh& mesh : meshes) {
    for (uint32_t j = 0; j < mesh.primitive_count; ++j) {
      const ScenePrimitive& primitive = primitives.at(mesh.primitives.at(j));
      // value() throws if the load step has not set the geometry. The mirrored instances stand
      // last, so with 5 transforms of which 2 mirror, a count of 3 covers just the others. A draw
      // with 0 instances is still recorded and keeps the numbering in step.
      add(primitive, primitive.geometry.value(),
          uint32_t(mesh.instance_transforms.size()) - mesh.mirrored_instance_count);
    }
  }
  // Must follow the loop over the meshes, because the descriptors of variants come after those of
  // all primitives: with 10 primitives, variant 0 gets draw index 10.
  for (const PrimitiveVariant& variant : variants) {
    add(primitives.at(variant.primitive), variant.geometry, variant.instance_count);
  }
  return info;
}

}  // namespace qm
