// The renderer end to end: quenmire_bench renders fixture scenes and the
// built-in forest in a real window under the validation layer (synchronization
// validation on); the tests look at the captured images.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "bench_runner.h"
#include "camera/camera_state.h"
#include "fixture_scene.h"

namespace qm_test {
namespace {

constexpr uint32_t WIDTH = 320;
constexpr uint32_t HEIGHT = 180;

struct Pose {
  Vec3f eye;
  float yaw;    // degrees
  float pitch;  // degrees, positive looks down
};

std::string pose_argument(const Pose& pose) {
  return fmt::format("pose:{},{},{},{},{}", pose.eye[0], pose.eye[1], pose.eye[2], pose.yaw, pose.pitch);
}

// Renders `frames` frames of a scene from a fixed pose and returns the last
// presented image; the run must succeed with the layer silent.
Image render_scene(const std::string& name, const std::filesystem::path& scene, const Pose& pose,
                   std::vector<std::string> extra, uint32_t frames = 6) {
  const auto png = test_directory(name + "_capture") / "capture.png";
  std::vector<std::string> arguments = {"--scene",  scene.string(),        "--width",  std::to_string(WIDTH),
                                        "--height", std::to_string(HEIGHT), "--frames", std::to_string(frames),
                                        "--camera", pose_argument(pose),    "--capture", png.string()};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  const BenchRun run = run_bench(name, arguments);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(without_bindless_false_positives(run.validation_messages), "") << name;
  if (run.exit_code != 0) return {};
  return read_png(png);
}

// The world ray through a pixel centre for the fly camera at `pose`, with
// the camera's own projection (70 degrees, near 0.1) and the window aspect.
struct PixelRays {
  qm::Mat4 inverse_view_projection{};
  Vec3f eye{};

  PixelRays(const Pose& pose, uint32_t width, uint32_t height) : eye(pose.eye) {
    const float yaw = pose.yaw * qm::DEGREES_TO_RADIANS;
    const float pitch = pose.pitch * qm::DEGREES_TO_RADIANS;
    const float quarter = 90.0f * qm::DEGREES_TO_RADIANS;
    const qm::Vec3 forward{std::cos(pitch) * -std::cos(yaw - quarter), std::cos(pitch) * std::sin(yaw - quarter),
                           -std::sin(pitch)};
    const qm::Vec3 e{eye[0], eye[1], eye[2]};
    const qm::Mat4 view = qm::look_at(e, {e.x + forward.x, e.y + forward.y, e.z + forward.z}, {0, 0, 1});
    const qm::Mat4 projection = qm::perspective(70.0f * qm::DEGREES_TO_RADIANS, float(width) / float(height), 0.1f);
    inverse_view_projection = qm::inverse(qm::multiply(projection, view));
  }

  Vec3f unproject(float x, float y, float depth) const {
    const auto& m = inverse_view_projection;
    float out[4];
    for (int r = 0; r < 4; ++r) out[r] = m[r] * x + m[4 + r] * y + m[8 + r] * depth + m[12 + r];
    return {out[0] / out[3], out[1] / out[3], out[2] / out[3]};
  }

