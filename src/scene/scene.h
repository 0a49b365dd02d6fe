#pragma once
// The CPU-side scene: the imported glTF files, the node graph and the records
// of meshes, primitives, materials and textures, all in lists shared by every
// imported file. Indices stored in the records are indices into these common
// lists unless a field says it counts in the file.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/ids.h"
#include "core/resource_pool.h"
#include "gltf/gltf.h"
#include "scene/scene_draws.h"

namespace qm {

struct Device;

// Four columns of three floats, column after column; the implied fourth row
// is (0, 0, 0, 1).
using Transform4x3 = std::array<float, 12>;
inline constexpr Transform4x3 IDENTITY_TRANSFORM = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};

// A node of the scene's node pool: its slot index and version, as the
// resource ids are.
struct NodeTag;
using NodeHandle = Id<NodeTag>;

enum class NodeKind : uint32_t { root = 0, group = 1, light = 2, camera = 3, mesh = 4, empty = 5 };

struct SceneNode {
  Transform4x3 transform{};  // relative to the parent
  std::optional<NodeHandle> first_child;
  std::optional<NodeHandle> next_sibling;
  std::optional<NodeHandle> parent;  // empty only for root nodes
  std::optional<uint32_t> mesh;      // scene mesh index
  NodeKind kind = NodeKind::empty;
  std::string name;
};

// Same slot design as the device's resource pools: insert appends or reuses
// the last freed slot. Nodes are never removed while the program runs.
using NodePool = ResourcePool<SceneNode, NodeHandle>;

struct TextureUse {
  bool base_colour = false;
  bool normal = false;
  uint32_t material = 0;  // scene material index
};

// One glTF image, used or not.
struct SceneTexture {
  uint32_t asset = 0;
  uint32_t image = 0;  // index in the file
  std::vector<TextureUse> uses;
  std::optional<ImageId> image_id;  // set by the upload for loaded textures
  std::string name;
};

struct SceneMaterial {
  std::optional<uint32_t> base_colour_texture;  // scene texture index
  std::optional<uint32_t> normal_texture;       // scene texture index
  uint32_t asset = 0;
  uint32_t material = 0;  // index in the file
  std::string name;
};

// Offsets count elements of their stream, not bytes.
struct PrimitiveGeometry {
  uint32_t vertex_count = 0;
  uint32_t first_position = 0;
  uint32_t first_uv = 0;
  uint32_t first_tangent = 0;
  uint32_t first_normal = 0;
  uint32_t index_count = 0;
  uint32_t first_index = 0;
  uint32_t first_transform = 0;  // set by the upload
};

struct ScenePrimitive {
  std::optional<uint32_t> material;  // scene material index
  uint32_t asset = 0;
  uint32_t mesh = 0;       // glTF mesh index in the file
  uint32_t primitive = 0;  // index within that glTF mesh
  std::optional<PrimitiveGeometry> geometry;  // set by the load step
};

inline constexpr uint32_t MAX_MESH_PRIMITIVES = 105;

struct SceneMesh {
  // Scene primitive indices; the first primitive_count entries are used.
  std::array<uint32_t, MAX_MESH_PRIMITIVES> primitives{};
  std::vector<Transform4x3> instance_transforms;  // filled by the upload
  uint32_t primitive_count = 0;
  uint32_t asset = 0;
  uint32_t mesh = 0;  // index in the file
  std::string name;
};

// One imported glTF file.
struct SceneAsset {
  std::filesystem::path path;
  gltf::Asset asset;
  uint32_t first_texture = 0;
  uint32_t first_material = 0;
  uint32_t first_mesh = 0;
  uint32_t first_primitive = 0;
  NodeHandle root;
};

enum class GltfLoadError : uint32_t {
  file_unreadable = 0,    // reading the file into memory failed
  parse_failed = 1,       // the parser returned an error
  invalid_file_type = 2,  // neither JSON glTF nor GLB
};
// The code's name and meaning: "parse_failed (not a valid glTF asset)".
std::string_view describe(GltfLoadError error);

// Why an import failed: its code and, for parse_failed, the parser's reason.
struct GltfImportFailure {
  GltfLoadError error = GltfLoadError::file_unreadable;
  gltf::Error reason = gltf::Error::none;
};
// describe(error) with the parser's reason added inside the brackets:
// "parse_failed (not a valid glTF asset: invalid GLB container)".
std::string describe(const GltfImportFailure& failure);

struct Scene {
  BufferId transforms_buffer;        // "gpu_mesh_transforms"
  BufferId positions_buffer;         // "gpu_mesh_positions"
  BufferId tangents_buffer;          // "gpu_mesh_tangents"
  BufferId normals_buffer;           // "gpu_mesh_normals"
  BufferId uvs_buffer;               // "gpu_mesh_uvs"
  BufferId indices_buffer;           // "gpu_mesh_indices"
  BufferId mesh_descriptors_buffer;  // "gpu_mesh_descriptors"
  BufferId materials_buffer;         // "gpu_materials_descriptor"
  BufferId scene_descriptor_buffer;  // "gpu_scene_descriptor"
  NodePool node_pool;
  std::vector<NodeHandle> nodes;  // creation order: per file its nodes, then its root
  std::vector<SceneAsset> assets;
  std::vector<SceneTexture> textures;
  std::vector<SceneMaterial> materials;
  std::vector<ScenePrimitive> primitives;
  std::vector<SceneMesh> meshes;
  std::shared_ptr<Device> device;

  explicit Scene(std::shared_ptr<Device> device);
  ~Scene();
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  // Imports one glTF file (JSON or GLB) and returns its root node. Reads no
  // vertex data and no pixels. On an error the scene is unchanged: a file
  // that cannot be read or parsed returns its failure; a parsed file the
  // scene cannot hold throws, naming the file and what is wrong
  // (std::out_of_range for a mesh of more than MAX_MESH_PRIMITIVES
  // primitives, std::runtime_error for a material texture without an image).
  std::variant<NodeHandle, GltfImportFailure> load_gltf(const std::filesystem::path& assets_directory,
                                                        const std::filesystem::path& scene_file);

  // Appends parent x node transform (and so on down the tree) to the
  // instance transforms of every mesh shown below `node`, children before
  // their parent, siblings in link order.
  void compute_instance_transforms(NodeHandle node, const Transform4x3& parent);

  // The scene part of the renderer's input (FrameInfo, renderer/frame_info.h).
  SceneDraws build_frame_info() const;

  // The node of a handle this scene created; std::out_of_range otherwise.
  SceneNode& node(NodeHandle handle);
  const SceneNode& node(NodeHandle handle) const;
};

// a x b of two affine transforms, in 4x4 float arithmetic.
Transform4x3 multiply_transforms(const Transform4x3& a, const Transform4x3& b);

// The material names whose primitives go to FrameInfo::foliage_draws
// (exact, case-sensitive).
bool is_foliage_material(const std::string& name);

}  // namespace qm
