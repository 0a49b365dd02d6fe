/*
 * Builds a complete forest scene in memory and writes it out as glTF with a binary buffer, PNG
 * textures and a map. write_forest_scene drives the work: it checks the camera path first, then
 * fills one Document with materials, meshes and nodes, and serializes it near the end. The parts
 * refer to each other by index into the Document's vectors, so entries are appended and not moved
 * or removed. Materials have to follow MaterialIndex, and meshes have to exist before the nodes
 * that show them.
 */
#include "forest_gen/forest_scene.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "forest_gen/forest_map.h"
#include "forest_gen/gltf_writer.h"
#include "forest_gen/mesh.h"
#include "forest_gen/textures.h"

namespace forest {

namespace {

using gltf_out::Document;
using gltf_out::Matrix;
using gltf_out::Node;
using gltf_out::Trs;

// Materials, one per texture pair, in this order.
enum MaterialIndex : size_t { GROUND, BARK, BIRCH_BARK, LEAVES, FERN, FERN_DARK, GRASS, GRASS_DRY, ROCK, MATERIALS };

// `foliage` ends up as the material's alpha_mask, which makes the writer emit an alpha-tested
// material.
struct MaterialDef {
  const char* name;
  bool foliage;
};
// Rows are looked up by MaterialIndex, so their order must match the enum and also the order of
// the jobs in make_textures. A new material needs an entry at the same position in all three.
constexpr std::array<MaterialDef, MATERIALS> MATERIAL_DEFS{{
    {"Ground", false},
    {"Bark", false},
    {"BirchBark", false},
    {"leaf1", true},
    {"Ferns", true},
    {"Ferns.001", true},
    {"Grass.001", true},
    {"Grass.002", true},
    {"Rock", false},
}};

// Results are collected in the order the jobs were started, not the order they finish, so
// textures[m] belongs to material m.
std::vector<TexturePair> make_textures() {
  // Independent pictures: drawn in parallel, each from its own seed.
  std::vector<std::future<TexturePair>> jobs;
  const auto job = [&](auto fn) { jobs.push_back(std::async(std::launch::async, fn)); };
  job(make_ground_texture);
  job(make_bark_texture);
  job(make_birch_bark_texture);
  job(make_leaf_texture);
  job([] { return make_fern_texture(0); });
  job([] { return make_fern_texture(1); });
  job([] { return make_grass_texture(0); });
  job([] { return make_grass_texture(1); });
  job(make_rock_texture);
  std::vector<TexturePair> textures;
  // get() waits for its job and rethrows an exception thrown inside it, so a failed picture stops
  // the export here.
  for (auto& j : jobs) textures.push_back(j.get());
  return textures;
}

// Rotation about the z axis as x, y, z, w. The half angle is what a quaternion needs: a yaw of PI
// / 2 gives about {0, 0, 0.707, 0.707}.
std::array<float, 4> yaw_quaternion(float yaw) { return {0.0f, 0.0f, std::sin(0.5f * yaw), std::cos(0.5f * yaw)}; }

// Column-major product of translation, yaw and uniform scale. With yaw PI / 2 and scale 2, c is
// about 0 and s is 2, so the local point (1, 0, 0) lands 2 units along +y from the position.
Matrix yaw_scale_matrix(const Placement& p) {
  const float c = std::cos(p.yaw) * p.scale;
  const float s = std::sin(p.yaw) * p.scale;
  return {c, s, 0.0f, 0.0f, -s, c, 0.0f, 0.0f, 0.0f, 0.0f, p.scale, 0.0f, p.position.x, p.position.y, p.position.z, 1.0f};
}

Matrix translation_matrix(Vec3 t) {
  return {1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, t.x, t.y, t.z, 1.0f};
}

// "Name.007": at least three digits.
std::string numbered(const std::string& base, size_t n) {
  // The size test guards an unsigned subtraction: 7 becomes "007", while 1234 has four digits and
  // 3 - 4 would wrap to a huge padding length.
  const std::string digits = std::to_string(n);
  return base + "." + std::string(digits.size() < 3 ? 3 - digits.size() : 0, '0') + digits;
}

// Builds the node tree. Instances are grouped by 8 x 8 unit tiles: category
// node (Trees, Rocks, ...) -> tile node -> instance node.
class SceneTree {
 public:
  // The root is created before any other node of the tree and becomes the scene's single entry
  // point. The Document is held by reference and must outlive the tree.
  explicit SceneTree(Document& doc) : doc_(doc) {
    root_ = add({"Forest", std::nullopt, {}, Trs{}});
    doc_.scene_nodes = {root_};
  }

