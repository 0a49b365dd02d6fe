/*
 * Converts a Document into glTF JSON text and the bytes of its binary buffer. serialize first
 * turns the meshes into JSON, and as a side effect the Writer packs their vertices and indices
 * into the buffer and records buffer views and accessors. The remaining JSON sections are then
 * joined in a fixed order, with the recorded views and accessors near the end. Sections refer to
 * each other by array position, so the order in which things are added decides their index.
 */
#include "forest_gen/gltf_writer.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

namespace forest::gltf_out {

namespace {

// Numeric codes that glTF takes over from OpenGL: two buffer view targets, then three accessor
// component types.
constexpr int ARRAY_BUFFER = 34962;
constexpr int ELEMENT_ARRAY_BUFFER = 34963;
constexpr int UNSIGNED_SHORT = 5123;
constexpr int UNSIGNED_INT = 5125;
constexpr int FLOAT = 5126;

// Floats are printed as the shortest decimal that reads back as the same
// double, which is the float's exact value: min/max bounds then match the
// binary data exactly.
std::string number(float value) {
  // to_chars ignores the locale, so the decimal sign is a point everywhere, and 0.1f prints as
  // 0.10000000149011612. It writes no terminating zero, hence the string built from a pointer
  // range. JSON has no infinity or NaN, so values must be finite.
  char text[40];
  const auto result = std::to_chars(text, text + sizeof(text), static_cast<double>(value));
  return std::string(text, result.ptr);
}

// Escapes quotes and backslashes; other characters pass through unchanged, so names and uris must
// not contain control characters.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

// Calls `fn` once per item from first to last, which callers with side effects depend on. The
// comma is decided by whether `out` is empty, so `fn` must return non-empty text.
template <typename Range, typename Fn>
std::string join(const Range& items, Fn&& fn) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ",";
    out += fn(item);
  }
  return out;
}

// Collects the binary data and the JSON fragments that describe it. An entry's position in
// `buffer_views` or `accessors` is its glTF index, so nothing may be inserted or removed later.
class Writer {
 public:
  Files files;
  std::vector<std::string> buffer_views;
  std::vector<std::string> accessors;

  // Appends raw bytes as a new buffer view, 4-byte aligned; returns its index.
  size_t add_view(const void* data, size_t size, int target) {
    while (files.bin.size() % 4 != 0) files.bin.push_back(0);
    // Taken after the padding. If 6 bytes of indices came before, two zero bytes follow them and
    // this view starts at 8. The padding belongs to no view's byteLength.
    const size_t offset = files.bin.size();
    // The buffer grows before the copy because resizing can move its storage. `data` must not
    // point into files.bin for the same reason.
    files.bin.resize(offset + size);
    std::memcpy(files.bin.data() + offset, data, size);
    buffer_views.push_back("{\"buffer\":0,\"byteOffset\":" + std::to_string(offset) +
                           ",\"byteLength\":" + std::to_string(size) + ",\"target\":" + std::to_string(target) + "}");
    return buffer_views.size() - 1;
  }

  // `count` is in elements, not bytes or floats. `bounds` is either empty or JSON text that starts
  // with its own comma, as it is pasted directly after the type.
  size_t add_accessor(size_t view, int component_type, size_t count, const char* type, const std::string& bounds) {
    accessors.push_back("{\"bufferView\":" + std::to_string(view) + ",\"componentType\":" +
                        std::to_string(component_type) + ",\"count\":" + std::to_string(count) + ",\"type\":\"" +
                        type + "\"" + bounds + "}");
    return accessors.size() - 1;
  }

