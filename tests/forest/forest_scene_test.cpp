// The generated forest scene: deterministic output, what the project's glTF
// reader and FreeImage make of it, the properties the renderer relies on,
// and the Khronos validator's verdict where it is installed.
#include <FreeImage.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "forest_gen/forest_layout.h"
#include "gltf/gltf.h"

namespace {

namespace fs = std::filesystem;
using forest::Vec3;

// A file that cannot be opened yields an empty vector, not an error, so callers notice a missing
// file through a later check on the contents.
std::vector<char> read_file(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The quotes keep a path with spaces, such as "second run", in one argument. Only standard output
// is dropped, so the generator's error messages still reach the test log. The result is 0 on
// success.
int run_generator(const fs::path& out) {
  const std::string command = std::string(FOREST_GEN_EXE) + " '" + out.string() + "' > /dev/null";
  return std::system(command.c_str());
}

// One generated scene, shared by the tests of this file.
class ForestScene : public testing::Test {
 protected:
  // Runs once before the first test of the suite. A failed ASSERT returns from here early and
  // leaves asset_ null, which SetUp then turns into a failure of each test.
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time out of each other's
    // directories; the removal below clears leftovers from an earlier process that had the same
    // id.
    dir_ = new fs::path(fs::temp_directory_path() / ("forest_scene_test_" + std::to_string(getpid())));
    fs::remove_all(*dir_);
    ASSERT_EQ(run_generator(*dir_), 0);
    qm::gltf::DataBuffer data;
    ASSERT_TRUE(data.load_from_file(*dir_ / "forest_leaves_twofaced.gltf"));
    qm::gltf::Parser parser;
    auto result = parser.load_gltf(data, *dir_);
    ASSERT_EQ(result.error(), qm::gltf::Error::none);
    asset_ = new qm::gltf::Asset(std::move(result.get()));
    // The accessor helpers below decode these raw bytes themselves. They take each buffer view to
    // lie in this one file and do not look at the view's buffer index.
    const std::vector<char> bin = read_file(*dir_ / "forest_leaves_twofaced.bin");
    bin_ = new std::vector<char>(bin);
  }
  static void TearDownTestSuite() {
    // dir_ is assigned first in the setup, so it is valid here even after a failed setup, and
    // deleting the pointers that are still null does nothing.
    fs::remove_all(*dir_);
    delete dir_;
    delete asset_;
    delete bin_;
  }

  // A fatal failure in SetUp makes GoogleTest skip the test body, so the bodies can use asset_
  // without checking it.
  void SetUp() override { ASSERT_NE(asset_, nullptr) << "generating or parsing the scene failed"; }

  static const qm::gltf::Asset& asset() { return *asset_; }

  // The elements of a float accessor.
  template <size_t N>
  static std::vector<std::array<float, N>> floats(size_t accessor) {
    const qm::gltf::Accessor& a = asset_->accessors.at(accessor);
    EXPECT_EQ(a.component_type, qm::gltf::ComponentType::float_);
    EXPECT_EQ(qm::gltf::component_count(a.type), N);
    const qm::gltf::BufferView& view = asset_->buffer_views.at(a.buffer_view.value());
    std::vector<std::array<float, N>> out(a.count);
    // The block copy relies on tightly packed elements: the view's stride is not consulted. The
    // start is the view's offset in the buffer plus the accessor's offset in the view.
    std::memcpy(out.data(), bin_->data() + view.byte_offset + a.byte_offset, a.count * N * sizeof(float));
    return out;
  }

  // Widens 16-bit indices to 32 bits so that callers handle one type. A component type other than
  // unsigned short is read as 4 bytes per index; EveryPrimitiveHasWhatTheLoaderNeeds checks that
  // only these two widths occur.
  static std::vector<uint32_t> indices(size_t accessor) {
    const qm::gltf::Accessor& a = asset_->accessors.at(accessor);
    const qm::gltf::BufferView& view = asset_->buffer_views.at(a.buffer_view.value());
    const char* p = bin_->data() + view.byte_offset + a.byte_offset;
    std::vector<uint32_t> out(a.count);
    for (size_t i = 0; i < a.count; ++i) {
      if (a.component_type == qm::gltf::ComponentType::unsigned_short) {
        uint16_t v;
        // memcpy reads the value without requiring the char pointer to be aligned for it.
        std::memcpy(&v, p + 2 * i, 2);
        out[i] = v;
      } else {
        std::memcpy(&out[i], p + 4 * i, 4);
      }
    }
    return out;
  }

  static const qm::gltf::Material& material_of(const qm::gltf::Primitive& p) {
    return asset_->materials.at(p.material_index.value());
  }

  // The match is by exact name. A new foliage material has to be added here, or it escapes the
  // two-faced check and its colour image is expected to have no alpha.
  static bool is_foliage(const std::string& name) {
    return name == "leaf1" || name == "Ferns" || name == "Ferns.001" || name == "Grass.001" || name == "Grass.002";
  }

  static fs::path* dir_;
  static qm::gltf::Asset* asset_;
  static std::vector<char>* bin_;
};

fs::path* ForestScene::dir_ = nullptr;
qm::gltf::Asset* ForestScene::asset_ = nullptr;
std::vector<char>* ForestScene::bin_ = nullptr;

TEST_F(ForestScene, TwoRunsWriteIdenticalFiles) {
  // The second run writes into a subdirectory of the first, so the suite's teardown removes it
  // even if this test stops early.
  const fs::path second = *dir_ / "second run";
  ASSERT_EQ(run_generator(second), 0);
  std::set<std::string> first_names;
  std::set<std::string> second_names;
  uintmax_t total = 0;
  for (const auto& e : fs::directory_iterator(*dir_)) {
    // The filter leaves out the "second run" directory itself, which has no counterpart in the
    // second set of names.
    if (e.is_regular_file()) first_names.insert(e.path().filename().string());
  }
  for (const auto& e : fs::directory_iterator(second)) second_names.insert(e.path().filename().string());
  EXPECT_EQ(first_names, second_names);
  for (const std::string& name : first_names) {
    EXPECT_EQ(read_file(*dir_ / name), read_file(second / name)) << name;
    total += fs::file_size(*dir_ / name);
  }
  EXPECT_TRUE(first_names.count("map.png"));
  EXPECT_LT(total, 64u * 1024 * 1024);
  fs::remove_all(second);
}

TEST_F(ForestScene, HasTheExpectedMeshesMaterialsAndInstances) {
  const qm::gltf::Asset& a = asset();
  EXPECT_EQ(a.meshes.size(), 12u);
  size_t primitives = 0;
  bool mixed_mesh = false;
  for (const qm::gltf::Mesh& m : a.meshes) {
    EXPECT_LE(m.primitives.size(), 105u);
    primitives += m.primitives.size();
    std::set<size_t> materials;
    for (const auto& p : m.primitives) materials.insert(p.material_index.value());
    // At least one mesh has to combine primitives of different materials, so that the scene
    // exercises material changes within a mesh.
    mixed_mesh = mixed_mesh || materials.size() > 1;
  }
  EXPECT_EQ(primitives, 15u);
  EXPECT_TRUE(mixed_mesh);

  std::set<std::string> names;
  for (const qm::gltf::Material& m : a.materials) names.insert(m.name);
  EXPECT_EQ(a.materials.size(), 9u);
  for (const char* name : {"leaf1", "Ferns", "Ferns.001", "Grass.001", "Grass.002"}) EXPECT_TRUE(names.count(name)) << name;

  const forest::ForestLayout& layout = forest::forest_layout();
  size_t mesh_nodes = 0;
  std::vector<size_t> shown(a.meshes.size(), 0);
  for (const qm::gltf::Node& n : a.nodes) {
    if (n.mesh_index) ++shown.at(*n.mesh_index);
    if (n.mesh_index) ++mesh_nodes;
  }
  // One mesh node is expected per placed instance in the layout, plus a single node that belongs
  // to none of these lists.
  EXPECT_EQ(mesh_nodes,
            1 + layout.trees.size() + layout.rocks.size() + layout.logs.size() + layout.ferns.size() + layout.grass.size());
  EXPECT_GE(layout.trees.size(), 60u);
  for (size_t m = 0; m < a.meshes.size(); ++m) {
    // A mesh that no node refers to would be stored but not drawn.
    EXPECT_GE(shown[m], 1u) << a.meshes[m].name;
  }
}

TEST_F(ForestScene, NodeTreeIsDeepAndMixesMatricesAndTrs) {
  const qm::gltf::Asset& a = asset();
  ASSERT_EQ(a.scenes.size(), 1u);
  size_t deepest = 0;
  std::set<size_t> matrix_depths;
  std::set<size_t> trs_depths;
  std::vector<std::pair<size_t, size_t>> stack;
  for (size_t root : a.scenes[0].nodes) stack.push_back({root, 1});
  size_t visited = 0;
  while (!stack.empty()) {
    // The pair is copied, not referenced, because pop_back destroys the stack's element before
    // node and depth are used.
    const auto [node, depth] = stack.back();
    stack.pop_back();
    ++visited;
    const qm::gltf::Node& n = a.nodes.at(node);
    if (n.mesh_index) deepest = std::max(deepest, depth);
    (std::holds_alternative<qm::gltf::Matrix>(n.transform) ? matrix_depths : trs_depths).insert(depth);
    for (size_t c : n.children) stack.push_back({c, depth + 1});
  }
  // A node with two parents would be counted twice and an unreachable one not at all.
  EXPECT_EQ(visited, a.nodes.size());  // a tree: every node reached once
  // Roots have depth 1 and only nodes with a mesh count, so some mesh sits below at least three
  // ancestors and its world transform is a product of four or more local ones.
  EXPECT_GE(deepest, 4u);
  EXPECT_FALSE(matrix_depths.empty());
  EXPECT_FALSE(trs_depths.empty());
}

TEST_F(ForestScene, EveryPrimitiveHasWhatTheLoaderNeeds) {
  const qm::gltf::Asset& a = asset();
  size_t triangles = 0;
  for (const qm::gltf::Mesh& m : a.meshes) {
    for (const qm::gltf::Primitive& p : m.primitives) {
      SCOPED_TRACE(m.name);
      ASSERT_TRUE(p.indices_accessor);
      const qm::gltf::Accessor& ia = a.accessors.at(*p.indices_accessor);
      EXPECT_TRUE(ia.component_type == qm::gltf::ComponentType::unsigned_short ||
                  ia.component_type == qm::gltf::ComponentType::unsigned_int);
      EXPECT_EQ(ia.type, qm::gltf::AccessorType::scalar);
      ASSERT_TRUE(ia.buffer_view);
      const auto* position = p.find_attribute("POSITION");
      const auto* uv = p.find_attribute("TEXCOORD_0");
      const auto* normal = p.find_attribute("NORMAL");
      const auto* tangent = p.find_attribute("TANGENT");
      // Fatal, because the pointers are dereferenced right below.
      ASSERT_TRUE(position && uv && normal && tangent);
      const auto positions = floats<3>(position->accessor);
      const auto normals = floats<3>(normal->accessor);
      const auto tangents = floats<4>(tangent->accessor);
      EXPECT_EQ(floats<2>(uv->accessor).size(), positions.size());
      ASSERT_EQ(normals.size(), positions.size());
      ASSERT_EQ(tangents.size(), positions.size());
      // Normal and tangent have to be unit length and perpendicular to each other. The tangent's
      // fourth component is the sign that gives the bitangent its direction, so only 1 and -1 are
      // valid.
      for (size_t i = 0; i < normals.size(); ++i) {
        const Vec3 n{normals[i][0], normals[i][1], normals[i][2]};
        const Vec3 t{tangents[i][0], tangents[i][1], tangents[i][2]};
        ASSERT_NEAR(forest::length(n), 1.0f, 1e-4f);
        ASSERT_NEAR(forest::length(t), 1.0f, 1e-4f);
        ASSERT_NEAR(forest::dot(n, t), 0.0f, 1e-3f);
        ASSERT_TRUE(tangents[i][3] == 1.0f || tangents[i][3] == -1.0f);
      }
      const auto idx = indices(*p.indices_accessor);
      // The indices form a plain triangle list, three per triangle; FoliageCardsAreTwoFaced steps
      // through them in threes.
      ASSERT_EQ(idx.size() % 3, 0u);
      for (uint32_t i : idx) ASSERT_LT(i, positions.size());
      triangles += idx.size() / 3;

      const qm::gltf::Material& mat = material_of(p);
      ASSERT_TRUE(mat.base_color_texture);
      ASSERT_TRUE(mat.normal_texture);
    }
  }
  EXPECT_GT(triangles, 10000u);
}

// Every triangle of a foliage primitive has a twin on the same three
// positions with the opposite winding, so back-face culling shows both faces.
TEST_F(ForestScene, FoliageCardsAreTwoFaced) {
  const qm::gltf::Asset& a = asset();
  size_t foliage_primitives = 0;
  for (const qm::gltf::Mesh& m : a.meshes) {
    for (const qm::gltf::Primitive& p : m.primitives) {
      if (!is_foliage(material_of(p).name)) continue;
      ++foliage_primitives;
      const auto positions = floats<3>(p.find_attribute("POSITION")->accessor);
      const auto normals = floats<3>(p.find_attribute("NORMAL")->accessor);
      const auto idx = indices(*p.indices_accessor);
      using Tri = std::array<std::array<float, 3>, 3>;
      // Counts triangles by corner positions, not by indices, because the two faces can use
      // separate vertices with opposite normals. Positions are compared exactly, so a twin has to
      // repeat the same float values.
      std::map<Tri, int> windings;
      for (size_t t = 0; t < idx.size(); t += 3) {
        Tri tri{positions[idx[t]], positions[idx[t + 1]], positions[idx[t + 2]]};
        // Rotate so the smallest corner comes first: one key per winding.
        const size_t first = static_cast<size_t>(std::min_element(tri.begin(), tri.end()) - tri.begin());
        // Rotation keeps the cyclic order. With corners A < B < C, the triangles A,B,C and B,C,A
        // both get the key A,B,C, while the opposite face C,B,A becomes A,C,B.
        std::rotate(tri.begin(), tri.begin() + static_cast<long>(first), tri.end());
        ++windings[tri];
        // The vertex normals face the side the triangle is wound toward.
        const Vec3 a0{positions[idx[t]][0], positions[idx[t]][1], positions[idx[t]][2]};
        const Vec3 a1{positions[idx[t + 1]][0], positions[idx[t + 1]][1], positions[idx[t + 1]][2]};
        const Vec3 a2{positions[idx[t + 2]][0], positions[idx[t + 2]][1], positions[idx[t + 2]][2]};
        const Vec3 n{normals[idx[t]][0], normals[idx[t]][1], normals[idx[t]][2]};
        // The cross product points to the side from which the corners run counter-clockwise. Only
        // the first corner's normal is compared, and a triangle without area gives 0 and fails.
        EXPECT_GT(forest::dot(forest::cross(a1 - a0, a2 - a0), n), 0.0f) << m.name;
      }
      for (const auto& [tri, count] : windings) {
        // Swapping the last two corners reverses the winding and leaves the smallest corner first,
        // so the result is already a valid key.
        const Tri reversed{tri[0], tri[2], tri[1]};
        const auto twin = windings.find(reversed);
        ASSERT_NE(twin, windings.end()) << m.name;
        // Equal counts cover cards that coincide: two identical front faces need two back faces.
        EXPECT_EQ(twin->second, count) << m.name;
      }
    }
  }
  EXPECT_EQ(foliage_primitives, 7u);
}

TEST_F(ForestScene, TexturesDecodeWithFreeImage) {
  const qm::gltf::Asset& a = asset();
  EXPECT_EQ(a.images.size(), 18u);
  std::set<size_t> foliage_colour;
  for (const qm::gltf::Material& m : a.materials) {
    // Follows material to texture to image, since the bit depth is checked per image below.
    if (is_foliage(m.name)) foliage_colour.insert(a.textures.at(m.base_color_texture->texture_index).image_index.value());
  }
  for (size_t i = 0; i < a.images.size(); ++i) {
    const auto* source = std::get_if<qm::gltf::SourceUri>(&a.images[i].data);
    // Images have to be separate files; one embedded in a buffer view gives a null pointer here.
    ASSERT_NE(source, nullptr);
    std::vector<char> bytes = read_file(*dir_ / source->uri.fspath());
    // FreeImage reads from the vector's storage without copying it, so bytes has to outlive the
    // memory handle, which is closed at the end of the iteration.
    FIMEMORY* memory = FreeImage_OpenMemory(reinterpret_cast<BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()));
    ASSERT_EQ(FreeImage_GetFileTypeFromMemory(memory, 0), FIF_PNG);
    FIBITMAP* bitmap = FreeImage_LoadFromMemory(FIF_PNG, memory, 0);
    ASSERT_NE(bitmap, nullptr) << source->uri.raw();
    // FIT_BITMAP is the standard type with up to 8 bits per channel, which rules out 16-bit and
    // float images.
    EXPECT_EQ(FreeImage_GetImageType(bitmap), FIT_BITMAP);
    // Foliage colour carries alpha; the rest is plain RGB.
    EXPECT_EQ(FreeImage_GetBPP(bitmap), foliage_colour.count(i) ? 32u : 24u) << source->uri.raw();
    const unsigned w = FreeImage_GetWidth(bitmap);
    const unsigned h = FreeImage_GetHeight(bitmap);
    EXPECT_GE(std::min(w, h), 256u);
    // Zero only for powers of two: 256 & 255 is 0, whereas 300 & 299 is 296.
    EXPECT_EQ(w & (w - 1), 0u);
    EXPECT_EQ(h & (h - 1), 0u);
    FreeImage_Unload(bitmap);
    FreeImage_CloseMemory(memory);
  }
}