  Vec3f direction(uint32_t px, uint32_t py, uint32_t width, uint32_t height) const {
    const float x = (float(px) + 0.5f) / float(width) * 2.0f - 1.0f;
    const float y = (float(py) + 0.5f) / float(height) * 2.0f - 1.0f;
    const Vec3f a = unproject(x, y, 1.0f);
    const Vec3f b = unproject(x, y, 0.5f);
    Vec3f d{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const float length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    for (float& v : d) v /= length;
    return d;
  }
};

// Where a pixel's ray lands on the ground plane, when it reaches the ground
// before any box.
std::optional<Vec3f> ground_hit(const FixtureScene& scene, const PixelRays& rays, uint32_t px, uint32_t py) {
  const Vec3f d = rays.direction(px, py, WIDTH, HEIGHT);
  if (d[2] >= -1e-4f) return std::nullopt;
  const float t = -rays.eye[2] / d[2];
  for (const Box& box : scene.boxes) {
    const auto hit = intersect_box(rays.eye, d, box);
    if (hit && *hit < t) return std::nullopt;
  }
  const Vec3f g{rays.eye[0] + t * d[0], rays.eye[1] + t * d[1], 0.0f};
  if (std::abs(g[0]) > scene.ground_half_size || std::abs(g[1]) > scene.ground_half_size) return std::nullopt;
  return g;
}

// Calls fn(x, y, ground point) for every pixel whose ray reaches the ground.
template <typename Fn>
void for_each_ground_pixel(const FixtureScene& scene, const PixelRays& rays, Fn&& fn) {
  for (uint32_t y = 0; y < HEIGHT; ++y) {
    for (uint32_t x = 0; x < WIDTH; ++x) {
      if (const auto g = ground_hit(scene, rays, x, y)) fn(x, y, *g);
    }
  }
}

constexpr Vec3f SUN{-0.46219581f, -0.53514016f, 0.70710677f};

bool in_shadow(const FixtureScene& scene, const Vec3f& point) {
  const Vec3f lifted{point[0], point[1], point[2] + 1e-3f};
  for (const Box& box : scene.boxes) {
    if (intersect_box(lifted, SUN, box)) return true;
  }
  return false;
}

// Shadow state of a ground point that holds within `margin` around it; no
// value near a shadow edge.
std::optional<bool> settled_shadow(const FixtureScene& scene, const Vec3f& g, float margin) {
  const bool centre = in_shadow(scene, g);
  for (float dx : {-margin, 0.0f, margin}) {
    for (float dy : {-margin, 0.0f, margin}) {
      if (in_shadow(scene, {g[0] + dx, g[1] + dy, 0.0f}) != centre) return std::nullopt;
    }
  }
  return centre;
}

// Distance on the ground from a point to the nearest box footprint.
float footprint_distance(const FixtureScene& scene, const Vec3f& g) {
  float best = 1e30f;
  for (const Box& box : scene.boxes) {
    const float dx = std::max({box.min[0] - g[0], 0.0f, g[0] - box.max[0]});
    const float dy = std::max({box.min[1] - g[1], 0.0f, g[1] - box.max[1]});
    best = std::min(best, std::sqrt(dx * dx + dy * dy));
  }
  return best;
}

double mean(const std::vector<float>& values) {
  return values.empty() ? 0.0 : std::accumulate(values.begin(), values.end(), 0.0) / double(values.size());
}

size_t occurrences(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

FixtureScene box_on_plane() {
  FixtureScene scene;
  scene.ground_half_size = 12.0f;
  scene.boxes.push_back({{-1.0f, -1.0f, 0.0f}, {1.0f, 1.0f, 2.0f}});
  return scene;
}

// Looking along -y and down at the box; its shadow falls toward +x, +y,
// that is toward the camera and to the left of the image.
const Pose BOX_VIEW{{0.5f, 8.0f, 6.5f}, 0.0f, 38.0f};

TEST(RendererImage, ShadowFallsWhereTheGeometrySays) {
  const FixtureScene scene = box_on_plane();
  const auto gltf = write_fixture_scene(scene, test_directory("shadow_scene"));
  // Point lights off so the sun alone lights the ground; then the same frame
  // with sun shadows off.
  const Image shadowed = render_scene("shadow_on", gltf, BOX_VIEW, {"--toggle", "3"});
  const Image unshadowed = render_scene("shadow_off", gltf, BOX_VIEW, {"--toggle", "3", "--toggle", "1"});
  ASSERT_EQ(shadowed.width, WIDTH);
  ASSERT_EQ(unshadowed.width, WIDTH);

  const PixelRays rays(BOX_VIEW, WIDTH, HEIGHT);
  std::vector<float> shadow_ratios, lit_ratios;
  for_each_ground_pixel(scene, rays, [&](uint32_t x, uint32_t y, const Vec3f& g) {
    if (std::abs(g[0]) > 8.0f || std::abs(g[1]) > 8.0f) return;
    if (footprint_distance(scene, g) < 0.3f) return;  // contact occlusion and edge pixels
    const auto state = settled_shadow(scene, g, 0.3f);
    if (!state) return;
    const float ratio = shadowed.luma(x, y) / std::max(unshadowed.luma(x, y), 1e-3f);
    (*state ? shadow_ratios : lit_ratios).push_back(ratio);
  });
  ASSERT_GT(shadow_ratios.size(), 300u);
  ASSERT_GT(lit_ratios.size(), 3000u);
  EXPECT_LT(mean(shadow_ratios), 0.6) << "the predicted shadow is not dark";
  EXPECT_GT(mean(lit_ratios), 0.97) << "shadow where the sun is not blocked";
  const size_t dark_lit = size_t(std::count_if(lit_ratios.begin(), lit_ratios.end(), [](float r) { return r < 0.9f; }));
  EXPECT_LT(dark_lit, lit_ratios.size() / 50) << "lit ground pixels darkened";
}

TEST(RendererImage, AmbientOcclusionDarkensTheCrease) {
  const FixtureScene scene = box_on_plane();
  const auto gltf = write_fixture_scene(scene, test_directory("crease_scene"));
  // At full resolution without the upscaler: the occlusion term as the main
  // pass produced it.
  const Image occlusion = render_scene("ao_only", gltf, BOX_VIEW, {"--toggle", "0", "--factor", "1", "--bypass"});
  ASSERT_EQ(occlusion.width, WIDTH);
  const PixelRays rays(BOX_VIEW, WIDTH, HEIGHT);
  std::vector<float> crease, open;
  for_each_ground_pixel(scene, rays, [&](uint32_t x, uint32_t y, const Vec3f& g) {
    const float distance = footprint_distance(scene, g);
    if (distance > 0.01f && distance < 0.15f) crease.push_back(occlusion.luma(x, y));
    if (distance > 3.0f && distance < 6.0f) open.push_back(occlusion.luma(x, y));
  });
  ASSERT_GT(crease.size(), 30u);
  ASSERT_GT(open.size(), 2000u);
  EXPECT_GT(mean(open), 0.95) << "open ground should be unoccluded";
  EXPECT_LT(mean(crease), 0.95 * mean(open)) << "the crease at the foot of the box is not darker";
}

TEST(RendererImage, FogChangesDistantPixelsOnly) {
  FixtureScene scene;
  scene.ground_half_size = 400.0f;
  scene.base_colour = {40, 70, 30};  // dark ground, far from the fog colour
  const auto gltf = write_fixture_scene(scene, test_directory("fog_scene"));
  const Pose horizon{{0.0f, 0.0f, 1.5f}, 0.0f, 12.0f};
  const Image clear = render_scene("fog_off", gltf, horizon, {});
  const Image foggy = render_scene("fog_on", gltf, horizon, {"--fog"});
  ASSERT_EQ(clear.width, WIDTH);
  ASSERT_EQ(foggy.width, WIDTH);
  const PixelRays rays(horizon, WIDTH, HEIGHT);
  std::vector<float> near_change, far_change;
  for_each_ground_pixel(scene, rays, [&](uint32_t x, uint32_t y, const Vec3f& g) {
    const float dx = g[0] - horizon.eye[0], dy = g[1] - horizon.eye[1];
    const float distance = std::sqrt(dx * dx + dy * dy + horizon.eye[2] * horizon.eye[2]);
    const auto& a = foggy.at(x, y);
    const auto& b = clear.at(x, y);
    const float change =
        std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
    if (distance < 4.0f) near_change.push_back(change);
    if (distance > 60.0f) far_change.push_back(change);
  });
  ASSERT_GT(near_change.size(), 500u);
  ASSERT_GT(far_change.size(), 100u);
  EXPECT_GT(mean(far_change), 0.1) << "distant ground is not fogged";
  EXPECT_LT(mean(near_change), 0.25 * mean(far_change)) << "near ground changes as much as distant ground";
}

TEST(RendererImage, EveryShadingToggleChangesTheImage) {
  const FixtureScene scene = box_on_plane();
  const auto gltf = write_fixture_scene(scene, test_directory("toggle_scene"));
  const Image baseline = render_scene("toggle_none", gltf, BOX_VIEW, {});
  ASSERT_EQ(baseline.width, WIDTH);
  for (const char* toggle : {"0", "1", "2", "shift2", "3"}) {
    const Image toggled = render_scene(std::string("toggle_") + toggle, gltf, BOX_VIEW, {"--toggle", toggle});
    ASSERT_EQ(toggled.width, WIDTH) << toggle;
    size_t changed = 0;
    for (size_t i = 0; i < baseline.pixels.size(); ++i) {
      for (int c = 0; c < 3; ++c) {
        if (std::abs(baseline.pixels[i][c] - toggled.pixels[i][c]) > 8.0f / 255.0f) {
          ++changed;
          break;
        }
      }
    }
    EXPECT_GT(changed, baseline.pixels.size() / 100) << "toggle " << toggle << " changes almost nothing";
  }
}

TEST(RendererImage, SwitchesResizeAndFactorChangesKeepTheLayerSilent) {
  const FixtureScene scene = box_on_plane();
  const auto gltf = write_fixture_scene(scene, test_directory("switch_scene"));
  const auto png = test_directory("switches_capture") / "capture.png";
  constexpr int FRAMES = 18;
  // Factor changes (the quality keys), the bypass in both directions, a
  // window resize in between, and the last frame captured at the new size.
  const BenchRun run = run_bench(
      "switches", {"--scene", gltf.string(), "--width", std::to_string(WIDTH), "--height", std::to_string(HEIGHT),
                   "--frames", std::to_string(FRAMES), "--camera", pose_argument(BOX_VIEW), "--capture", png.string(),
                   "--stats", "--json", "--at", "2:factor=1.5", "--at", "4:bypass", "--at", "6:factor=1.75", "--at",
                   "8:size=256x160", "--at", "10:factor=3", "--at", "12:bypass", "--at", "14:factor=1"});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(without_bindless_false_positives(run.validation_messages), "");
  const Image last = read_png(png);
  EXPECT_EQ(last.width, 256u);
  EXPECT_EQ(last.height, 160u);
  // One statistics line and one JSON record per frame.
  EXPECT_EQ(occurrences(run.output, "CPU frame time "), size_t(FRAMES)) << run.output;
  EXPECT_EQ(occurrences(run.output, "{\"frame\":"), size_t(FRAMES)) << run.output;
  // The summary (standard error) follows the records (standard output), not
  // in the middle of one.
  EXPECT_GT(run.output.find("GPU per pass"), run.output.rfind("{\"frame\":")) << run.output;
  EXPECT_NE(run.output.find("\"shadow\":"), std::string::npos);
}

TEST(RendererImage, BypassStretchesTheRenderSizeImage) {
  const FixtureScene scene = box_on_plane();
  const auto gltf = write_fixture_scene(scene, test_directory("bypass_scene"));
  const Image upscaled = render_scene("bypass_off", gltf, BOX_VIEW, {"--factor", "2"});
  const Image stretched = render_scene("bypass_on", gltf, BOX_VIEW, {"--factor", "2", "--bypass"});
  ASSERT_EQ(stretched.width, WIDTH);
  ASSERT_EQ(upscaled.width, WIDTH);
  // The same view both ways: the images agree on the whole but not exactly.
  double difference = 0.0;
  for (uint32_t y = 0; y < HEIGHT; ++y) {
    for (uint32_t x = 0; x < WIDTH; ++x) difference += std::abs(stretched.luma(x, y) - upscaled.luma(x, y));
  }
  difference /= double(WIDTH * HEIGHT);
  EXPECT_LT(difference, 0.05);
  EXPECT_GT(difference, 0.0);
}

const char* const FOREST = "assets/forest_new/forest_leaves_twofaced.gltf";

TEST(RendererImage, BuiltInSceneHasDetail) {
  ASSERT_TRUE(std::filesystem::exists(FOREST)) << FOREST << " is generated by the build (forest_gen)";
  const auto png = test_directory("forest_capture") / "forest.png";
  const BenchRun run = run_bench("forest", {"--width", std::to_string(WIDTH), "--height", std::to_string(HEIGHT),
                                            "--frames", "8", "--camera", "path:20", "--capture", png.string()});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(without_bindless_false_positives(run.validation_messages), "");
  const Image image = read_png(png);
  std::vector<float> luma;
  for (uint32_t y = 0; y < image.height; ++y) {
    for (uint32_t x = 0; x < image.width; ++x) luma.push_back(image.luma(x, y));
  }
  const double average = mean(luma);
  double variance = 0.0;
  for (float v : luma) variance += (v - average) * (v - average);
  const double deviation = std::sqrt(variance / double(luma.size()));
  EXPECT_GT(deviation, 0.05) << "the forest image is nearly one colour";
  EXPECT_GT(average, 0.02) << "the forest image is black";
}

TEST(RendererImage, ThreeHundredFramesAlongThePathStaySilent) {
  ASSERT_TRUE(std::filesystem::exists(FOREST)) << FOREST << " is generated by the build (forest_gen)";
  // 300 frames at a third of a path second each cover 100 s of the 105.5 s path.
  const BenchRun run = run_bench("path300", {"--width", "160", "--height", "90", "--frames", "300", "--path-start",
                                             "0", "--path-speed", "0.3333"});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(without_bindless_false_positives(run.validation_messages), "");
}

// The summary says which frames its medians are taken over, and why.
TEST(RendererImage, TheBenchSummarySaysWhichFramesItCounts) {
  ASSERT_TRUE(std::filesystem::exists(FOREST)) << FOREST << " is generated by the build (forest_gen)";
  struct Case {
    int frames;
    std::string counted;
  };
  const Case cases[] = {
      {12, "over 7 frames (frames 5 to 11 of 12: the first 5 build caches and fill the pipeline)"},
      {4, "over 4 frames (every frame: with 10 or fewer none is left out)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    const BenchRun run = run_bench("summary", {"--width", "64", "--height", "36", "--frames", std::to_string(c.frames)});
    ASSERT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find(c.counted), std::string::npos) << run.output;
  }
}

}  // namespace
}  // namespace qm_test