  // One vertex stream: `components` floats per vertex taken by `get`.
  template <size_t N, typename Get>
  size_t add_stream(const MeshData& mesh, const char* type, Get&& get, bool with_bounds) {
    // Vertices are stored interleaved in MeshData; here one attribute is pulled out into its own
    // tightly packed view.
    std::vector<float> data;
    data.reserve(mesh.vertices.size() * N);
    std::array<float, N> lo;
    std::array<float, N> hi;
    lo.fill(std::numeric_limits<float>::max());
    // lowest() is the most negative float. min() would be the smallest positive one and would give
    // a wrong maximum for an axis with only negative values.
    hi.fill(std::numeric_limits<float>::lowest());
    for (const Vertex& v : mesh.vertices) {
      const std::array<float, N> e = get(v);
      for (size_t i = 0; i < N; ++i) {
        data.push_back(e[i]);
        lo[i] = std::min(lo[i], e[i]);
        hi[i] = std::max(hi[i], e[i]);
      }
    }
    std::string bounds;
    if (with_bounds) {
      // glTF requires min and max for POSITION, so that stream asks for them; the others leave
      // them out.
      bounds = ",\"min\":[" + join(lo, number) + "],\"max\":[" + join(hi, number) + "]";
    }
    const size_t view = add_view(data.data(), data.size() * sizeof(float), ARRAY_BUFFER);
    return add_accessor(view, FLOAT, mesh.vertices.size(), type, bounds);
  }

  size_t add_indices(const MeshData& mesh) {
    if (mesh.vertices.size() <= 65536) {
      std::vector<uint16_t> small(mesh.indices.begin(), mesh.indices.end());
      const size_t view = add_view(small.data(), small.size() * sizeof(uint16_t), ELEMENT_ARRAY_BUFFER);
      return add_accessor(view, UNSIGNED_SHORT, small.size(), "SCALAR", "");
    }
    const size_t view = add_view(mesh.indices.data(), mesh.indices.size() * sizeof(uint32_t), ELEMENT_ARRAY_BUFFER);
    return add_accessor(view, UNSIGNED_INT, mesh.indices.size(), "SCALAR", "");
  }

  std::string primitive(const Primitive& p) {
    const MeshData& m = p.mesh;
    // The streams are added in separate statements so that their order, and with it the file, is
    // fixed. Each call adds one view and one accessor: the first primitive takes accessors 0 to 4,
    // the next one 5 to 9.
    const size_t position = add_stream<3>(
        m, "VEC3", [](const Vertex& v) { return std::array<float, 3>{v.position.x, v.position.y, v.position.z}; },
        true);
    const size_t normal = add_stream<3>(
        m, "VEC3", [](const Vertex& v) { return std::array<float, 3>{v.normal.x, v.normal.y, v.normal.z}; }, false);
    const size_t tangent = add_stream<4>(m, "VEC4", [](const Vertex& v) { return v.tangent; }, false);
    const size_t uv = add_stream<2>(m, "VEC2", [](const Vertex& v) { return std::array<float, 2>{v.uv.x, v.uv.y}; },
                                    false);
    const size_t indices = add_indices(m);
    return "{\"attributes\":{\"POSITION\":" + std::to_string(position) + ",\"NORMAL\":" + std::to_string(normal) +
           ",\"TANGENT\":" + std::to_string(tangent) + ",\"TEXCOORD_0\":" + std::to_string(uv) +
           "},\"indices\":" + std::to_string(indices) + ",\"material\":" + std::to_string(p.material) + "}";
  }
};

// The image index is used directly as a texture index, which works because serialize writes
// exactly one texture per image, in the same order. doubleSided is not written, so its default of
// false applies and foliage has to bring its own back faces.
std::string material_json(const Material& m) {
  std::string out = "{\"name\":" + quoted(m.name) + ",\"pbrMetallicRoughness\":{\"baseColorTexture\":{\"index\":" +
                    std::to_string(m.base_colour_image) +
                    "},\"metallicFactor\":0,\"roughnessFactor\":0.9},\"normalTexture\":{\"index\":" +
                    std::to_string(m.normal_image) + "}";
  // With MASK, texels whose alpha is below 0.5 are dropped and the rest are drawn opaque. Other
  // materials rely on the glTF default, OPAQUE.
  if (m.alpha_mask) out += ",\"alphaMode\":\"MASK\",\"alphaCutoff\":0.5";
  return out + "}";
}

