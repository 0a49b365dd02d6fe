// Scene::load_gltf and the CPU walk of the node graph; no device needed.
#include <gtest/gtest.h>

#include <stdexcept>

#include "scene/scene.h"
#include "scene_fixture.h"

namespace qm_scene_test {
namespace {

using qm::GltfLoadError;
using qm::NodeHandle;
using qm::NodeKind;
using qm::Scene;
using qm::Transform4x3;

// ASSERT_ macros can't be used in a function that returns a value, so a failed import is recorded
// by EXPECT_TRUE first; std::get then throws std::bad_variant_access, which keeps the caller from
// going on with a handle that doesn't exist.
NodeHandle root_of(const std::variant<NodeHandle, qm::GltfImportFailure>& result) {
  EXPECT_TRUE(std::holds_alternative<NodeHandle>(result));
  return std::get<NodeHandle>(result);
}

// googletest builds a new fixture for every test, so each starts with an empty directory and
// scene, and the absolute counts and indices checked below hold. The scene is destroyed before the
// directory, as it is declared after it.
struct ImportTest : testing::Test {
  TempDir dir;
  Scene scene{nullptr};
};

// Each file gets one stage further than the one before: no file at all, content of no known type,
// JSON that breaks off inside a node, and a binary header that breaks off.
TEST_F(ImportTest, FailuresReturnTheirCodeAndLeaveTheSceneUnchanged) {
  write_file(dir.path / "garbage.gltf", "not a gltf file");
  write_file(dir.path / "broken.gltf", R"({"asset":{"version":"2.0"},"nodes":[{"mesh":)");
  // The GLB magic alone settles the file type; the content ends short of the 12-byte header, so it
  // is the parser that refuses it.
  write_file(dir.path / "bad_glb.glb", "glTF\x02\0\0\0");
  const struct {
    const char* file;
    GltfLoadError error;
    // Stays none where loading stops before the parser has anything to report.
    qm::gltf::Error reason;  // the parser's
  } cases[] = {{"missing.gltf", GltfLoadError::file_unreadable, qm::gltf::Error::none},
               {"garbage.gltf", GltfLoadError::invalid_file_type, qm::gltf::Error::none},
               {"broken.gltf", GltfLoadError::parse_failed, qm::gltf::Error::invalid_json},
               {"bad_glb.glb", GltfLoadError::parse_failed, qm::gltf::Error::invalid_glb}};
  for (const auto& c : cases) {
    const auto result = scene.load_gltf(dir.path, c.file);
    ASSERT_TRUE(std::holds_alternative<qm::GltfImportFailure>(result)) << c.file;
    EXPECT_EQ(std::get<qm::GltfImportFailure>(result).error, c.error) << c.file;
    EXPECT_EQ(std::get<qm::GltfImportFailure>(result).reason, c.reason) << c.file;
  }
  // All four loads went to the same scene, so one check here covers leftovers of each of them.
  EXPECT_TRUE(scene.assets.empty());
  EXPECT_TRUE(scene.nodes.empty());
  EXPECT_TRUE(scene.textures.empty());
}

// Records keep the file's order, so an index in the glTF is also the position in a scene that was
// empty before. Here bark is texture 0, unused 1 and shared 2; the materials are 0, 1 and 2 in the
// order added.
TEST_F(ImportTest, ImagesMaterialsMeshesAndPrimitivesGetTheirRecords) {
  GltfBuilder gltf;
  const uint32_t bark = gltf.add_image_uri("bark.png", "bark");
  gltf.add_image_uri("unused.png", "unused");
  const uint32_t shared = gltf.add_image_uri("shared.png", "shared");
  gltf.add_material("bark", bark);
  gltf.add_material("both", shared, shared);
  gltf.add_material("plain", std::nullopt);
  // The second argument of primitive() is the material; without it the primitive has none, which
  // must stay distinct from material 0.
  gltf.add_mesh({gltf.primitive(3, 1), gltf.primitive(3)}, "first");
  gltf.add_mesh({gltf.primitive(3, 2)}, "second");
  const auto path = gltf.write(dir.path, "records.gltf");

  root_of(scene.load_gltf(dir.path, "records.gltf"));
  ASSERT_EQ(scene.textures.size(), 3u);
  // An image that no material uses still gets its record; dropping it would shift shared from 2 to
  // 1 and break the materials' indices.
  EXPECT_EQ(scene.textures[1].name, "unused");
  EXPECT_TRUE(scene.textures[1].uses.empty());
  EXPECT_FALSE(scene.textures[1].image_id);
  EXPECT_EQ(scene.textures[0].uses.size(), 1u);
  ASSERT_EQ(scene.textures[2].uses.size(), 2u);  // base colour first, then normal
  EXPECT_TRUE(scene.textures[2].uses[0].base_colour);
  EXPECT_FALSE(scene.textures[2].uses[0].normal);
  EXPECT_TRUE(scene.textures[2].uses[1].normal);
  EXPECT_FALSE(scene.textures[2].uses[1].base_colour);
  // Both uses come from the one material "both", which is material 1.
  EXPECT_EQ(scene.textures[2].uses[1].material, 1u);

  ASSERT_EQ(scene.materials.size(), 3u);
  EXPECT_EQ(scene.materials[1].base_colour_texture, 2u);
  EXPECT_EQ(scene.materials[1].normal_texture, 2u);
  EXPECT_FALSE(scene.materials[2].base_colour_texture);
  EXPECT_EQ(scene.materials[2].name, "plain");

  ASSERT_EQ(scene.meshes.size(), 2u);
  EXPECT_EQ(scene.meshes[0].primitive_count, 2u);
  // A mesh lists positions in the scene-wide primitive array: the first mesh took 0 and 1, so the
  // second starts at 2.
  EXPECT_EQ(scene.meshes[1].primitives[0], 2u);
  EXPECT_EQ(scene.meshes[1].name, "second");
  ASSERT_EQ(scene.primitives.size(), 3u);
  EXPECT_EQ(scene.primitives[0].material, 1u);
  EXPECT_FALSE(scene.primitives[1].material);
  EXPECT_EQ(scene.primitives[1].primitive, 1u);
  EXPECT_EQ(scene.primitives[2].mesh, 1u);
  // The import makes records only: geometry is still unset here, as image_id is for the texture
  // above.
  EXPECT_FALSE(scene.primitives[2].geometry);
  EXPECT_EQ(scene.assets.at(0).path, path);
}

TEST_F(ImportTest, NodesLinkChildrenTransformsKindsAndTheRoot) {
  GltfBuilder gltf;
  gltf.add_mesh({gltf.primitive(3)}, "m");
  // 0: child of 2, listed before its parent; 1: matrix; 2: TRS group with
  // children 0 and 3; 3: camera; 4: mesh with a child; 5: child of 4;
  // 6: empty.
  gltf.add_node(R"({"name":"early child","mesh":0})");
  gltf.add_node(R"({"name":"matrix","matrix":[1,0,0,0, 0,1,0,0, 0,0,1,0, 5,6,7,1]})");
  gltf.add_node(R"({"name":"group","translation":[1,2,3],"scale":[2,2,2],"children":[0,3]})");
  gltf.add_node(R"({"name":"camera","camera":0})");
  gltf.add_node(R"({"name":"mesh parent","mesh":0,"children":[5]})");
  gltf.add_node(R"({"name":"leaf"})");
  gltf.add_node(R"({"name":"empty"})");
  std::string json = gltf.json();
  // The cameras go in before the closing brace, so json() must end with exactly that brace and
  // hold at least one member ahead of the leading comma.
  json.insert(json.size() - 1, R"(,"cameras":[{"type":"perspective","perspective":{"yfov":1,"znear":0.1}}])");
  // The buffer is put both in the base directory and beside the glTF file, so the result doesn't
  // hang on which of the two its name is resolved against.
  write_file(dir.path / "data.bin", gltf.bin.data(), gltf.bin.size());
  fs::create_directories(dir.path / "sub");
  write_file(dir.path / "sub" / "data.bin", gltf.bin.data(), gltf.bin.size());
  write_file(dir.path / "sub" / "forest_leaves_twofaced.gltf", json);

  const NodeHandle root = root_of(scene.load_gltf(dir.path, fs::path("sub") / "forest_leaves_twofaced.gltf"));
  // Seven nodes from the file plus the root, which is appended last; scene.nodes[i] is therefore
  // glTF node i for i below 7.
  ASSERT_EQ(scene.nodes.size(), 8u);
  EXPECT_EQ(scene.nodes.back(), root);
  for (NodeHandle handle : scene.nodes) EXPECT_NO_THROW(scene.node(handle));
  const auto& n = [&](size_t i) -> const qm::SceneNode& { return scene.node(scene.nodes[i]); };

  // The root is named after the file's stem and the number of files loaded before it, hence _0
  // here and two_1 in the test of a second file.
  EXPECT_EQ(n(7).name, "forest_leaves_twofaced_0");
  EXPECT_EQ(n(7).kind, NodeKind::root);
  EXPECT_FALSE(n(7).parent);
  EXPECT_EQ(n(7).transform, qm::IDENTITY_TRANSFORM);

  // Node 0 comes before its parent in the file, so the links can't be made in a single pass that
  // expects parents first. The children 0 and 3 form a sibling list in the order of the children
  // array.
  EXPECT_EQ(n(2).first_child, scene.nodes[0]);
  EXPECT_EQ(n(0).parent, scene.nodes[2]);
  EXPECT_EQ(n(0).next_sibling, scene.nodes[3]);
  EXPECT_FALSE(n(3).next_sibling);
  EXPECT_EQ(n(3).parent, scene.nodes[2]);

  // Parentless nodes hang below the root in file order: 1, 2, 4, 6.
  EXPECT_EQ(n(7).first_child, scene.nodes[1]);
  EXPECT_EQ(n(1).next_sibling, scene.nodes[2]);
  EXPECT_EQ(n(2).next_sibling, scene.nodes[4]);
  EXPECT_EQ(n(4).next_sibling, scene.nodes[6]);
  EXPECT_FALSE(n(6).next_sibling);
  for (size_t i : {1, 2, 4, 6}) EXPECT_EQ(n(i).parent, root);

  // glTF stores 16 values column by column; the transform keeps the first three of each column, so
  // the translation 5, 6, 7 lands in elements 9 to 11.
  EXPECT_EQ(n(1).transform, (Transform4x3{1, 0, 0, 0, 1, 0, 0, 0, 1, 5, 6, 7}));
  EXPECT_EQ(n(2).transform, (Transform4x3{2, 0, 0, 0, 2, 0, 0, 0, 2, 1, 2, 3}));

  EXPECT_EQ(n(0).kind, NodeKind::mesh);
  EXPECT_EQ(n(0).mesh, 0u);
  EXPECT_EQ(n(1).kind, NodeKind::empty);
  // Without a mesh or camera, children decide: node 2 has some and is a group, node 6 has none and
  // is empty. A mesh node stays a mesh even with children, as node 4 shows.
  EXPECT_EQ(n(2).kind, NodeKind::group);
  EXPECT_EQ(n(3).kind, NodeKind::camera);
  EXPECT_EQ(n(4).kind, NodeKind::mesh);
  EXPECT_EQ(n(4).first_child, scene.nodes[5]);
  EXPECT_EQ(n(6).kind, NodeKind::empty);
  EXPECT_EQ(n(6).name, "empty");
}

TEST_F(ImportTest, RotationIsUsedAsStored) {
  GltfBuilder gltf;
  // 90 degrees about z: x goes to y. A quaternion of length 2 is not
  // normalised: (0, 0, 2, 0) gives 1 - 2 * 4 = -7 on the x and y diagonal.
  gltf.add_node(R"({"rotation":[0,0,0.70710678,0.70710678]})");
  gltf.add_node(R"({"rotation":[0,0,2,0]})");
  gltf.write(dir.path, "rotation.gltf");
  root_of(scene.load_gltf(dir.path, "rotation.gltf"));
  // Elements 0 to 2 are the image of the x axis, here (0, 1, 0), and 3 to 5 that of the y axis,
  // (-1, 0, 0). A transposed matrix would swap the signs of elements 1 and 3.
  const Transform4x3& r = scene.node(scene.nodes[0]).transform;
  EXPECT_NEAR(r[0], 0.0f, 1e-6f);
  EXPECT_NEAR(r[1], 1.0f, 1e-6f);
  EXPECT_NEAR(r[3], -1.0f, 1e-6f);
  EXPECT_NEAR(r[4], 0.0f, 1e-6f);
  // Normalising first would give a half turn with -1, -1, 1 on the diagonal. The values are small
  // whole numbers, exact in float, so equality is fine.
  EXPECT_EQ(scene.node(scene.nodes[1]).transform, (Transform4x3{-7, 0, 0, 0, -7, 0, 0, 0, 1, 0, 0, 0}));
}

// The limit is tested on both sides: 105 primitives load, 106 throw. Unlike an unreadable or
// malformed file, too many primitives raise an exception and don't come back as a
// GltfImportFailure.
TEST_F(ImportTest, MeshHoldsAtMost105Primitives) {
  for (const uint32_t count : {105u, 106u}) {
    GltfBuilder gltf;
    const std::string primitive = gltf.primitive(3);
    gltf.add_mesh(std::vector<std::string>(count, primitive));
    gltf.write(dir.path, fmt::format("p{}.gltf", count));
  }
  const auto result = scene.load_gltf(dir.path, "p105.gltf");
  root_of(result);
  EXPECT_EQ(scene.meshes.at(0).primitive_count, 105u);
  EXPECT_EQ(scene.meshes.at(0).primitives[104], 104u);
  EXPECT_THROW(scene.load_gltf(dir.path, "p106.gltf"), std::out_of_range);
  // Loaded again because EXPECT_THROW checks the type only and gives no access to the message.
  try {
    scene.load_gltf(dir.path, "p106.gltf");
  } catch (const std::out_of_range& error) {
    const std::string message = error.what();
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(message.rfind("[ERROR][Scene::load_gltf()] " + (dir.path / "p106.gltf").string(), 0), 0u) << message;
    EXPECT_NE(message.find("mesh 0 has 106 primitives; a mesh holds at most 105"), std::string::npos) << message;
  }
  // Refused before anything was appended.
  EXPECT_EQ(scene.assets.size(), 1u);
  // The counts are those of p105.gltf alone, after two refused loads.
  EXPECT_EQ(scene.meshes.size(), 1u);
  EXPECT_EQ(scene.primitives.size(), 105u);
}

// A glTF texture may lack a source (an extension would give one); a
// material that samples such a texture is refused, naming it.
TEST_F(ImportTest, MaterialTextureWithoutImageIsRefusedByName) {
  for (const bool normal : {false, true}) {
    GltfBuilder gltf;
    // This makes texture 0, which has an image; the entry pushed next is texture 1 and has none.
    gltf.add_image_uri("bark.png");
    gltf.textures.push_back(R"({"name":"sourceless"})");
    // A valid material goes first, so the message must give the right number, 1, and the refusal
    // must also leave nothing of material 0 behind.
    gltf.add_material("first", 0);
    if (normal) {
      gltf.add_material("bark", 0, 1);
    } else {
      gltf.add_material("bark", 1);
    }
    gltf.add_mesh({gltf.primitive(3, 1)});
    const std::string file = normal ? "normal.gltf" : "base.gltf";
    gltf.write(dir.path, file);
    const std::string message = error_of([&] { scene.load_gltf(dir.path, file); });
    EXPECT_EQ(message.rfind("[ERROR][Scene::load_gltf()] " + (dir.path / file).string(), 0), 0u) << message;
    const std::string slot = normal ? "normal" : "base colour";
    EXPECT_NE(message.find("material 1 (\"bark\") uses texture 1 as its " + slot +
                           " texture, and that texture has no image source"),
              std::string::npos)
        << message;
  }
  EXPECT_TRUE(scene.assets.empty());
  EXPECT_TRUE(scene.textures.empty());
  EXPECT_TRUE(scene.materials.empty());
  EXPECT_TRUE(scene.nodes.empty());
}

TEST_F(ImportTest, SecondFileAppendsAfterTheFirst) {
  GltfBuilder gltf;
  gltf.add_image_uri("a.png");
  gltf.add_material("m", 0);
  gltf.add_mesh({gltf.primitive(3, 0)});
  gltf.add_node(R"({"mesh":0})");
  gltf.write(dir.path, "one.gltf");
  // The same content under two names: every index in the second file is 0 again and must be
  // shifted by what the first file added, giving 1 throughout.
  gltf.write(dir.path, "two.gltf");
  root_of(scene.load_gltf(dir.path, "one.gltf"));
  const NodeHandle second = root_of(scene.load_gltf(dir.path, "two.gltf"));
  ASSERT_EQ(scene.assets.size(), 2u);
  const qm::SceneAsset& asset = scene.assets[1];
  EXPECT_EQ(asset.first_texture, 1u);
  EXPECT_EQ(asset.first_material, 1u);
  EXPECT_EQ(asset.first_mesh, 1u);
  EXPECT_EQ(asset.first_primitive, 1u);
  EXPECT_EQ(asset.root, second);
  EXPECT_EQ(scene.node(second).name, "two_1");
  EXPECT_EQ(scene.materials[1].base_colour_texture, 1u);
  EXPECT_EQ(scene.textures[1].uses.at(0).material, 1u);
  EXPECT_EQ(scene.primitives[1].material, 1u);
  // The first file fills nodes 0 and 1 with its mesh node and root, so node 2 is the mesh node of
  // the second.
  EXPECT_EQ(scene.node(scene.nodes[2]).mesh, 1u);
}

TEST_F(ImportTest, HandlesOfOtherPoolsAreRejected) {
  EXPECT_THROW(scene.node(NodeHandle{0, 1}), std::out_of_range);
  GltfBuilder gltf;
  gltf.add_node("{}");
  gltf.write(dir.path, "one.gltf");
  root_of(scene.load_gltf(dir.path, "one.gltf"));
  // The scene now holds two nodes, so this refusal no longer comes from its being empty.
  EXPECT_THROW(scene.node(NodeHandle{0, 2}), std::out_of_range);
  // The second number fills the upper 32 bits and the first the lower, so handles that differ in
  // either pack to different values.
  EXPECT_EQ((NodeHandle{3, 7}.packed()), (uint64_t(7) << 32) | 3u);
}

// Instance transforms: post-order over the first file's tree.
TEST_F(ImportTest, InstanceTransformsComposeDownTheTree) {
  GltfBuilder gltf;
  gltf.add_mesh({gltf.primitive(3)}, "chain");
  gltf.add_mesh({gltf.primitive(3)}, "twice");
  gltf.add_mesh({gltf.primitive(3)}, "hidden");
  // A at (1, 0, 0) holds B, offset by (0, 2, 0), which holds C, scaled by 3. B thus ends at (1, 2,
  // 0), and C at the same place with 3 on its diagonal. No node shows mesh 2.
  gltf.add_node(R"({"name":"A","translation":[1,0,0],"children":[1],"mesh":1})");
  gltf.add_node(R"({"name":"B","translation":[0,2,0],"mesh":0,"children":[2]})");
  gltf.add_node(R"({"name":"C","scale":[3,3,3],"mesh":1})");
  gltf.write(dir.path, "chain.gltf");
  const NodeHandle root = root_of(scene.load_gltf(dir.path, "chain.gltf"));
  scene.compute_instance_transforms(root, qm::IDENTITY_TRANSFORM);

  ASSERT_EQ(scene.meshes[0].instance_transforms.size(), 1u);
  EXPECT_EQ(scene.meshes[0].instance_transforms[0], (Transform4x3{1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 2, 0}));
  // Mesh 1 is shown by C (deeper, finished first) and then A.
  ASSERT_EQ(scene.meshes[1].instance_transforms.size(), 2u);
  EXPECT_EQ(scene.meshes[1].instance_transforms[0], (Transform4x3{3, 0, 0, 0, 3, 0, 0, 0, 3, 1, 2, 0}));
  EXPECT_EQ(scene.meshes[1].instance_transforms[1], (Transform4x3{1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 0, 0}));
  EXPECT_TRUE(scene.meshes[2].instance_transforms.empty());
}

// A chain of 200000 nodes, each the only child of the one before. Loading and the transform walk
// must both avoid a call per level, which could overflow the stack at this depth.
TEST_F(ImportTest, DeepHierarchyDoesNotExhaustTheStack) {
  GltfBuilder gltf;
  gltf.add_mesh({gltf.primitive(3)});
  constexpr int depth = 200000;
  for (int i = 0; i < depth - 1; ++i) gltf.add_node(fmt::format(R"({{"children":[{}]}})", i + 1));
  gltf.add_node(R"({"mesh":0,"translation":[0,0,1]})");
  gltf.write(dir.path, "deep.gltf");
  const NodeHandle root = root_of(scene.load_gltf(dir.path, "deep.gltf"));
  scene.compute_instance_transforms(root, qm::IDENTITY_TRANSFORM);
  ASSERT_EQ(scene.meshes[0].instance_transforms.size(), 1u);
  // Element 11 is the z translation; the nodes above are all identity, so the last node's 1 must
  // arrive unchanged.
  EXPECT_EQ(scene.meshes[0].instance_transforms[0][11], 1.0f);
}

// A base colour factor and a MASK cutoff the renderer cannot apply itself
// become texture variants after the file's images: one per image, factor
// and cutoff, shared by the materials that need it, or a single texel where
// there is no image. What the renderer does anyway (white, the fixed cutoff
// 0.5, an alpha nothing tests) needs none.
TEST_F(ImportTest, BaseColourVariantsCarryFactorsAndCutoffs) {
  GltfBuilder gltf;
  gltf.add_image_uri("bark.png");
  const auto material = [&](const std::string& members) { gltf.materials.push_back("{" + members + "}"); };
  const std::string bark = R"("baseColorTexture":{"index":0})";
  material(R"("pbrMetallicRoughness":{)" + bark + "}");                                   // 0 plain
  material(R"("pbrMetallicRoughness":{)" + bark + R"(,"baseColorFactor":[1,0.5,0.5,1]})");  // 1 variant
  material(R"("pbrMetallicRoughness":{)" + bark + R"(,"baseColorFactor":[1,0.5,0.5,1]})");  // 2 shares 1's
  material(R"("pbrMetallicRoughness":{)" + bark + R"(},"alphaMode":"MASK","alphaCutoff":0.5)");  // 3 plain
  material(R"("pbrMetallicRoughness":{)" + bark + R"(},"alphaMode":"MASK","alphaCutoff":0.3)");  // 4 cutoff
  // Without alphaMode a glTF material is opaque, so the factor's alpha of 0.5 has no effect and
  // the rest is white.
  material(R"("pbrMetallicRoughness":{)" + bark + R"(,"baseColorFactor":[1,1,1,0.5]})");  // 5 opaque: plain
  material(R"("pbrMetallicRoughness":{"baseColorFactor":[0,1,0,1]},"doubleSided":true)");  // 6 one texel
  // The cutoff defaults to 0.5 and the alpha 0.4 lies below it, so the surface is cut away; the
  // texel must carry that alpha for the fixed test to reject it.
  material(R"("alphaMode":"MASK","pbrMetallicRoughness":{"baseColorFactor":[1,1,1,0.4]})");  // 7 one texel
  // The same alpha with a cutoff of 0.4 passes, as glTF keeps alpha equal to the cutoff; the
  // result is plain white and needs no texture.
  material(R"("alphaMode":"MASK","alphaCutoff":0.4,"pbrMetallicRoughness":{"baseColorFactor":[1,1,1,0.4]})");  // 8 white
  gltf.write(dir.path);
  root_of(scene.load_gltf(dir.path, "scene.gltf"));

  // One image from the file and four variants, numbered in the order in which materials first need
  // them.
  ASSERT_EQ(scene.textures.size(), 5u);
  const std::array<float, 4> white{1, 1, 1, 1};
  const struct {
    uint32_t texture;
    std::array<float, 4> factor;
    std::optional<float> cutoff;
    bool solid;
    std::vector<uint32_t> materials;
  } expected[] = {
      {0, white, std::nullopt, false, {0, 3, 5}},
      {1, {1, 0.5f, 0.5f, 1}, std::nullopt, false, {1, 2}},
      {2, white, 0.3f, false, {4}},
      {3, {0, 1, 0, 1}, std::nullopt, true, {6}},
      {4, {1, 1, 1, 0.4f}, std::nullopt, true, {7}},
  };
  for (const auto& e : expected) {
    const qm::SceneTexture& t = scene.textures.at(e.texture);
    EXPECT_EQ(t.factor, e.factor) << e.texture;
    EXPECT_EQ(t.alpha_cutoff, e.cutoff) << e.texture;
    EXPECT_EQ(t.solid, e.solid) << e.texture;
    // A variant with an image names the file's texture image it is made from; a solid one has none
    // to name.
    if (!e.solid) {
      EXPECT_EQ(t.image, 0u) << e.texture;
    }
    std::vector<uint32_t> users;
    for (const qm::TextureUse& use : t.uses) users.push_back(use.material);
    EXPECT_EQ(users, e.materials) << e.texture;
    // The link is checked from both ends: the texture lists its materials, and each of those
    // points back to the variant and not to the file's texture 0.
    for (const uint32_t m : e.materials) EXPECT_EQ(scene.materials.at(m).base_colour_texture, e.texture) << m;
  }
  EXPECT_FALSE(scene.materials.at(8).base_colour_texture);
  EXPECT_TRUE(scene.materials.at(4).alpha_test);
  EXPECT_FALSE(scene.materials.at(5).alpha_test);
  EXPECT_TRUE(scene.materials.at(6).double_sided);
  EXPECT_FALSE(scene.materials.at(0).double_sided);
}

// The whole name must match, case included: neither a prefix such as "leaf", nor a trailing space,
// nor a neighbouring number such as Grass.003 counts.
TEST(FoliageNames, MatchExactly) {
  for (const char* name : {"leaf1", "Ferns", "Ferns.001", "Grass.001", "Grass.002"}) {
    EXPECT_TRUE(qm::is_foliage_material(name)) << name;
  }
  for (const char* name : {"grass.001", "Grass.003", "leaf", "Ferns ", "", "LEAF1"}) {
    EXPECT_FALSE(qm::is_foliage_material(name)) << name;
  }
}

}  // namespace
}  // namespace qm_scene_test
