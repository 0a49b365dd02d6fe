// read_accessor, SceneLoader::load_primitive and the mesh part of
// load_scene: reading vertex streams from real files; no device needed.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "scene/accessor.h"
#include "scene/load_codes.h"
#include "scene/scene.h"
#include "scene/scene_loader.h"
#include "scene_fixture.h"

namespace qm_scene_test {
namespace {

using code = qm::LoadCode;
using qm::Scene;
using qm::SceneLoader;

// Small glTF files are written to a temporary directory, imported into a Scene and read by a
// SceneLoader, and the resulting streams, LoadCodes or error texts are compared with values worked
// out by hand. Data runs from a GltfBuilder through `import` into `scene`, and from there through
// `load_primitive` or `load_scene` into the loader's streams; a few tests call `read_accessor`
// directly or edit the imported model first. Imports into one scene accumulate, so the newest
// file's entries are at the back of its lists. A loader appends too, so tests that need streams
// starting at 0 make a new one.
struct LoaderTest : testing::Test {
  TempDir dir;
  Scene scene{nullptr};
  SceneLoader loader{nullptr};

  // Returns void because gtest's ASSERT macros leave the function with a plain return. A failed
  // import therefore ends only this helper: the failure is recorded, and the calling test goes on
  // with its next line.
  void import(const fs::path& file) {
    const auto result = scene.load_gltf(dir.path, file);
    ASSERT_TRUE(std::holds_alternative<qm::NodeHandle>(result)) << file;
  }
  // Imports a file whose first mesh holds `primitive` and loads it.
  qm::LoadCode load_one(GltfBuilder& gltf, const std::string& primitive, const std::string& name) {
    // `primitive` names accessors by number, so they must already be in this same `gltf` when the
    // call is made.
    gltf.add_mesh({primitive});
    // Every builder writes its buffer to data.bin unless `bin_uri` is changed, so this replaces
    // the buffer of a file written earlier. The loader opens buffers only when it loads, hence
    // each primitive is loaded before the next file is written.
    gltf.write(dir.path, name);
    import(name);
    return loader.load_primitive(scene, scene.meshes.back().primitives[0]);
  }
};

// The second primitive takes its values from base 100, so a vertex read from the wrong primitive
// shows at once. Its vertices follow the three of the first in each stream.
TEST_F(LoaderTest, TwoPrimitivesAppendToTheStreamsWithUnrebasedIndices) {
  GltfBuilder gltf;
  gltf.add_mesh({gltf.primitive(3), gltf.primitive(4, std::nullopt, 100.0f)});
  gltf.write(dir.path, "two.gltf");
  import("two.gltf");
  EXPECT_EQ(loader.load_scene(scene), 0);

  // value() throws if loading left the geometry unset, so the test fails here rather than
  // comparing garbage.
  const qm::PrimitiveGeometry first = scene.primitives[0].geometry.value();
  const qm::PrimitiveGeometry second = scene.primitives[1].geometry.value();
  EXPECT_EQ(first.vertex_count, 3u);
  EXPECT_EQ(first.index_count, 3u);
  EXPECT_EQ(second.vertex_count, 4u);
  EXPECT_EQ(second.first_position, 3u);
  EXPECT_EQ(second.first_uv, 3u);
  EXPECT_EQ(second.first_tangent, 3u);
  EXPECT_EQ(second.first_normal, 3u);
  EXPECT_EQ(second.first_index, 3u);
  EXPECT_EQ(second.first_transform, 0u);
  // The second range starts again at 0 although its vertices start at 3: indices count from the
  // primitive's own first vertex, and the offset is kept in the geometry.
  EXPECT_EQ(loader.indices, (std::vector<uint32_t>{0, 1, 2, 0, 1, 2, 3}));
  ASSERT_EQ(loader.positions.size(), 7u);
  // Element 4 is vertex 1 of the second primitive, since 4 - 3 = 1. With base 100 its value is
  // 101, which gives position (101, 111, 121), uv (101, -101) and normal (0, 0, 101).
  EXPECT_EQ(loader.positions[4].x, 101.0f);
  EXPECT_EQ(loader.positions[4].y, 111.0f);
  EXPECT_EQ(loader.positions[4].z, 121.0f);
  EXPECT_EQ(loader.uvs[4].y, -101.0f);
  EXPECT_EQ(loader.tangents[4].x, 101.0f);
  EXPECT_EQ(loader.tangents[4].w, 1.0f);
  EXPECT_EQ(loader.normals[4].z, 101.0f);
}

// Three byte offsets must be summed: where the buffer starts in its file, where the view starts in
// the buffer, and where the accessor starts in the view. The .glb file makes the first of them
// non-zero.
TEST_F(LoaderTest, StridedPositionsAndThreeOffsetsAddUp) {
  GltfBuilder gltf;
  // Four positions at stride 32 inside a view that starts after 8 bytes of
  // padding; the accessor itself starts 4 bytes into the view.
  std::vector<float> bytes(2 + 1 + 8 * 4, -1.0f);
  for (int i = 0; i < 4; ++i) {
    // Component c of position i is float 3 + 8i + c. Position 1 starts at float 11, byte 44, which
    // is view offset 8 + accessor offset 4 + one stride of 32. All other floats stay -1, so a
    // dropped offset or stride reads a wrong number.
    for (int c = 0; c < 3; ++c) bytes[2 + 1 + 8 * i + c] = float(10 * i + c);
  }
  gltf.add_view(bytes.data(), 8);
  // The first view took the 8 padding bytes, so this one lands at buffer offset 8. Passing the
  // stride writes `byteStride`; without it the elements would count as tightly packed.
  const uint32_t view = gltf.add_view(bytes.data() + 2, (bytes.size() - 2) * sizeof(float), 32);
  const uint32_t position = gltf.add_accessor(view, 4, 4, F32, "VEC3");
  // Supplies the other three attributes. Its packed position accessor stays in the file, but no
  // primitive refers to it.
  auto attributes = gltf.add_vertices(4);
  attributes.position = position;
  const std::vector<uint32_t> indices = {3, 2, 1, 0};
  const uint32_t index = gltf.add_data(indices, 4, U32, "SCALAR");
  gltf.add_mesh({fmt::format(R"({{"attributes":{},"indices":{}}})", GltfBuilder::attributes_json(attributes), index)});
  gltf.write(dir.path, "strided.gltf");
  gltf.write_glb(dir.path, "strided.glb");

  for (const char* file : {"strided.gltf", "strided.glb"}) {
    import(file);
  }
  ASSERT_EQ(scene.assets.size(), 2u);
  const auto* bin = std::get_if<qm::gltf::SourceUri>(&scene.assets[1].asset.buffers.at(0).data);
  ASSERT_NE(bin, nullptr);
  // The BIN chunk lies behind the header and the JSON chunk, so the model describes it as a file
  // with a starting offset. At 0, the .glb half of the test would add nothing to the .gltf half.
  EXPECT_GT(bin->file_byte_offset, 0u);
  // Primitive numbers run across imports: 0 belongs to the .gltf file, 1 to the .glb file. Both
  // must give the same streams.
  for (uint32_t p = 0; p < 2; ++p) {
    SceneLoader fresh(nullptr);
    ASSERT_EQ(fresh.load_primitive(scene, p), code::success) << p;
    ASSERT_EQ(fresh.positions.size(), 4u);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(fresh.positions[i].x, float(10 * i)) << p;
      EXPECT_EQ(fresh.positions[i].z, float(10 * i + 2)) << p;
    }
    EXPECT_EQ(fresh.indices, indices);
  }
}

// No .bin file is written here, so the vertices can come only from the data URI.
TEST_F(LoaderTest, EmbeddedBufferIsRead) {
  GltfBuilder gltf;
  const std::string primitive = gltf.primitive(3);
  gltf.add_mesh({primitive});
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string base64;
  for (size_t i = 0; i < gltf.bin.size(); i += 3) {
    uint32_t v = 0;
    const size_t n = std::min<size_t>(3, gltf.bin.size() - i);
    // Packs up to three bytes into 24 bits, the first one highest; bytes missing from the last
    // group count as 0.
    for (size_t k = 0; k < 3; ++k) v = (v << 8) | (k < n ? uint8_t(gltf.bin[i + k]) : 0);
    // n bytes give n + 1 characters and '=' fills up to four. A lone byte 1 gives v = 0x010000,
    // whose top sextets are 0 and 16, so "AQ==". The buffer here has 152 bytes, leaving a last
    // group of two and therefore a single '='.
    for (size_t k = 0; k < 4; ++k) base64 += k <= n ? alphabet[(v >> (18 - 6 * k)) & 63] : '=';
  }
  write_file(dir.path / "embedded.gltf",
             gltf.json(fmt::format(R"({{"uri":"data:application/octet-stream;base64,{}","byteLength":{}}})", base64,
                                   gltf.bin.size())));
  import("embedded.gltf");
  ASSERT_EQ(loader.load_primitive(scene, 0), code::success);
  EXPECT_EQ(loader.positions.at(2).y, 12.0f);
  EXPECT_EQ(loader.indices, (std::vector<uint32_t>{0, 1, 2}));
}

// Each case edits a valid primitive of 3 vertices into one that must fail.
TEST_F(LoaderTest, PrimitiveResultCodes) {
  // `primitive` adds whatever views and accessors the case needs to the builder it is given and
  // returns the JSON of a primitive that uses them.
  struct Case {
    const char* label;
    qm::LoadCode expected;
    std::function<std::string(GltfBuilder&)> primitive;
  };
  // Replaces `"<attribute>":<n>` in the attribute map by `replacement`.
  const auto with = [](const char* attribute, const std::string& replacement) {
    return [attribute, replacement](GltfBuilder& g) {
      // Adding the vertices first fixes the accessor numbers: 0 position, 1 uv, 2 tangent, 3
      // normal. The cases below rely on this when they pick an accessor of the wrong type by its
      // number, such as the VEC4 tangents for NORMAL.
      auto a = g.add_vertices(3);
      const uint32_t index = g.add_data(std::vector<uint16_t>{0, 1, 2}, 3, U16, "SCALAR");
      std::string json = GltfBuilder::attributes_json(a);
      const std::string key = fmt::format(R"("{}":)", attribute);
      const size_t at = json.find(key);
      // An entry ends at a comma or, for NORMAL as the last one, at the closing brace. For
      // POSITION, `"POSITION":0` is cut out up to the comma, and `"OTHER":0` takes its place.
      const size_t end = json.find_first_of(",}", at);
      json.replace(at, end - at, replacement);
      return fmt::format(R"({{"attributes":{},"indices":{}}})", json, index);
    };
  };
  // Keeps the four attributes valid and lets the case supply only the index accessor, so the code
  // returned can be put down to the indices.
  const auto indices = [](const std::function<uint32_t(GltfBuilder&)>& accessor) {
    return [accessor](GltfBuilder& g) {
      const auto a = g.add_vertices(3);
      return fmt::format(R"({{"attributes":{},"indices":{}}})", GltfBuilder::attributes_json(a), accessor(g));
    };
  };
  // Swaps in an accessor built by the case itself, for faults that none of the four standard
  // accessors has. Only POSITION and TANGENT are handled: with another name the primitive would
  // stay valid, so a new attribute needs its own line below.
  const auto accessor_case = [](const char* attribute, const std::function<uint32_t(GltfBuilder&)>& accessor) {
    return [attribute, accessor](GltfBuilder& g) {
      auto a = g.add_vertices(3);
      const uint32_t replacement = accessor(g);
      if (std::string(attribute) == "POSITION") a.position = replacement;
      if (std::string(attribute) == "TANGENT") a.tangent = replacement;
      const uint32_t index = g.add_data(std::vector<uint16_t>{0, 1, 2}, 3, U16, "SCALAR");
      return fmt::format(R"({{"attributes":{},"indices":{}}})", GltfBuilder::attributes_json(a), index);
    };
  };
  const std::vector<float> floats(64, 1.0f);
  const std::vector<Case> cases = {
      {"no indices", code::no_indices,
       [](GltfBuilder& g) { return fmt::format(R"({{"attributes":{}}})", GltfBuilder::attributes_json(g.add_vertices(3))); }},
      {"u8 indices", code::bad_indices,
       indices([](GltfBuilder& g) { return g.add_data(std::vector<uint8_t>{0, 1, 2, 0}, 3, U8, "SCALAR"); })},
      {"vec2 indices", code::bad_indices,
       indices([](GltfBuilder& g) { return g.add_data(std::vector<uint16_t>{0, 1, 2, 0}, 2, U16, "VEC2"); })},
      {"indices without view", code::bad_indices,
       indices([](GltfBuilder& g) {
         // Pushed as raw JSON because `add_accessor` always writes a `bufferView`.
         g.accessors.push_back(R"({"count":3,"componentType":5123,"type":"SCALAR"})");
         return uint32_t(g.accessors.size() - 1);
       })},
      {"no POSITION", code::no_position, with("POSITION", R"("OTHER":0)")},
      {"POSITION vec2", code::bad_position, with("POSITION", R"("POSITION":1)")},  // accessor 1 is TEXCOORD_0
      {"no TEXCOORD_0", code::no_texcoord, with("TEXCOORD_0", R"("OTHER":0)")},
      {"TEXCOORD_0 vec3", code::bad_texcoord, with("TEXCOORD_0", R"("TEXCOORD_0":0)")},
      {"no NORMAL", code::no_normal, with("NORMAL", R"("OTHER":0)")},
      {"NORMAL vec4", code::bad_normal, with("NORMAL", R"("NORMAL":2)")},
      {"no TANGENT", code::no_tangent, with("TANGENT", R"("OTHER":0)")},
      {"TANGENT vec3", code::bad_tangent, with("TANGENT", R"("TANGENT":3)")},
      {"lower-case name", code::no_position, with("POSITION", R"("position":0)")},
      {"index past the vertices", code::index_out_of_range,
       indices([](GltfBuilder& g) { return g.add_data(std::vector<uint16_t>{0, 1, 3, 0}, 3, U16, "SCALAR"); })},
      {"unequal counts", code::unequal_attribute_counts,
       accessor_case("TANGENT", [](GltfBuilder& g) { return g.add_data(std::vector<float>(8, 0.0f), 2, F32, "VEC4"); })},
      {"sparse index past the count", code::sparse_indices_invalid,  // 1.0f read as an index
       accessor_case("POSITION", [&](GltfBuilder& g) {
         // One view serves as base data, sparse index and sparse value. The index is the bit
         // pattern of 1.0f, 0x3F800000 or 1065353216, far beyond the count of 3.
         const uint32_t view = g.add_view(floats.data(), 64);
         return g.add_accessor(view, 0, 3, F32, "VEC3",
                               fmt::format(R"(,"sparse":{{"count":1,"indices":{{"bufferView":{0},"componentType":5125}},"values":{{"bufferView":{0}}}}})",
                                           view));
       })},
  };
  // The cases share one loader and one scene, so anything a failed load left in the streams would
  // show in the checks, also in those of later cases.
  for (size_t i = 0; i < cases.size(); ++i) {
    GltfBuilder gltf;
    const std::string primitive = cases[i].primitive(gltf);
    const size_t before = loader.positions.size();
    EXPECT_EQ(load_one(gltf, primitive, fmt::format("case{}.gltf", i)), cases[i].expected) << cases[i].label;
    EXPECT_EQ(loader.positions.size(), before) << cases[i].label;
    EXPECT_TRUE(loader.indices.empty()) << cases[i].label;
    // The geometry is set only by a successful load; the last primitive is the one this case
    // imported.
    EXPECT_FALSE(scene.primitives.back().geometry) << cases[i].label;
  }
}

// The parser already refuses most of these layouts; the reader checks them
// again on the model itself, before reading a byte.
TEST_F(LoaderTest, AccessorLayoutOutsideItsDataIsRejected) {
  GltfBuilder gltf;
  gltf.add_mesh({gltf.primitive(3)});
  gltf.write(dir.path, "valid.gltf");
  import("valid.gltf");
  // A full copy, because each case below edits the imported model in place.
  const qm::gltf::Asset original = scene.assets[0].asset;
  // Accessor 0 holds the indices, since `primitive` adds them before the vertices. The positions
  // are accessor 1, with 36 bytes in a view at buffer offset 8.
  const auto position = [](qm::gltf::Asset& a) -> qm::gltf::Accessor& { return a.accessors.at(1); };
  const auto view_of = [&](qm::gltf::Asset& a) -> qm::gltf::BufferView& {
    return a.buffer_views.at(position(a).buffer_view.value());
  };
  // Cases that name no code expect `data_out_of_bounds`. Against the 36 bytes of the view, four
  // elements need 48 and an offset of 4 ends at 40; a stride of 8 is less than the 12 bytes of an
  // element. The view offset 2^64 - 9 plus 36 wraps round to 27, which would look valid in
  // unchecked 64-bit arithmetic.
  const struct {
    const char* label;
    std::function<void(qm::gltf::Asset&)> edit;
    qm::LoadCode expected = code::data_out_of_bounds;
  } cases[] = {
      {"elements past the view", [&](qm::gltf::Asset& a) { position(a).count = 4; }},
      {"offset past the view", [&](qm::gltf::Asset& a) { position(a).byte_offset = 4; }},
      {"stride below the element", [&](qm::gltf::Asset& a) { view_of(a).byte_stride = 8; }},
      {"count overflowing 64 bits", [&](qm::gltf::Asset& a) {
         // 2^62 elements at stride 16 make 2^66 bytes, which is 0 in 64 bits, so a plain product
         // would seem to fit into the view.
         view_of(a).byte_stride = 16;
         position(a).count = 1ull << 62;
       }},
      {"offsets overflowing 64 bits", [&](qm::gltf::Asset& a) { view_of(a).byte_offset = ~0ull - 8; }},
      {"view past the buffer", [&](qm::gltf::Asset& a) {
         // In the 152-byte buffer the view would run from 140 to 176, although its length alone is
         // fine.
         view_of(a).byte_offset = a.buffers[0].byte_length - 12;
         view_of(a).byte_length = 36;
       }},
      {"buffer longer than the file", [&](qm::gltf::Asset& a) {
         // The buffer now claims 1176 bytes and the view covers the last 36 of them. The layout
         // agrees with itself, so the fault appears only when the 152-byte file is read, hence the
         // different code.
         a.buffers[0].byte_length += 1024;
         view_of(a).byte_offset = a.buffers[0].byte_length - 36;
       }, code::buffer_read_failed},
      {"embedded bytes shorter than the buffer", [&](qm::gltf::Asset& a) {
         // The model still says 152 bytes while only 16 are there. The positions end at byte 44,
         // so the check has to use the real size of the embedded data.
         a.buffers[0].data = qm::gltf::SourceBytes{std::vector<std::byte>(16), qm::gltf::MimeType::none};
       }},
  };
  for (const auto& c : cases) {
    // Undoes the previous case's edit, so that each case has exactly one fault.
    scene.assets[0].asset = original;
    c.edit(scene.assets[0].asset);
    SceneLoader fresh(nullptr);
    EXPECT_EQ(fresh.load_primitive(scene, 0), c.expected) << c.label;
    EXPECT_TRUE(fresh.positions.empty()) << c.label;
  }
  // The unedited model must load, which shows that the failures above came from the edits.
  scene.assets[0].asset = original;
  EXPECT_EQ(loader.load_primitive(scene, 0), code::success);
}

TEST_F(LoaderTest, BufferFileCodes) {
  GltfBuilder gltf;
  gltf.add_mesh({gltf.primitive(3)});
  // Buffer file missing: 4. The data lies past the end of a short file: 5.
  // A buffer longer than its file, the data inside the file: 0. A directory
  // instead of a file opens, but reading fails: 5. No source: 3.
  write_file(dir.path / "missing.gltf", gltf.json(R"({"uri":"nothing.bin","byteLength":4096})"));
  // Half of the buffer is 76 bytes. Indices, positions and uvs end at byte 68 and are still there;
  // the tangents, from 68 to 116, are cut off.
  write_file(dir.path / "short.bin", gltf.bin.data(), gltf.bin.size() / 2);
  write_file(dir.path / "short.gltf", gltf.json(fmt::format(R"({{"uri":"short.bin","byteLength":{}}})", gltf.bin.size())));
  // The file is complete but the JSON claims 4096 bytes. Loading succeeds because only the bytes
  // that accessors use have to exist.
  write_file(dir.path / "small.bin", gltf.bin.data(), gltf.bin.size());
  write_file(dir.path / "small.gltf", gltf.json(R"({"uri":"small.bin","byteLength":4096})"));
  fs::create_directories(dir.path / "folder.bin");
  write_file(dir.path / "folder.gltf", gltf.json(R"({"uri":"folder.bin","byteLength":4096})"));
  write_file(dir.path / "nosource.gltf", gltf.json(R"({"byteLength":4096})"));
  const struct {
    const char* file;
    qm::LoadCode expected;
  } cases[] = {{"missing.gltf", code::buffer_open_failed},
               {"short.gltf", code::buffer_read_failed},
               {"small.gltf", code::success},
               {"folder.gltf", code::buffer_read_failed},
               {"nosource.gltf", code::buffer_not_uri}};
  for (const auto& c : cases) {
    import(c.file);
    SceneLoader fresh(nullptr);
    // The scene keeps the primitives of earlier cases, so the file just imported owns the last
    // one.
    EXPECT_EQ(fresh.load_primitive(scene, uint32_t(scene.primitives.size() - 1)), c.expected) << c.file;
  }
}

// 65535 has all 16 bits set, so widening with a sign would turn it into 4294967295. The fourth
// value stored is not returned, because the accessor's count is 3.
TEST_F(LoaderTest, ReadAccessorDirectlyWidensShortIndices) {
  GltfBuilder gltf;
  const uint32_t accessor = gltf.add_data(std::vector<uint16_t>{7, 65535, 0, 0}, 3, U16, "SCALAR");
  gltf.write(dir.path, "indices.gltf");
  import("indices.gltf");
  const qm::gltf::Asset& asset = scene.assets[0].asset;
  auto read = qm::read_accessor<uint32_t>(dir.path, asset, asset.accessors.at(accessor));
  ASSERT_TRUE(std::holds_alternative<std::vector<uint32_t>>(read));
  EXPECT_EQ(std::get<std::vector<uint32_t>>(read), (std::vector<uint32_t>{7, 65535, 0}));
  // Asking for an element type that does not match the accessor is a mistake of the caller and
  // throws; faults in the file's data come back as a LoadCode instead.
  EXPECT_THROW(qm::read_accessor<qm::gpu::vec3>(dir.path, asset, asset.accessors.at(accessor)), std::invalid_argument);
  // Edits a copy, so the model inside the scene keeps its buffer view.
  qm::gltf::Accessor without_view = asset.accessors.at(accessor);
  without_view.buffer_view.reset();
  // Without a buffer view the elements are zeros.
  const auto zeros = qm::read_accessor<uint32_t>(dir.path, asset, without_view);
  ASSERT_TRUE(std::holds_alternative<std::vector<uint32_t>>(zeros));
  EXPECT_EQ(std::get<std::vector<uint32_t>>(zeros), (std::vector<uint32_t>{0, 0, 0}));
}

// A sparse accessor's values replace the elements it names, over its
// buffer view or over zeros when it has none; its indices must increase
// and stay below the count.
TEST_F(LoaderTest, SparseSubstitutionsOverDataAndOverZeros) {
  GltfBuilder gltf;
  // The temporary vector lives until the end of this statement, which is enough because `add_view`
  // copies the bytes.
  const uint32_t dense = gltf.add_view(std::vector<float>{1, 2, 3, 4}.data(), 16);
  const uint32_t values = gltf.add_view(std::vector<float>{7, 9}.data(), 8);
  const auto index_view = [&](std::vector<uint8_t> indices) {
    indices.resize(4, 0);  // padded to 4 bytes
    return gltf.add_view(indices.data(), 4);
  };
  const auto sparse = [&](std::optional<uint32_t> view, uint32_t indices) {
    // The accessor's own closing brace is left off here and added when the text is stored. An
    // optional `bufferView` goes in at position 1, right behind the opening brace.
    std::string json = fmt::format(
        R"({{"count":4,"componentType":5126,"type":"SCALAR","sparse":{{"count":2,"indices":{{"bufferView":{},"componentType":5121}},"values":{{"bufferView":{}}}}})",
        indices, values);
    if (view) json.insert(1, fmt::format(R"("bufferView":{},)", *view));
    gltf.accessors.push_back(json + "}");
    return gltf.accessors.size() - 1;
  };
  // Building this table also adds the index views and accessors to `gltf`, so it has to stand
  // before the file is written. In the first case the values 7 and 9 replace elements 1 and 3 of
  // 1, 2, 3, 4, giving 1, 7, 3, 9.
  const struct {
    const char* name;
    size_t accessor;
    std::variant<std::vector<float>, code> expected;
  } cases[] = {
      {"over its view", sparse(dense, index_view({1, 3})), std::vector<float>{1, 7, 3, 9}},
      {"over zeros", sparse(std::nullopt, index_view({0, 2})), std::vector<float>{7, 0, 9, 0}},
      {"indices not increasing", sparse(dense, index_view({3, 1})), code::sparse_indices_invalid},
      {"an index repeated", sparse(dense, index_view({2, 2})), code::sparse_indices_invalid},
      {"an index past the count", sparse(dense, index_view({1, 4})), code::sparse_indices_invalid},
  };
  gltf.write(dir.path, "sparse.gltf");
  import("sparse.gltf");
  const qm::gltf::Asset& asset = scene.assets[0].asset;
  for (const auto& c : cases) {
    // The reader takes no float scalars: their bits read as 32-bit indices.
    qm::gltf::Accessor accessor = asset.accessors.at(c.accessor);
    // Both component types have four bytes, so sizes and offsets stay the same and only the
    // interpretation changes; `bit_cast` below turns the bits back into floats.
    accessor.component_type = qm::gltf::ComponentType::unsigned_int;
    const auto read = qm::read_accessor<uint32_t>(dir.path, asset, accessor);
    if (const auto* floats = std::get_if<std::vector<float>>(&c.expected)) {
      ASSERT_TRUE(std::holds_alternative<std::vector<uint32_t>>(read)) << c.name << ": " << std::get<code>(read);
      std::vector<float> got;
      for (const uint32_t bits : std::get<std::vector<uint32_t>>(read)) got.push_back(std::bit_cast<float>(bits));
      EXPECT_EQ(got, *floats) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<code>(read)) << c.name;
      EXPECT_EQ(std::get<code>(read), std::get<code>(c.expected)) << c.name;
    }
  }
  // Case 1 has no buffer view, so no stored data bounds its count and a few bytes of JSON could
  // ask for any amount of memory. One element over the limit must be refused.
  qm::gltf::Accessor huge = asset.accessors.at(cases[1].accessor);
  huge.count = qm::MAX_ZERO_FILLED_ELEMENTS + 1;
  huge.component_type = qm::gltf::ComponentType::unsigned_int;
  EXPECT_EQ(std::get<code>(qm::read_accessor<uint32_t>(dir.path, asset, huge)), code::zero_fill_too_large);
}