std::string node_json(const Node& n) {
  std::string out = "{\"name\":" + quoted(n.name);
  if (n.mesh) out += ",\"mesh\":" + std::to_string(*n.mesh);
  // glTF does not allow an empty children array, so leaf nodes omit it.
  if (!n.children.empty()) {
    out += ",\"children\":[" + join(n.children, [](size_t c) { return std::to_string(c); }) + "]";
  }
  // A glTF node may carry a matrix or separate translation, rotation and scale, but not both; the
  // variant guarantees one of them.
  if (const Matrix* m = std::get_if<Matrix>(&n.transform)) {
    out += ",\"matrix\":[" + join(*m, number) + "]";
  } else {
    // Default components are left out.
    const Trs& t = std::get<Trs>(n.transform);
    if (t.translation.x != 0.0f || t.translation.y != 0.0f || t.translation.z != 0.0f) {
      out += ",\"translation\":[" + number(t.translation.x) + "," + number(t.translation.y) + "," +
             number(t.translation.z) + "]";
    }
    // Exact comparison is enough here: a yaw of 0 gives sin 0 and cos 1 exactly, so unrotated
    // nodes skip the field.
    if (t.rotation != std::array<float, 4>{0.0f, 0.0f, 0.0f, 1.0f}) out += ",\"rotation\":[" + join(t.rotation, number) + "]";
    if (t.scale != 1.0f) out += ",\"scale\":[" + number(t.scale) + "," + number(t.scale) + "," + number(t.scale) + "]";
  }
  return out + "}";
}

}  // namespace

Files serialize(const Document& d, const std::string& bin_uri) {
  Writer w;
  // Must run before the JSON is assembled: this call fills the accessors, the buffer views and the
  // binary data that later sections print.
  const std::string meshes = join(d.meshes, [&](const Mesh& m) {
    return "{\"name\":" + quoted(m.name) + ",\"primitives\":[" +
           join(m.primitives, [&](const Primitive& p) { return w.primitive(p); }) + "]}";
  });
  // join hands over only the uri, so a counter supplies the index that ties texture n to image n.
  size_t image_index = 0;
  std::string& json = w.files.json;
  json = "{\"asset\":{\"version\":\"2.0\",\"generator\":\"Quenmire forest_gen\"},\"scene\":0,";
  json += "\"scenes\":[{\"name\":\"Forest\",\"nodes\":[" +
          join(d.scene_nodes, [](size_t n) { return std::to_string(n); }) + "]}],";
  json += "\"nodes\":[" + join(d.nodes, node_json) + "],";
  json += "\"meshes\":[" + meshes + "],";
  json += "\"materials\":[" + join(d.materials, material_json) + "],";
  json += "\"textures\":[" + join(d.image_uris, [&](const std::string&) {
            return "{\"sampler\":0,\"source\":" + std::to_string(image_index++) + "}";
          }) + "],";
  json += "\"samplers\":[{\"magFilter\":9729,\"minFilter\":9987,\"wrapS\":10497,\"wrapT\":10497}],";
  json += "\"images\":[" + join(d.image_uris, [](const std::string& uri) {
            return "{\"uri\":" + quoted(uri) + ",\"mimeType\":\"image/png\"}";
          }) + "],";
  json += "\"accessors\":[" + join(w.accessors, [](const std::string& s) { return s; }) + "],";
  json += "\"bufferViews\":[" + join(w.buffer_views, [](const std::string& s) { return s; }) + "],";
  while (w.files.bin.size() % 4 != 0) w.files.bin.push_back(0);
  // Read after the final padding, so the stated length equals the size of the returned buffer.
  json += "\"buffers\":[{\"uri\":" + quoted(bin_uri) + ",\"byteLength\":" + std::to_string(w.files.bin.size()) + "}]}";
  json += "\n";
  // A member of a local object is not moved implicitly; without std::move the whole buffer and
  // text would be copied.
  return std::move(w.files);
}

}  // namespace forest::gltf_out