  // Returns an index rather than a reference because a later push_back may reallocate the node
  // vector.
  size_t add(Node node) {
    doc_.nodes.push_back(std::move(node));
    return doc_.nodes.size() - 1;
  }
  // Links two existing nodes by index. glTF wants a strict tree, so a node should be attached to
  // one parent and only once.
  void attach(size_t parent, size_t child) { doc_.nodes[parent].children.push_back(child); }
  size_t root() const { return root_; }

  // A category node (Trees, Rocks, ...) below the root.
  size_t category(const std::string& name) {
    const size_t n = add({name, std::nullopt, {}, Trs{}});
    attach(root_, n);
    return n;
  }

  // The tile group of `category` that holds world position p; returns the
  // group and its origin, the tile's south-west corner. The group's
  // translation is a matrix when `matrix_tile` is set.
  std::pair<size_t, Vec3> tile(size_t category, Vec3 p, bool matrix_tile) {
    // floor, not a plain cast, keeps tiles 8 wide below -20 too: x = -21 gives -0.125 and so tile
    // -1, where truncation would merge it into tile 0. For x = 5.5, 25.5 / 8 = 3.19 gives tile 3,
    // whose origin is -20 + 24 = 4.
    const int tx = static_cast<int>(std::floor((p.x + 20.0f) / 8.0f));
    const int ty = static_cast<int>(std::floor((p.y + 20.0f) / 8.0f));
    const Vec3 origin{-20.0f + 8.0f * static_cast<float>(tx), -20.0f + 8.0f * static_cast<float>(ty), 0.0f};
    // The category is part of the key, so trees and rocks in the same square get separate groups.
    const auto key = std::make_tuple(category, tx, ty);
    auto it = tiles_.find(key);
    // Tiles are created on first use, so squares without instances add no nodes. The `matrix_tile`
    // choice counts only at that moment; later calls for the same tile return the existing node.
    if (it == tiles_.end()) {
      const std::string name = doc_.nodes[category].name + ".tile_" + std::to_string(tx) + "_" + std::to_string(ty);
      const size_t n = matrix_tile ? add({name, std::nullopt, {}, translation_matrix(origin)})
                                   : add({name, std::nullopt, {}, Trs{origin}});
      attach(category, n);
      it = tiles_.emplace(key, n).first;
    }
    return {it->second, origin};
  }

