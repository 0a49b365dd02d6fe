// Textures of every pixel layout a glTF image may have, rendered: a ground
// quad textured with a grey, grey+alpha, greyscale JPEG or 16-bit image
// looks as it does with the 8-bit RGB image of the same values.
#include <FreeImage.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../scene/png_writer.h"
#include "bench_runner.h"
#include "fixture_scene.h"
#include "small_render.h"

namespace qm_test {
namespace {

using qm_png_test::ColourType;
namespace fs = std::filesystem;

// Writes one image file: an 8 x 8 picture of one value per sample.
using ImageWriter = std::function<void(const fs::path&)>;

ImageWriter png(ColourType type, uint32_t depth, std::vector<uint32_t> samples) {
  return [=](const fs::path& path) {
    qm_png_test::write_png(path, 8, 8, type, depth, [&](uint32_t, uint32_t, uint32_t c) { return samples.at(c); });
  };
}

ImageWriter grey_jpeg(uint8_t value) {
  return [=](const fs::path& path) {
    FIBITMAP* bitmap = FreeImage_Allocate(8, 8, 8);
    ASSERT_NE(bitmap, nullptr);
    RGBQUAD* palette = FreeImage_GetPalette(bitmap);
    for (unsigned i = 0; i < 256; ++i) palette[i] = RGBQUAD{BYTE(i), BYTE(i), BYTE(i), 0};
    for (int y = 0; y < 8; ++y) std::fill_n(FreeImage_GetScanLine(bitmap, y), 8, BYTE(value));
    ASSERT_TRUE(FreeImage_Save(FIF_JPEG, bitmap, path.string().c_str(), JPEG_QUALITYSUPERB));
    FreeImage_Unload(bitmap);
  };
}

struct Textures {
  ImageWriter base;
  ImageWriter normal;
};

// The colour at the centre of a small frame of the fixture's ground, which
// the frame sees from above, textured with `textures`.
std::array<float, 3> ground_colour(const std::string& name, const Textures& textures) {
  const fs::path directory = test_directory(name + "_scene");
  FixtureScene scene;
  scene.ground_half_size = 6.0f;
  const fs::path gltf = write_fixture_scene(scene, directory);
  // The glTF names base.png and normal.png; the decoder goes by the bytes,
  // so a JPEG written there is read as one.
  textures.base(directory / "base.png");
  textures.normal(directory / "normal.png");
  const std::optional<Image> image = render_small_frame(name, gltf);
  return image ? centre_colour(*image) : std::array<float, 3>{-1.0f, -1.0f, -1.0f};
}

const ImageWriter FLAT_NORMAL = png(ColourType::RGB, 8, {128, 128, 255});
const ImageWriter TILTED_NORMAL = png(ColourType::RGB, 8, {200, 128, 230});

TEST(TextureFormats, EveryLayoutRendersLikeItsEightBitRgbTwin) {
  const ImageWriter grey = png(ColourType::RGB, 8, {150, 150, 150});
  const ImageWriter colour = png(ColourType::RGB, 8, {200, 120, 60});
  const ImageWriter light = png(ColourType::RGB, 8, {200, 200, 200});
  // 8-bit RGB images of the values the cases hold, rendered once each.
  const std::array<float, 3> grey_reference = ground_colour("texture_grey_reference", {grey, FLAT_NORMAL});
  const std::array<float, 3> colour_reference = ground_colour("texture_colour_reference", {colour, FLAT_NORMAL});
  const std::array<float, 3> normal_reference = ground_colour("texture_normal_reference", {light, TILTED_NORMAL});
  const struct {
    const char* name;
    Textures textures;
    const std::array<float, 3>& reference;
  } cases[] = {
      {"texture_grey8", {png(ColourType::GREY, 8, {150}), FLAT_NORMAL}, grey_reference},
      {"texture_grey_alpha8", {png(ColourType::GREY_ALPHA, 8, {150, 255}), FLAT_NORMAL}, grey_reference},
      {"texture_grey_jpeg", {grey_jpeg(150), FLAT_NORMAL}, grey_reference},
      {"texture_grey16", {png(ColourType::GREY, 16, {150 * 257}), FLAT_NORMAL}, grey_reference},
      {"texture_rgb16", {png(ColourType::RGB, 16, {200 * 257, 120 * 257, 60 * 257}), FLAT_NORMAL}, colour_reference},
      {"texture_normal16", {light, png(ColourType::RGB, 16, {200 * 257, 128 * 257, 230 * 257})}, normal_reference},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::array<float, 3> got = ground_colour(c.name, c.textures);
    const std::array<float, 3>& want = c.reference;
    ASSERT_GT(want[0] + want[1] + want[2], 0.1f) << "the reference ground is black";
    for (int channel = 0; channel < 3; ++channel) {
      EXPECT_NEAR(got[channel], want[channel], 4.0f / 255.0f) << "channel " << channel;
    }
  }
}

// The tilted normal map changes the shading at the centre: the comparison
// above sees a normal map that is read wrongly.
TEST(TextureFormats, TheNormalMapChangesTheCentre) {
  const ImageWriter base = png(ColourType::RGB, 8, {200, 200, 200});
  const std::array<float, 3> flat = ground_colour("texture_normal_flat", {base, FLAT_NORMAL});
  const std::array<float, 3> tilted = ground_colour("texture_normal_tilted", {base, TILTED_NORMAL});
  float difference = 0.0f;
  for (int c = 0; c < 3; ++c) difference += std::abs(flat[c] - tilted[c]);
  EXPECT_GT(difference, 0.05f);
}

}  // namespace
}  // namespace qm_test
