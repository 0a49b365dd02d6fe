// The compute programs over known inputs: cascade matrices, SSAO, the ESM
// blur and fog.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "shader_fixture.h"

namespace qm_shader_test {
namespace {

constexpr vec3 SUN{-0.46219581f, -0.53514016f, 0.70710677f};
constexpr VkImageLayout READ_ONLY = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;

// filled_image sets the aspect and a name.
qm::ImageInfo image_info(VkFormat format, uint32_t width, uint32_t height, VkImageUsageFlags usage,
                         uint32_t layers = 1) {
  return qm::image_2d_info(format, {width, height}, usage, 0, "", layers);
}

// ---------------------------------------------------------------- cascades

class CascadeTest : public ShaderTest {
 protected:
  qm::gpu::ShadowCascadeData cascades(const TestCamera& camera, std::array<float, 2> limits) {
    const qm::gpu::CameraInfo info = make_camera_info(camera);
    // Slot 1 of three, as the frame would use it on frame 1.
    std::vector<qm::gpu::CameraInfo> slots(3);
    slots[1] = info;
    const qm::BufferId cameras = host_buffer(slots);
    const qm::BufferId limits_buffer = host_buffer(limits.data(), 8);
    const qm::BufferId data = host_buffer(nullptr, 0, 272);
    qm::Pipeline pipeline = compute_pipeline("write_shadow_matrices.comp.spv", 48);
    run([&](qm::CommandBuffer& cmd) {
      const qm::gpu::ShadowMatricesPushConstants push{address(cameras), 1, 0, address(limits_buffer), address(data),
                                                      SUN, 0};
      cmd.cmd_bind_compute_pipeline(pipeline);
      cmd.cmd_push_constants(push);
      cmd.cmd_dispatch({1, 1, 1});
      cmd.cmd_barrier(qm::GlobalBarrier{.from = {COMPUTE, VK_ACCESS_2_SHADER_WRITE_BIT},
                                        .to = {VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT}});
    });
    return read_buffer<qm::gpu::ShadowCascadeData>(data, 1)[0];
  }
};

float length(vec3 a) { return std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z); }
vec3 scaled(vec3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
vec3 unit(vec3 a) { return scaled(a, 1.0f / length(a)); }

// The direction at unit view distance of the image point right / down in
// [-1, 1], in the frustum the camera's projection draws (for a zoomed camera
// narrower than its frustum vectors).
vec3 drawn_ray(const TestCamera& c, float right, float down) {
  const qm::gpu::CameraInfo info = make_camera_info(c);
  const float t = std::tan(c.vertical_fov / 2.0f);
  const vec3 f = info.forward, r = scaled(unit(info.frustum_right), c.aspect * t),
             d = scaled(unit(info.frustum_down), t);
  return {f.x + right * r.x + down * d.x, f.y + right * r.y + down * d.y, f.z + right * r.z + down * d.z};
}

// A point of the drawn frustum at a view distance.
vec3 along(const TestCamera& c, float distance, float right, float down) {
  const vec3 ray = drawn_ray(c, right, down);
  return {c.position.x + distance * ray.x, c.position.y + distance * ray.y, c.position.z + distance * ray.z};
}

// The fly camera holding C: a quarter of the field of view in the
// projection, the frustum vectors still those of 70 degrees.
TestCamera zoomed(TestCamera camera) {
  camera.frustum_vector_fov = camera.vertical_fov;
  camera.vertical_fov *= 0.25f;
  return camera;
}

TEST_F(CascadeTest, CascadesCoverTheVisibleRangeInTwoSlices) {
  const TestCamera camera{{3.0f, -2.0f, 1.5f}, {0.3f, 0.9f, -0.2f}};
  // Geometry from view distance 1 to 40 (reversed depth near / distance).
  const auto data = cascades(camera, {0.1f / 40.0f, 0.1f / 1.0f});
  for (float v : data.view_projection[0].m) ASSERT_TRUE(std::isfinite(v));
  for (float v : data.view_projection[1].m) ASSERT_TRUE(std::isfinite(v));
  const float split = data.split_distances.x;
  EXPECT_NEAR(data.split_distances.z, 1.0f, 1e-4f);
  EXPECT_NEAR(data.split_distances.w, 40.0f, 1e-2f);
  EXPECT_FLOAT_EQ(data.split_distances.y, data.split_distances.w);
  EXPECT_GT(split, 2.0f);
  EXPECT_LT(split, 30.0f);
  // The near cascade has the finer texels.
  EXPECT_GT(data.texel_and_depth_size.x, 0.0f);
  EXPECT_LT(data.texel_and_depth_size.x, data.texel_and_depth_size.y);

  // Every point of a cascade's frustum slice lands inside its square, with
  // conventional depth in [0, 1].
  const std::array<std::array<float, 2>, 2> slices{{{1.0f, split}, {split, 40.0f}}};
  for (uint32_t c = 0; c < 2; ++c) {
    for (float distance : {slices[c][0], 0.5f * (slices[c][0] + slices[c][1]), slices[c][1]}) {
      for (float right : {-1.0f, 0.0f, 1.0f}) {
        for (float down : {-1.0f, 0.0f, 1.0f}) {
          const vec3 p = along(camera, distance, right, down);
          const auto clip = transform(data.view_projection[c], {p.x, p.y, p.z, 1.0f});
          EXPECT_LE(std::abs(clip[0]), 1.0f) << "cascade " << c << " distance " << distance;
          EXPECT_LE(std::abs(clip[1]), 1.0f) << "cascade " << c << " distance " << distance;
          EXPECT_GE(clip[2], 0.0f);
          EXPECT_LE(clip[2], 1.0f);
          EXPECT_FLOAT_EQ(clip[3], 1.0f);
        }
      }
    }
  }
}

TEST_F(CascadeTest, ReceiverRegionsHoldWhatEachCascadeShadesWithTheBlurMargin) {
  const TestCamera camera{{3.0f, -2.0f, 1.5f}, {0.3f, 0.9f, -0.2f}};
  const auto data = cascades(camera, {0.1f / 40.0f, 0.1f / 1.0f});
  const float split = data.split_distances.x;
  const auto in_region = [&](uint32_t c, float x, float y, float margin, bool edges = true) {
    const qm::gpu::vec4& r = data.receiver_regions[c];
    if (x - margin < r.x || x + margin > r.z || y - margin < r.y || y + margin > r.w) return false;
    for (uint32_t e = 0; e < (edges ? 2u : 0u); ++e) {
      const qm::gpu::vec3& line = data.receiver_edges[2 * c + e];
      if (line.x * x + line.y * y + margin > line.z) return false;
    }
    return true;
  };
  // A shaded point reads texels up to 8 texels from where it lands (blur,
  // lookup and normal offset): they must all lie inside the region. Cascade
  // 1 also shades points of the first slice that fall off cascade 0.
  const float margin = 7.99f * 2.0f / 2048.0f;  // 8 texels, less float rounding
  const std::array<std::array<float, 2>, 2> slices{{{1.0f, split}, {1.0f, 40.0f}}};
  for (uint32_t c = 0; c < 2; ++c) {
    for (int i = 0; i <= 8; ++i) {
      const float distance = slices[c][0] + (slices[c][1] - slices[c][0]) * float(i) / 8.0f;
      for (float right = -1.0f; right <= 1.0f; right += 0.25f) {
        for (float down = -1.0f; down <= 1.0f; down += 0.25f) {
          const vec3 p = along(camera, distance, right, down);
          const auto clip = transform(data.view_projection[c], {p.x, p.y, p.z, 1.0f});
          EXPECT_TRUE(in_region(c, clip[0], clip[1], margin))
              << "cascade " << c << " distance " << distance << " right " << right << " down " << down;
        }
      }
    }
    // The region leaves out much of the cascade's square (the slice is not
    // a sphere), which is what the shadow pass saves, and the two edges a
    // good part of the rectangle: count a grid over the square.
    size_t inside = 0;
    size_t in_box = 0;
    for (int y = 0; y < 64; ++y) {
      for (int x = 0; x < 64; ++x) {
        const float px = (float(x) + 0.5f) / 32.0f - 1.0f;
        const float py = (float(y) + 0.5f) / 32.0f - 1.0f;
        inside += in_region(c, px, py, 0.0f);
        in_box += in_region(c, px, py, 0.0f, false);
      }
    }
    EXPECT_LT(inside, size_t(0.6 * 64 * 64)) << "cascade " << c;
    EXPECT_LT(inside, size_t(0.8 * double(in_box))) << "cascade " << c;
  }
}

TEST_F(CascadeTest, DepthGrowsAwayFromTheSunAndSunFacingTrianglesKeepTheirWinding) {
  const TestCamera camera{{0.0f, 0.0f, 2.0f}, {1.0f, 0.2f, 0.0f}};
  const auto data = cascades(camera, {0.1f / 30.0f, 0.1f / 0.5f});
  const vec3 centre = along(camera, 3.0f, 0.0f, 0.0f);
  for (uint32_t c = 0; c < 2; ++c) {
    const auto at = [&](vec3 p) { return transform(data.view_projection[c], {p.x, p.y, p.z, 1.0f}); };
    const auto near_sun = at({centre.x + SUN.x, centre.y + SUN.y, centre.z + SUN.z});
    EXPECT_LT(near_sun[2], at(centre)[2]);
    // A triangle whose front (counter-clockwise side) faces the sun must come
    // out with the winding the main camera gives front faces: negative signed
    // area in NDC (y points down on screen).
    const vec3 a{1.0f, 0.0f, 0.0f};
    const vec3 b{SUN.y, -SUN.x, 0.0f};  // a x b is +z, which faces the sun (z > 0)
    const auto p0 = at(centre);
    const auto p1 = at({centre.x + a.x, centre.y + a.y, centre.z + a.z});
    const auto p2 = at({centre.x + b.x, centre.y + b.y, centre.z + b.z});
    const float area = (p1[0] - p0[0]) * (p2[1] - p0[1]) - (p2[0] - p0[0]) * (p1[1] - p0[1]);
    EXPECT_LT(area, 0.0f) << "cascade " << c;
  }
}

// Under zoom the cascades fit the narrow frustum that is drawn: each square
// covers its slice of it and is no larger than the slice's bounding sphere
// around the slice's centre (radius rounded up to 0.25).
TEST_F(CascadeTest, CascadesFitTheFrustumTheZoomedProjectionDraws) {
  const TestCamera camera = zoomed({{3.0f, -2.0f, 1.5f}, {0.3f, 0.9f, -0.2f}});
  const auto data = cascades(camera, {0.1f / 40.0f, 0.1f / 1.0f});
  const float split = data.split_distances.x;
  const std::array<std::array<float, 2>, 2> slices{{{1.0f, split}, {split, 40.0f}}};
  for (uint32_t c = 0; c < 2; ++c) {
    SCOPED_TRACE("cascade " + std::to_string(c));
    std::vector<vec3> corners;
    vec3 centre{};
    for (float distance : slices[c])
      for (float right : {-1.0f, 1.0f})
        for (float down : {-1.0f, 1.0f}) {
          corners.push_back(along(camera, distance, right, down));
          centre = {centre.x + corners.back().x / 8.0f, centre.y + corners.back().y / 8.0f,
                    centre.z + corners.back().z / 8.0f};
        }
    float needed = 0.0f;
    for (const vec3& p : corners) {
      needed = std::max(needed, length({p.x - centre.x, p.y - centre.y, p.z - centre.z}));
      const auto clip = transform(data.view_projection[c], {p.x, p.y, p.z, 1.0f});
      EXPECT_LE(std::abs(clip[0]), 1.0f);
      EXPECT_LE(std::abs(clip[1]), 1.0f);
    }
    const float radius = 0.5f * (c == 0 ? data.texel_and_depth_size.z : data.texel_and_depth_size.w);
    EXPECT_GE(radius, needed - 1e-3f);
    EXPECT_LE(radius, needed + 0.25f + 1e-3f);
  }
}

// Whatever depth range the reduction found, the near cascade starts at the
// near plane or beyond and the split lies between start and end; also when
// everything visible is nearer than twice the near plane.
TEST_F(CascadeTest, SlicesRunInOrderFromTheNearPlaneForEveryDepthRange) {
  struct Case {
    const char* name;
    std::array<float, 2> limits;  // reversed depth: near / distance
  };
  const Case cases[] = {
      {"geometry from 1 to 40", {0.1f / 40.0f, 0.1f / 1.0f}},
      {"geometry from 0.12 to 0.15", {0.1f / 0.15f, 0.1f / 0.12f}},
      {"geometry from the near plane to 0.19", {0.1f / 0.19f, 1.0f}},
      {"geometry on the near plane only", {1.0f, 1.0f}},
      {"geometry from 400 to 900, beyond the shadow distance", {0.1f / 900.0f, 0.1f / 400.0f}},
      {"only sky", {1.0f, 0.0f}},
  };
  const TestCamera camera{{0.0f, 0.0f, 2.0f}, {0.0f, 1.0f, 0.2f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto data = cascades(camera, c.limits);
    for (float v : data.view_projection[0].m) ASSERT_TRUE(std::isfinite(v));
    for (float v : data.view_projection[1].m) ASSERT_TRUE(std::isfinite(v));
    const float start = data.split_distances.z, split = data.split_distances.x, end = data.split_distances.y;
    EXPECT_GE(start, 0.1f * (1.0f - 1e-6f));
    EXPECT_LE(start, split);
    EXPECT_LE(split, end);
    EXPECT_GT(data.texel_and_depth_size.x, 0.0f);
    EXPECT_GT(data.texel_and_depth_size.y, 0.0f);
  }
}

TEST_F(CascadeTest, OnlySkyFallsBackToAFixedRange) {
  const TestCamera camera{{0.0f, 0.0f, 2.0f}, {0.0f, 1.0f, 0.0f}};
  const auto data = cascades(camera, {1.0f, 0.0f});  // the empty pair
  for (float v : data.view_projection[0].m) ASSERT_TRUE(std::isfinite(v));
  for (float v : data.view_projection[1].m) ASSERT_TRUE(std::isfinite(v));
  EXPECT_NEAR(data.split_distances.z, 0.1f, 1e-6f);
  EXPECT_GT(data.split_distances.w, data.split_distances.x);
  EXPECT_GT(data.split_distances.x, data.split_distances.z);
}

// -------------------------------------------------------------------- SSAO

class SsaoTest : public ShaderTest {
 protected:
  static constexpr uint32_t W = 96;
  static constexpr uint32_t H = 64;
  TestCamera camera{{0.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, 0.1f, 1.2217305f, float(W) / float(H)};

  // The seeded kernel and noise, generated as the renderer does.
  static void kernel_and_noise(std::vector<float>& kernel, std::vector<float>& noise) {
    std::mt19937 generator(747474);
    const auto unit = [&] { return float(generator()) * 0x1p-32f; };
    for (int j = 0; j < 32; ++j) {
      const float s = float(j) * 0.03125f;
      const float scale = s * s * 0.9f + 0.1f;
      const float z = (unit() * 0.8f + 0.2f) * scale;
      const float y = (2.0f * unit() - 1.0f) * scale;
      const float x = (2.0f * unit() - 1.0f) * scale;
      kernel.insert(kernel.end(), {x, y, z});
    }
    for (int i = 0; i < 16; ++i) {
      const float z = 2.0f * unit() - 1.0f;
      const float y = 2.0f * unit() - 1.0f;
      const float x = 2.0f * unit() - 1.0f;
      noise.insert(noise.end(), {x, y, z, 0.0f});
    }
  }

  // View-space geometry per pixel: distance (-z) and normal. The view
  // looks along -z; the pixel's ray is (ndc.x tan * aspect, -ndc.y tan, -1).
  using Surface = std::function<bool(vec3 ray, float& distance, vec3& normal)>;

  std::vector<float> occlusion(const Surface& surface) {
    const float t = std::tan(camera.vertical_fov / 2.0f);
    std::vector<float> depth(W * H, 0.0f);
    std::vector<uint16_t> normals(W * H, 0);
    for (uint32_t y = 0; y < H; ++y) {
      for (uint32_t x = 0; x < W; ++x) {
        const float nx = (float(x) + 0.5f) / W * 2.0f - 1.0f;
        const float ny = (float(y) + 0.5f) / H * 2.0f - 1.0f;
        const vec3 ray{nx * t * camera.aspect, -ny * t, -1.0f};
        float distance = 0.0f;
        vec3 normal{};
        if (!surface(ray, distance, normal)) continue;
        depth[y * W + x] = camera.near / distance;
        normals[y * W + x] = pack_normal(normal);
      }
    }
    std::vector<float> kernel, noise;
    kernel_and_noise(kernel, noise);
    const qm::gpu::CameraInfo info = make_camera_info(camera);
    const qm::BufferId cameras = host_buffer(&info, sizeof info);
    const qm::BufferId kernel_buffer = host_buffer(kernel);
    const qm::ImageId depth_image = filled_image(
        image_info(VK_FORMAT_D32_SFLOAT, W, H, VK_IMAGE_USAGE_SAMPLED_BIT), depth.data(), depth.size() * 4, READ_ONLY);
    const qm::ImageId normal_image = filled_image(image_info(VK_FORMAT_R16_UINT, W, H, VK_IMAGE_USAGE_SAMPLED_BIT),
                                                  normals.data(), normals.size() * 2, READ_ONLY);
    const qm::ImageId noise_image =
        filled_image(image_info(VK_FORMAT_R32G32B32A32_SFLOAT, 4, 4, VK_IMAGE_USAGE_STORAGE_BIT), noise.data(),
                     noise.size() * 4, VK_IMAGE_LAYOUT_GENERAL);
    const std::vector<uint16_t> poison(W * H, to_half(-1.0f));
    const qm::ImageId ao = filled_image(
        image_info(VK_FORMAT_R16_SFLOAT, W, H, VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_SAMPLED_BIT),
        poison.data(), poison.size() * 2, VK_IMAGE_LAYOUT_GENERAL);
    qm::Pipeline pipeline = compute_pipeline("ssao.comp.spv", 48);
    run([&](qm::CommandBuffer& cmd) {
      qm::gpu::SsaoPushConstants push{address(kernel_buffer), address(cameras), 0,
                                      normal_image.index,     noise_image.index,  depth_image.index,
                                      ao.index,               {W, H},             0};
      cmd.cmd_bind_compute_pipeline(pipeline);
      cmd.cmd_push_constants(push);
      cmd.cmd_dispatch({(W + 15) / 16, (H + 15) / 16, 1});
    });
    const std::vector<uint16_t> halves = read_image_as<uint16_t>(ao, VK_IMAGE_LAYOUT_GENERAL);
    std::vector<float> values;
    for (uint16_t h : halves) values.push_back(from_half(h));
    return values;
  }
};

// Camera at the origin looking along +y (view -z), z up (view +y).
// A floor 1 below the eye: view plane y = -1, normal +y.
bool floor_plane(vec3 ray, float& distance, vec3& normal) {
  if (ray.y >= -1e-3f) return false;
  distance = 1.0f / -ray.y;  // the ray's z component is -1: distance along it is the view distance
  normal = {0.0f, 1.0f, 0.0f};
  return distance < 50.0f;
}

// A concave crease: the floor meets a wall at view distance 3 (plane z = -3,
// facing the camera).
bool floor_and_wall(vec3 ray, float& distance, vec3& normal) {
  float floor_distance = 1e30f;
  if (ray.y < -1e-3f) floor_distance = 1.0f / -ray.y;
  if (floor_distance < 3.0f) {
    distance = floor_distance;
    normal = {0.0f, 1.0f, 0.0f};
  } else {
    distance = 3.0f;
    normal = {0.0f, 0.0f, 1.0f};
  }
  return true;
}

TEST_F(SsaoTest, FlatFloorIsNearlyUnoccludedAndSkyIsOpen) {
  const std::vector<float> ao = occlusion(floor_plane);
  float lowest = 1.0f;
  for (uint32_t y = H / 2 + 8; y < H; ++y)
    for (uint32_t x = 4; x < W - 4; ++x) lowest = std::min(lowest, ao[y * W + x]);
  EXPECT_GT(lowest, 0.9f);
  // The upper half of the image is sky.
  for (uint32_t x = 0; x < W; ++x) EXPECT_EQ(ao[2 * W + x], 1.0f);
  for (float v : ao) EXPECT_LE(v, 1.0f);
}

TEST_F(SsaoTest, CreaseIsDarkerThanTheOpenFloor) {
  const std::vector<float> ao = occlusion(floor_and_wall);
  // The crease row: the floor reaches distance 3 at ray.y = -1/3, i.e.
  // ndc y = (1/3) / tan(35 degrees) = 0.476, pixel row 47.
  float crease = 0.0f;
  float open_floor = 0.0f;
  float open_wall = 0.0f;
  for (uint32_t x = 16; x < W - 16; ++x) {
    crease += ao[47 * W + x];
    open_floor += ao[(H - 2) * W + x];
    open_wall += ao[10 * W + x];
  }
  const float n = float(W - 32);
  crease /= n;
  open_floor /= n;
  open_wall /= n;
  EXPECT_GT(open_floor, 0.9f);
  EXPECT_GT(open_wall, 0.9f);
  EXPECT_LT(crease, open_floor - 0.1f);
  EXPECT_LT(crease, open_wall - 0.1f);
}

// A thin bar facing the camera at view distance 1, across the middle third
// of the image (view x within 1/3) and 1/30 high (rows 41 and 42), floating
// 0.77 over the floor, which is seen around it at 2.8 to 8 units: far
// behind the bar, and nowhere within 1.9 units of it.
bool floor_behind_thin_bar(vec3 ray, float& distance, vec3& normal) {
  const float bar = 1.0f;
  const float x = ray.x * bar, y = ray.y * bar;
  if (std::abs(x) < 1.0f / 3.0f && y > -0.7f / 3.0f && y < -0.2f) {
    distance = bar;
    normal = {0.0f, 0.0f, 1.0f};
    return true;
  }
  return floor_plane(ray, distance, normal);
}

TEST_F(SsaoTest, ThinForegroundLeavesNoHaloOnTheSurfaceBehindIt) {
  const std::vector<float> bar = occlusion(floor_behind_thin_bar);
  const std::vector<float> open = occlusion(floor_plane);
  // Floor rows above and below the bar (rows 41 and 42), in the bar's
  // columns: as open as the same floor without the bar.
  float largest = 0.0f;
  for (uint32_t y : {36u, 37u, 38u, 39u, 40u, 44u, 45u, 46u, 47u, 48u}) {
    for (uint32_t x = W / 2 - 12; x < W / 2 + 12; ++x) {
      largest = std::max(largest, open[y * W + x] - bar[y * W + x]);
    }
  }
  EXPECT_LT(largest, 0.02f) << "the floor far behind the bar is darkened around it";
}

TEST_F(SsaoTest, NoNoisePatternAlongAnEvenSurface) {
  // Along a row of the crease fixture the geometry does not change, so
  // neither may the occlusion from one pixel to the next: the rotation
  // pattern of the noise tile must not show.
  const std::vector<float> ao = occlusion(floor_and_wall);
  float largest = 0.0f;
  for (uint32_t y = 38; y < 47; ++y) {
    for (uint32_t x = 16; x + 1 < W - 16; ++x) largest = std::max(largest, std::abs(ao[y * W + x + 1] - ao[y * W + x]));
  }
  EXPECT_LT(largest, 0.03f) << "neighbouring pixels of one row differ";
}

// The floor 0.49 below the eye meeting a wall facing the camera at view
// distance 1.8 (at row 44): the wall above the crease darkens towards it,
// row by row, across the group border between rows 31 and 32.
bool low_floor_and_wall(vec3 ray, float& distance, vec3& normal) {
  const float floor_distance = ray.y < -1e-3f ? 0.49f / -ray.y : 1e30f;
  if (floor_distance < 1.8f) {
    distance = floor_distance;
    normal = {0.0f, 1.0f, 0.0f};
  } else {
    distance = 1.8f;
    normal = {0.0f, 0.0f, 1.0f};
  }
  return true;
}

// The floor 1 below the eye meeting a wall on the right (view x = 0.45,
// facing left): over the lower rows the floor darkens towards the wall,
// column by column, across the group border between columns 47 and 48.
bool floor_and_side_wall(vec3 ray, float& distance, vec3& normal) {
  const float floor_distance = ray.y < -1e-3f ? 1.0f / -ray.y : 1e30f;
  const float wall_distance = ray.x > 1e-3f ? 0.45f / ray.x : 1e30f;
  if (floor_distance < wall_distance) {
    distance = floor_distance;
    normal = {0.0f, 1.0f, 0.0f};
  } else {
    distance = wall_distance;
    normal = {-1.0f, 0.0f, 0.0f};
  }
  return distance < 50.0f;
}

TEST_F(SsaoTest, GroupBordersDoNotShowWhereTheOcclusionChanges) {
  // Where an even surface darkens steadily towards a crease, the step
  // between the two pixels on either side of a 16 x 16 group border may be
  // no larger than the steps between the neighbours next to it inside the
  // groups: the average over the noise rotations must not change its shape
  // at a group's edge.
  struct Case {
    const char* name;
    Surface surface;
    bool across_columns;  // the border lies between columns (else rows)
    uint32_t border;      // first pixel after the border
    uint32_t first, last; // the rows (columns) compared
  };
  const Case cases[] = {
      {"wall above a crease, border between rows", low_floor_and_wall, false, 32, 16, W - 16},
      {"floor beside a wall, border between columns", floor_and_side_wall, true, 48, 50, H - 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> ao = occlusion(c.surface);
    const auto at = [&](uint32_t line, int32_t across) {
      const uint32_t along = uint32_t(int32_t(c.border) + across);
      return c.across_columns ? ao[line * W + along] : ao[along * W + line];
    };
    float border_step = 0.0f, inside_step = 0.0f, lowest = 1.0f;
    for (uint32_t line = c.first; line <= c.last; ++line) {
      border_step += std::abs(at(line, 0) - at(line, -1));
      for (int32_t i : {-4, -3, -2, -1, 1, 2, 3, 4}) inside_step += std::abs(at(line, i) - at(line, i - 1));
      lowest = std::min(lowest, at(line, 0));
    }
    const float lines = float(c.last - c.first + 1);
    border_step /= lines;
    inside_step /= 8.0f * lines;
    ASSERT_LT(lowest, 0.95f) << "the border does not lie where the occlusion changes";
    EXPECT_LT(border_step, 1.5f * inside_step + 0.002f)
        << "border step " << border_step << ", steps inside the groups " << inside_step;
  }
}

// --------------------------------------------------------------------- ESM

class EsmTest : public ShaderTest {
 protected:
  // Both blur passes over both cascades of a 4096 x 2048 atlas, as the frame
  // runs them; returns the two layers of "esm shadowmap".
  std::vector<uint16_t> blur(const std::vector<float>& atlas) {
    const qm::ImageId shadowmap = filled_image(
        image_info(VK_FORMAT_D32_SFLOAT, 4096, 2048, VK_IMAGE_USAGE_SAMPLED_BIT), atlas.data(), atlas.size() * 4,
        READ_ONLY);
    constexpr VkImageUsageFlags usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
    const qm::ImageInfo esm_info = image_info(VK_FORMAT_R16_UNORM, 2048, 2048, usage, 2);
    const std::vector<uint16_t> zeros(size_t(2048) * 2048 * 2, 0);
    const qm::ImageId tmp = filled_image(esm_info, zeros.data(), zeros.size() * 2, VK_IMAGE_LAYOUT_GENERAL);
    const qm::ImageId esm = filled_image(esm_info, zeros.data(), zeros.size() * 2, VK_IMAGE_LAYOUT_GENERAL);
    qm::Pipeline first = compute_pipeline("esm_first_pass.comp.spv", 24);
    qm::Pipeline second = compute_pipeline("esm_second_pass.comp.spv", 24);
    // The synchronization validation counts a program's use of a bindless
    // array as an access to every image in it, so both blur programs "write"
    // both ESM images and "read" all three: consecutive dispatches are
    // separated by barriers whose scopes cover those accesses too.
    const qm::GlobalBarrier between{.from = {COMPUTE, SHADER_RW}, .to = {COMPUTE, SHADER_RW}};
    run([&](qm::CommandBuffer& cmd) {
      cmd.cmd_bind_compute_pipeline(first);
      for (uint32_t c = 0; c < 2; ++c) {
        if (c == 1) cmd.cmd_barrier(between);
        cmd.cmd_push_constants(qm::gpu::EsmBlurPushConstants{tmp.index, esm.index, shadowmap.index, c, 2048 * c, 0});
        cmd.cmd_dispatch({32, 2048, 1});
      }
      cmd.cmd_barrier({.image = tmp,
                       .slice = {0, 1, 0, 2, VK_IMAGE_ASPECT_COLOR_BIT},
                       .from = {COMPUTE, SHADER_RW, VK_IMAGE_LAYOUT_GENERAL},
                       .to = {COMPUTE, SHADER_RW, READ_ONLY}});
      cmd.cmd_barrier(between);
      cmd.cmd_bind_compute_pipeline(second);
      for (uint32_t c = 0; c < 2; ++c) {
        if (c == 1) cmd.cmd_barrier(between);
        cmd.cmd_push_constants(qm::gpu::EsmBlurPushConstants{tmp.index, esm.index, shadowmap.index, c, 0, 0});
        cmd.cmd_dispatch({2048, 32, 1});
      }
    });
    return read_image_as<uint16_t>(esm, VK_IMAGE_LAYOUT_GENERAL);
  }
};

TEST_F(EsmTest, BlurKeepsFlatDepthAndEachCascadeReadsItsOwnHalf) {
  // Cascade 0 (left half): background at depth 0.8 with a 64 x 64 occluder
  // at depth 0.2 centred on (1024, 1024). Cascade 1 (right half): 0.3.
  std::vector<float> atlas(size_t(4096) * 2048);
  for (uint32_t y = 0; y < 2048; ++y)
    for (uint32_t x = 0; x < 4096; ++x) {
      const bool occluder = x >= 992 && x < 1056 && y >= 992 && y < 1056;
      atlas[size_t(y) * 4096 + x] = x >= 2048 ? 0.3f : occluder ? 0.2f : 0.8f;
    }
  const std::vector<uint16_t> result = blur(atlas);
  const auto at = [&](uint32_t layer, uint32_t x, uint32_t y) {
    return float(result[size_t(layer) * 2048 * 2048 + size_t(y) * 2048 + x]) / 65535.0f;
  };
  constexpr float step = 2.0f / 65535.0f;
  // Flat regions keep their depth, including the image edges (clamped taps).
  for (auto [x, y] : {std::pair{0u, 0u}, {2047u, 2047u}, {500u, 1500u}, {2047u, 1024u}}) {
    EXPECT_NEAR(at(0, x, y), 0.8f, step);
    EXPECT_NEAR(at(1, x, y), 0.3f, step);
  }
  // Inside the occluder, more than the blur radius from its edges.
  EXPECT_NEAR(at(0, 1024, 1024), 0.2f, step);
  // A receiver at 0.8 is dark behind the occluder, lit beside it, and the
  // blurred edge lies between.
  const auto visibility = [&](float log_depth, float receiver) {
    return std::min(1.0f, std::exp(80.0f * (log_depth - receiver)));
  };
  EXPECT_LT(visibility(at(0, 1024, 1024), 0.8f), 1e-6f);
  EXPECT_GT(visibility(at(0, 1200, 1024), 0.8f), 0.999f);
  const float edge = at(0, 992, 1024);
  EXPECT_GT(edge, 0.2f + step);
  EXPECT_LT(edge, 0.8f - step);
  // The blur is symmetric about the occluder's centre column pair.
  EXPECT_NEAR(at(0, 991, 1024), at(0, 1056, 1024), step);
}

// The separable 9-tap log-space blur, in double precision, with the first
// direction's result stored in 16 bits as "esm tmp shadowmap" does.
double log_sum(const std::array<double, 9>& values) {
  constexpr double weights[5] = {0.20416369, 0.18017382, 0.12383154, 0.06628225, 0.02763055};
  const double top = *std::max_element(values.begin(), values.end());
  double sum = 0.0;
  for (int k = -4; k <= 4; ++k) sum += weights[std::abs(k)] * std::exp(80.0 * (values[size_t(k + 4)] - top));
  return top + std::log(sum) / 80.0;
}
double unorm16(double v) { return std::round(std::clamp(v, 0.0, 1.0) * 65535.0) / 65535.0; }

TEST_F(EsmTest, BlurMatchesTheExactFilterOnSlopesEdgesAndCurves) {
  // Cascade 0: ground sloping along y as the sun sees it (one texel of depth
  // range per 2048 texels), a curved mound, boxes in front of it and thin
  // branches one and two texels wide; cascade 1: a slope along both axes
  // and an empty (cleared) corner. Depth edges, slopes and curves take
  // different routes through the blur; all must match the exact filter.
  const auto depth = [](uint32_t c, int x, int y) -> double {
    if (c == 0) {
      const double ground = 0.35 + double(y) / 2048.0;
      const double r2 = (double(x) - 300.0) * (double(x) - 300.0) + (double(y) - 200.0) * (double(y) - 200.0);
      double d = ground - 0.04 * std::exp(-r2 / 2000.0);
      if (x >= 100 && x < 160 && y >= 80 && y < 150) d = 0.2;
      if (x >= 200 && x < 240 && y >= 40 && y < 60) d = ground - 0.003;  // a low step
      if (x == 400 || (x >= 420 && x < 422)) d = 0.25;                   // branches
      if (y == 300 && x < 450) d = 0.28;
      return d;
    }
    if (x < 64 && y < 64) return 1.0;
    return 0.2 + 0.3 * double(x) / 2048.0 + 0.2 * double(y) / 2048.0;
  };
  std::vector<float> atlas(size_t(4096) * 2048);
  for (uint32_t y = 0; y < 2048; ++y)
    for (uint32_t x = 0; x < 4096; ++x) atlas[size_t(y) * 4096 + x] = float(depth(x / 2048, int(x % 2048), int(y)));
  const std::vector<uint16_t> result = blur(atlas);

  const auto texel = [&](uint32_t c, int x, int y) {
    return double(atlas[size_t(std::clamp(y, 0, 2047)) * 4096 + 2048 * c + size_t(std::clamp(x, 0, 2047))]);
  };
  const auto first_pass = [&](uint32_t c, int x, int y) {
    std::array<double, 9> taps{};
    for (int k = -4; k <= 4; ++k) taps[size_t(k + 4)] = texel(c, x + k, y);
    return unorm16(log_sum(taps));
  };
  const auto exact = [&](uint32_t c, int x, int y) {
    std::array<double, 9> taps{};
    for (int k = -4; k <= 4; ++k) taps[size_t(k + 4)] = first_pass(c, x, std::clamp(y + k, 0, 2047));
    return log_sum(taps);
  };
  // Every texel of the features' neighbourhoods, and the image corners
  // (taps clamped at the edges).
  const struct {
    uint32_t c;
    int x0, y0, x1, y1;
  } blocks[] = {{0, 60, 20, 470, 330}, {0, 2000, 2000, 2048, 2048}, {1, 0, 0, 100, 100}, {1, 1990, 1000, 2048, 1040}};
  double worst = 0.0;
  size_t checked = 0;
  for (const auto& b : blocks) {
    for (int y = b.y0; y < b.y1; ++y) {
      for (int x = b.x0; x < b.x1; ++x) {
        const double got = double(result[size_t(b.c) * 2048 * 2048 + size_t(y) * 2048 + size_t(x)]) / 65535.0;
        worst = std::max(worst, std::abs(got - exact(b.c, x, y)));
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 130000u);
  // One step of the 16-bit layers for the rounding of the result, half of
  // one more for everything else.
  EXPECT_LT(worst, 1.5 / 65535.0);
}

// --------------------------------------------------------------------- fog

class FogTest : public ShaderTest {
 protected:
  static constexpr uint32_t W = 64;
  static constexpr uint32_t H = 32;
  const float colour[4] = {0.05f, 0.1f, 0.2f, 1.0f};

  // Left half of the image near (view distance 1), right half far (200),
  // the top rows sky; returns the RGBA result.
  std::vector<float> fog(uint32_t flag) {
    const TestCamera camera{{0.0f, 0.0f, 1.7f}, {0.0f, 1.0f, 0.0f}, 0.1f, 1.2217305f, float(W) / float(H)};
    const qm::gpu::CameraInfo info = make_camera_info(camera);
    const qm::BufferId cameras = host_buffer(&info, sizeof info);
    std::vector<float> depth(W * H);
    std::vector<uint16_t> pixels(W * H * 4);
    for (uint32_t y = 0; y < H; ++y)
      for (uint32_t x = 0; x < W; ++x) {
        depth[y * W + x] = y < 4 ? 0.0f : x < W / 2 ? 0.1f / 1.0f : 0.1f / 200.0f;
        for (int c = 0; c < 4; ++c) pixels[(y * W + x) * 4 + c] = to_half(colour[c]);
      }
    const qm::ImageId depth_image = filled_image(
        image_info(VK_FORMAT_D32_SFLOAT, W, H, VK_IMAGE_USAGE_SAMPLED_BIT), depth.data(), depth.size() * 4, READ_ONLY);
    const qm::ImageId offscreen =
        filled_image(image_info(VK_FORMAT_R16G16B16A16_SFLOAT, W, H, VK_IMAGE_USAGE_STORAGE_BIT), pixels.data(),
                     pixels.size() * 2, VK_IMAGE_LAYOUT_GENERAL);
    qm::Pipeline pipeline = compute_pipeline("fog_pass.comp.spv", 48);
    run([&](qm::CommandBuffer& cmd) {
      const qm::gpu::FogPushConstants push{address(cameras), 0, depth_image.index, offscreen.index, {W, H},
                                           SUN,              flag, 0};
      cmd.cmd_bind_compute_pipeline(pipeline);
      cmd.cmd_push_constants(push);
      cmd.cmd_dispatch({(W + 15) / 16, (H + 15) / 16, 1});
    });
    std::vector<float> result;
    for (uint16_t h : read_image_as<uint16_t>(offscreen, VK_IMAGE_LAYOUT_GENERAL)) result.push_back(from_half(h));
    return result;
  }

  float change(const std::vector<float>& image, uint32_t x, uint32_t y) const {
    float sum = 0.0f;
    for (int c = 0; c < 3; ++c) sum += std::abs(image[(y * W + x) * 4 + c] - from_half(to_half(colour[c])));
    return sum;
  }

  // The fogged RGB of one pixel of a width x height image of `colour` whose
  // depth is `depth` everywhere.
  std::array<float, 3> fogged(const TestCamera& camera, uint32_t width, uint32_t height, float depth,
                              uint32_t x, uint32_t y) {
    const qm::gpu::CameraInfo info = make_camera_info(camera);
    const qm::BufferId cameras = host_buffer(&info, sizeof info);
    const std::vector<float> depths(width * height, depth);
    std::vector<uint16_t> pixels(width * height * 4);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = to_half(colour[i % 4]);
    const qm::ImageId depth_image =
        filled_image(image_info(VK_FORMAT_D32_SFLOAT, width, height, VK_IMAGE_USAGE_SAMPLED_BIT), depths.data(),
                     depths.size() * 4, READ_ONLY);
    const qm::ImageId offscreen =
        filled_image(image_info(VK_FORMAT_R16G16B16A16_SFLOAT, width, height, VK_IMAGE_USAGE_STORAGE_BIT),
                     pixels.data(), pixels.size() * 2, VK_IMAGE_LAYOUT_GENERAL);
    qm::Pipeline pipeline = compute_pipeline("fog_pass.comp.spv", 48);
    run([&](qm::CommandBuffer& cmd) {
      const qm::gpu::FogPushConstants push{
          address(cameras), 0, depth_image.index, offscreen.index, {width, height}, SUN, 1, 0};
      cmd.cmd_bind_compute_pipeline(pipeline);
      cmd.cmd_push_constants(push);
      cmd.cmd_dispatch({(width + 15) / 16, (height + 15) / 16, 1});
    });
    const std::vector<uint16_t> result = read_image_as<uint16_t>(offscreen, VK_IMAGE_LAYOUT_GENERAL);
    const size_t i = (size_t(y) * width + x) * 4;
    return {from_half(result[i]), from_half(result[i + 1]), from_half(result[i + 2])};
  }
};

TEST_F(FogTest, FlagZeroLeavesTheImageUntouched) {
  const std::vector<float> image = fog(0);
  for (uint32_t y = 0; y < H; ++y)
    for (uint32_t x = 0; x < W; ++x) EXPECT_EQ(change(image, x, y), 0.0f) << x << ", " << y;
}

TEST_F(FogTest, FogVeilsFarPixelsAndSkyButBarelyNearOnes) {
  const std::vector<float> image = fog(1);
  // Sums over RGB; fully fogged the change is about 0.75 here. The camera
  // looks level: the rows above the middle look up, out of the height fog,
  // so the far veil thins row by row toward the top.
  for (uint32_t y = 4; y < H; ++y) {
    const float near = change(image, 8, y);
    const float far = change(image, W - 8, y);
    EXPECT_LT(near, 0.05f) << "near pixel row " << y;
    EXPECT_GT(far, near) << "row " << y;
    if (y >= H / 2) {
      EXPECT_GT(far, 0.5f) << "far pixel row " << y;
      EXPECT_GT(far, 10.0f * near) << "row " << y;
    } else {
      EXPECT_LT(far, change(image, W - 8, y + 1)) << "far pixel row " << y;
    }
  }
  EXPECT_GT(change(image, W / 2, 1), 0.05f);  // sky
  for (uint32_t i = 0; i < W * H; ++i) EXPECT_EQ(image[4 * i + 3], 1.0f);  // alpha kept
}

// One world point, seen from the same eye at the centre of the unzoomed
// image and near an edge or a corner of the zoomed one (a quarter of the
// field of view, the frustum vectors left at 70 degrees as the fly camera
// leaves them), gets the same fog.
TEST_F(FogTest, AWorldPointGetsTheSameFogWithAndWithoutZoom) {
  constexpr uint32_t WIDTH = 65, HEIGHT = 33;  // odd: a pixel centre on the image centre
  struct Case {
    const char* name;
    vec3 forward;       // of the zoomed camera
    float right, down;  // where the point lies in the zoomed image, in [-1, 1]
    float distance;     // from the eye; 0: sky
  };
  const Case cases[] = {
      {"right edge, level, geometry at 40", {0.0f, 1.0f, 0.0f}, 0.9f, 0.0f, 40.0f},
      {"bottom right corner, looking down, geometry at 12", {0.3f, 0.9f, -0.35f}, 0.8f, 0.85f, 12.0f},
      {"left edge, tilted down, geometry at 20", {1.0f, 0.2f, -0.1f}, -0.95f, 0.3f, 20.0f},
      {"top left corner, toward the sun, sky", {-0.5f, -0.55f, 0.3f}, -0.9f, -0.9f, 0.0f},
  };
  const vec3 eye{0.0f, 0.0f, 1.7f};
  const float aspect = float(WIDTH) / float(HEIGHT);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TestCamera zoom = zoomed({eye, c.forward, 0.1f, 1.2217305f, aspect});
    const uint32_t x = std::min(uint32_t((c.right + 1.0f) * 0.5f * float(WIDTH)), WIDTH - 1);
    const uint32_t y = std::min(uint32_t((c.down + 1.0f) * 0.5f * float(HEIGHT)), HEIGHT - 1);
    const vec3 direction = unit(drawn_ray(zoom, (float(x) + 0.5f) / float(WIDTH) * 2.0f - 1.0f,
                                          (float(y) + 0.5f) / float(HEIGHT) * 2.0f - 1.0f));
    const TestCamera plain{eye, direction, 0.1f, 1.2217305f, aspect};
    // Reversed depth: near over the distance along the camera's forward.
    const vec3 f = unit(c.forward);
    const float along_zoomed = c.distance * (direction.x * f.x + direction.y * f.y + direction.z * f.z);
    const auto zoomed_fog = fogged(zoom, WIDTH, HEIGHT, c.distance > 0.0f ? 0.1f / along_zoomed : 0.0f, x, y);
    const auto plain_fog =
        fogged(plain, WIDTH, HEIGHT, c.distance > 0.0f ? 0.1f / c.distance : 0.0f, WIDTH / 2, HEIGHT / 2);
    float veil = 0.0f;
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(zoomed_fog[i], plain_fog[i], 2e-3f) << "channel " << i;
      veil += std::abs(plain_fog[i] - colour[i]);
    }
    EXPECT_GT(veil, 0.05f);  // the point is visibly fogged
  }
}

}  // namespace
}  // namespace qm_shader_test