 private:
  Document& doc_;
  size_t root_ = 0;
  std::map<std::tuple<size_t, int, int>, size_t> tiles_;
};

// Indices into Document::meshes, filled by add_meshes and read by add_nodes.
struct MeshIds {
  size_t ground;
  std::array<size_t, SPECIES_COUNT> trees;
  std::array<size_t, ROCK_VARIANTS> rocks;
  size_t log;
  std::array<size_t, 2> ferns;
  std::array<size_t, 2> grass;
};

MeshIds add_meshes(Document& doc) {
  // Appends a mesh and returns its index. The primitives are moved in, because they carry the full
  // vertex and index data.
  const auto mesh = [&](const std::string& name, std::vector<gltf_out::Primitive> primitives) {
    doc.meshes.push_back({name, std::move(primitives)});
    return doc.meshes.size() - 1;
  };
  MeshIds ids{};
  ids.ground = mesh("Ground", {{build_ground(), GROUND}});
  const std::array<const char*, SPECIES_COUNT> names{"Oak", "Spruce", "Birch"};
  for (size_t s = 0; s < SPECIES_COUNT; ++s) {
    const TreeModel& model = tree_model(static_cast<Species>(s));
    const size_t bark = static_cast<Species>(s) == Species::birch ? BIRCH_BARK : BARK;
    // Wood and leaves are two primitives of one mesh, since a primitive has one material. One node
    // therefore shows the whole tree.
    ids.trees[s] = mesh(names[s], {{build_tree_wood(model), bark}, {build_tree_leaves(model), LEAVES}});
  }
  for (int r = 0; r < ROCK_VARIANTS; ++r) {
    ids.rocks[static_cast<size_t>(r)] = mesh(numbered("Rock", static_cast<size_t>(r)), {{build_rock(r), ROCK}});
  }
  ids.log = mesh("Log", {{build_log(), BARK}});
  ids.ferns = {mesh("Fern", {{build_fern(0), FERN}}), mesh("FernTall", {{build_fern(1), FERN_DARK}})};
  ids.grass = {mesh("Grass", {{build_grass(0), GRASS}}), mesh("GrassDry", {{build_grass(1), GRASS_DRY}})};
  return ids;
}

// Turns the layout into nodes. Instances below a tile store their position relative to the tile's
// origin, because glTF multiplies parent and child transforms: x = 5.5 in the tile at 4 is stored
// as 1.5. Using the world position there would apply the origin twice.
void add_nodes(Document& doc, const ForestLayout& layout, const MeshIds& ids) {
  SceneTree tree(doc);
  tree.attach(tree.root(), tree.add({"Ground", ids.ground, {}, Trs{}}));

  // Trees: matrix tiles, TRS instances.
  const size_t trees = tree.category("Trees");
  for (size_t i = 0; i < layout.trees.size(); ++i) {
    const TreeInstance& t = layout.trees[i];
    const auto [tile, origin] = tree.tile(trees, t.placement.position, true);
    const size_t mesh = ids.trees[static_cast<size_t>(t.species)];
    // The number is the index in the whole tree list, so it runs on across species and the names
    // stay distinct.
    tree.attach(tile, tree.add({numbered(doc.meshes[mesh].name, i), mesh, {},
                                Trs{t.placement.position - origin, yaw_quaternion(t.placement.yaw), t.placement.scale}}));
  }
  // Rocks: TRS tiles, matrix instances.
  const size_t rocks = tree.category("Rocks");
  for (size_t i = 0; i < layout.rocks.size(); ++i) {
    const RockInstance& r = layout.rocks[i];
    const auto [tile, origin] = tree.tile(rocks, r.placement.position, false);
    // A copy, because the layout is const and the position has to become relative to the tile
    // before the matrix is built.
    Placement local = r.placement;
    local.position = local.position - origin;
    tree.attach(tile, tree.add({numbered("Rock", i), ids.rocks[static_cast<size_t>(r.variant)], {},
                                yaw_scale_matrix(local)}));
  }
  const size_t logs = tree.category("Logs");
  for (size_t i = 0; i < layout.logs.size(); ++i) {
    const Placement& l = layout.logs[i];
    // Logs hang directly below their category without tiles, so their positions stay in world
    // units.
    tree.attach(logs, tree.add({numbered("Log", i), ids.log, {}, Trs{l.position, yaw_quaternion(l.yaw), l.scale}}));
  }
  // Undergrowth: matrix tiles, TRS instances.
  const size_t ferns = tree.category("Ferns");
  for (size_t i = 0; i < layout.ferns.size(); ++i) {
    const PlantInstance& f = layout.ferns[i];
    const auto [tile, origin] = tree.tile(ferns, f.placement.position, true);
    tree.attach(tile, tree.add({numbered("Fern", i), ids.ferns[static_cast<size_t>(f.variant)], {},
                                Trs{f.placement.position - origin, yaw_quaternion(f.placement.yaw), f.placement.scale}}));
  }
  const size_t grass = tree.category("Grass");
  for (size_t i = 0; i < layout.grass.size(); ++i) {
    const PlantInstance& g = layout.grass[i];
    const auto [tile, origin] = tree.tile(grass, g.placement.position, true);
    tree.attach(tile, tree.add({numbered("Grass", i), ids.grass[static_cast<size_t>(g.variant)], {},
                                Trs{g.placement.position - origin, yaw_quaternion(g.placement.yaw), g.placement.scale}}));
  }
}

// The smallest clearance of the camera path (sampled every 10 ms) from any
// solid of the layout and from the ground.
float path_clearance(const ForestLayout& layout) {
  // Obstacles are treated as capsules: the distance to the segment a-b minus the radius. The
  // result is negative when a sample lies inside one. Ground clearance is measured straight down,
  // as the height above the terrain.
  const std::vector<Obstacle> obstacles = forest_obstacles(layout);
  float clearance = 1e9f;
  for (const Vec3& p : sample_camera_path(0.01f)) {
    clearance = std::min(clearance, p.z - terrain_height(p.x, p.y));
    for (const Obstacle& o : obstacles) clearance = std::min(clearance, distance_to_segment(p, o.a, o.b) - o.radius);
  }
  return clearance;
}

void write_bytes(const std::filesystem::path& path, const void* data, size_t size) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  // A failed open leaves the stream in a failed state, so this one test covers both opening and
  // writing.
  if (!file) throw std::runtime_error("[ERROR][forest::write_forest_scene()] Cannot write " + path.string());
}

}  // namespace

