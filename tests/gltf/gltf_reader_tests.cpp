/*
 * Exercises the glTF reader with small hand-written documents and compares the resulting Asset, or
 * the Error and its detail text, with expected values. JSON text goes through parse_json and
 * containers through make_glb and parse_glb, which put the bytes in a DataBuffer and hand it to a
 * Parser. Successful parses are asserted first, since the model is then read out of the result by
 * reference and stays valid only while that result lives. Malformed input is mostly covered by
 * tables whose rows pair a document with its error. Two tests also write files, in temporary
 * directories named by process id so that parallel runs do not collide.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "gltf/gltf.h"
#include "gltf_fixtures.h"

namespace qm::gltf {
namespace {

using test::as_bytes;
using test::make_glb;
using test::parse_glb;
using test::parse_json;

// Two triangles' worth of geometry: a buffer of 96 bytes, a view holding
// positions with stride 32 and an index view.
constexpr std::string_view mesh_document = R"({
  "asset": {"version": "2.0", "generator": "test"},
  "buffers": [{"uri": "geometry%20data.bin", "byteLength": 120, "name": "geo"}],
  "bufferViews": [
    {"buffer": 0, "byteOffset": 0, "byteLength": 96, "byteStride": 32, "name": "interleaved"},
    {"buffer": 0, "byteOffset": 96, "byteLength": 12}
  ],
  "accessors": [
    {"bufferView": 0, "componentType": 5126, "type": "VEC3", "count": 3, "name": "positions"},
    {"bufferView": 0, "byteOffset": 12, "componentType": 5126, "type": "VEC2", "count": 3},
    {"bufferView": 1, "componentType": 5123, "type": "SCALAR", "count": 3, "normalized": false},
    {"bufferView": 1, "componentType": 5121, "type": "VEC4", "count": 3, "normalized": true}
  ],
  "materials": [{"name": "bark", "pbrMetallicRoughness": {"baseColorTexture": {"index": 0}},
                 "normalTexture": {"index": 1, "texCoord": 1}}],
  "textures": [{"source": 1, "sampler": 0}, {"source": 0}],
  "samplers": [{}],
  "images": [{"uri": "bark.png", "name": "bark"},
             {"bufferView": 1, "mimeType": "image/jpeg"}],
  "meshes": [{"name": "tree", "primitives": [
    {"attributes": {"POSITION": 0, "TEXCOORD_0": 1, "COLOR_0": 3}, "indices": 2, "material": 0},
    {"attributes": {"POSITION": 0}}
  ]}],
  "nodes": [
    {"name": "leaf", "mesh": 0, "matrix": [1,0,0,0, 0,1,0,0, 0,0,1,0, 5,6,7,1]},
    {"name": "trunk", "children": [0, 2], "translation": [1, 2, 3], "scale": [2, 2, 2]},
    {"name": "empty"}
  ],
  "scenes": [{"nodes": [1], "name": "main"}],
  "scene": 0
})";

// Whitespace and a UTF-8 byte order mark may precede the opening brace. An array is refused
// although it is valid JSON, because a glTF document is an object at its root, and three of the
// four magic bytes are not enough for GLB.
TEST(GltfFileType, RecognisesJsonGlbAndNeither) {
  struct Case {
    // An owning string rather than a pointer, because the GLB row contains NUL bytes that must
    // count towards its length.
    std::string text;
    FileType type;
  };
  // The GLB row passes its length of 8 explicitly: built from the bare literal, the string would
  // end at the first NUL and hold 5 bytes.
  const Case cases[] = {
      {"{}", FileType::json},
      {" \t\r\n{\"asset\":{}}", FileType::json},
      {"\xEF\xBB\xBF{}", FileType::json},
      {std::string("glTF\x02\0\0\0", 8), FileType::glb},
      {"", FileType::invalid},
      {"   ", FileType::invalid},
      {"[1, 2]", FileType::invalid},
      {"glT", FileType::invalid},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(determine_file_type(as_bytes(c.text)), c.type) << c.text;
  }
}

TEST(GltfParser, ReadsBuffersViewsAndAccessors) {
  const Expected<Asset> result = parse_json(mesh_document);
  // A failed parse has no model to look at, so this must stop the test before get() is called.
  ASSERT_EQ(result.error(), Error::none) << to_string(result.error());
  const Asset& asset = result.get();

  ASSERT_EQ(asset.buffers.size(), 1u);
  EXPECT_EQ(asset.buffers[0].byte_length, 120u);
  EXPECT_EQ(asset.buffers[0].name, "geo");
  // The buffer's data is a variant, and get_if gives null for any other alternative, hence the
  // assertion before the pointer is used.
  const auto* source = std::get_if<SourceUri>(&asset.buffers[0].data);
  ASSERT_NE(source, nullptr);
  // An external file is read from its start. The offset becomes non-zero when the buffer is a
  // chunk inside a GLB, as the GLB tests below show.
  EXPECT_EQ(source->file_byte_offset, 0u);
  // The URI keeps its text as written, and the percent escape is decoded only on the way to a file
  // system path: %20 becomes a space.
  EXPECT_EQ(source->uri.raw(), "geometry%20data.bin");
  EXPECT_EQ(source->uri.fspath(), std::filesystem::path("geometry data.bin"));

  ASSERT_EQ(asset.buffer_views.size(), 2u);
  EXPECT_EQ(asset.buffer_views[0].byte_stride, std::optional<uint64_t>(32));
  EXPECT_EQ(asset.buffer_views[0].name, "interleaved");
  EXPECT_EQ(asset.buffer_views[1].byte_offset, 96u);
  EXPECT_EQ(asset.buffer_views[1].byte_length, 12u);
  // A missing stride stays empty instead of becoming 0, so a reader can tell tightly packed data
  // apart and substitute the element size.
  EXPECT_FALSE(asset.buffer_views[1].byte_stride.has_value());

  ASSERT_EQ(asset.accessors.size(), 4u);
  const Accessor& positions = asset.accessors[0];
  EXPECT_EQ(positions.type, AccessorType::vec3);
  EXPECT_EQ(positions.component_type, ComponentType::float_);
  EXPECT_EQ(positions.count, 3u);
  EXPECT_EQ(positions.buffer_view, std::optional<size_t>(0));
  EXPECT_EQ(positions.name, "positions");
  // This accessor shares the interleaved view with the positions: its offset of 12 skips the three
  // 4-byte floats that start each 32-byte element. Its last element starts at 12 + 2 * 32 = 76 and
  // ends at 84, inside the 96 bytes.
  EXPECT_EQ(asset.accessors[1].byte_offset, 12u);
  EXPECT_EQ(asset.accessors[1].type, AccessorType::vec2);
  EXPECT_EQ(asset.accessors[2].component_type, ComponentType::unsigned_short);
  EXPECT_EQ(asset.accessors[2].type, AccessorType::scalar);
  EXPECT_FALSE(asset.accessors[2].normalized);
  // Accessors 2 and 3 read the same 12-byte view in different ways: three 2-byte scalars take 6
  // bytes, and three elements of four single bytes fill it exactly.
  EXPECT_TRUE(asset.accessors[3].normalized);
  EXPECT_EQ(asset.accessors[3].component_type, ComponentType::unsigned_byte);
  EXPECT_FALSE(positions.sparse);
}

TEST(GltfParser, ReadsMaterialsTexturesImagesAndMeshes) {
  const Expected<Asset> result = parse_json(mesh_document);
  ASSERT_EQ(result.error(), Error::none);
  const Asset& asset = result.get();

  ASSERT_EQ(asset.materials.size(), 1u);
  const Material& material = asset.materials[0];
  EXPECT_EQ(material.name, "bark");
  ASSERT_TRUE(material.base_color_texture.has_value());
  EXPECT_EQ(material.base_color_texture->texture_index, 0u);
  // The base colour texture gives no texCoord and gets set 0. The normal texture asks for set 1,
  // so a parser that ignored the member would fail three lines down.
  EXPECT_EQ(material.base_color_texture->tex_coord, 0u);
  ASSERT_TRUE(material.normal_texture.has_value());
  EXPECT_EQ(material.normal_texture->texture_index, 1u);
  EXPECT_EQ(material.normal_texture->tex_coord, 1u);

  ASSERT_EQ(asset.textures.size(), 2u);
  // The two textures name the images in crossed order, 0 to 1 and 1 to 0, so a parser that used
  // the texture's own position as the image index would be caught.
  EXPECT_EQ(asset.textures[0].image_index, std::optional<size_t>(1));
  EXPECT_EQ(asset.textures[0].sampler_index, std::optional<size_t>(0));
  EXPECT_EQ(asset.textures[1].image_index, std::optional<size_t>(0));
  EXPECT_FALSE(asset.textures[1].sampler_index.has_value());

  ASSERT_EQ(asset.images.size(), 2u);
  EXPECT_EQ(asset.images[0].name, "bark");
  const auto* by_uri = std::get_if<SourceUri>(&asset.images[0].data);
  ASSERT_NE(by_uri, nullptr);
  EXPECT_EQ(by_uri->uri.raw(), "bark.png");
  // The type comes from the document's mimeType member or a data URI, not from the file extension:
  // bark.png states none and stays none.
  EXPECT_EQ(by_uri->mime_type, MimeType::none);
  const auto* by_view = std::get_if<SourceBufferView>(&asset.images[1].data);
  ASSERT_NE(by_view, nullptr);
  EXPECT_EQ(by_view->buffer_view, 1u);
  EXPECT_EQ(by_view->mime_type, MimeType::jpeg);

  ASSERT_EQ(asset.meshes.size(), 1u);
  const Mesh& mesh = asset.meshes[0];
  EXPECT_EQ(mesh.name, "tree");
  ASSERT_EQ(mesh.primitives.size(), 2u);
  const Primitive& first = mesh.primitives[0];
  ASSERT_EQ(first.attributes.size(), 3u);
  // find_attribute returns null for a name that is not there, so the lookup is asserted before its
  // accessor is read.
  ASSERT_NE(first.find_attribute("TEXCOORD_0"), nullptr);
  EXPECT_EQ(first.find_attribute("TEXCOORD_0")->accessor, 1u);
  EXPECT_EQ(first.find_attribute("COLOR_0")->accessor, 3u);
  EXPECT_EQ(first.find_attribute("position"), nullptr);  // names are case-sensitive
  EXPECT_EQ(first.indices_accessor, std::optional<size_t>(2));
  EXPECT_EQ(first.material_index, std::optional<size_t>(0));
  // The second primitive names neither indices nor a material. Both must be empty rather than 0,
  // since 0 is a valid index that would pick the first accessor or material.
  EXPECT_FALSE(mesh.primitives[1].indices_accessor.has_value());
  EXPECT_FALSE(mesh.primitives[1].material_index.has_value());
}

// Node 1 is the parent of nodes 0 and 2, so one child precedes its parent in the array and the
// other follows it. Child indices must therefore be accepted whatever the order of the nodes.
TEST(GltfParser, ReadsNodesWithMatrixTrsAndChildListedBeforeParent) {
  const Expected<Asset> result = parse_json(mesh_document);
  ASSERT_EQ(result.error(), Error::none);
  const Asset& asset = result.get();
  ASSERT_EQ(asset.nodes.size(), 3u);

  const Node& leaf = asset.nodes[0];
  EXPECT_EQ(leaf.name, "leaf");
  EXPECT_EQ(leaf.mesh_index, std::optional<size_t>(0));
  const auto* matrix = std::get_if<Matrix>(&leaf.transform);
  ASSERT_NE(matrix, nullptr);
  // The sixteen numbers keep the document's column-major order, which puts the translation 5, 6, 7
  // in elements 12 to 14. Transposing them on the way in would break this comparison.
  EXPECT_EQ(*matrix, (Matrix{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 6, 7, 1}));

  const Node& trunk = asset.nodes[1];
  EXPECT_EQ(trunk.children, (std::vector<size_t>{0, 2}));
  EXPECT_FALSE(trunk.mesh_index.has_value());
  const auto* trs = std::get_if<TRS>(&trunk.transform);
  ASSERT_NE(trs, nullptr);
  EXPECT_EQ(trs->translation, (std::array<float, 3>{1, 2, 3}));
  // The trunk states a translation and a scale but no rotation; the missing part is filled with
  // the identity quaternion, whose w comes last.
  EXPECT_EQ(trs->rotation, (std::array<float, 4>{0, 0, 0, 1}));
  EXPECT_EQ(trs->scale, (std::array<float, 3>{2, 2, 2}));

  // A node with no transform members at all still holds the TRS alternative, with identity values,
  // and not a matrix.
  const auto* identity = std::get_if<TRS>(&asset.nodes[2].transform);
  ASSERT_NE(identity, nullptr);
  EXPECT_EQ(identity->scale, (std::array<float, 3>{1, 1, 1}));
  EXPECT_FALSE(asset.nodes[2].camera_index.has_value());
  EXPECT_FALSE(asset.nodes[2].light_index.has_value());

  ASSERT_EQ(asset.scenes.size(), 1u);
  // A scene lists its roots only; the leaf and the empty node are reached through the trunk's
  // children.
  EXPECT_EQ(asset.scenes[0].nodes, (std::vector<size_t>{1}));
  EXPECT_EQ(asset.scenes[0].name, "main");
  EXPECT_EQ(asset.default_scene, std::optional<size_t>(0));
}

// JSON numbers are read in double precision and narrowed to float. The document mixes long
// decimals, exponents and plain integers in one node, and the comparisons allow the few units of
// rounding that EXPECT_FLOAT_EQ grants.
TEST(GltfParser, ConvertsDoublePrecisionNumbersToFloat) {
  const Expected<Asset> result = parse_json(R"({"cameras": [{}], "nodes": [
      {"camera": 0, "rotation": [0.7071067811865476, 0, 0, 0.7071067811865476],
       "translation": [1e-3, -2.5e2, 3]}]})");
  ASSERT_EQ(result.error(), Error::none);
  EXPECT_EQ(result.get().camera_count, 1u);
  EXPECT_EQ(result.get().nodes[0].camera_index, std::optional<size_t>(0));
  // std::get throws if the node held a matrix, which fails the test without a separate check.
  const TRS& trs = std::get<TRS>(result.get().nodes[0].transform);
  EXPECT_FLOAT_EQ(trs.rotation[0], 0.70710677f);
  EXPECT_FLOAT_EQ(trs.translation[0], 0.001f);
  EXPECT_FLOAT_EQ(trs.translation[1], -250.0f);
}

TEST(GltfParser, DecodesDataUrisOfBuffersAndImages) {
  const Expected<Asset> result = parse_json(R"({
    "buffers": [{"uri": "data:application/octet-stream;base64,AAECAw==", "byteLength": 4},
                {"uri": "data:application/gltf-buffer;base64,/w", "byteLength": 1}],
    "images": [{"uri": "data:image/png;base64,iVBORw0KGgo="},
               {"uri": "data:image/png;base64,iVBO", "mimeType": "image/webp"},
               {"uri": "data:,a%20b"}]})");
  ASSERT_EQ(result.error(), Error::none) << to_string(result.error());
  const Asset& asset = result.get();

  const auto& buffer = std::get<SourceBytes>(asset.buffers[0].data);
  // The base64 text AAECAw== is six characters of data and two of padding: AAEC gives the bytes 0,
  // 1, 2 and Aw gives 3, which matches the stated byteLength of 4.
  EXPECT_EQ(buffer.bytes, (std::vector<std::byte>{std::byte{0}, std::byte{1}, std::byte{2}, std::byte{3}}));
  EXPECT_EQ(buffer.mime_type, MimeType::octet_stream);
  // Padding may be left out. The two characters /w carry 12 bits, of which the first 8 are 0xff
  // and the last 4 are zero filler.
  const auto& unpadded = std::get<SourceBytes>(asset.buffers[1].data);
  EXPECT_EQ(unpadded.bytes, (std::vector<std::byte>{std::byte{0xff}}));
  EXPECT_EQ(unpadded.mime_type, MimeType::gltf_buffer);

  const auto& png = std::get<SourceBytes>(asset.images[0].data);
  EXPECT_EQ(png.mime_type, MimeType::png);
  // Twelve base64 characters with one padding sign give 8 bytes, the PNG signature, whose second
  // byte is the letter P.
  ASSERT_EQ(png.bytes.size(), 8u);
  EXPECT_EQ(png.bytes[1], std::byte{'P'});
  // An explicit mimeType wins over the data URI's media type.
  EXPECT_EQ(std::get<SourceBytes>(asset.images[1].data).mime_type, MimeType::webp);
  const auto& text = std::get<SourceBytes>(asset.images[2].data);
  // Without ;base64 the data after the comma is percent-encoded text, so a%20b becomes three
  // bytes. No media type precedes the comma, and the type stays none.
  EXPECT_EQ(text.bytes, (std::vector<std::byte>{std::byte{'a'}, std::byte{' '}, std::byte{'b'}}));
  EXPECT_EQ(text.mime_type, MimeType::none);
}

TEST(GltfParser, MapsMimeTypeNames) {
  const Expected<Asset> result = parse_json(R"({
    "buffers": [{"uri": "b.bin", "byteLength": 4}],
    "bufferViews": [{"buffer": 0, "byteLength": 4}],
    "images": [{"bufferView": 0, "mimeType": "image/png"}, {"bufferView": 0, "mimeType": "image/ktx2"},
               {"bufferView": 0, "mimeType": "image/vnd-ms.dds"}, {"bufferView": 0, "mimeType": "image/gif"},
               {"uri": "a.jpg", "mimeType": "image/jpeg"}, {"name": "no source"}]})");
  ASSERT_EQ(result.error(), Error::none);
  const auto& images = result.get().images;
  EXPECT_EQ(std::get<SourceBufferView>(images[0].data).mime_type, MimeType::png);
  EXPECT_EQ(std::get<SourceBufferView>(images[1].data).mime_type, MimeType::ktx2);
  EXPECT_EQ(std::get<SourceBufferView>(images[2].data).mime_type, MimeType::dds);
  // An unrecognised type such as image/gif does not fail the document; it is reported as none and
  // the image keeps its buffer view.
  EXPECT_EQ(std::get<SourceBufferView>(images[3].data).mime_type, MimeType::none);
  EXPECT_EQ(std::get<SourceUri>(images[4].data).mime_type, MimeType::jpeg);
  // An image with neither a uri nor a bufferView is accepted too and holds the empty alternative,
  // so code that reads images must handle that case.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(images[5].data));
}

TEST(GltfParser, MarksSparseAccessorsAndHonoursAllowDouble) {
  constexpr std::string_view json = R"({
    "buffers": [{"uri": "b.bin", "byteLength": 64}],
    "bufferViews": [{"buffer": 0, "byteLength": 64}],
    "accessors": [
      {"componentType": 5126, "type": "SCALAR", "count": 4,
       "sparse": {"count": 1, "indices": {"bufferView": 0, "componentType": 5125},
                  "values": {"bufferView": 0}}},
      {"bufferView": 0, "componentType": 5130, "type": "VEC2", "count": 4}]})";
  const Expected<Asset> result = parse_json(json);
  ASSERT_EQ(result.error(), Error::none);
  EXPECT_TRUE(result.get().accessors[0].sparse);
  // The sparse accessor names no base view. It is valid all the same, and the missing view must
  // not be mistaken for view 0, which its substitution arrays do use.
  EXPECT_FALSE(result.get().accessors[0].buffer_view.has_value());
  EXPECT_EQ(result.get().accessors[1].component_type, ComponentType::double_);
  // The double accessor fills its view exactly: 4 elements of 2 components of 8 bytes make 64.
  // With a component size of 4 an over-long count would slip through the fit check.
  EXPECT_EQ(component_size(ComponentType::double_), 8u);
  // One double accessor refuses the whole document when the option is off, even though the other
  // accessor is fine.
  EXPECT_EQ(parse_json(json, Options{.allow_double = false}).error(), Error::invalid_gltf);
}

TEST(GltfParser, AcceptsEmptyDocumentsAndChecksTheAssetMember) {
  struct Case {
    std::string_view json;
    bool require_asset;
    Error error;
  };
  // Without require_asset a missing asset member passes, but one that is present is still checked.
  // Any 2.x version is taken, as the 2.1 row shows, while "2." and "20" are refused for their
  // form. A version given as a number is a type error, hence invalid_gltf and not
  // unsupported_version. The last row refers to light 0 in a document that lists no lights, and is
  // accepted.
  const Case cases[] = {
      {"{}", false, Error::none},
      {"{}", true, Error::missing_asset},
      {R"({"asset": {}})", true, Error::missing_asset},
      {R"({"asset": {"version": "2.0"}})", true, Error::none},
      {R"({"asset": {"version": "2.1"}})", false, Error::none},
      {R"({"asset": {"version": "1.0"}})", false, Error::unsupported_version},
      {R"({"asset": {"version": "2."}})", false, Error::unsupported_version},
      {R"({"asset": {"version": "20"}})", false, Error::unsupported_version},
      {R"({"asset": {"version": 2.0}})", false, Error::invalid_gltf},
      {R"({"asset": "2.0"})", false, Error::invalid_gltf},
      {R"({"extensionsRequired": []})", false, Error::none},
      {R"({"extensionsRequired": ["KHR_draco_mesh_compression"]})", false, Error::missing_extension},
      {R"({"extensionsRequired": [7]})", false, Error::invalid_gltf},
      {R"({"extensionsUsed": ["KHR_lights_punctual"],
           "nodes": [{"extensions": {"KHR_lights_punctual": {"light": 0}}}]})", false, Error::none},
  };
  for (const Case& c : cases) {
    // The option is set in every row, false included. Elsewhere parse_json runs with the defaults,
    // under which documents without an asset member pass.
    EXPECT_EQ(parse_json(c.json, Options{.require_asset_member = c.require_asset}).error(), c.error) << c.json;
  }
}

// Three kinds of failure are told apart: text that is not JSON, a data URI that cannot be decoded,
// and sound JSON that does not make a sound model.
TEST(GltfParser, RejectsBadDocuments) {
  struct Case {
    std::string_view json;
    Error error;
  };
  // A byte of 0xff is not UTF-8, so it counts as bad JSON. The index 0.0 is refused because
  // indices must be integers, and 1e39 because the largest float is about 3.4e38. Among the data
  // URIs, a lone A carries 6 bits, too few for a byte, and another row lacks its comma. AAE=
  // decodes properly, but to 2 bytes where byteLength says 3, so that row is invalid_gltf.
  // Primitive modes run from 0 to 6, which makes 7 the first bad one.
  const Case cases[] = {
      {"", Error::invalid_json},
      {"{", Error::invalid_json},
      {R"({"nodes": [}])", Error::invalid_json},
      {"{\"name\": \"\xff\"}", Error::invalid_json},
      {"[]", Error::invalid_gltf},
      {R"({"nodes": {}})", Error::invalid_gltf},
      {R"({"nodes": [1]})", Error::invalid_gltf},
      {R"({"nodes": [{"mesh": 0}]})", Error::invalid_gltf},
      {R"({"nodes": [{"mesh": -1}]})", Error::invalid_gltf},
      {R"({"nodes": [{"children": [1]}]})", Error::invalid_gltf},
      {R"({"nodes": [{"children": [0.0]}, {}]})", Error::invalid_gltf},
      {R"({"nodes": [{"name": 5}]})", Error::invalid_gltf},
      {R"({"nodes": [{"matrix": [1, 0, 0]}]})", Error::invalid_gltf},
      {R"({"nodes": [{"translation": [1, 2, "3"]}]})", Error::invalid_gltf},
      {R"({"nodes": [{"scale": [1e39, 1, 1]}]})", Error::invalid_gltf},
      {R"({"nodes": [{"camera": 0}]})", Error::invalid_gltf},
      // Children cycles and a node with two parents.
      {R"({"nodes": [{"children": [0]}]})", Error::invalid_gltf},
      {R"({"nodes": [{"children": [1]}, {"children": [0]}]})", Error::invalid_gltf},
      {R"({"nodes": [{"children": [1]}, {"children": [2]}, {"children": [1]}]})", Error::invalid_gltf},
      {R"({"nodes": [{"children": [2]}, {"children": [2]}, {}]})", Error::invalid_gltf},
      {R"({"nodes": [{"children": [1, 1]}, {}]})", Error::invalid_gltf},
      {R"({"scenes": [{"nodes": [0]}]})", Error::invalid_gltf},
      {R"({"scene": 0})", Error::invalid_gltf},
      {R"({"buffers": [{"uri": "a.bin"}]})", Error::invalid_gltf},
      {R"({"buffers": [{"uri": 3, "byteLength": 4}]})", Error::invalid_gltf},
      {R"({"buffers": [{"uri": "data:application/octet-stream;base64,AAE*", "byteLength": 3}]})",
       Error::invalid_data_uri},
      {R"({"buffers": [{"uri": "data:application/octet-stream;base64,A", "byteLength": 1}]})",
       Error::invalid_data_uri},
      {R"({"buffers": [{"uri": "data:application/octet-stream;base64", "byteLength": 1}]})",
       Error::invalid_data_uri},
      {R"({"buffers": [{"uri": "data:application/octet-stream;base64,AAE=", "byteLength": 3}]})",
       Error::invalid_gltf},
      {R"({"images": [{"uri": "data:image/png;base64,@@@@"}]})", Error::invalid_data_uri},
      {R"({"images": [{"bufferView": 0}]})", Error::invalid_gltf},
      {R"({"textures": [{"source": 0}]})", Error::invalid_gltf},
      {R"({"textures": [{"sampler": 0}]})", Error::invalid_gltf},
      {R"({"materials": [{"normalTexture": {"index": 0}}]})", Error::invalid_gltf},
      {R"({"materials": [{"normalTexture": {}}]})", Error::invalid_gltf},
      {R"({"meshes": [{}]})", Error::invalid_gltf},
      {R"({"meshes": [{"primitives": [{}]}]})", Error::invalid_gltf},
      {R"({"meshes": [{"primitives": [{"attributes": {"POSITION": 0}}]}]})", Error::invalid_gltf},
      {R"({"meshes": [{"primitives": [{"attributes": {}, "mode": 7}]}]})", Error::invalid_gltf},
      {R"({"meshes": [{"primitives": [{"attributes": {}, "material": 0}]}]})", Error::invalid_gltf},
  };
  for (const Case& c : cases) {
    // The document is printed on failure because the rows have no names of their own.
    EXPECT_EQ(parse_json(c.json).error(), c.error) << c.json;
  }
}

// The bounds are tested on both sides: 25 floats fill the 100 bytes exactly, while 26, or 25
// starting at byte 4, need 104. An offset of 101 is refused even with a count of 0. The view at
// byte offset 2^64 - 1 with length 1 guards against adding the two, since that sum wraps to 0 and
// would look as if it fitted.
TEST(GltfParser, RejectsBufferViewsAndAccessorsOutsideTheirData) {
  // The rows about a bad view use an accessor without a bufferView, so the error can come from the
  // view alone. In the stride rows, 8 is refused for being shorter than the 12-byte element
  // although the data would end at 28 of 96 bytes; 2 and 30 are refused though their data would
  // fit as well, because strides are multiples of 4 within 4 to 252.
  struct Case {
    std::string_view views;
    std::string_view accessor;
    Error error;
  };
  // One buffer of 100 bytes.
  const Case cases[] = {
      {R"({"buffer": 0, "byteLength": 100})", R"({"bufferView": 0, "componentType": 5126, "type": "SCALAR", "count": 25})", Error::none},
      {R"({"buffer": 0, "byteLength": 100})", R"({"bufferView": 0, "componentType": 5126, "type": "SCALAR", "count": 26})", Error::invalid_gltf},
      {R"({"buffer": 0, "byteLength": 100})", R"({"bufferView": 0, "byteOffset": 4, "componentType": 5126, "type": "SCALAR", "count": 25})", Error::invalid_gltf},
      {R"({"buffer": 0, "byteLength": 100})", R"({"bufferView": 0, "byteOffset": 101, "componentType": 5126, "type": "SCALAR", "count": 0})", Error::invalid_gltf},
      // Stride 32, VEC3 float: elements at 0, 32, 64 end at 76.
      {R"({"buffer": 0, "byteLength": 76, "byteStride": 32})", R"({"bufferView": 0, "componentType": 5126, "type": "VEC3", "count": 3})", Error::none},
      {R"({"buffer": 0, "byteLength": 75, "byteStride": 32})", R"({"bufferView": 0, "componentType": 5126, "type": "VEC3", "count": 3})", Error::invalid_gltf},
      {R"({"buffer": 0, "byteLength": 96, "byteStride": 8})", R"({"bufferView": 0, "componentType": 5126, "type": "VEC3", "count": 3})", Error::invalid_gltf},
      {R"({"buffer": 0, "byteLength": 96, "byteStride": 2})", R"({"bufferView": 0, "componentType": 5121, "type": "SCALAR", "count": 3})", Error::invalid_gltf},
      {R"({"buffer": 0, "byteLength": 96, "byteStride": 30})", R"({"bufferView": 0, "componentType": 5121, "type": "SCALAR", "count": 3})", Error::invalid_gltf},
      {R"({"buffer": 0, "byteLength": 96, "byteStride": 256})", R"({"bufferView": 0, "componentType": 5121, "type": "SCALAR", "count": 3})", Error::invalid_gltf},
      // A byte MAT2 takes 8 bytes: each column starts on a 4-byte boundary.
      {R"({"buffer": 0, "byteLength": 16})", R"({"bufferView": 0, "componentType": 5120, "type": "MAT2", "count": 2})", Error::none},
      {R"({"buffer": 0, "byteLength": 15})", R"({"bufferView": 0, "componentType": 5120, "type": "MAT2", "count": 2})", Error::invalid_gltf},
      {R"({"buffer": 0, "byteOffset": 90, "byteLength": 11})", R"({"componentType": 5126, "type": "SCALAR", "count": 1})", Error::invalid_gltf},
      {R"({"buffer": 0, "byteOffset": 18446744073709551615, "byteLength": 1})", R"({"componentType": 5126, "type": "SCALAR", "count": 1})", Error::invalid_gltf},
      {R"({"buffer": 1, "byteLength": 4})", R"({"componentType": 5126, "type": "SCALAR", "count": 1})", Error::invalid_gltf},
      {R"({"buffer": 0, "byteLength": 100})", R"({"bufferView": 0, "componentType": 5126, "type": "SCALAR", "count": 18446744073709551615})", Error::invalid_gltf},
      {R"({"buffer": 0, "byteLength": 100})", R"({"bufferView": 1, "componentType": 5126, "type": "SCALAR", "count": 1})", Error::invalid_gltf},
      {R"({"buffer": 0, "byteLength": 100})", R"({"bufferView": 0, "componentType": 5124, "type": "SCALAR", "count": 1})", Error::invalid_gltf},
      {R"({"buffer": 0, "byteLength": 100})", R"({"bufferView": 0, "componentType": 5126, "type": "vec3", "count": 1})", Error::invalid_gltf},
      {R"({"buffer": 0, "byteLength": 100})", R"({"bufferView": 0, "componentType": 5126, "type": "VEC3"})", Error::invalid_gltf},
      {R"({"buffer": 0, "byteLength": 100})", R"({"bufferView": 0, "componentType": 5126, "type": "VEC3", "count": 1, "normalized": 1})", Error::invalid_gltf},
      {R"({"buffer": 0, "byteLength": 100})", R"({"componentType": 5126, "type": "VEC3", "count": 1, "sparse": {"count": 1}})", Error::invalid_gltf},
  };
  for (const Case& c : cases) {
    // Both fragments are placed in a document with one buffer, one view and one accessor, so index
    // 0 is valid and index 1 is out of range for buffers and views alike.
    const std::string json = std::string(R"({"buffers": [{"uri": "b.bin", "byteLength": 100}], "bufferViews": [)") +
                             std::string(c.views) + R"(], "accessors": [)" + std::string(c.accessor) + "]}";
    EXPECT_EQ(parse_json(json).error(), c.error) << json;
  }
}

// A sparse accessor's substitution is carried in the model; its counts and
// its two arrays must fit (tightly packed) in their views.
TEST(GltfParser, ReadsSparseSubstitutionsThatFitTheirViews) {
  // Wraps a sparse object in a document whose accessor has 4 elements of 12 bytes and no base
  // view. View 0 has 16 bytes, for the indices, and view 1 has 48, room for exactly 4 values.
  const auto document = [](std::string_view sparse) {
    return std::string(R"({"buffers": [{"uri": "b.bin", "byteLength": 64}],
      "bufferViews": [{"buffer": 0, "byteLength": 16}, {"buffer": 0, "byteOffset": 16, "byteLength": 48}],
      "accessors": [{"componentType": 5126, "type": "VEC3", "count": 4, "sparse": )") +
           std::string(sparse) + "}]}";
  };
  // Both arrays start at an offset and still fit: the indices end at 4 + 3 * 2 = 10 of 16 bytes,
  // the values at 12 + 3 * 12 = 48 of 48.
  const Expected<Asset> good = parse_json(document(
      R"({"count": 3, "indices": {"bufferView": 0, "byteOffset": 4, "componentType": 5123},
          "values": {"bufferView": 1, "byteOffset": 12}})"));
  ASSERT_EQ(good.error(), Error::none) << good.detail();
  const SparseAccessor& sparse = good.get().accessors[0].sparse.value();
  EXPECT_EQ(sparse.count, 3u);
  EXPECT_EQ(sparse.indices_view, 0u);
  EXPECT_EQ(sparse.indices_byte_offset, 4u);
  EXPECT_EQ(sparse.index_type, ComponentType::unsigned_short);
  EXPECT_EQ(sparse.values_view, 1u);
  EXPECT_EQ(sparse.values_byte_offset, 12u);

  const struct {
    std::string_view sparse;
    std::string_view detail;
  } refused[] = {
      {R"({"count": 0, "indices": {"bufferView": 0, "componentType": 5123}, "values": {"bufferView": 1}})",
       "accessors[0]: sparse: count 0 is not within 1 to the accessor's count 4"},
      {R"({"count": 5, "indices": {"bufferView": 0, "componentType": 5123}, "values": {"bufferView": 1}})",
       "accessors[0]: sparse: count 5 is not within 1 to the accessor's count 4"},
      {R"({"count": 4, "indices": {"bufferView": 0, "componentType": 5126}, "values": {"bufferView": 1}})",
       "accessors[0]"},
      {R"({"count": 3, "indices": {"bufferView": 0, "byteOffset": 12, "componentType": 5123}, "values": {"bufferView": 1}})",
       "accessors[0]: sparse indices: 3 elements of 2 bytes from byte offset 12 do not fit buffer view 0 (16 bytes)"},
      {R"({"count": 4, "indices": {"bufferView": 0, "componentType": 5125}, "values": {"bufferView": 1, "byteOffset": 4}})",
       "accessors[0]: sparse values: 4 elements of 12 bytes from byte offset 4 do not fit buffer view 1 (48 bytes)"},
  };
  for (const auto& c : refused) {
    const Expected<Asset> result = parse_json(document(c.sparse));
    EXPECT_EQ(result.error(), Error::invalid_gltf) << c.sparse;
    // The detail is compared in full, so changing the wording of a message in the parser means
    // changing these rows with it.
    EXPECT_EQ(result.detail(), c.detail) << c.sparse;
  }
}

// Where a document goes wrong is part of the error, so a message can name it.
TEST(GltfParser, ErrorsSayWhereTheyLie) {
  // The position named must be that of the faulty element, so some rows put a good one first:
  // accessor 0 takes 3 * 12 = 36 bytes and fits, and mesh 0 passes with an empty attribute list.
  // When two required extensions are unknown, the first is named. The stride appears in the text
  // only when the view states one; there, 4 * 16 + 12 = 76 bytes do not fit 64. A cycle is
  // reported for the node list as a whole, without an index.
  const struct {
    std::string_view json;
    Error error;
    std::string_view detail;
  } cases[] = {
      {R"({"extensionsRequired": ["KHR_draco_mesh_compression", "EXT_meshopt_compression"]})",
       Error::missing_extension, "KHR_draco_mesh_compression"},
      {R"({"buffers": [{"uri": "b.bin", "byteLength": 36}], "bufferViews": [{"buffer": 0, "byteLength": 36}],
          "accessors": [{"bufferView": 0, "componentType": 5126, "type": "VEC3", "count": 3},
                        {"bufferView": 0, "byteOffset": 4, "componentType": 5126, "type": "VEC3", "count": 1000000000}]})",
       Error::invalid_gltf, "accessors[1]: 1000000000 elements of 12 bytes from byte offset 4 do not fit buffer view 0 (36 bytes)"},
      {R"({"buffers": [{"uri": "b.bin", "byteLength": 64}], "bufferViews": [{"buffer": 0, "byteLength": 64, "byteStride": 16}],
          "accessors": [{"bufferView": 0, "componentType": 5126, "type": "VEC3", "count": 5}]})",
       Error::invalid_gltf, "accessors[0]: 5 elements of 12 bytes (byte stride 16) from byte offset 0 do not fit buffer view 0 (64 bytes)"},
      {R"({"meshes": [{"primitives": [{"attributes": {}}]}, {"primitives": [{"attributes": {"POSITION": 3}}]}]})",
       Error::invalid_gltf, "meshes[1]"},
      {R"({"materials": [{"alphaMode": "CLIP"}]})", Error::invalid_gltf, "materials[0]"},
      {R"({"nodes": [{"children": [1]}, {"children": [0]}]})", Error::invalid_gltf,
       "nodes: a node is the child of two nodes or its own ancestor"},
  };
  for (const auto& c : cases) {
    const Expected<Asset> result = parse_json(c.json);
    EXPECT_EQ(result.error(), c.error) << c.json;
    EXPECT_EQ(result.detail(), c.detail) << c.json;
  }
}

// The material members the renderer applies, and the extension names that
// say what it does not.
TEST(GltfParser, ReadsMaterialFactorsModesAndExtensionNames) {
  // The texture is an empty object, accepted without a source, because the materials need
  // something for index 0 to refer to.
  const Expected<Asset> result = parse_json(R"({
    "extensionsUsed": ["KHR_texture_transform", "KHR_materials_emissive_strength"],
    "textures": [{}],
    "materials": [
      {},
      {"pbrMetallicRoughness": {"baseColorFactor": [1, 0.5, 0.25, 0.75],
                                "baseColorTexture": {"index": 0, "extensions": {"KHR_texture_transform": {}}}},
       "normalTexture": {"index": 0, "texCoord": 1, "extensions": {"KHR_texture_transform": {}}},
       "alphaMode": "MASK", "alphaCutoff": 0.25, "doubleSided": true,
       "extensions": {"KHR_materials_emissive_strength": {}}},
      {"alphaMode": "BLEND"}]})");
  ASSERT_EQ(result.error(), Error::none) << result.detail();
  const auto& m = result.get().materials;
  // An empty material gets the defaults: a white factor, opaque, a cutoff of 0.5, single-sided and
  // no extension names. A renderer can use these fields without checking whether the document gave
  // them.
  EXPECT_EQ(m[0].base_color_factor, (std::array<float, 4>{1, 1, 1, 1}));
  EXPECT_EQ(m[0].alpha_mode, AlphaMode::opaque);
  EXPECT_EQ(m[0].alpha_cutoff, 0.5f);
  EXPECT_FALSE(m[0].double_sided);
  EXPECT_TRUE(m[0].extensions.empty());
  EXPECT_EQ(m[1].base_color_factor, (std::array<float, 4>{1, 0.5f, 0.25f, 0.75f}));
  EXPECT_EQ(m[1].alpha_mode, AlphaMode::mask);
  EXPECT_EQ(m[1].alpha_cutoff, 0.25f);
  EXPECT_TRUE(m[1].double_sided);
  EXPECT_EQ(m[1].normal_texture.value().tex_coord, 1u);
  // Names are collected from the material itself and from its texture references. Both textures
  // carry KHR_texture_transform, yet it is listed once. The comparison depends on order, so a
  // different way of collecting the names would show here.
  EXPECT_EQ(m[1].extensions, (std::vector<std::string>{"KHR_materials_emissive_strength", "KHR_texture_transform"}));
  EXPECT_EQ(m[2].alpha_mode, AlphaMode::blend);
  // At document level the names keep the order in which extensionsUsed lists them.
  EXPECT_EQ(result.get().extensions_used,
            (std::vector<std::string>{"KHR_texture_transform", "KHR_materials_emissive_strength"}));
}

// simdjson counts array elements only up to 0xFFFFFF; longer lists must be
// counted in full (a short count once made the list reader write past its
// vector's end).
TEST(GltfParser, CountsListsLongerThanSimdjsonsSaturatedSize) {
  constexpr size_t cameras = 0x1000000;  // one more than simdjson's counter holds
  // The node uses the last camera, index 0xFFFFFF, which is valid only if all 0x1000000 are
  // counted; a count stopped at 0xFFFFFF would put it out of range and fail the parse.
  std::string json = R"({"nodes": [{"camera": 16777215}], "cameras": [)";
  // Each further camera adds three characters, so the text grows to about 50 MB. Reserving it
  // first avoids repeated reallocation, and the extra 8 cover the closing brackets.
  json.reserve(json.size() + 3 * cameras + 8);
  for (size_t i = 0; i < cameras; ++i) json += i ? ",{}" : "{}";
  json += "]}";
  const Expected<Asset> result = parse_json(json);
  ASSERT_EQ(result.error(), Error::none);
  EXPECT_EQ(result.get().camera_count, cameras);
}

TEST(GltfParser, SurvivesDeepNesting) {
  // The brackets balance, so depth alone is at fault. The parser must give up at its depth limit
  // with an error instead of recursing until the stack runs out.
  const std::string deep = "{\"extras\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(parse_json(deep).error(), Error::invalid_json);
}

// ---- GLB -------------------------------------------------------------------

constexpr std::string_view glb_document = R"({"asset": {"version": "2.0"},
  "buffers": [{"byteLength": 8}, {"uri": "extra.bin", "byteLength": 4}],
  "bufferViews": [{"buffer": 0, "byteOffset": 4, "byteLength": 4}],
  "images": [{"bufferView": 0, "mimeType": "image/png"}]})";

std::vector<std::byte> eight_bytes() {
  std::vector<std::byte> bin;
  // The value of each byte is its own position, so a byte read back tells which offset it came
  // from.
  for (int i = 0; i < 8; ++i) bin.push_back(std::byte(i));
  return bin;
}

TEST(GltfGlb, BinChunkIsTheGlbFileAtTheChunkOffset) {
  const std::vector<std::byte> glb = make_glb(glb_document, eight_bytes());
  ASSERT_EQ(determine_file_type(glb), FileType::glb);
  const Expected<Asset> result = parse_glb(glb, "models/forest scene.glb");
  ASSERT_EQ(result.error(), Error::none) << to_string(result.error());
  const Asset& asset = result.get();
  ASSERT_EQ(asset.buffers.size(), 2u);
  const auto& bin = std::get<SourceUri>(asset.buffers[0].data);
  // Rounds the JSON length up to a multiple of 4, as make_glb does with its padding: 173 would
  // become 176, and 176 stays as it is.
  const size_t json_padded = (glb_document.size() + 3) / 4 * 4;
  // The BIN data follows the 12-byte file header, the 8-byte JSON chunk header, the padded JSON
  // and the 8-byte BIN chunk header.
  EXPECT_EQ(bin.file_byte_offset, 12 + 8 + json_padded + 8);
  // Byte 5 of the chunk must hold 5, which ties the computed offset to the real contents of the
  // container.
  EXPECT_EQ(std::to_integer<int>(glb[bin.file_byte_offset + 5]), 5);
  EXPECT_EQ(bin.mime_type, MimeType::gltf_buffer);
  // The GLB becomes an ordinary URI source for buffer 0, made from the file name without its
  // directory and percent-encoded, so that fspath() gives the original name back and it resolves
  // against the document's folder like any other buffer.
  EXPECT_EQ(bin.uri.raw(), "forest%20scene.glb");
  EXPECT_TRUE(bin.uri.is_local_path());
  EXPECT_EQ(bin.uri.fspath(), std::filesystem::path("forest scene.glb"));
  // Only the first buffer, which has no uri, takes the BIN chunk; the second keeps its own file.
  EXPECT_EQ(std::get<SourceUri>(asset.buffers[1].data).uri.raw(), "extra.bin");
  EXPECT_EQ(std::get<SourceBufferView>(asset.images[0].data).mime_type, MimeType::png);
}

TEST(GltfGlb, FileOffsetsAddUpWhenLoadedFromFile) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qm_gltf_glb_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The percent sign in the name checks the round trip: it has to be escaped when the URI is made,
  // or decoding it later could not give the same file name.
  const std::filesystem::path path = dir / "prefixed%.glb";
  const std::vector<std::byte> glb = make_glb(glb_document, eight_bytes());
  {
    // The stream is confined to this block so that it is closed, and its contents written out,
    // before the file is loaded below.
    std::ofstream file(path, std::ios::binary);
    file.write("PREFIX--", 8);
    file.write(reinterpret_cast<const char*>(glb.data()), static_cast<std::streamsize>(glb.size()));
  }
  DataBuffer data;
  // The 8 skips the prefix. The bytes held are then the GLB alone, while the buffer remembers
  // where they began in the file.
  ASSERT_TRUE(data.load_from_file(path, 8));
  EXPECT_EQ(data.bytes().size(), glb.size());
  EXPECT_EQ(data.file_byte_offset(), 8u);
  const Expected<Asset> result = Parser().load_binary_gltf(data, dir);
  ASSERT_EQ(result.error(), Error::none);
  const auto& bin = std::get<SourceUri>(result.get().buffers[0].data);
  EXPECT_EQ(bin.uri.fspath(), std::filesystem::path("prefixed%.glb"));
  // The file itself, read at the recorded offset, holds the BIN bytes.
  std::ifstream file(dir / bin.uri.fspath(), std::ios::binary);
  // The recorded offset must be the sum of the 8-byte prefix and the chunk's place in the GLB.
  // Left relative to the GLB, it would read 8 bytes too early. Adding 4 lands on the second half
  // of the chunk, the bytes 4 to 7.
  file.seekg(static_cast<std::streamoff>(bin.file_byte_offset + 4));
  char bytes[4] = {};
  file.read(bytes, 4);
  EXPECT_EQ(std::string(bytes, 4), std::string("\x04\x05\x06\x07", 4));
  std::filesystem::remove_all(dir);
}

TEST(GltfGlb, ToleratesPaddingAndTrailingUnknownChunks) {
  std::vector<std::byte> glb = make_glb(R"({"asset":{"version":"2.0"}})");
  // Appends a chunk by hand: a length of 4, a type, then four zero bytes of payload, 12 bytes in
  // all.
  test::append_u32(glb, 4);
  test::append_u32(glb, 0x12345678);  // an unknown chunk type is skipped
  test::append_u32(glb, 0);
  const uint32_t length = static_cast<uint32_t>(glb.size());
  // The total length sits at byte 8 of the header and must grow with the new chunk. The JSON here
  // is 27 characters padded to 28, so the total goes from 48 to 60.
  std::memcpy(glb.data() + 8, &length, 4);
  const Expected<Asset> result = parse_glb(glb);
  EXPECT_EQ(result.error(), Error::none);
  // A JSON GLB without BIN chunk leaves a uri-less buffer 0 unresolvable.
  EXPECT_EQ(parse_glb(make_glb(R"({"buffers": [{"byteLength": 4}]})")).error(), Error::invalid_gltf);
}

TEST(GltfGlb, RejectsMalformedContainers) {
  const std::vector<std::byte> good = make_glb(glb_document, eight_bytes());
  const size_t json_padded = (glb_document.size() + 3) / 4 * 4;
  // Offset of the BIN chunk's length field, which two of the rows below overwrite.
  const size_t bin_header = 12 + 8 + json_padded;
  // Returns a copy of the good container with one 32-bit field replaced, so each row breaks a
  // single thing. The fields used are the magic at 0, version at 4, total length at 8, JSON length
  // at 12 and JSON type at 16.
  auto with_u32 = [&](size_t offset, uint32_t value) {
    std::vector<std::byte> glb = good;
    std::memcpy(glb.data() + offset, &value, 4);
    return glb;
  };
  struct Case {
    std::string what;
    std::vector<std::byte> bytes;
    Error error;
  };
  // A broken container gives invalid_glb, but damage can also surface later. A BIN length of 4
  // still lies inside the file, and fails as invalid_gltf because buffer 0 wants 8 bytes. A JSON
  // length of 10 leaves the text cut off after the asset key, which is invalid_json. The length
  // 0xFFFFFFF0 is chosen near the top of the range: added to the data's start at byte 20 in 32
  // bits, it would wrap to 4.
  const Case cases[] = {
      {"empty", {}, Error::invalid_glb},
      {"header only", {good.begin(), good.begin() + 12}, Error::invalid_glb},
      {"truncated", {good.begin(), good.end() - 4}, Error::invalid_glb},
      {"wrong magic", with_u32(0, 0x46546C68), Error::invalid_glb},
      {"version 1", with_u32(4, 1), Error::invalid_glb},
      {"length past end", with_u32(8, static_cast<uint32_t>(good.size() + 1)), Error::invalid_glb},
      {"length below header", with_u32(8, 12), Error::invalid_glb},
      {"JSON chunk past end", with_u32(12, 0xFFFFFFF0u), Error::invalid_glb},
      {"first chunk not JSON", with_u32(16, 0x004E4942), Error::invalid_glb},
      {"BIN chunk past end", with_u32(bin_header, 12), Error::invalid_glb},
      {"BIN chunk shorter than buffer", with_u32(bin_header, 4), Error::invalid_gltf},
      {"JSON chunk cut short", with_u32(12, 10), Error::invalid_json},
      {"JSON text as GLB", std::vector<std::byte>(as_bytes(glb_document).begin(), as_bytes(glb_document).end()),
       Error::invalid_glb},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_glb(c.bytes).error(), c.error) << c.what;
  }
}

TEST(GltfDataBuffer, LoadsFilesAndRefusesWhatItCannotRead) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qm_gltf_data_buffer_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "four.bin", std::ios::binary) << "abcd"; }
  DataBuffer data;
  ASSERT_TRUE(data.load_from_file(dir / "four.bin"));
  EXPECT_EQ(data.bytes().size(), 4u);
  EXPECT_EQ(data.path(), dir / "four.bin");
  // An offset equal to the file size is allowed and gives no bytes; one past it, 5 for a 4-byte
  // file, is refused.
  ASSERT_TRUE(data.load_from_file(dir / "four.bin", 4));
  EXPECT_TRUE(data.bytes().empty());
  EXPECT_FALSE(data.load_from_file(dir / "four.bin", 5));
  EXPECT_FALSE(data.load_from_file(dir / "missing.gltf"));
  // A directory exists and may even open as a stream on some systems, so it needs a refusal of its
  // own.
  EXPECT_FALSE(data.load_from_file(dir));
  std::filesystem::remove_all(dir);

  // A buffer that was never loaded behaves like an empty file: each entry point reports its own
  // error for it, invalid_json or invalid_glb.
  const DataBuffer never_loaded;
  EXPECT_TRUE(never_loaded.bytes().empty());
  EXPECT_EQ(determine_file_type(never_loaded.bytes()), FileType::invalid);
  EXPECT_EQ(Parser().load_gltf(never_loaded, ".").error(), Error::invalid_json);
  EXPECT_EQ(Parser().load_binary_gltf(never_loaded, ".").error(), Error::invalid_glb);
}

TEST(GltfModel, ComponentSizesAndCounts) {
  EXPECT_EQ(component_size(ComponentType::byte), 1u);
  EXPECT_EQ(component_size(ComponentType::unsigned_short), 2u);
  EXPECT_EQ(component_size(ComponentType::unsigned_int), 4u);
  EXPECT_EQ(component_size(ComponentType::float_), 4u);
  // The invalid enumerators give 0 for both size and count, so a zero marks a type that cannot be
  // read.
  EXPECT_EQ(component_size(ComponentType::invalid), 0u);
  EXPECT_EQ(component_count(AccessorType::scalar), 1u);
  EXPECT_EQ(component_count(AccessorType::vec3), 3u);
  // The count covers components and leaves out column padding. Size times count is therefore not
  // always the element size: a MAT2 of bytes has 4 components but takes 8 bytes.
  EXPECT_EQ(component_count(AccessorType::mat3), 9u);
  EXPECT_EQ(component_count(AccessorType::mat4), 16u);
  EXPECT_EQ(component_count(AccessorType::invalid), 0u);
}

}  // namespace
}  // namespace qm::gltf