// The further draws of a primitive: the mirrored instances get the index
// range reversed and the bitangent sign turned; a double-sided material's
// back faces get it reversed with normals and tangent frames turned around,
// and for mirrored instances the index range as it was.
TEST_F(LoaderTest, VariantsReverseWindingAndTurnTheirFrames) {
  GltfBuilder gltf;
  // Taken before the push, so it is the number the new material will get.
  const uint32_t two_sided = uint32_t(gltf.materials.size());
  gltf.materials.push_back(R"({"doubleSided":true})");
  gltf.add_mesh({gltf.primitive(3, two_sided), gltf.primitive(3)});
  gltf.write(dir.path, "variants.gltf");
  import("variants.gltf");
  // The streams and each primitive's geometry must exist first, because `add_variants` derives its
  // ranges from them.
  ASSERT_EQ(loader.load_scene(scene), 0);
  qm::SceneMesh& mesh = scene.meshes[0];
  // Mirrored instances are stored behind the others: of these three, 0 and 1 are plain and 2 is
  // mirrored. The variants therefore draw either 2 instances from 0 or 1 instance from 2.
  mesh.instance_transforms.assign(3, qm::IDENTITY_TRANSFORM);
  mesh.mirrored_instance_count = 1;  // the last one
  loader.add_variants(scene);

  struct Expected {
    uint32_t primitive;
    bool back, mirrored;
    std::vector<uint32_t> indices;
    float normal_z, tangent_x, tangent_w;  // of vertex 1 (normal (0, 0, 1), tangent (1, 0, 0, 1))
    uint32_t first_instance, instances;
  };
  // Primitive 0 gets three variants, primitive 1 only the mirrored one because its material is not
  // double-sided. Turning both normal and tangent leaves their cross product unchanged, so back
  // faces also need w negated to turn the bitangent. Mirroring negates w once more, so the
  // mirrored back faces end at +1, with the original winding.
  const Expected expected[] = {
      {0, true, false, {0, 2, 1}, -1, -1, -1, 0, 2},
      {0, false, true, {0, 2, 1}, 1, 1, -1, 2, 1},
      {0, true, true, {0, 1, 2}, -1, -1, 1, 2, 1},
      {1, false, true, {0, 2, 1}, 1, 1, -1, 2, 1},
  };
  // An ASSERT, since the loop indexes `variants` by the length of the table.
  ASSERT_EQ(scene.variants.size(), std::size(expected));
  for (size_t k = 0; k < std::size(expected); ++k) {
    const qm::PrimitiveVariant& v = scene.variants[k];
    const Expected& e = expected[k];
    EXPECT_EQ(v.primitive, e.primitive) << k;
    EXPECT_EQ(v.back_faces, e.back) << k;
    EXPECT_EQ(v.mirrored, e.mirrored) << k;
    // Positions and uvs are the same for every variant, so the ranges of the primitive itself are
    // used again and not copied.
    const qm::PrimitiveGeometry& own = scene.primitives[e.primitive].geometry.value();
    EXPECT_EQ(v.geometry.first_position, own.first_position) << k;
    EXPECT_EQ(v.geometry.first_uv, own.first_uv) << k;
    const std::vector<uint32_t> indices(loader.indices.begin() + v.geometry.first_index,
                                        loader.indices.begin() + v.geometry.first_index + v.geometry.index_count);
    EXPECT_EQ(indices, e.indices) << k;
    // Indices count from the start of a range, so a turned copy must keep the vertex order: vertex
    // 1 is at offset 1 in the copy as well.
    EXPECT_EQ(loader.normals.at(v.geometry.first_normal + 1).z, e.normal_z) << k;
    EXPECT_EQ(loader.tangents.at(v.geometry.first_tangent + 1).x, e.tangent_x) << k;
    EXPECT_EQ(loader.tangents.at(v.geometry.first_tangent + 1).w, e.tangent_w) << k;
    EXPECT_EQ(v.first_instance, e.first_instance) << k;
    EXPECT_EQ(v.instance_count, e.instances) << k;
  }
  // The primitive's own data is untouched; copies are shared within a
  // primitive (one reversed range, one turned normal range for primitive 0).
  EXPECT_EQ(std::vector<uint32_t>(loader.indices.begin(), loader.indices.begin() + 6),
            (std::vector<uint32_t>{0, 1, 2, 0, 1, 2}));
  EXPECT_EQ(loader.indices.size(), 6u + 3u + 3u);
  EXPECT_EQ(loader.normals.size(), 6u + 3u);
  // Each of the four variants differs from the original in the sign of x or w, and the three of
  // primitive 0 differ from each other, so each has its own copy of 3 tangents: 6 + 12 = 18.
  // Normals depend only on the side, so the two back-face variants share one copy.
  EXPECT_EQ(loader.tangents.size(), 6u + 4u * 3u);
}