SceneStats write_forest_scene(const std::filesystem::path& directory) {
  const ForestLayout& layout = forest_layout();
  SceneStats stats;
  // Checked before the directory is created, so a rejected layout leaves the disk untouched.
  stats.path_clearance = path_clearance(layout);
  if (stats.path_clearance < 0.3f) {
    throw std::runtime_error("[ERROR][forest::write_forest_scene()] The camera path comes within " +
                             std::to_string(stats.path_clearance) + " of a solid or the ground");
  }
  std::filesystem::create_directories(directory);

  Document doc;
  const std::vector<TexturePair> textures = make_textures();
  for (size_t m = 0; m < MATERIALS; ++m) {
    const TexturePair& t = textures[m];
    // Colour first, then normal: this order puts material m's pictures at image indices 2m and 2m
    // + 1, which the material below relies on. LEAVES is 3, so it uses images 6 and 7.
    for (const auto& [suffix, image] : {std::pair{"_color.png", &t.colour}, std::pair{"_normal.png", &t.normal}}) {
      const std::string uri = t.name + suffix;
      const std::vector<uint8_t> png = encode_png(*image);
      write_bytes(directory / uri, png.data(), png.size());
      stats.bytes += png.size();
      doc.image_uris.push_back(uri);
    }
    doc.materials.push_back({MATERIAL_DEFS[m].name, 2 * m, 2 * m + 1, MATERIAL_DEFS[m].foliage});
  }
  const MeshIds ids = add_meshes(doc);
  add_nodes(doc, layout, ids);

  // Counts the nodes that show each mesh, for the drawn triangle total. A mesh of 100 triangles
  // shown by 5 nodes adds 500 to `triangles` and 100 to `triangles_unique`.
  std::vector<size_t> instances(doc.meshes.size(), 0);
  for (const Node& n : doc.nodes) {
    if (n.mesh) ++instances[*n.mesh];
    if (n.mesh) ++stats.mesh_nodes;
  }
  for (size_t m = 0; m < doc.meshes.size(); ++m) {
    for (const auto& p : doc.meshes[m].primitives) {
      stats.triangles += p.mesh.triangle_count() * instances[m];
      stats.triangles_unique += p.mesh.triangle_count();
      ++stats.primitives;
    }
  }
  stats.meshes = doc.meshes.size();
  stats.materials = doc.materials.size();
  stats.nodes = doc.nodes.size();

  // The name given here is written into the JSON and must equal the file name used for the buffer
  // below, or a viewer cannot find the geometry.
  const gltf_out::Files files = gltf_out::serialize(doc, "forest_leaves_twofaced.bin");
  write_bytes(directory / "forest_leaves_twofaced.bin", files.bin.data(), files.bin.size());
  write_bytes(directory / "forest_leaves_twofaced.gltf", files.json.data(), files.json.size());
  const std::vector<uint8_t> map = encode_png(draw_forest_map(layout));
  write_bytes(directory / "map.png", map.data(), map.size());
  stats.bytes += files.bin.size() + files.json.size() + map.size();
  return stats;
}

}  // namespace forest
