/*
 * Writes a small glTF scene, a square ground and optional boxes, together with its binary buffer
 * and flat-coloured textures, and offers a ray and box test to compute expected hits on the CPU.
 * Shapes are first collected as vertex arrays, then packed into one buffer while the matching JSON
 * fragments grow alongside, and the fragments are finally joined into the document. The order of
 * packing fixes the mesh and accessor numbers that the JSON refers to.
 */
#include "fixture_scene.h"

#include <FreeImage.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

namespace qm_test {
namespace {

// Parallel vertex arrays with one shared index list; each vertex adds three positions, three
// normals, four tangent values and two texture coordinates, so the counts stay in step.
struct Geometry {
  std::vector<float> positions;  // xyz
  std::vector<float> normals;    // xyz
  std::vector<float> tangents;   // xyzw
  std::vector<float> uvs;        // uv
  std::vector<uint32_t> indices;

  uint32_t vertex_count() const { return uint32_t(positions.size() / 3); }

  // A quad from corner o spanned by a and b; its front (counter-clockwise)
  // side faces a x b.
  void add_quad(Vec3f o, Vec3f a, Vec3f b, float uv_scale) {
    const uint32_t first = vertex_count();
    // The cross product a x b gives the face normal. The two edges must not be parallel or zero,
    // as its length is a divisor below.
    const Vec3f n = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    const float n_length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    const float a_length = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    const float corners[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    for (const auto& c : corners) {
      for (int k = 0; k < 3; ++k) positions.push_back(o[k] + c[0] * a[k] + c[1] * b[k]);
      for (int k = 0; k < 3; ++k) normals.push_back(n[k] / n_length);
      for (int k = 0; k < 3; ++k) tangents.push_back(a[k] / a_length);
      // The fourth tangent value is the handedness: with 1, the bitangent is normal x tangent,
      // which points along b when the edges are perpendicular.
      tangents.push_back(1.0f);
      uvs.push_back(c[0] * uv_scale);
      uvs.push_back(c[1] * uv_scale);
    }
    // Two triangles share the diagonal from corner 0 to corner 2. Indices are offset by the
    // vertices already present, so a second quad gets 4, 5, 6, 4, 6, 7.
    for (uint32_t i : {0u, 1u, 2u, 0u, 2u, 3u}) indices.push_back(first + i);
  }

  // Each face starts at the corner from which its two edges give an outward a x b. For -z the
  // second edge runs down from the top, as dx times -dy is negative. Faces share no vertices, so a
  // box has 24 and keeps its edges hard.
  void add_box(const Box& box) {
    const Vec3f& l = box.min;
    const Vec3f& h = box.max;
    const float dx = h[0] - l[0], dy = h[1] - l[1], dz = h[2] - l[2];
    add_quad({l[0], l[1], h[2]}, {dx, 0, 0}, {0, dy, 0}, 1.0f);   // +z
    add_quad({l[0], h[1], l[2]}, {dx, 0, 0}, {0, -dy, 0}, 1.0f);  // -z
    add_quad({h[0], l[1], l[2]}, {0, dy, 0}, {0, 0, dz}, 1.0f);   // +x
    add_quad({l[0], h[1], l[2]}, {0, -dy, 0}, {0, 0, dz}, 1.0f);  // -x
    add_quad({h[0], h[1], l[2]}, {-dx, 0, 0}, {0, 0, dz}, 1.0f);  // +y
    add_quad({l[0], l[1], l[2]}, {dx, 0, 0}, {0, 0, dz}, 1.0f);   // -y
  }
};

void write_png(const std::filesystem::path& path, uint8_t r, uint8_t g, uint8_t b) {
  constexpr int SIZE = 8;
  FIBITMAP* bitmap = FreeImage_Allocate(SIZE, SIZE, 24);
  if (bitmap == nullptr) throw std::runtime_error("FreeImage_Allocate failed");
  for (int y = 0; y < SIZE; ++y) {
    BYTE* row = FreeImage_GetScanLine(bitmap, y);
    for (int x = 0; x < SIZE; ++x) {
      // The channel order in memory depends on the platform, so FreeImage's offsets are used
      // instead of fixed ones.
      row[3 * x + FI_RGBA_RED] = r;
      row[3 * x + FI_RGBA_GREEN] = g;
      row[3 * x + FI_RGBA_BLUE] = b;
    }
  }
  const bool saved = FreeImage_Save(FIF_PNG, bitmap, path.string().c_str(), PNG_DEFAULT) != 0;
  FreeImage_Unload(bitmap);
  if (!saved) throw std::runtime_error("cannot write " + path.string());
}

// Packs arrays into one binary buffer and describes each with one buffer view and one accessor.
// The two lists grow together, so a single count numbers both.
struct Accessors {
  std::string json_views;
  std::string json_accessors;
  std::vector<uint8_t> bin;
  uint32_t count = 0;