// `load_primitive` only returns a code; `load_scene` has to say where it happened. The faulty
// primitive comes second, so the message must name number 1, counted from 0.
TEST_F(LoaderTest, LoadSceneNamesTheFailingPrimitive) {
  GltfBuilder gltf;
  const auto a = gltf.add_vertices(3);
  const uint32_t index = gltf.add_data(std::vector<uint16_t>{0, 1, 2}, 3, U16, "SCALAR");
  gltf.add_mesh({gltf.primitive(3), fmt::format(R"({{"attributes":{{"POSITION":{},"TEXCOORD_0":{},"NORMAL":{}}},"indices":{}}})",
                                                a.position, a.texcoord, a.normal, index)});
  gltf.write(dir.path, "notangent.gltf");
  import("notangent.gltf");
  const std::string message = error_of([&] { loader.load_scene(scene); });
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(message.rfind("[ERROR][Scene::Scene()] Error loading mesh group", 0), 0u) << message;
  EXPECT_NE(message.find("notangent.gltf"), std::string::npos) << message;
  EXPECT_NE(message.find("primitive 1"), std::string::npos) << message;
  EXPECT_NE(message.find("TANGENT"), std::string::npos) << message;
}

// Strips and fans become lists with each triangle's winding; the modes
// without triangles are refused.
TEST_F(LoaderTest, PrimitiveModes) {
  const std::vector<uint16_t> order = {0, 1, 2, 3, 4};
  const struct {
    int mode;
    std::vector<uint16_t> indices;
    // No value means that the mode is refused, whereas a list with no elements means that loading
    // succeeds without a triangle, as for the strip of two indices.
    std::optional<std::vector<uint32_t>> list;  // empty: refused
  } cases[] = {
      {4, {0, 1, 2, 2, 1, 3}, std::vector<uint32_t>{0, 1, 2, 2, 1, 3}},
      {5, order, std::vector<uint32_t>{0, 1, 2, 1, 3, 2, 2, 3, 4}},
      {6, order, std::vector<uint32_t>{1, 2, 0, 2, 3, 0, 3, 4, 0}},
      {5, {3, 1}, std::vector<uint32_t>{}},  // fewer than three: no triangle
      {0, order, std::nullopt},
      {1, order, std::nullopt},
      {2, order, std::nullopt},
      {3, order, std::nullopt},
  };
  // In a strip every second triangle swaps its last two corners to keep the winding, so 0 to 4
  // gives (0,1,2), (1,3,2), (2,3,4). A fan gives (i+1, i+2, 0), with the shared corner last.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    GltfBuilder gltf;
    const auto attributes = gltf.add_vertices(5);
    const uint32_t index = gltf.add_data(c.indices, c.indices.size(), U16, "SCALAR");
    const std::string primitive = fmt::format(R"({{"attributes":{},"indices":{},"mode":{}}})",
                                              GltfBuilder::attributes_json(attributes), index, c.mode);
    SceneLoader fresh(nullptr);
    gltf.add_mesh({primitive});
    gltf.write(dir.path, fmt::format("mode{}.gltf", i));
    import(fmt::format("mode{}.gltf", i));
    const qm::LoadCode result = fresh.load_primitive(scene, scene.meshes.back().primitives[0]);
    if (!c.list) {
      EXPECT_EQ(result, code::primitive_mode_unsupported) << "mode " << c.mode;
      EXPECT_TRUE(fresh.positions.empty() && fresh.indices.empty()) << "mode " << c.mode;
      continue;
    }
    ASSERT_EQ(result, code::success) << "mode " << c.mode;
    EXPECT_EQ(fresh.indices, *c.list) << "mode " << c.mode;
    // The count is that of the converted list, 9 for a strip of 5 indices. The vertices are not
    // expanded and stay at 5.
    EXPECT_EQ(scene.primitives.back().geometry->index_count, c.list->size()) << "mode " << c.mode;
    EXPECT_EQ(scene.primitives.back().geometry->vertex_count, 5u) << "mode " << c.mode;
  }
}

