/*
 * Builds a glTF JSON text by appending strings, with a matching buffer of patterned bytes, and can
 * pack such a pair into a GLB. The sections refer to one another by array index, so the loops
 * share one numbering: a primitive owns five accessors in a row, accessor a reads buffer view a,
 * and the image views follow the accessor views. The output depends on the arguments alone, so
 * equal sizes give equal bytes.
 */
#include "synthetic_gltf.h"

#include <cstdint>
#include <cstdio>

namespace qm::gltf_bench {
namespace {

constexpr size_t buffer_size = 1 << 20;
// Room for the largest accessor: 50 VEC4 tangents of 16 bytes take 800 bytes, and 150 two-byte
// indices take 300.
constexpr size_t view_size = 1024;
constexpr size_t vertices = 50;
constexpr size_t indices = 150;

// printf-style append, for the generator only.
template <typename... Args>
void append(std::string& out, const char* format, Args... args) {
  char text[512];
  const int n = std::snprintf(text, sizeof(text), format, args...);
  out.append(text, static_cast<size_t>(n));
}

// Writes the low byte first whatever the host's byte order, as GLB is little-endian: 2 becomes 02
// 00 00 00.
void append_u32(std::vector<unsigned char>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

}  // namespace

// The remainders below set the preconditions: materials need at least one image, meshes at least
// one material, and a second node at least one mesh. The scene names node 0 as its root, so there
// must be a node.
SyntheticGltf make_synthetic_gltf(const SyntheticSize& size, bool binary, const std::string& bin_uri) {
  SyntheticGltf result;
  std::string& j = result.json;
  const size_t primitives = size.meshes * 2;
  const size_t accessors = primitives * 5;
  const size_t views = accessors + size.images;
  j.reserve(views * 200 + size.nodes * 200);

  j += "{\"asset\":{\"version\":\"2.0\",\"generator\":\"quenmire gltf_bench\"},\n\"buffers\":[{";
  if (!binary) append(j, "\"uri\":\"%s\",", bin_uri.c_str());
  append(j, "\"byteLength\":%zu}],\n\"bufferViews\":[\n", buffer_size);
  for (size_t v = 0; v < views; ++v) {
    // Offsets stay below 1047552, and 1047552 + 1024 is the buffer size, so a view ends inside the
    // buffer. The bound is a multiple of 64, so offsets keep that alignment after wrapping; view
    // 16368 starts at 0 again.
    const size_t offset = (v * 64) % (buffer_size - view_size);
    const bool positions = v < accessors && v % 5 == 0;
    append(j, "%s{\"buffer\":0,\"byteOffset\":%zu,\"byteLength\":%zu%s,\"name\":\"view_%zu\"}", v ? ",\n" : "",
           offset, view_size, positions ? ",\"byteStride\":12" : "", v);
  }
  j += "],\n\"accessors\":[\n";
  // Per primitive: POSITION, NORMAL (VEC3), TEXCOORD_0 (VEC2), TANGENT (VEC4), indices.
  const char* types[5] = {"VEC3", "VEC3", "VEC2", "VEC4", "SCALAR"};
  for (size_t a = 0; a < accessors; ++a) {
    const size_t kind = a % 5;
    const bool index = kind == 4;
    append(j,
           "%s{\"bufferView\":%zu,\"byteOffset\":0,\"componentType\":%d,\"count\":%zu,\"type\":\"%s\"%s,"
           "\"name\":\"accessor_%zu\"}",
           a ? ",\n" : "", a, index ? 5123 : 5126, index ? indices : vertices, types[kind],
           kind == 0 ? ",\"min\":[-1.5,-2.25,-3.125],\"max\":[1.5,2.25,3.125]" : "", a);
  }
  j += "],\n\"images\":[\n";
  for (size_t i = 0; i < size.images; ++i) {
    append(j, "%s{\"bufferView\":%zu,\"mimeType\":\"image/png\",\"name\":\"image_%zu\"}", i ? ",\n" : "",
           accessors + i, i);
  }
  j += "],\n\"samplers\":[{\"magFilter\":9729,\"minFilter\":9987,\"wrapS\":10497,\"wrapT\":10497}],\n\"textures\":[\n";
  for (size_t i = 0; i < size.images; ++i) {
    append(j, "%s{\"sampler\":0,\"source\":%zu}", i ? "," : "", i);
  }
  j += "],\n\"materials\":[\n";
  for (size_t m = 0; m < size.materials; ++m) {
    append(j,
           "%s{\"name\":\"material_%zu\",\"pbrMetallicRoughness\":{\"baseColorTexture\":{\"index\":%zu},"
           "\"metallicFactor\":0.0,\"roughnessFactor\":0.75},\"normalTexture\":{\"index\":%zu,\"scale\":1.0},"
           "\"doubleSided\":true}",
           m ? ",\n" : "", m, (2 * m) % size.images, (2 * m + 1) % size.images);
  }
  j += "],\n\"meshes\":[\n";
  for (size_t m = 0; m < size.meshes; ++m) {
    append(j, "%s{\"name\":\"mesh_%zu\",\"primitives\":[", m ? ",\n" : "", m);
    for (size_t p = 0; p < 2; ++p) {
      // First of the primitive's five accessors: mesh 1, primitive 1 gives (2 + 1) * 5 = 15, so
      // its indices are accessor 19.
      const size_t a = (m * 2 + p) * 5;
      append(j,
             "%s{\"attributes\":{\"POSITION\":%zu,\"NORMAL\":%zu,\"TEXCOORD_0\":%zu,\"TANGENT\":%zu},"
             "\"indices\":%zu,\"material\":%zu,\"mode\":4}",
             p ? "," : "", a, a + 1, a + 2, a + 3, a + 4, (m + p) % size.materials);
    }
    j += "]}";
  }
  // A tree: node n > 0 hangs below node (n - 1) / 4.
  j += "],\n\"nodes\":[\n";
  for (size_t n = 0; n < size.nodes; ++n) {
    append(j, "%s{\"name\":\"node_%zu\"", n ? ",\n" : "", n);
    if (n % 3 != 0) append(j, ",\"mesh\":%zu", n % size.meshes);
    // Alternates the two forms of a node transform, as glTF does not allow a matrix and TRS
    // properties on one node.
    if (n % 2 == 0) {
      append(j, ",\"translation\":[%.6f,%.6f,%.6f],\"rotation\":[0.0,0.0,0.7071068,0.7071068],\"scale\":[1.5,1.5,1.5]",
             double(n) * 0.25, -double(n) * 0.5, 3.0);
    } else {
      append(j, ",\"matrix\":[1.0,0.0,0.0,0.0,0.0,1.0,0.0,0.0,0.0,0.0,1.0,0.0,%.6f,%.6f,%.6f,1.0]", double(n), 2.0,
             -double(n));
    }
    // Inverse of the parent formula: node 1 lists 5 to 8, which the loop cuts to 5 and 6 when
    // there are 7 nodes.
    const size_t first_child = 4 * n + 1;
    if (first_child < size.nodes) {
      j += ",\"children\":[";
      for (size_t c = first_child; c < first_child + 4 && c < size.nodes; ++c) {
        append(j, "%s%zu", c == first_child ? "" : ",", c);
      }
      j += "]";
    }
    j += "}";
  }
  j += "],\n\"scenes\":[{\"name\":\"synthetic\",\"nodes\":[0]}],\"scene\":0}\n";

  result.bin.resize(buffer_size);
  for (size_t i = 0; i < buffer_size; ++i) result.bin[i] = static_cast<unsigned char>(i * 7);
  return result;
}

std::vector<unsigned char> make_glb(const std::string& json, const std::vector<unsigned char>& bin) {
  // Chunk lengths must be multiples of 4. Trailing spaces leave the JSON valid, so a text of 10
  // bytes grows to 12.
  std::string padded_json = json;
  while (padded_json.size() % 4 != 0) padded_json.push_back(' ');
  std::vector<unsigned char> padded_bin = bin;
  while (padded_bin.size() % 4 != 0) padded_bin.push_back(0);
  std::vector<unsigned char> glb;
  append_u32(glb, 0x46546C67);
  append_u32(glb, 2);
  // The total counts the 12-byte header and an 8-byte head per chunk: padded sizes 12 and 8 give
  // 12 + 8 + 12 + 8 + 8 = 48.
  append_u32(glb, static_cast<uint32_t>(12 + 8 + padded_json.size() + 8 + padded_bin.size()));
  append_u32(glb, static_cast<uint32_t>(padded_json.size()));
  append_u32(glb, 0x4E4F534A);
  glb.insert(glb.end(), padded_json.begin(), padded_json.end());
  append_u32(glb, static_cast<uint32_t>(padded_bin.size()));
  append_u32(glb, 0x004E4942);
  glb.insert(glb.end(), padded_bin.begin(), padded_bin.end());
  return glb;
}

}  // namespace qm::gltf_bench
