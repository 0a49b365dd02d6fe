// Valid glTF files that lean on one rule each of what glTF means, rendered
// by quenmire_bench and compared with what the rule says: mirrored
// instances, base colour factors, alpha masks, double-sided materials,
// sparse accessors and accessors without data. Each scene is a grid of unit
// quads standing in the plane y = 0, seen straight from -y; a quad's
// reference is a twin in the same frame that reaches the same picture
// without the rule.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <tuple>
#include <utility>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../scene/png_writer.h"
#include "../scene/scene_fixture.h"
#include "bench_runner.h"
#include "small_render.h"

namespace qm_test {
namespace {

namespace fs = std::filesystem;
using qm_scene_test::F32;
using qm_scene_test::GltfBuilder;
using qm_scene_test::U16;
using Vec3 = std::array<float, 3>;
using Colour = std::array<float, 3>;

constexpr uint32_t WIDTH = 160;
constexpr uint32_t HEIGHT = 120;
constexpr float PITCH = 1.25f;   // grid cell size; quads are 1 x 1
constexpr float TAN_HALF_FOV = 0.70020753f;  // the fly camera's 70 degrees

// The grid of `columns` x `rows` cells, cell (0, 0) at the bottom left.
struct Grid {
  uint32_t columns = 1;
  uint32_t rows = 1;