// The obstacle list that the camera-path test trusts really encloses the
// rocks and the trees' wood as the scene draws them.
TEST_F(ForestScene, ObstaclesEncloseRocksAndWood) {
  const qm::gltf::Asset& a = asset();
  const forest::ForestLayout& layout = forest::forest_layout();
  const std::vector<forest::Obstacle> obstacles = forest::forest_obstacles(layout);

  // World matrices of all nodes (column-major 4x4).
  using Mat = std::array<float, 16>;
  // Returns l * r, which applies r first, so a parent goes on the left and its child on the right.
  // The zeroed result matters because the products are summed into it.
  const auto multiply = [](const Mat& l, const Mat& r) {
    Mat out{};
    for (int c = 0; c < 4; ++c) {
      for (int row = 0; row < 4; ++row) {
        for (int k = 0; k < 4; ++k) out[c * 4 + row] += l[k * 4 + row] * r[c * 4 + k];
      }
    }
    return out;
  };
  // A matrix node is used as it stands. For the other form this builds translation * rotation *
  // scale, with the quaternion in x, y, z, w order and each rotation column multiplied by its axis
  // scale. A quarter turn about z (z = w = 0.7071) gives the first column 0, 1, 0, so x turns into
  // y.
  const auto local = [](const qm::gltf::Node& n) -> Mat {
    if (const auto* m = std::get_if<qm::gltf::Matrix>(&n.transform)) return *m;
    const auto& t = std::get<qm::gltf::TRS>(n.transform);
    const float x = t.rotation[0], y = t.rotation[1], z = t.rotation[2], w = t.rotation[3];
    const auto& s = t.scale;
    return {(1 - 2 * (y * y + z * z)) * s[0], 2 * (x * y + z * w) * s[0], 2 * (x * z - y * w) * s[0], 0,
            2 * (x * y - z * w) * s[1], (1 - 2 * (x * x + z * z)) * s[1], 2 * (y * z + x * w) * s[1], 0,
            2 * (x * z + y * w) * s[2], 2 * (y * z - x * w) * s[2], (1 - 2 * (x * x + y * y)) * s[2], 0,
            t.translation[0], t.translation[1], t.translation[2], 1};
  };
  std::vector<Mat> world(a.nodes.size());
  std::vector<std::pair<size_t, Mat>> stack;
  const Mat identity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  for (size_t root : a.scenes.at(0).nodes) stack.push_back({root, identity});
  while (!stack.empty()) {
    const auto [node, parent] = stack.back();
    stack.pop_back();
    world[node] = multiply(parent, local(a.nodes[node]));
    // A child is pushed only after its parent's world matrix is final, and it carries its own copy
    // of that matrix.
    for (size_t c : a.nodes[node].children) stack.push_back({c, world[node]});
  }

  // Obstacles are listed tree by tree (wood segments in order), then rocks, then logs.
  std::vector<std::pair<size_t, size_t>> tree_range;
  // After the loop this is the index of the first rock. Two trees with 5 and 3 wood segments get
  // the ranges 0 to 5 and 5 to 8, ends excluded, and at becomes 8; rock 2 is then obstacle 10, and
  // with 4 rocks log 0 is obstacle 12.
  size_t at = 0;
  for (const forest::TreeInstance& t : layout.trees) {
    const size_t n = forest::tree_model(t.species).wood.size();
    tree_range.push_back({at, at + n});
    at += n;
  }
  size_t checked = 0;
  for (size_t node = 0; node < a.nodes.size(); ++node) {
    const qm::gltf::Node& n = a.nodes[node];
    if (!n.mesh_index) continue;
    const qm::gltf::Mesh& mesh = a.meshes[*n.mesh_index];
    const size_t dot = n.name.rfind('.');
    // The number after the last dot of the node's name is its index in the layout's list; a name
    // without a dot means 0. stoul throws on a suffix that is not a number, and this runs before
    // the mesh is filtered by name, so the rule holds for all mesh nodes.
    const size_t number = dot == std::string::npos ? 0 : std::stoul(n.name.substr(dot + 1));
    size_t first = 0;
    size_t last = 0;
    if (mesh.name == "Oak" || mesh.name == "Spruce" || mesh.name == "Birch") {
      std::tie(first, last) = tree_range.at(number);
    } else if (mesh.name.rfind("Rock", 0) == 0) {
      first = at + number;
      last = first + 1;
    } else if (mesh.name == "Log") {
      first = at + layout.rocks.size() + number;
      last = first + 1;
    } else {
      continue;
    }
    // Only the first primitive is compared, so a tree's wood has to come first in its mesh;
    // foliage in later primitives may reach beyond the obstacles.
    const auto positions = floats<3>(mesh.primitives[0].find_attribute("POSITION")->accessor);
    const Mat& m = world[node];
    for (const auto& p : positions) {
      const Vec3 w{m[0] * p[0] + m[4] * p[1] + m[8] * p[2] + m[12], m[1] * p[0] + m[5] * p[1] + m[9] * p[2] + m[13],
                   m[2] * p[0] + m[6] * p[1] + m[10] * p[2] + m[14]};
      // A vertex passes if it lies in at least one obstacle of its own instance. With an empty
      // range the value stays at 1e9 and the check fails.
      float inside = 1e9f;
      for (size_t o = first; o < last; ++o) {
        inside = std::min(inside, forest::distance_to_segment(w, obstacles[o].a, obstacles[o].b) - obstacles[o].radius);
      }
      ASSERT_LE(inside, 1e-3f) << n.name << " vertex outside its obstacles";
      ++checked;
    }
  }
  // Guards against passing without work, for example if renamed meshes were all skipped above.
  EXPECT_GT(checked, 10000u);
}

TEST_F(ForestScene, KhronosValidatorReportsNoIssues) {
  // The paths are relative, so the test has to run from the project's root; from elsewhere the
  // validator is not found and the test is skipped.
  const fs::path script = "tools/forest_gen/validator/validate.js";
  if (!fs::exists("tools/forest_gen/validator/node_modules/gltf-validator") ||
      std::system("command -v node > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "gltf-validator not installed (npm install in tools/forest_gen/validator)";
  }
  const fs::path report = *dir_ / "validator_report.json";
  const std::string command = "node " + script.string() + " '" + (*dir_ / "forest_leaves_twofaced.gltf").string() +
                              "' > '" + report.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::vector<char> text = read_file(report);
  const std::string json(text.begin(), text.end());
  // These are plain text matches, so they depend on the report having exactly one space after each
  // colon.
  for (const char* count : {"\"numErrors\": 0", "\"numWarnings\": 0", "\"numInfos\": 0"}) {
    EXPECT_NE(json.find(count), std::string::npos) << count << "\n" << json.substr(0, 2000);
  }
  // A report left here would count as a generated file in TwoRunsWriteIdenticalFiles if the tests
  // ran in another order.
  fs::remove(report);
}

}  // namespace