// load_scene's messages: the glTF file, the item, the reason and the file
// it concerns, as written in the glTF where it is not a local file.
TEST_F(LoaderTest, LoadSceneMessagesNameTheFileAndTheReason) {
  const struct {
    const char* label;
    // Fills the builder with one fault; `fragments` are the pieces that must all occur in the
    // message, in any order.
    std::function<void(GltfBuilder&)> build;
    std::vector<std::string> fragments;
  } cases[] = {
      {"missing buffer file", [](GltfBuilder& g) {
         g.add_mesh({g.primitive(3)});
         // Only the name in the JSON changes. The loop below recognises it and leaves the file
         // unwritten.
         g.bin_uri = "absent.bin";
       }, {"Error loading mesh group", "mesh 0 primitive 0", "a buffer file does not open", "absent.bin"}},
      {"lines", [](GltfBuilder& g) {
         // A valid primitive goes first in the mesh, so the message has to name primitive 1 and
         // not simply the first one.
         const auto a = g.add_vertices(2);
         const uint32_t index = g.add_data(std::vector<uint16_t>{0, 1}, 2, U16, "SCALAR");
         g.add_mesh({g.primitive(3), fmt::format(R"({{"attributes":{},"indices":{},"mode":1}})",
                                                  GltfBuilder::attributes_json(a), index)});
       }, {"Error loading mesh group", "mesh 0 primitive 1", "mode LINES (1) is not supported"}},
      {"web address", [](GltfBuilder& g) {
         g.add_image_uri("http://example.com/bark.png");
         // Uses texture 0, which `add_image_uri` created together with image 0.
         g.add_material("m", 0);
       }, {"Error loading texture", "image 0 (http://example.com/bark.png)", "not a local file path"}},
      {"missing image", [](GltfBuilder& g) {
         g.add_image_uri("absent.png");
         g.add_material("m", 0);
       }, {"Error loading texture", "image 0 (", "absent.png)", "the image file does not open"}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    GltfBuilder gltf;
    cases[i].build(gltf);
    const std::string name = fmt::format("message{}.gltf", i);
    // Writes the JSON alone instead of calling `write`, which would always create the buffer file
    // as well.
    write_file(dir.path / name, gltf.json());
    if (gltf.bin_uri != "absent.bin") write_file(dir.path / gltf.bin_uri, gltf.bin.data(), gltf.bin.size());
    // `load_scene` works on the whole scene, so a faulty file kept from an earlier case could be
    // reported in place of this one.
    Scene fresh_scene(nullptr);
    SceneLoader fresh(nullptr);
    ASSERT_TRUE(std::holds_alternative<qm::NodeHandle>(fresh_scene.load_gltf(dir.path, name))) << name;
    const std::string message = error_of([&] { fresh.load_scene(fresh_scene); });
    EXPECT_EQ(message.rfind("[ERROR][Scene::Scene()] ", 0), 0u) << message;
    EXPECT_NE(message.find((dir.path / name).string()), std::string::npos) << message;
    for (const std::string& fragment : cases[i].fragments) {
      EXPECT_NE(message.find(fragment), std::string::npos) << cases[i].label << ": " << message;
    }
    // A web address joined to the glTF's directory would contain this text; it must appear as
    // written in the file.
    EXPECT_EQ(message.find("/http"), std::string::npos) << message;
  }
}

TEST(LoadCodes, EveryCodeHasItsOwnDescription) {
  std::set<std::string_view> seen;
  // `insert` reports false for a text already in the set, which exposes two codes with the same
  // description. The bound is written out, so a code added after 29 is checked only once it is
  // raised.
  for (int c = 0; c <= 29; ++c) {
    EXPECT_TRUE(seen.insert(qm::describe(code(c))).second) << c;
  }
  EXPECT_EQ(qm::describe(code(99)), "unknown error");
}

}  // namespace
}  // namespace qm_scene_test
