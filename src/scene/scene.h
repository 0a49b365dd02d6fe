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

// One glTF image, used or not; after a file's images, the base colour
// variants its materials need (see Scene::load_gltf).
struct SceneTexture {
  uint32_t asset = 0;
  uint32_t image = 0;  // index in the file (not read when `solid`)
  std::vector<TextureUse> uses;
  std::optional<ImageId> image_id;  // set by the upload for loaded textures
  std::string name;
  // A variant's decoded texels are multiplied by `factor` (linear RGBA), and
  // with `alpha_cutoff` their alpha is remapped so that the renderer's fixed
  // alpha test keeps exactly those at or above the cutoff.
  std::array<float, 4> factor{1.0f, 1.0f, 1.0f, 1.0f};
  std::optional<float> alpha_cutoff;
  bool solid = false;  // no image: a single texel of white times `factor`
};

struct SceneMaterial {
  std::optional<uint32_t> base_colour_texture;  // scene texture index
  std::optional<uint32_t> normal_texture;       // scene texture index
  uint32_t asset = 0;
  uint32_t material = 0;  // index in the file
  std::string name;
  bool alpha_test = false;    // alphaMode MASK: drawn with the alpha-tested draws
  bool double_sided = false;  // back faces drawn too, lit from their side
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
  // Filled by the upload: the world transforms of the nodes that show the
  // mesh, the mirroring ones (negative determinant) last.
  std::vector<Transform4x3> instance_transforms;
  uint32_t primitive_count = 0;
  uint32_t asset = 0;
  uint32_t mesh = 0;  // index in the file
  std::string name;
  uint32_t mirrored_instance_count = 0;  // the last ones of instance_transforms
};

// A further draw of a loaded primitive, for what the pipelines (back faces
// culled, counter-clockwise fronts) cannot draw from the primitive itself:
// its mesh's mirrored instances, whose winding the mirror turns around, and
// the back faces of a double-sided material. The upload builds it from
// copies in the streams: the index range with its winding reversed where the
// draw needs it, the normals and tangents turned around for back faces (and
// the bitangent sign for mirrored instances); positions and texture
// coordinates are the primitive's own. Its MeshDescriptor follows those of
// all primitives, in variant order.
struct PrimitiveVariant {
  uint32_t primitive = 0;  // scene primitive index
  bool back_faces = false;
  bool mirrored = false;  // draws the mesh's mirrored instances, else the others
  // first_transform is set by the upload, as for primitives
  PrimitiveGeometry geometry;
  uint32_t first_instance = 0;  // of the mesh's instance transforms
  uint32_t instance_count = 0;
};

// An axis-aligned box in world space; empty while min > max.
struct SceneBounds {
  std::array<float, 3> min{1.0f, 1.0f, 1.0f};
  std::array<float, 3> max{-1.0f, -1.0f, -1.0f};
  bool empty() const { return min[0] > max[0]; }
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
  // What the renderer draws differently from what the file says (written to
  // standard error by the import, one line each).
  std::vector<std::string> warnings;
};

enum class GltfLoadError : uint32_t {
  file_unreadable = 0,    // reading the file into memory failed
  parse_failed = 1,       // the parser returned an error
  invalid_file_type = 2,  // neither JSON glTF nor GLB
};
// The code's name and meaning: "parse_failed (not a valid glTF asset)".
std::string_view describe(GltfLoadError error);

// Why an import failed: its code and, for parse_failed, the parser's reason
// and where in the file it lies.
struct GltfImportFailure {
  GltfLoadError error = GltfLoadError::file_unreadable;
  gltf::Error reason = gltf::Error::none;
  std::string detail;
};
// describe(error) with the parser's reason and detail added inside the
// brackets: "parse_failed (not a valid glTF asset: invalid glTF document:
// accessors[2]: ...)"; a required extension is named as one this renderer
// does not support.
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
  std::vector<PrimitiveVariant> variants;  // built by the upload
  SceneBounds bounds;  // of every instance of every loaded primitive, set by the upload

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
// Whether a transform mirrors (its linear part has a negative determinant).
bool mirrors(const Transform4x3& t);

// The rotation of a glTF file's y-up space into the world's z-up space:
// +y becomes +z and +z becomes -y (a quarter turn about x).
inline constexpr Transform4x3 Y_UP_TO_Z_UP = {1, 0, 0, 0, 0, 1, 0, -1, 0, 0, 0, 0};

// The material names whose primitives go to SceneDraws::foliage_draws
// (exact, case-sensitive).
bool is_foliage_material(const std::string& name);

}  // namespace qm