  float distance() const {
    const float aspect = float(WIDTH) / float(HEIGHT);
    return 0.55f * PITCH * std::max(float(rows) / TAN_HALF_FOV, float(columns) / (TAN_HALF_FOV * aspect)) + 0.5f;
  }
  Vec3 centre() const { return {0.5f * PITCH * float(columns), 0.0f, 0.5f * PITCH * float(rows)}; }
  // The bottom-left corner of the quad in a cell.
  Vec3 corner(uint32_t column, uint32_t row) const {
    return {PITCH * float(column) + 0.125f, 0.0f, PITCH * float(row) + 0.125f};
  }
  // The camera: at -y from the grid's centre, looking along +y.
  std::string pose() const {
    const Vec3 c = centre();
    return fmt::format("pose:{},{},{},180,0", c[0], -distance(), c[2]);
  }
  // The pixel a point of the plane y = 0 lands on.
  std::array<uint32_t, 2> pixel(float x, float z) const {
    const Vec3 c = centre();
    const float half_height = distance() * TAN_HALF_FOV;
    const float half_width = half_height * float(WIDTH) / float(HEIGHT);
    return {uint32_t((0.5f + 0.5f * (x - c[0]) / half_width) * float(WIDTH)),
            uint32_t((0.5f - 0.5f * (z - c[2]) / half_height) * float(HEIGHT))};
  }
  // The mean colour of the pixels within `reach` of a point of a quad,
  // given in the quad's own unit square (0.5, 0.5 its middle).
  Colour at(const Image& image, uint32_t column, uint32_t row, float u = 0.5f, float v = 0.5f,
            uint32_t reach = 2) const {
    const Vec3 o = corner(column, row);
    const auto [px, py] = pixel(o[0] + u, o[2] + v);
    const float share = 1.0f / float((2 * reach + 1) * (2 * reach + 1));
    Colour sum{};
    for (uint32_t y = py - reach; y <= py + reach; ++y) {
      for (uint32_t x = px - reach; x <= px + reach; ++x) {
        for (int k = 0; k < 3; ++k) sum[k] += image.at(x, y)[k] * share;
      }
    }
    return sum;
  }
};

// The frame of a grid, point lights off (the sun alone lights every quad
// alike, wherever it stands).
SmallFrame grid_frame(const Grid& grid, std::vector<std::string> options = {"--factor", "1", "--bypass"}) {
  options.insert(options.end(), {"--toggle", "3"});
  return SmallFrame{.camera = grid.pose(), .width = WIDTH, .height = HEIGHT, .options = std::move(options)};
}

// One quad's vertex data: corners o, o + a, o + a + b, o + b; its front
// (counter-clockwise) side faces a x b. u runs along a, v against b.
struct QuadData {
  std::vector<float> positions, normals, tangents, uvs;
  std::vector<uint16_t> indices{0, 1, 2, 0, 2, 3};
};

QuadData quad_data(const Vec3& o, const Vec3& a, const Vec3& b) {
  QuadData q;
  const Vec3 n = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
  const float n_length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
  const float a_length = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
  for (const auto [cu, cv] : {std::array{0.0f, 0.0f}, {1.0f, 0.0f}, {1.0f, 1.0f}, {0.0f, 1.0f}}) {
    for (int k = 0; k < 3; ++k) q.positions.push_back(o[k] + cu * a[k] + cv * b[k]);
    for (int k = 0; k < 3; ++k) q.normals.push_back(n[k] / n_length);
    for (int k = 0; k < 3; ++k) q.tangents.push_back(a[k] / a_length);
    q.tangents.push_back(1.0f);
    q.uvs.insert(q.uvs.end(), {cu, 1.0f - cv});
  }
  return q;
}

// The quad facing the camera (-y) at a corner of the plane y = 0.
QuadData facing_quad(const Vec3& corner) { return quad_data(corner, {1, 0, 0}, {0, 0, 1}); }

struct Accessors {
  uint32_t position, normal, tangent, uv, indices;
};

// The "min" and "max" members a POSITION accessor must have.
std::string bounds_json(const std::vector<float>& positions) {
  Vec3 low{1e30f, 1e30f, 1e30f}, high{-1e30f, -1e30f, -1e30f};
  for (size_t i = 0; i < positions.size(); ++i) {
    low[i % 3] = std::min(low[i % 3], positions[i]);
    high[i % 3] = std::max(high[i % 3], positions[i]);
  }
  return fmt::format(R"(,"min":[{},{},{}],"max":[{},{},{}])", low[0], low[1], low[2], high[0], high[1], high[2]);
}

Accessors dense_accessors(GltfBuilder& g, const QuadData& q) {
  const uint32_t positions = g.add_view(q.positions.data(), q.positions.size() * sizeof(float));
  return {g.add_accessor(positions, 0, 4, F32, "VEC3", bounds_json(q.positions)), g.add_data(q.normals, 4, F32, "VEC3"),
          g.add_data(q.tangents, 4, F32, "VEC4"), g.add_data(q.uvs, 4, F32, "VEC2"),
          g.add_data(q.indices, uint64_t(q.indices.size()), U16, "SCALAR")};
}

std::string primitive_json(const Accessors& a, std::optional<uint32_t> material) {
  return fmt::format(R"({{"attributes":{{"POSITION":{},"NORMAL":{},"TANGENT":{},"TEXCOORD_0":{}}},"indices":{}{}}})",
                     a.position, a.normal, a.tangent, a.uv, a.indices,
                     material ? fmt::format(R"(,"material":{})", *material) : std::string());
}

// A mesh of the quad, shown by a node with `node` as its further members.
void add_quad(GltfBuilder& g, const QuadData& q, std::optional<uint32_t> material, const std::string& node = "") {
  const uint32_t mesh = g.add_mesh({primitive_json(dense_accessors(g, q), material)});
  g.add_node(fmt::format(R"({{"mesh":{}{}}})", mesh, node.empty() ? "" : "," + node));
}

using Texel = std::function<std::array<uint32_t, 4>(uint32_t x, uint32_t y)>;

// A texture of a `size` x `size` RGBA PNG written into `dir` as `uri`.
uint32_t add_texture(GltfBuilder& g, const fs::path& dir, const std::string& uri, const Texel& texel,
                     uint32_t size = 8) {
  qm_png_test::write_png(dir / uri, size, size, qm_png_test::RGBA, 8,
                         [&](uint32_t x, uint32_t y, uint32_t c) { return texel(x, y).at(c); });
  return g.add_image_uri(uri);
}

std::string material_json(const std::string& pbr, const std::string& rest = "") {
  return fmt::format(R"({{"pbrMetallicRoughness":{{{}}}{}}})", pbr, rest.empty() ? "" : "," + rest);
}

uint32_t add_material(GltfBuilder& g, const std::string& json) {
  g.materials.push_back(json);
  return uint32_t(g.materials.size() - 1);
}

// The fixtures are valid glTF: the Khronos validator, where it is installed
// (tools/forest_gen/validator), finds no error in them.
fs::path valid(const fs::path& gltf) {
  const fs::path validator = "tools/forest_gen/validator";
  if (!fs::exists(validator / "node_modules/gltf-validator") || std::system("command -v node > /dev/null 2>&1") != 0) {
    return gltf;
  }
  const fs::path report = gltf.parent_path() / "validator_report.json";
  const std::string command =
      "node " + (validator / "validate.js").string() + " '" + gltf.string() + "' > '" + report.string() + "'";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  std::stringstream read;
  read << std::ifstream(report).rdbuf();
  const std::string text = read.str();
  EXPECT_NE(text.find("\"numErrors\": 0,"), std::string::npos) << gltf << ":\n" << text.substr(0, 3000);
  return gltf;
}

float luma(const Colour& c) { return 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2]; }

void expect_near(const Colour& a, const Colour& b, float tolerance, const std::string& what) {
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(a[k], b[k], tolerance) << what << ", channel " << k;
}

// What the background (the clear colour, nearly black) looks like next to a
// lit quad.
constexpr float BACKGROUND_LUMA = 0.02f;
constexpr float LIT_LUMA = 0.1f;

// The normal map of the mirror and back-face tests leans the surface toward
// +bitangent, so a tangent frame turned the wrong way shows.
std::array<uint32_t, 4> leaning_normal(uint32_t, uint32_t) { return {128, 210, 190, 255}; }

TEST(GltfRules, MirroredInstancesLookLikeTheirTwin) {
  const fs::path dir = test_directory("rule_mirror_scene");
  GltfBuilder g;
  const uint32_t base = add_texture(g, dir, "grey.png", [](uint32_t, uint32_t) { return std::array<uint32_t, 4>{180, 180, 180, 255}; });
  const uint32_t normal = add_texture(g, dir, "lean.png", leaning_normal);
  const uint32_t material = g.add_material("leaning", base, normal);
  // A unit quad about its own centre; each case's nodes mirror it in x one
  // way or another and move it to its cell. The last column is the twin.
  const QuadData quad = quad_data({-0.5f, 0.0f, -0.5f}, {1, 0, 0}, {0, 0, 1});
  const Grid grid{5, 1};
  const auto middle = [&](uint32_t column) {
    const Vec3 c = grid.corner(column, 0);
    return std::array<float, 2>{c[0] + 0.5f, c[2] + 0.5f};
  };
  const auto translation = [&](uint32_t column) {
    return fmt::format(R"("translation":[{},0,{}])", middle(column)[0], middle(column)[1]);
  };
  const struct Case {
    const char* name;
    std::function<void(uint32_t column)> add;
  } cases[] = {
      {"scale (-1, 1, 1)", [&](uint32_t k) { add_quad(g, quad, material, translation(k) + R"(,"scale":[-1,1,1])"); }},
      {"scale (-1, -1, -1) turned half about x",
       [&](uint32_t k) { add_quad(g, quad, material, translation(k) + R"(,"rotation":[1,0,0,0],"scale":[-1,-1,-1])"); }},
      {"a matrix mirroring x",
       [&](uint32_t k) {
         add_quad(g, quad, material,
                  fmt::format(R"("matrix":[-1,0,0,0,0,1,0,0,0,0,1,0,{},0,{},1])", middle(k)[0], middle(k)[1]));
       }},
      {"a mirror under a mirror: none",
       [&](uint32_t k) {
         add_quad(g, quad, material, R"("scale":[-1,1,1])");
         g.add_node(fmt::format(R"({{"children":[{}],{},"scale":[-1,1,1]}})", g.nodes.size() - 1, translation(k)));
       }},
  };
  for (uint32_t k = 0; k < std::size(cases); ++k) cases[k].add(k);
  add_quad(g, quad, material, translation(4));

  const auto image = render_small_frame("rule_mirror", valid(g.write(dir)), grid_frame(grid));
  ASSERT_TRUE(image);
  const Colour twin = grid.at(*image, 4, 0);
  ASSERT_GT(luma(twin), LIT_LUMA) << "the unmirrored twin is not lit";
  for (uint32_t k = 0; k < std::size(cases); ++k) expect_near(grid.at(*image, k, 0), twin, 2.0f / 255.0f, cases[k].name);
}

TEST(GltfRules, BaseColourFactorScalesTheTextureOrStandsAlone) {
  const fs::path dir = test_directory("rule_factor_scene");
  GltfBuilder g;
  const auto solid = [](uint32_t r, uint32_t gr, uint32_t b) {
    return [=](uint32_t, uint32_t) { return std::array<uint32_t, 4>{r, gr, b, 255}; };
  };
  const uint32_t grey = add_texture(g, dir, "grey.png", solid(188, 188, 188));  // linear 0.5
  const uint32_t grey_copy = add_texture(g, dir, "grey_copy.png", solid(188, 188, 188));
  // sRGB of linear 0.5 x (1, 0.5, 0.25): 188, 137, 99.
  const uint32_t product = add_texture(g, dir, "product.png", solid(188, 137, 99));
  const uint32_t red = add_texture(g, dir, "red.png", solid(255, 0, 0));
  const std::string factor = R"("baseColorFactor":[1,0.5,0.25,1])";
  const auto textured = [](uint32_t t) { return fmt::format(R"("baseColorTexture":{{"index":{}}})", t); };
  struct Case {
    const char* name;
    std::string material;
    std::string reference;  // the same picture without a factor
  };
  const Case cases[] = {
      {"factor times texture", material_json(textured(grey) + "," + factor), material_json(textured(product))},
      {"factor without texture", material_json(R"("baseColorFactor":[1,0,0,1])"), material_json(textured(red))},
      // The grey image also serves the factored material above: this one
      // sees it unscaled.
      {"the same image without factor", material_json(textured(grey)), material_json(textured(grey_copy))},
  };
  const Grid grid{3, 2};
  for (uint32_t k = 0; k < 3; ++k) {
    add_quad(g, facing_quad(grid.corner(k, 1)), add_material(g, cases[k].material));
    add_quad(g, facing_quad(grid.corner(k, 0)), add_material(g, cases[k].reference));
  }
  const auto image = render_small_frame("rule_factor", valid(g.write(dir)), grid_frame(grid));
  ASSERT_TRUE(image);
  for (uint32_t k = 0; k < 3; ++k) {
    const Colour reference = grid.at(*image, k, 0);
    EXPECT_GT(luma(reference), LIT_LUMA) << cases[k].name;
    expect_near(grid.at(*image, k, 1), reference, 2.0f / 255.0f, cases[k].name);
  }
}

TEST(GltfRules, MaskKeepsTheTexelsAtOrAboveTheFilesCutoff) {
  const fs::path dir = test_directory("rule_mask_scene");
  GltfBuilder g;
  // Alpha 0.3 on the left half of the texture, 0.7 on the right.
  const uint32_t halves = add_texture(g, dir, "halves.png", [](uint32_t x, uint32_t) {
    return std::array<uint32_t, 4>{230, 230, 230, x < 4 ? 77u : 179u};
  });
  const std::string texture = fmt::format(R"("baseColorTexture":{{"index":{}}})", halves);
  struct Case {
    const char* name;
    std::string material;
    bool left, right;  // kept
  };
  const Case cases[] = {
      {"MASK, default cutoff 0.5", material_json(texture, R"("alphaMode":"MASK")"), false, true},
      {"MASK, cutoff 0.2", material_json(texture, R"("alphaMode":"MASK","alphaCutoff":0.2)"), true, true},
      {"MASK, cutoff 0.8", material_json(texture, R"("alphaMode":"MASK","alphaCutoff":0.8)"), false, false},
      {"MASK, alpha factor 0.5", material_json(texture + R"(,"baseColorFactor":[1,1,1,0.5])", R"("alphaMode":"MASK")"),
       false, false},
      {"OPAQUE ignores alpha", material_json(texture), true, true},
      {"MASK without texture, alpha factor 0.3", material_json(R"("baseColorFactor":[1,1,1,0.3])", R"("alphaMode":"MASK")"),
       false, false},
      {"the same with cutoff 0.25",
       material_json(R"("baseColorFactor":[1,1,1,0.3])", R"("alphaMode":"MASK","alphaCutoff":0.25)"), true, true},
  };
  const Grid grid{7, 1};
  for (uint32_t k = 0; k < std::size(cases); ++k) {
    add_quad(g, facing_quad(grid.corner(k, 0)), add_material(g, cases[k].material));
  }
  const auto image = render_small_frame("rule_mask", valid(g.write(dir)), grid_frame(grid));
  ASSERT_TRUE(image);
  for (uint32_t k = 0; k < std::size(cases); ++k) {
    for (const auto& [u, kept] : {std::pair{0.25f, cases[k].left}, std::pair{0.75f, cases[k].right}}) {
      const float l = luma(grid.at(*image, k, 0, u));
      if (kept) {
        EXPECT_GT(l, LIT_LUMA) << cases[k].name << " at u " << u << ": dropped";
      } else {
        EXPECT_LT(l, BACKGROUND_LUMA) << cases[k].name << " at u " << u << ": kept";
      }
    }
  }
}

TEST(GltfRules, DoubleSidedBackFacesAreDrawnLitFromTheirSide) {
  const fs::path dir = test_directory("rule_double_sided_scene");
  GltfBuilder g;
  const uint32_t base = add_texture(g, dir, "grey.png", [](uint32_t, uint32_t) { return std::array<uint32_t, 4>{200, 200, 200, 255}; });
  const uint32_t normal = add_texture(g, dir, "lean.png", leaning_normal);
  const std::string pbr = fmt::format(R"("baseColorTexture":{{"index":{}}})", base);
  const std::string lean = fmt::format(R"("normalTexture":{{"index":{}}})", normal);
  const uint32_t single = add_material(g, material_json(pbr, lean));
  const uint32_t double_sided = add_material(g, material_json(pbr, lean + R"(,"doubleSided":true)"));
  const Grid grid{5, 1};
  // Columns 0 and 1: quads whose front faces away from the camera (+y).
  const auto away = [&](uint32_t column) {
    const Vec3 c = grid.corner(column, 0);
    return quad_data({c[0] + 1.0f, 0.0f, c[2]}, {-1, 0, 0}, {0, 0, 1});
  };
  add_quad(g, away(0), single);
  add_quad(g, away(1), double_sided);
  // Column 2: what glTF makes of column 1's back: the same quad turned
  // around, its normal and tangent frame reversed with it.
  QuadData back = away(2);
  back.indices = {0, 2, 1, 0, 3, 2};
  for (float& n : back.normals) n = -n;
  for (float& t : back.tangents) t = -t;  // tangent and bitangent sign
  add_quad(g, back, single);
  // Columns 3 and 4: a double-sided and a single-sided quad seen from the
  // front.
  add_quad(g, facing_quad(grid.corner(3, 0)), double_sided);
  add_quad(g, facing_quad(grid.corner(4, 0)), single);
  const auto image = render_small_frame("rule_double_sided", valid(g.write(dir)), grid_frame(grid));
  ASSERT_TRUE(image);
  EXPECT_LT(luma(grid.at(*image, 0, 0)), BACKGROUND_LUMA) << "a single-sided back face is drawn";
  for (const auto& [column, reference, what] :
       {std::tuple{1u, 2u, "the double-sided back face"}, std::tuple{3u, 4u, "the double-sided front face"}}) {
    EXPECT_GT(luma(grid.at(*image, reference, 0)), LIT_LUMA) << what;
    expect_near(grid.at(*image, column, 0), grid.at(*image, reference, 0), 2.0f / 255.0f, what);
  }
}

TEST(GltfRules, SparseAccessorsAndAccessorsWithoutDataReadAsGltfSays) {
  const fs::path dir = test_directory("rule_sparse_scene");
  GltfBuilder g;
  // A green middle in a red rim a quarter wide: texture coordinate (0, 0)
  // reads red, the quad's middle green.
  const uint32_t texture = add_texture(
      g, dir, "ring.png",
      [](uint32_t x, uint32_t y) {
        const bool middle = x >= 4 && x < 12 && y >= 4 && y < 12;
        return std::array<uint32_t, 4>{middle ? 0u : 220u, middle ? 220u : 0u, 0, 255};
      },
      16);
  const uint32_t material = add_material(g, material_json(fmt::format(R"("baseColorTexture":{{"index":{}}})", texture)));
  const Grid grid{5, 1};
  // The positions of `q` as a sparse accessor of `base` (a buffer view, or
  // none for zeros) with `values` at `indices`.
  const auto sparse_positions = [&](const QuadData& q, std::optional<std::vector<float>> base,
                                    const std::vector<uint16_t>& indices, const std::vector<float>& values) {
    const uint32_t index_view = g.add_view(indices.data(), indices.size() * 2);
    const uint32_t value_view = g.add_view(values.data(), values.size() * 4);
    std::string json = fmt::format(
        R"({{"count":4,"componentType":5126,"type":"VEC3"{},"sparse":{{"count":{},"indices":{{"bufferView":{},"componentType":5123}},"values":{{"bufferView":{}}}}})",
        bounds_json(q.positions), indices.size(), index_view, value_view);
    if (base) json.insert(1, fmt::format(R"("bufferView":{},)", g.add_view(base->data(), base->size() * 4)));
    g.accessors.push_back(json + "}");
    return uint32_t(g.accessors.size() - 1);
  };
  const auto add = [&](const Accessors& a) {
    g.add_node(fmt::format(R"({{"mesh":{}}})", g.add_mesh({primitive_json(a, material)})));
  };
  // 0: dense, the reference.
  add(dense_accessors(g, facing_quad(grid.corner(0, 0))));
  // 1: positions over a view whose last two corners are wrong, replaced.
  {
    const QuadData q = facing_quad(grid.corner(1, 0));
    Accessors a = dense_accessors(g, q);
    std::vector<float> wrong = q.positions;
    std::fill(wrong.begin() + 6, wrong.end(), 0.0f);
    a.position = sparse_positions(q, wrong, {2, 3}, std::vector<float>(q.positions.begin() + 6, q.positions.end()));
    add(a);
  }
  // 2: positions without a view (zeros), every corner replaced.
  {
    const QuadData q = facing_quad(grid.corner(2, 0));
    Accessors a = dense_accessors(g, q);
    a.position = sparse_positions(q, std::nullopt, {0, 1, 2, 3}, q.positions);
    add(a);
  }
  // 3: indices whose second triangle is degenerate, mended by a sparse
  // substitution of u16 indices.
  {
    QuadData q = facing_quad(grid.corner(3, 0));
    q.indices = {0, 1, 2, 0, 0, 0};
    Accessors a = dense_accessors(g, q);
    const std::vector<uint16_t> positions = {4, 5}, mended = {2, 3};
    const uint32_t index_view = g.add_view(positions.data(), 4);
    const uint32_t value_view = g.add_view(mended.data(), 4);
    g.accessors.back().insert(g.accessors.back().size() - 1,
                              fmt::format(R"(,"sparse":{{"count":2,"indices":{{"bufferView":{},"componentType":5123}},"values":{{"bufferView":{}}}}})",
                                          index_view, value_view));
    add(a);
  }
  // 4: texture coordinates without a view: all (0, 0), so the whole quad
  // reads the red of that corner (and no texel goes black for want of
  // derivatives).
  {
    Accessors a = dense_accessors(g, facing_quad(grid.corner(4, 0)));
    g.accessors.push_back(R"({"count":4,"componentType":5126,"type":"VEC2"})");
    a.uv = uint32_t(g.accessors.size() - 1);
    add(a);
  }
  const fs::path gltf = valid(g.write(dir));
  for (const auto& [label, options] : {std::pair{"factor 1, bypass", std::vector<std::string>{"--factor", "1", "--bypass"}},
                                       std::pair{"factor 2", std::vector<std::string>{"--factor", "2"}}}) {
    SCOPED_TRACE(label);
    const auto image =
        render_small_frame(options.size() == 2 ? "rule_sparse_factor2" : "rule_sparse_bypass", gltf, grid_frame(grid, options));
    ASSERT_TRUE(image);
    // In the rim and in the middle, away from their border; the upscaler's
    // first frames differ from quad to quad by the position of their
    // pixels, so only the frame it leaves out compares so closely.
    for (uint32_t k = 1; k <= 3 && options.size() == 3; ++k) {
      for (const float u : {0.125f, 0.5f, 0.875f}) {
        expect_near(grid.at(*image, k, 0, u, u, 1), grid.at(*image, 0, 0, u, u, 1), 3.0f / 255.0f,
                    fmt::format("quad {} at {}", k, u));
      }
    }
    // Quad 4: the red of the reference's rim, and nothing darker anywhere
    // inside it.
    const Colour rim = grid.at(*image, 0, 0, 0.125f, 0.125f, 1);
    ASSERT_GT(rim[0], 0.3f);
    const Vec3 o = grid.corner(4, 0);
    const auto [x0, y1] = grid.pixel(o[0] + 0.2f, o[2] + 0.2f);
    const auto [x1, y0] = grid.pixel(o[0] + 0.8f, o[2] + 0.8f);
    size_t off = 0;
    for (uint32_t y = y0; y <= y1; ++y) {
      for (uint32_t x = x0; x <= x1; ++x) {
        const auto& p = image->at(x, y);
        if (std::abs(p[0] - rim[0]) > 0.06f || p[1] > 0.06f) ++off;
      }
    }
    EXPECT_EQ(off, 0u) << "texels of quad 4 that are not the rim's red";
  }
}

// glTF is y-up: with --y-up the bench turns a file into the world's z-up as
// the program does, and --camera frame places the fly camera as the program
// does, the scene filling the view. A quad standing 2 high and 0.5 wide in
// the file's own up then stands in the middle of the frame.
TEST(GltfRules, YUpFilesStandUpAndAreFramed) {
  const fs::path dir = test_directory("rule_y_up_scene");
  GltfBuilder g;
  const uint32_t base = add_texture(g, dir, "grey.png", [](uint32_t, uint32_t) { return std::array<uint32_t, 4>{200, 200, 200, 255}; });
  // Facing +z, the front of a y-up file.
  add_quad(g, quad_data({-0.25f, 0.0f, 0.0f}, {0.5f, 0, 0}, {0, 2.0f, 0}), g.add_material("grey", base));
  const fs::path gltf = valid(g.write(dir));
  for (const bool turned : {true, false}) {
    SCOPED_TRACE(turned);
    std::vector<std::string> options = {"--factor", "1", "--bypass", "--toggle", "3"};
    if (turned) options.push_back("--y-up");
    const auto image = render_small_frame(turned ? "rule_y_up" : "rule_y_kept", gltf,
                                          SmallFrame{.camera = "frame", .width = WIDTH, .height = HEIGHT, .options = options});
    ASSERT_TRUE(image);
    uint32_t left = WIDTH, right = 0, top = HEIGHT, bottom = 0;
    for (uint32_t y = 0; y < HEIGHT; ++y) {
      for (uint32_t x = 0; x < WIDTH; ++x) {
        if (image->luma(x, y) < LIT_LUMA) continue;
        left = std::min(left, x), right = std::max(right, x), top = std::min(top, y), bottom = std::max(bottom, y);
      }
    }
    ASSERT_LT(left, right) << "nothing drawn";
    const float height = float(bottom - top + 1), width = float(right - left + 1);
    // Seen from above, the nearer top looks larger: the middle only across.
    EXPECT_NEAR(0.5f * float(left + right), 0.5f * float(WIDTH), 2.0f) << "not in the middle";
    EXPECT_TRUE(top > 0 && bottom + 1 < HEIGHT) << "cut by the frame";
    if (turned) {
      EXPECT_GT(height / width, 3.0f) << "the quad does not stand";
      EXPECT_GT(height, 0.5f * float(HEIGHT)) << "the quad does not fill the view";
    } else {
      EXPECT_LT(height / width, 2.0f) << "the quad stands though kept as it is";
    }
  }
}

// What a file asks for and the renderer does not do is said once at load,
// on standard error, naming the file and the material; the file still
// renders. Extensions that leave the picture as it is go unmentioned.
TEST(GltfRules, WhatIsNotAppliedIsNamedOnceAtLoad) {
  const fs::path dir = test_directory("rule_warnings_scene");
  GltfBuilder g;
  const uint32_t base = add_texture(g, dir, "grey.png", [](uint32_t, uint32_t) { return std::array<uint32_t, 4>{200, 200, 200, 255}; });
  const std::string transform = fmt::format(
      R"("baseColorTexture":{{"index":{},"extensions":{{"KHR_texture_transform":{{"scale":[2,2]}}}}}})", base);
  const std::string second_set = fmt::format(R"("normalTexture":{{"index":{},"texCoord":1}})", base);
  const uint32_t transformed = add_material(g, fmt::format(R"({{"name":"tiles","pbrMetallicRoughness":{{{}}}}})", transform));
  const uint32_t glowing = add_material(
      g, R"({"name":"lamp","emissiveFactor":[1,1,1],"extensions":{"KHR_materials_emissive_strength":{"emissiveStrength":5}}})");
  const uint32_t blended = add_material(g, material_json("", second_set + R"(,"alphaMode":"BLEND")"));
  const Grid grid{3, 1};
  add_quad(g, facing_quad(grid.corner(transformed, 0)), transformed);
  add_quad(g, facing_quad(grid.corner(glowing, 0)), glowing);
  // The second texture-coordinate set the normal texture asks for.
  const Accessors a = dense_accessors(g, facing_quad(grid.corner(blended, 0)));
  std::string primitive = primitive_json(a, blended);
  primitive.insert(primitive.find('}'), fmt::format(R"(,"TEXCOORD_1":{})", a.uv));
  g.add_node(fmt::format(R"({{"mesh":{}}})", g.add_mesh({primitive})));
  const std::string json = g.json().insert(
      1, R"("extensionsUsed":["KHR_texture_transform","KHR_materials_emissive_strength","KHR_lights_punctual",)"
         R"("KHR_draco_mesh_compression"],)");
  qm_scene_test::write_file(dir / g.bin_uri, g.bin.data(), g.bin.size());
  qm_scene_test::write_file(dir / "scene.gltf", json);

  std::string output;
  ASSERT_TRUE(render_small_frame("rule_warnings", valid(dir / "scene.gltf"), grid_frame(grid), &output));
  const std::string file = (dir / "scene.gltf").string();
  const std::string prefix = "[WARNING][Scene::load_gltf()] " + file;
  for (const std::string& line : {
           prefix + ", material 0 (\"tiles\"): KHR_texture_transform is not applied\n",
           prefix + ", material 1 (\"lamp\"): KHR_materials_emissive_strength is not applied\n",
           prefix + ", material 2: its normal texture uses texture coordinate set 1 (TEXCOORD_1); only TEXCOORD_0 is read\n",
           prefix + ", material 2: alphaMode BLEND is drawn opaque\n",
           prefix + ": extension KHR_lights_punctual is used by the file and not applied\n",
       }) {
    const size_t at = output.find(line);
    EXPECT_NE(at, std::string::npos) << line << "in:\n" << output;
    EXPECT_EQ(output.find(line, at + 1), std::string::npos) << "said twice: " << line;
  }
  EXPECT_EQ(output.find("draco"), std::string::npos) << output;
}

}  // namespace
}  // namespace qm_test