  uint32_t add(const void* data, size_t bytes, uint32_t elements, const char* type, uint32_t component,
               const std::string& extra, int target) {
    while (bin.size() % 4 != 0) bin.push_back(0);
    // The padding above keeps each offset a multiple of 4, as glTF requires for 4-byte components.
    // One quad gives offsets 0, 48, 96, 160 and 192, and 216 bytes in total.
    const size_t offset = bin.size();
    bin.resize(offset + bytes);
    std::memcpy(bin.data() + offset, data, bytes);
    json_views += fmt::format("{}{{\"buffer\":0,\"byteOffset\":{},\"byteLength\":{},\"target\":{}}}",
                              count == 0 ? "" : ",", offset, bytes, target);
    json_accessors += fmt::format("{}{{\"bufferView\":{},\"componentType\":{},\"count\":{},\"type\":\"{}\"{}}}",
                                  count == 0 ? "" : ",", count, component, elements, type, extra);
    return count++;
  }
};

std::string add_mesh(Accessors& accessors, const Geometry& g, bool with_material, uint32_t mode) {
  // Inverted start values let the first vertex set both bounds. The geometry must not be empty, or
  // these values would end up in the file.
  float low[3] = {1e30f, 1e30f, 1e30f}, high[3] = {-1e30f, -1e30f, -1e30f};
  for (size_t i = 0; i < g.positions.size(); ++i) {
    low[i % 3] = std::min(low[i % 3], g.positions[i]);
    high[i % 3] = std::max(high[i % 3], g.positions[i]);
  }
  // glTF requires min and max on position accessors, so only that accessor gets them.
  const std::string bounds =
      fmt::format(",\"min\":[{},{},{}],\"max\":[{},{},{}]", low[0], low[1], low[2], high[0], high[1], high[2]);
  const uint32_t n = g.vertex_count();
  constexpr uint32_t FLOAT = 5126, UINT = 5125;
  constexpr int ARRAY = 34962, ELEMENTS = 34963;
  const uint32_t position = accessors.add(g.positions.data(), g.positions.size() * 4, n, "VEC3", FLOAT, bounds, ARRAY);
  const uint32_t normal = accessors.add(g.normals.data(), g.normals.size() * 4, n, "VEC3", FLOAT, "", ARRAY);
  const uint32_t tangent = accessors.add(g.tangents.data(), g.tangents.size() * 4, n, "VEC4", FLOAT, "", ARRAY);
  const uint32_t uv = accessors.add(g.uvs.data(), g.uvs.size() * 4, n, "VEC2", FLOAT, "", ARRAY);
  const uint32_t index = accessors.add(g.indices.data(), g.indices.size() * 4, uint32_t(g.indices.size()), "SCALAR",
                                       UINT, "", ELEMENTS);
  return fmt::format(
      "{{\"primitives\":[{{\"attributes\":{{\"POSITION\":{},\"NORMAL\":{},\"TANGENT\":{},\"TEXCOORD_0\":{}}},"
      "\"indices\":{}{},\"mode\":{}}}]}}",
      position, normal, tangent, uv, index, with_material ? ",\"material\":0" : "", mode);
}

}  // namespace

std::filesystem::path write_fixture_scene(const FixtureScene& scene, const std::filesystem::path& directory) {
  std::filesystem::create_directories(directory);
  Geometry ground;
  const float s = scene.ground_half_size;
  // The texture coordinates run from 0 to s over a side of 2 * s, so the texture repeats every 2
  // units whatever the ground size.
  ground.add_quad({-s, -s, 0.0f}, {2 * s, 0, 0}, {0, 2 * s, 0}, s);
  // The quad's two triangles (0, 1, 2) and (0, 2, 3) as a strip or a fan.
  if (scene.ground_mode == 5) ground.indices = {1, 2, 0, 3};
  // A strip reverses every second triangle, so 1, 2, 0, 3 gives (1, 2, 0) and (2, 3, 0); the fan
  // pivots on 0 and covers the same two. Both keep the front side up. Other modes keep the
  // six-index list.
  if (scene.ground_mode == 6) ground.indices = {0, 1, 2, 3};
  Geometry boxes;
  for (const Box& box : scene.boxes) boxes.add_box(box);

  Accessors accessors;
  std::string meshes = add_mesh(accessors, ground, scene.with_material, scene.ground_mode);
  std::string nodes = "{\"mesh\":0}";
  std::string scene_nodes = "0";
  // Without boxes the second mesh is left out entirely, which avoids accessors with no elements.
  // Boxes are always plain triangle lists, mode 4, whatever the ground uses.
  if (!scene.boxes.empty()) {
    meshes += "," + add_mesh(accessors, boxes, scene.with_material, 4);
    nodes += ",{\"mesh\":1}";
    scene_nodes += ",1";
  }

  // Each optional block ends with its own comma, so leaving it out still gives valid JSON.
  const std::string material =
      R"("materials":[{"name":"fixture surface","pbrMetallicRoughness":{"baseColorTexture":{"index":0}},)"
      R"("normalTexture":{"index":1}}],"textures":[{"source":0,"sampler":0},{"source":1,"sampler":0}],)"
      R"("samplers":[{"magFilter":9729,"minFilter":9987,"wrapS":10497,"wrapT":10497}],)"
      R"("images":[{"uri":"base.png"},{"uri":"normal.png"}],)";
  const std::string node_lists =
      scene.with_nodes ? fmt::format(R"("scene":0,"scenes":[{{"nodes":[{}]}}],"nodes":[{}],)", scene_nodes, nodes)
                       : std::string();
  const std::string json = fmt::format(
      R"({{"asset":{{"version":"2.0"}},{}"meshes":[{}],{})"
      R"("buffers":[{{"uri":"scene.bin","byteLength":{}}}],"bufferViews":[{}],"accessors":[{}]}})",
      node_lists, meshes, scene.with_material ? material : std::string(), accessors.bin.size(), accessors.json_views,
      accessors.json_accessors);

  const auto gltf = directory / "scene.gltf";
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before the path is returned.
  std::ofstream(gltf) << json;
  std::ofstream(directory / "scene.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(accessors.bin.data()), std::streamsize(accessors.bin.size()));
  if (scene.with_material) {
    write_png(directory / "base.png", scene.base_colour[0], scene.base_colour[1], scene.base_colour[2]);
    // Maps to a normal of almost exactly (0, 0, 1), which leaves the surface flat: 128 / 255 * 2 -
    // 1 is about 0.004.
    write_png(directory / "normal.png", 128, 128, 255);
  }
  return gltf;
}

// Clips the ray against the box's pair of planes on each axis and keeps the overlap. From (0, 0,
// 5) along (0, 0, -1), a box with z from 0 to 2 around the axis gives 5 and 3, swapped to 3 and 5,
// and the result is 3. The distance is in lengths of direction.
std::optional<float> intersect_box(const Vec3f& origin, const Vec3f& direction, const Box& box) {
  // Starting at 0 rejects boxes behind the origin, whose far distance is negative, and gives 0 for
  // an origin inside the box.
  float near_t = 0.0f, far_t = 1e30f;
  for (int k = 0; k < 3; ++k) {
    // A ray parallel to these planes never crosses them, so it misses unless it starts between
    // them; skipping the axis also avoids dividing by zero.
    if (std::abs(direction[k]) < 1e-12f) {
      if (origin[k] < box.min[k] || origin[k] > box.max[k]) return std::nullopt;
      continue;
    }
    float t0 = (box.min[k] - origin[k]) / direction[k];
    float t1 = (box.max[k] - origin[k]) / direction[k];
    if (t0 > t1) std::swap(t0, t1);
    near_t = std::max(near_t, t0);
    far_t = std::min(far_t, t1);
    if (near_t > far_t) return std::nullopt;
  }
  return near_t;
}

}  // namespace qm_test
