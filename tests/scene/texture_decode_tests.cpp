// Texture decoding and format fitting on the CPU, and the image-source
// codes of load_texture that come before any decoding.
#include <gtest/gtest.h>

#include "scene/load_codes.h"
#include "scene/scene.h"
#include "scene/scene_loader.h"
#include "scene/texture.h"
#include "shaders/constants.h"
#include "png_writer.h"
#include "scene_fixture.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <utility>

namespace qm_scene_test {
namespace {

using code = qm::LoadCode;
using qm::DecodedImage;

// Default size limit for decode_file and the direct decode_image calls. It is far above the widest
// test image (1000 texels), so size never decides a result unless a test passes its own limit, as
// DecodeResultCodes does with 299 and 300.
constexpr uint32_t MAX_DIMENSION = 16384;

// Returns the whole file as bytes. A file that cannot be opened gives an empty vector and no test
// failure here, so a missing file first shows up as a decode error or a mismatch in the caller.
std::vector<std::byte> read_bytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  // The stream iterators yield char, which does not convert to std::byte, hence the second buffer
  // and the memcpy. The extra parentheses keep this from being parsed as a function declaration.
  std::vector<char> chars((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::byte> bytes(chars.size());
  std::memcpy(bytes.data(), chars.data(), chars.size());
  return bytes;
}

// The path is used twice: to read the bytes and as the name given to the decoder, which falls back
// on the name when the bytes match no known type (see DecodeResultCodes).
std::variant<DecodedImage, qm::LoadCode> decode_file(const fs::path& path, bool normal, uint32_t max = MAX_DIMENSION) {
  return qm::decode_image(read_bytes(path), path, normal, max);
}

// Unwraps a decode result. A load code is recorded as a non-fatal failure and an empty image is
// returned, so the calling test runs on; a caller that indexes into pixels must first assert the
// size or the format.
DecodedImage decoded(const std::variant<DecodedImage, qm::LoadCode>& result) {
  if (const qm::LoadCode* c = std::get_if<qm::LoadCode>(&result)) {
    ADD_FAILURE() << "decode failed with code " << *c;
    return {};
  }
  return std::get<DecodedImage>(result);
}

// Saves a FreeImage bitmap through `save` into a file and returns its bytes.
std::vector<std::byte> saved(FIBITMAP* bitmap, FREE_IMAGE_FORMAT format, const fs::path& path) {
  EXPECT_TRUE(FreeImage_Save(format, bitmap, path.string().c_str(), 0));
  // The helper takes over the bitmap and releases it even if the save failed, so callers must not
  // use their pointer after the call.
  FreeImage_Unload(bitmap);
  return read_bytes(path);
}

// googletest builds a new fixture object for each test, so dir and the files written through it
// belong to a single test.
struct TextureDecodeTest : testing::Test {
  TempDir dir;
};

// Checks the format, level count, usage and size chosen for each file. A full chain has
// floor(log2(longer side)) + 1 levels: 1000 x 600 gives 10, 3 x 5 gives 3, 1 x 1 gives 1. Normal
// maps get one level whatever their size. The byte count covers the top level alone, at four bytes
// per texel.
TEST_F(TextureDecodeTest, FormatMipsAndUsageTable) {
  write_solid_png(dir.path / "big.png", 1000, 600, 24);
  write_solid_png(dir.path / "one.png", 1, 1, 32);
  write_solid_png(dir.path / "odd.png", 3, 5, 32);
  write_solid_png(dir.path / "grey.png", 7, 3, 8);
  // Transfer source is expected exactly in the rows with more than one level, because the lower
  // levels are blitted from the image itself; single-level images use no_src.
  constexpr VkImageUsageFlags all =
      VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  constexpr VkImageUsageFlags no_src = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  const struct {
    const char* file;
    bool normal;
    VkFormat format;
    uint32_t mips;
    VkImageUsageFlags usage;
    size_t bytes;
  } cases[] = {
      {"big.png", false, VK_FORMAT_B8G8R8A8_SRGB, 10, all, 1000 * 600 * 4},
      {"big.png", true, VK_FORMAT_B8G8R8A8_UNORM, 1, no_src, 1000 * 600 * 4},
      {"one.png", false, VK_FORMAT_B8G8R8A8_SRGB, 1, no_src, 4},
      {"odd.png", false, VK_FORMAT_B8G8R8A8_SRGB, 3, all, 3 * 5 * 4},
      // Grey reads (v, v, v, 1): four channels on every device.
      {"grey.png", false, VK_FORMAT_B8G8R8A8_SRGB, 3, all, 7 * 3 * 4},
      {"grey.png", true, VK_FORMAT_B8G8R8A8_UNORM, 1, no_src, 7 * 3 * 4},
  };
  for (const auto& c : cases) {
    const DecodedImage image = decoded(decode_file(dir.path / c.file, c.normal));
    // The streamed suffix is the file name followed by the normal flag, so a failure of the second
    // row reads big.png1.
    EXPECT_EQ(image.format, c.format) << c.file << c.normal;
    EXPECT_EQ(image.mip_level_count, c.mips) << c.file << c.normal;
    EXPECT_EQ(image.usage, c.usage) << c.file << c.normal;
    EXPECT_EQ(image.pixels.size(), c.bytes) << c.file << c.normal;
  }
}

TEST_F(TextureDecodeTest, RowsAreTopFirstAndTightlyPacked) {
  // 3 x 2 greyscale: FreeImage pads rows of 3 bytes to 4; ours are tight,
  // each grey value copied into B, G and R with an opaque alpha.
  write_png(dir.path / "rows.png", 3, 2, 8, [](unsigned x, unsigned y) {
    // Each texel gets a different value, 0 1 2 in the top row and 10 11 12 below, so flipped rows,
    // swapped columns or leftover padding bytes would all change the result.
    return std::vector<uint8_t>{uint8_t(10 * y + x)};
  });
  const DecodedImage grey = decoded(decode_file(dir.path / "rows.png", false));
  std::vector<std::byte> expected;
  for (const uint8_t v : {0, 1, 2, 10, 11, 12}) {
    expected.insert(expected.end(), {std::byte{v}, std::byte{v}, std::byte{v}, std::byte{255}});
  }
  // Comparing whole vectors also checks the size: 6 texels x 4 bytes = 24, with no room for row
  // padding.
  EXPECT_EQ(grey.pixels, expected);
  // 24-bit becomes 32-bit B, G, R, A with an opaque alpha.
  write_png(dir.path / "rgb.png", 1, 2, 24, [](unsigned, unsigned y) {
    // The samples are given in B, G, R order, the order in which they come out; the top row is 1,
    // 2, 3 and the bottom row 2, 3, 4.
    return std::vector<uint8_t>{uint8_t(1 + y), uint8_t(2 + y), uint8_t(3 + y)};
  });
  const DecodedImage rgb = decoded(decode_file(dir.path / "rgb.png", false));
  EXPECT_EQ(rgb.pixels, (std::vector<std::byte>{std::byte{1}, std::byte{2}, std::byte{3}, std::byte{255},
                                                std::byte{2}, std::byte{3}, std::byte{4}, std::byte{255}}));
}

TEST_F(TextureDecodeTest, LowDepthPaletteAndWideImagesAreConverted) {
  // 1-bit and 4-bit bitmaps and an 8-bit palette become BGRA.
  FIBITMAP* mono = FreeImage_Allocate(5, 3, 1);
  // RGBQUAD is laid out blue, green, red on little-endian machines, so this entry is blue 10,
  // green 20, red 30. The checks of bytes 0 and 2 below depend on that order.
  FreeImage_GetPalette(mono)[1] = RGBQUAD{10, 20, 30, 0};
  FreeImage_GetScanLine(mono, 2)[0] = 0x80;  // top-left pixel uses palette entry 1
  const auto mono_bytes = saved(mono, FIF_BMP, dir.path / "mono.bmp");
  FIBITMAP* palette = FreeImage_Allocate(2, 2, 8);
  // Blue falls while red rises along the palette, so a looked-up colour differs from the raw
  // index: entry 3 is blue 252, green 0, red 3. An index copied through as grey would give 3 in
  // byte 0.
  for (int i = 0; i < 256; ++i) FreeImage_GetPalette(palette)[i] = RGBQUAD{BYTE(255 - i), 0, BYTE(i), 0};
  FreeImage_GetScanLine(palette, 1)[0] = 3;
  const auto palette_bytes = saved(palette, FIF_PNG, dir.path / "palette.png");
  // The pixels and palette stay as allocated, since the test looks at nothing but the resulting
  // format.
  FIBITMAP* nibble = FreeImage_Allocate(3, 1, 4);
  const auto nibble_bytes = saved(nibble, FIF_BMP, dir.path / "nibble.bmp");

  const DecodedImage m = decoded(qm::decode_image(mono_bytes, "mono.bmp", false, MAX_DIMENSION));
  EXPECT_EQ(m.format, VK_FORMAT_B8G8R8A8_SRGB);
  // Must be an assertion that ends the test: the next lines index into pixels, which is empty if
  // decoding failed.
  ASSERT_EQ(m.pixels.size(), 5u * 3 * 4);
  EXPECT_EQ(m.pixels[0], std::byte{10});
  EXPECT_EQ(m.pixels[2], std::byte{30});
  const DecodedImage p = decoded(qm::decode_image(palette_bytes, "palette.png", false, MAX_DIMENSION));
  EXPECT_EQ(p.format, VK_FORMAT_B8G8R8A8_SRGB);
  ASSERT_EQ(p.pixels.size(), 16u);
  EXPECT_EQ(p.pixels[0], std::byte{252});
  EXPECT_EQ(p.pixels[2], std::byte{3});
  EXPECT_EQ(decoded(qm::decode_image(nibble_bytes, "nibble.bmp", false, MAX_DIMENSION)).format,
            VK_FORMAT_B8G8R8A8_SRGB);

  // 16-bit RGB and float RGB gain an alpha channel (the 16-bit values as
  // they are in a normal map; base colours are converted, see
  // GreyAndSixteenBitImagesReadTheirValues).
  FIBITMAP* rgb16 = FreeImage_AllocateT(FIT_RGB16, 2, 2);
  reinterpret_cast<FIRGB16*>(FreeImage_GetScanLine(rgb16, 1))[0] = FIRGB16{1000, 2000, 3000};
  const auto rgb16_bytes = saved(rgb16, FIF_PNG, dir.path / "rgb16.png");
  // Passing true for the normal flag keeps the stored numbers; as a base colour the same file
  // would be decoded to linear half floats and 1000 would not come back as 1000.
  const DecodedImage wide = decoded(qm::decode_image(rgb16_bytes, "rgb16.png", true, MAX_DIMENSION));
  EXPECT_EQ(wide.format, VK_FORMAT_R16G16B16A16_UNORM);
  ASSERT_EQ(wide.pixels.size(), 2u * 2 * 8);
  uint16_t first[4];
  std::memcpy(first, wide.pixels.data(), sizeof(first));
  EXPECT_EQ(first[0], 1000);
  EXPECT_EQ(first[2], 3000);
  EXPECT_EQ(first[3], 65535);

  FIBITMAP* rgbf = FreeImage_AllocateT(FIT_RGBF, 2, 1);
  // Above 1: FreeImage's own RGBF to RGBAF conversion would clamp these.
  reinterpret_cast<FIRGBF*>(FreeImage_GetScanLine(rgbf, 0))[1] = FIRGBF{0.5f, 1.5f, 2.5f};
  // The values 0.5, 1.5 and 2.5 are also exact as 16-bit floats, so the equality checks below hold
  // even if the file stores its samples at half precision.
  const auto rgbf_bytes = saved(rgbf, FIF_EXR, dir.path / "rgbf.exr");
  const DecodedImage hdr = decoded(qm::decode_image(rgbf_bytes, "rgbf.exr", false, MAX_DIMENSION));
  EXPECT_EQ(hdr.format, VK_FORMAT_R32G32B32A32_SFLOAT);
  ASSERT_EQ(hdr.pixels.size(), 2u * 16);
  float second[4];
  // Skips the first texel, four floats or 16 bytes, because the colour was written to texel 1.
  std::memcpy(second, hdr.pixels.data() + 16, sizeof(second));
  EXPECT_EQ(second[0], 0.5f);
  EXPECT_EQ(second[1], 1.5f);
  EXPECT_EQ(second[2], 2.5f);
  EXPECT_EQ(second[3], 1.0f);
}

// Standard sRGB decoding of an encoded value in 0 to 1: a straight line near black, a power curve
// above it. For example 188 / 255 = 0.7373 decodes to about 0.5029. Alpha must not be passed
// through this.
double srgb_to_linear(double s) { return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4); }

// Expands a 16-bit float: one sign bit, five exponent bits, ten mantissa bits. Exponent 0 means a
// subnormal, mantissa x 2^-24; otherwise the implied leading bit 0x400 is added and the scale is
// 2^(exponent - 25), the bias of 15 plus the 10 mantissa bits. 0x3C00 has exponent 15, so it gives
// 1024 x 2^-10 = 1. Input must be finite, because exponent 31 gets no special treatment.
float half_to_float(uint16_t h) {
  const int exponent = (h >> 10) & 0x1F;
  const int mantissa = h & 0x3FF;
  const float magnitude = exponent == 0 ? std::ldexp(float(mantissa), -24)
                                        : std::ldexp(float(mantissa | 0x400), exponent - 25);
  return (h & 0x8000) ? -magnitude : magnitude;
}

// Texel (x, y) as a shader samples it: R, G, B, A in linear values.
std::array<float, 4> sampled_texel(const DecodedImage& image, uint32_t x, uint32_t y) {
  // Row-major index with no row padding, which relies on the tight packing that
  // RowsAreTopFirstAndTightlyPacked checks.
  const size_t index = size_t(y) * image.width + x;
  std::array<float, 4> rgba{};
  switch (image.format) {
    case VK_FORMAT_B8G8R8A8_SRGB:
    case VK_FORMAT_B8G8R8A8_UNORM: {
      const std::byte* p = image.pixels.data() + index * 4;
      const bool srgb = image.format == VK_FORMAT_B8G8R8A8_SRGB;
      // Position in the B, G, R, A bytes of each output channel: red is byte 2, green 1, blue 0,
      // alpha 3.
      const int order[4] = {2, 1, 0, 3};
      for (int c = 0; c < 4; ++c) {
        const double v = double(uint8_t(p[order[c]])) / 255.0;
        // The sRGB curve applies to the three colour channels; alpha is linear even in an sRGB
        // format.
        rgba[c] = float(srgb && c < 3 ? srgb_to_linear(v) : v);
      }
      return rgba;
    }
    case VK_FORMAT_R16G16B16A16_UNORM:
    case VK_FORMAT_R16G16B16A16_SFLOAT: {
      uint16_t words[4];
      // Four 16-bit words per texel, already in R, G, B, A order, so nothing is swapped. Copying
      // avoids reading uint16_t through a pointer to std::byte.
      std::memcpy(words, image.pixels.data() + index * 8, 8);
      for (int c = 0; c < 4; ++c) {
        rgba[c] = image.format == VK_FORMAT_R16G16B16A16_UNORM ? float(words[c]) / 65535.0f : half_to_float(words[c]);
      }
      return rgba;
    }
    default:
      // A format with no branch above is a test failure, and the zeros returned let the caller
      // finish its comparisons.
      ADD_FAILURE() << "format " << image.format << " is not one a test image should become";
      return rgba;
  }
}

// Grey, grey+alpha and 16-bit images read the values they hold: (v, v, v, 1)
// for grey, the sRGB-decoded value for every base colour (at 16 bits too,
// where there is no sRGB format), the plain value for normal maps. Each
// 4 x 2 image holds a different value per texel; texels (0, 0) and (3, 1)
// are checked.
TEST_F(TextureDecodeTest, GreyAndSixteenBitImagesReadTheirValues) {
  using qm_png_test::ColourType;
  // Sample c of texel (x, y), as 8-bit value (16-bit files hold v x 257).
  const auto value = [](uint32_t x, uint32_t y, uint32_t c) { return 150 - 20 * x + 9 * y + 31 * c; };
  // One source image and what it should decode to. The samples field tells the check loop how to
  // map file samples to channels, and file is a function so that the image is written when its
  // case runs.
  struct Case {
    const char* label;
    std::function<std::vector<std::byte>()> file;
    uint32_t samples;  // per pixel in the file: 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA
    bool normal;
    VkFormat format;
    uint32_t mips;
    float tolerance;  // in linear value, relative above 1
  };
  const auto png = [&](const char* name, ColourType type, uint32_t depth) {
    // The name, type and depth are copied because the returned lambda outlives this call's
    // parameters; dir and value are locals or members of the running test and can be held by
    // reference.
    return [&, name, type, depth] {
      // Since 65535 = 255 x 257, scaling by 257 keeps the fraction exactly: 150 becomes 38550, and
      // 38550 / 65535 = 150 / 255. One expected value thus serves both depths. Over the 4 x 2
      // texels and four samples, value runs from 90 to 252, so it always fits 8 bits.
      const uint32_t scale = depth == 16 ? 257 : 1;
      qm_png_test::write_png(dir.path / name, 4, 2, type, depth,
                             [&](uint32_t x, uint32_t y, uint32_t c) { return value(x, y, c) * scale; });
      return read_bytes(dir.path / name);
    };
  };
  const auto grey_jpeg = [&] {
    FIBITMAP* bitmap = FreeImage_Allocate(4, 2, 8);
    RGBQUAD* palette = FreeImage_GetPalette(bitmap);
    // An identity ramp, so the byte stored in a row is the grey level itself.
    for (unsigned i = 0; i < 256; ++i) palette[i] = RGBQUAD{BYTE(i), BYTE(i), BYTE(i), 0};
    for (uint32_t y = 0; y < 2; ++y) {
      // Turns the top-first y into FreeImage's bottom-first line number for a height of 2.
      BYTE* row = FreeImage_GetScanLine(bitmap, int(1 - y));
      for (uint32_t x = 0; x < 4; ++x) row[x] = BYTE(value(x, y, 0));
    }
    // Saved here rather than through saved(), which passes no flags; the highest quality keeps the
    // loss within the jpeg tolerance.
    EXPECT_TRUE(FreeImage_Save(FIF_JPEG, bitmap, (dir.path / "grey.jpg").string().c_str(), JPEG_QUALITYSUPERB));
    FreeImage_Unload(bitmap);
    return read_bytes(dir.path / "grey.jpg");
  };
  constexpr float exact = 1e-6f;
  constexpr float half = 1e-3f;    // 16-bit floats: 11 significant bits
  constexpr float jpeg = 0.02f;    // lossy, a few codes off
  // A 4 x 2 base colour has three levels (4 x 2, 2 x 1, 1 x 1) and a normal map one. At 16 bits
  // the flag also picks the format: base colours are decoded to linear half floats, normal maps
  // stay UNORM.
  const Case cases[] = {
      {"8-bit RGB", png("rgb8.png", ColourType::RGB, 8), 3, false, VK_FORMAT_B8G8R8A8_SRGB, 3, exact},
      {"8-bit grey", png("grey8.png", ColourType::GREY, 8), 1, false, VK_FORMAT_B8G8R8A8_SRGB, 3, exact},
      {"8-bit grey normal map", png("grey8.png", ColourType::GREY, 8), 1, true, VK_FORMAT_B8G8R8A8_UNORM, 1, exact},
      {"8-bit grey+alpha", png("ga8.png", ColourType::GREY_ALPHA, 8), 2, false, VK_FORMAT_B8G8R8A8_SRGB, 3, exact},
      {"greyscale JPEG", grey_jpeg, 1, false, VK_FORMAT_B8G8R8A8_SRGB, 3, jpeg},
      {"16-bit grey", png("grey16.png", ColourType::GREY, 16), 1, false, VK_FORMAT_R16G16B16A16_SFLOAT, 3, half},
      {"16-bit grey normal map", png("grey16.png", ColourType::GREY, 16), 1, true, VK_FORMAT_R16G16B16A16_UNORM, 1,
       exact},
      {"16-bit grey+alpha", png("ga16.png", ColourType::GREY_ALPHA, 16), 2, false, VK_FORMAT_R16G16B16A16_SFLOAT, 3,
       half},
      {"16-bit RGB", png("rgb16.png", ColourType::RGB, 16), 3, false, VK_FORMAT_R16G16B16A16_SFLOAT, 3, half},
      {"16-bit RGB normal map", png("rgb16.png", ColourType::RGB, 16), 3, true, VK_FORMAT_R16G16B16A16_UNORM, 1, exact},
      {"16-bit RGBA", png("rgba16.png", ColourType::RGBA, 16), 4, false, VK_FORMAT_R16G16B16A16_SFLOAT, 3, half},
  };
  for (const Case& c : cases) {
    // Adds the case label to failures inside this iteration. A failed ASSERT below still leaves
    // the whole test, so later cases do not run.
    SCOPED_TRACE(c.label);
    const std::vector<std::byte> bytes = c.file();
    // The name has no extension, so the type has to be recognised from the bytes.
    const DecodedImage image = decoded(qm::decode_image(bytes, "image", c.normal, MAX_DIMENSION));
    ASSERT_EQ(image.format, c.format);
    EXPECT_EQ(image.mip_level_count, c.mips);
    ASSERT_EQ(image.width, 4u);
    ASSERT_EQ(image.height, 2u);
    // Opposite corners: sample 0 is 150 at (0, 0) and 99 at (3, 1). A vertical flip would read 159
    // and 90 instead.
    for (const auto& [x, y] : {std::pair{0u, 0u}, std::pair{3u, 1u}}) {
      const std::array<float, 4> texel = sampled_texel(image, x, y);
      for (uint32_t channel = 0; channel < 4; ++channel) {
        // Grey fills red, green and blue; alpha is the file's or opaque.
        const bool grey = c.samples <= 2;
        const bool has_alpha = c.samples == 2 || c.samples == 4;
        double expected = 1.0;
        if (channel < 3) {
          // Grey files use sample 0 for all three colours, RGB files one sample each. Green of an
          // RGB file at (3, 1) is 99 + 31 = 130, or 0.510, which decodes to about 0.223 for a base
          // colour.
          expected = double(value(x, y, grey ? 0 : channel)) / 255.0;
          if (!c.normal) expected = srgb_to_linear(expected);
        } else if (has_alpha) {
          // Alpha is the last sample of the file, number 1 after grey and number 3 after RGB, and
          // is never sRGB-decoded.
          expected = double(value(x, y, grey ? 1 : 3)) / 255.0;
        }
        EXPECT_NEAR(texel[channel], expected, c.tolerance * (1.0 + expected))
            << "texel (" << x << ", " << y << ") channel " << channel;
      }
    }
  }
}

TEST_F(TextureDecodeTest, DecodeResultCodes) {
  write_solid_png(dir.path / "wide.png", 300, 2, 32);
  const auto png = read_bytes(dir.path / "wide.png");
  // These bytes match no image signature, so in the first three cases the type can come from the
  // file name alone, and the name decides which error results.
  const std::vector<std::byte> noise(64, std::byte{0x5A});
  // The first half still holds the PNG signature: the type is recognised and the failure comes
  // from decoding.
  std::vector<std::byte> truncated(png.begin(), png.begin() + std::ptrdiff_t(png.size() / 2));
  FIBITMAP* complex = FreeImage_AllocateT(FIT_DOUBLE, 2, 2);
  const auto tiff_double = saved(complex, FIF_TIFF, dir.path / "double.tif");
  // The 299 and 300 rows use the same 300-wide file to show that the limit is inclusive.
  const struct {
    const char* label;
    std::vector<std::byte> bytes;
    const char* name;
    uint32_t max;
    qm::LoadCode expected;
  } cases[] = {
      {"unknown bytes and name", noise, "noise.xyz", MAX_DIMENSION, code::image_file_type_unknown},
      {"name only, bytes not that type", noise, "noise.png", MAX_DIMENSION, code::image_decode_failed},
      {"type that FreeImage cannot read", noise, "noise.g3", MAX_DIMENSION, code::image_file_type_unreadable},
      {"truncated png", truncated, "t.png", MAX_DIMENSION, code::image_decode_failed},
      {"wider than the device allows", png, "wide.png", 299, code::image_too_large},
      {"fits exactly", png, "wide.png", 300, code::success},
      {"double pixels", tiff_double, "double.tif", MAX_DIMENSION, code::image_type_unsupported},
  };
  for (const auto& c : cases) {
    const auto result = qm::decode_image(c.bytes, c.name, false, c.max);
    // A result that holds no code holds an image, which counts as success.
    const code got = std::holds_alternative<code>(result) ? std::get<code>(result) : code::success;
    EXPECT_EQ(got, c.expected) << c.label;
  }
}

TEST(FitToDevice, WidensToTheNearestSupportedFormatOfTheSameKind) {
  // What a device must offer for a format to carry a mip chain: besides sampling and upload, blits
  // in both directions with linear filtering.
  constexpr VkFormatFeatureFlags full =
      VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_TRANSFER_DST_BIT | VK_FORMAT_FEATURE_BLIT_SRC_BIT |
      VK_FORMAT_FEATURE_BLIT_DST_BIT | VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
  constexpr VkFormatFeatureFlags sample_only = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_TRANSFER_DST_BIT;
  const auto only = [](std::map<VkFormat, VkFormatFeatureFlags> table) {
    // The table is captured by value because the returned function outlives the argument. The
    // count check matters, as at() throws for a missing key.
    return [table](VkFormat f) { return table.count(f) ? table.at(f) : VkFormatFeatureFlags(0); };
  };

  // R8_SRGB and R8G8_SRGB missing: one grey byte becomes B, G, R, A = 0, 0, v, 255.
  DecodedImage grey{.width = 2, .height = 1, .format = VK_FORMAT_R8_SRGB, .mip_level_count = 2,
                    .pixels = {std::byte{7}, std::byte{9}}};
  EXPECT_EQ(qm::fit_to_device(grey, only({{VK_FORMAT_B8G8R8A8_SRGB, full}})), code::success);
  EXPECT_EQ(grey.format, VK_FORMAT_B8G8R8A8_SRGB);
  // The target format supports blits, so widening leaves the requested two levels alone.
  EXPECT_EQ(grey.mip_level_count, 2u);
  EXPECT_EQ(grey.pixels, (std::vector<std::byte>{std::byte{0}, std::byte{0}, std::byte{7}, std::byte{255},
                                                 std::byte{0}, std::byte{0}, std::byte{9}, std::byte{255}}));

  // Three floats without blits widen to four with alpha 1.
  const float rgb[3] = {0.25f, 0.5f, 0.75f};
  DecodedImage hdr{.width = 1, .height = 1, .format = VK_FORMAT_R32G32B32_SFLOAT, .mip_level_count = 1};
  hdr.pixels.resize(12);
  std::memcpy(hdr.pixels.data(), rgb, 12);
  // Features without blits are enough here, since the image asks for a single level.
  EXPECT_EQ(qm::fit_to_device(hdr, only({{VK_FORMAT_R32G32B32A32_SFLOAT, sample_only}})), code::success);
  EXPECT_EQ(hdr.format, VK_FORMAT_R32G32B32A32_SFLOAT);
  float rgba[4];
  ASSERT_EQ(hdr.pixels.size(), 16u);
  std::memcpy(rgba, hdr.pixels.data(), 16);
  EXPECT_EQ(rgba[2], 0.75f);
  EXPECT_EQ(rgba[3], 1.0f);

  // Integer images keep one level even where blits would work.
  DecodedImage integer{.width = 4, .height = 4, .format = VK_FORMAT_R16_UINT, .mip_level_count = 3,
                       .pixels = std::vector<std::byte>(32)};
  // The 32 bytes are 4 x 4 texels of two bytes. The table grants blits, so the drop from three
  // levels to one below comes from the integer format and not from the device.
  EXPECT_EQ(qm::fit_to_device(integer, only({{VK_FORMAT_R16_UINT, full}})), code::success);
  EXPECT_EQ(integer.format, VK_FORMAT_R16_UINT);
  EXPECT_EQ(integer.mip_level_count, 1u);
  // With one level left nothing is blitted from the image, so the transfer source bit is gone too.
  EXPECT_EQ(integer.usage, VkImageUsageFlags(VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT));

  // Sampling but no blits anywhere in the family: one level.
  DecodedImage colour{.width = 4, .height = 4, .format = VK_FORMAT_B8G8R8A8_SRGB, .mip_level_count = 3,
                      .pixels = std::vector<std::byte>(64)};
  // Missing blit support costs the mip chain and not the image: the call succeeds with the format
  // unchanged.
  EXPECT_EQ(qm::fit_to_device(colour, only({{VK_FORMAT_B8G8R8A8_SRGB, sample_only}})), code::success);
  EXPECT_EQ(colour.mip_level_count, 1u);

  DecodedImage nothing{.width = 1, .height = 1, .format = VK_FORMAT_R8_UNORM, .mip_level_count = 1,
                       .pixels = {std::byte{1}}};
  // An empty table supports no format at all, so there is nothing to widen to and the fit reports
  // a code.
  EXPECT_EQ(qm::fit_to_device(nothing, only({})), code::image_no_device_format);
}

// A device that cannot sample 16-bit UNORM gets 16-bit floats of the same
// values (a normal map keeps its one level; a chain needs blits).
TEST(FitToDevice, SixteenBitUnormFallsBackToHalfFloats) {
  constexpr VkFormatFeatureFlags full =
      VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_TRANSFER_DST_BIT | VK_FORMAT_FEATURE_BLIT_SRC_BIT |
      VK_FORMAT_FEATURE_BLIT_DST_BIT | VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
  // Both ends of the range, a value just above one half (32768 / 65535) and a small one, so
  // scaling and rounding are both exercised.
  const uint16_t words[4] = {0, 32768, 65535, 1000};
  DecodedImage normal{.width = 1, .height = 1, .format = VK_FORMAT_R16G16B16A16_UNORM, .mip_level_count = 1};
  normal.pixels.resize(8);
  std::memcpy(normal.pixels.data(), words, 8);
  const auto only_half = [&](VkFormat f) { return f == VK_FORMAT_R16G16B16A16_SFLOAT ? full : VkFormatFeatureFlags(0); };
  EXPECT_EQ(qm::fit_to_device(normal, only_half), code::success);
  EXPECT_EQ(normal.format, VK_FORMAT_R16G16B16A16_SFLOAT);
  // Four halves take the same 8 bytes as four UNORM words, so the size alone cannot show whether
  // the values were converted; the comparison below does.
  ASSERT_EQ(normal.pixels.size(), 8u);
  uint16_t halves[4];
  std::memcpy(halves, normal.pixels.data(), 8);
  const float expected[4] = {0.0f, 32768.0f / 65535.0f, 1.0f, 1000.0f / 65535.0f};
  // The relative part allows for the 11 significant bits of a half; the constant keeps the
  // tolerance above zero for the word 0.
  for (int c = 0; c < 4; ++c) EXPECT_NEAR(half_to_float(halves[c]), expected[c], 1e-3 * expected[c] + 1e-7) << c;
  EXPECT_EQ(normal.mip_level_count, 1u);
}

// load_texture codes that arise before decoding, so no device is touched.
TEST_F(TextureDecodeTest, ImageSourceCodes) {
  write_solid_png(dir.path / "present.png", 2, 2);
  GltfBuilder gltf;
  gltf.add_image_uri("present.png");                  // 0: unused, read, nothing created
  gltf.add_image_uri("absent.png");                   // 1: unused, missing: 6
  gltf.add_image_uri("http://example.com/a.png");     // 2: 13
  // The file is a PNG, yet the result is image_ktx2: the declared MIME type decides before the
  // bytes are looked at.
  gltf.images.push_back(R"({"uri":"present.png","mimeType":"image/ktx2"})");  // 3: 27
  gltf.add_image_uri("a%20b.png");                    // 4: percent-decoded to "a b.png": 0
  // The file exists under the decoded name alone, so success for entry 4 proves that the URI was
  // percent-decoded.
  write_solid_png(dir.path / "a b.png", 1, 1);
  gltf.write(dir.path, "images.gltf");
  qm::Scene scene(nullptr);
  ASSERT_TRUE(std::holds_alternative<qm::NodeHandle>(scene.load_gltf(dir.path, "images.gltf")));
  // Scene and loader both get a null device, which works because these paths return before
  // anything is created on it.
  qm::SceneLoader loader(nullptr);
  const code expected[] = {code::success, code::image_open_failed, code::image_uri_not_local, code::image_ktx2,
                          code::success};
  // The expected codes follow the order in which the images were added above.
  for (uint32_t t = 0; t < 5; ++t) EXPECT_EQ(loader.load_texture(scene, t), expected[t]) << t;
  // Success for an unused texture means its file could be read: nothing is queued and no image id
  // is assigned.
  EXPECT_TRUE(loader.pending_textures.empty());
  EXPECT_FALSE(scene.textures[0].image_id);

  // Sources the parser cannot produce from a .gltf: a URI with a file byte
  // offset, and no source at all.
  qm::gltf::Asset& asset = scene.assets[0].asset;
  // The 16 is the file byte offset. The file itself exists, so the offset alone turns the earlier
  // success into an error.
  asset.images[0].data = qm::gltf::SourceUri{16, qm::gltf::Uri("present.png"), qm::gltf::MimeType::png};
  asset.images[1].data = std::monostate{};
  EXPECT_EQ(loader.load_texture(scene, 0), code::image_uri_offset);
  EXPECT_EQ(loader.load_texture(scene, 1), code::buffer_not_uri);

  // Texture 0 now fails with the offset code, which load_texture returns but load_scene turns into
  // an error message.
  const std::string message = error_of([&] { loader.load_scene(scene); });
  // Searching backwards from position 0 can match nowhere but at the start, so this is a prefix
  // test.
  EXPECT_EQ(message.rfind("[ERROR][Scene::Scene()] Error loading texture", 0), 0u) << message;
  EXPECT_NE(message.find("images.gltf"), std::string::npos) << message;
}

TEST_F(TextureDecodeTest, BufferViewAndEmbeddedImagesAreRead) {
  write_solid_png(dir.path / "tile.png", 2, 3);
  const auto png = read_bytes(dir.path / "tile.png");
  GltfBuilder gltf;
  const uint32_t view = gltf.add_view(png.data(), png.size());
  // The doubled braces are fmt's escape for literal JSON braces; the single pair takes the view
  // index.
  gltf.images.push_back(fmt::format(R"({{"bufferView":{},"mimeType":"image/png","name":"in view"}})", view));
  gltf.write(dir.path, "views.gltf");
  qm::Scene scene(nullptr);
  ASSERT_TRUE(std::holds_alternative<qm::NodeHandle>(scene.load_gltf(dir.path, "views.gltf")));
  const qm::SceneAsset& asset = scene.assets[0];
  const auto source = qm::read_image_source(asset.path, asset.asset, 0);
  ASSERT_TRUE(std::holds_alternative<qm::ImageSource>(source));
  const auto& image = std::get<qm::ImageSource>(source);
  EXPECT_EQ(image.bytes, png);
  // An image in a buffer view is named after the buffer's file, even though the image has the name
  // "in view"; the in-memory source below does use that name.
  EXPECT_EQ(image.name, "data.bin");
  EXPECT_EQ(image.mime_type, qm::gltf::MimeType::png);
  EXPECT_EQ(decoded(qm::decode_image(image.bytes, image.path, false, MAX_DIMENSION)).height, 3u);

  // A copy, so that replacing the source leaves the scene's asset as it was for the checks that
  // follow.
  qm::gltf::Asset embedded = asset.asset;
  embedded.images[0].data = qm::gltf::SourceBytes{png, qm::gltf::MimeType::png};
  const auto in_memory = qm::read_image_source(asset.path, embedded, 0);
  ASSERT_TRUE(std::holds_alternative<qm::ImageSource>(in_memory));
  EXPECT_EQ(std::get<qm::ImageSource>(in_memory).bytes, png);
  EXPECT_EQ(std::get<qm::ImageSource>(in_memory).name, "in view");

  // A view that runs past its buffer.
  qm::gltf::Asset past = asset.asset;
  // One byte more than the whole buffer, so the view overruns it whatever its offset.
  past.buffer_views[0].byte_length = past.buffers[0].byte_length + 1;
  const auto rejected = qm::read_image_source(asset.path, past, 0);
  ASSERT_TRUE(std::holds_alternative<code>(rejected));
  EXPECT_EQ(std::get<code>(rejected), code::data_out_of_bounds);
}

// The alpha test the renderer runs (keep at or above ALPHA_CUTOFF) keeps
// exactly the texels a material's own cutoff keeps, for every 8-bit alpha
// and after the remapped value is stored in 8 bits again; kept and dropped
// alphas keep their order.
TEST(BaseColourVariant, RemappedAlphaPassesTheFixedTestExactlyWhereTheCutoffDoes) {
  // Includes both ends: cutoff 0 keeps every alpha and cutoff 1 keeps 255 alone.
  for (const float cutoff : {0.0f, 0.2f, 0.5f, 0.73f, 1.0f}) {
    float previous = -1.0f;
    for (uint32_t k = 0; k <= 255; ++k) {
      const float alpha = float(k) / 255.0f;
      const float mapped = qm::alpha_for_cutoff(alpha, cutoff);
      // Rounds as an 8-bit texture would. A remapped alpha too close to ALPHA_CUTOFF could cross
      // it in this step, which is what the next check guards against.
      const float stored = std::round(mapped * 255.0f) / 255.0f;
      // Equality counts as kept on both sides. With cutoff 0.5, alpha 127 (0.498) must be dropped
      // and 128 (0.502) kept; with 0.2, alpha 51 is exactly the cutoff and stays.
      EXPECT_EQ(stored >= float(ALPHA_CUTOFF), alpha >= cutoff) << "cutoff " << cutoff << ", alpha " << k;
      // Order is kept but not strictly: neighbouring alphas may map to the same value.
      EXPECT_GE(mapped, previous) << "cutoff " << cutoff << ", alpha " << k;
      previous = mapped;
    }
  }
}

// A factor scales the linear colour: sRGB texels are decoded, scaled and
// encoded again, float texels scaled as they are; alpha is linear in both.
TEST(BaseColourVariant, FactorScalesLinearColourInEveryBaseColourFormat) {
  // In R, G, B, A order with a different factor per colour, so a mix-up with the B, G, R, A texel
  // bytes would show.
  const std::array<float, 4> factor{1.0f, 0.5f, 0.25f, 0.5f};
  DecodedImage srgb{.width = 1, .height = 1, .format = VK_FORMAT_B8G8R8A8_SRGB};
  srgb.pixels = {std::byte{188}, std::byte{188}, std::byte{188}, std::byte{200}};  // B, G, R, A; linear 0.5029
  // Without a cutoff alpha is just scaled, 200 x 0.5 = 100.
  qm::apply_base_colour_factor(srgb, factor, std::nullopt);
  // sRGB of 0.5029 x (1, 0.5, 0.25) is (188, 137, 99).
  EXPECT_EQ(srgb.pixels, (std::vector<std::byte>{std::byte{99}, std::byte{137}, std::byte{188}, std::byte{100}}));

  DecodedImage floats{.width = 1, .height = 1, .format = VK_FORMAT_R32G32B32A32_SFLOAT};
  const std::array<float, 4> texel{0.8f, 0.8f, 0.8f, 0.9f};
  floats.pixels.resize(sizeof(texel));
  std::memcpy(floats.pixels.data(), texel.data(), sizeof(texel));
  qm::apply_base_colour_factor(floats, factor, 0.6f);  // alpha 0.45 below the cutoff: dropped
  std::array<float, 4> scaled{};
  std::memcpy(scaled.data(), floats.pixels.data(), sizeof(scaled));
  // Exact comparison works because the factors are powers of two, so the products are not rounded.
  // The colour is scaled as usual even though the cutoff drops the texel.
  EXPECT_EQ(scaled[0], 0.8f);
  EXPECT_EQ(scaled[1], 0.4f);
  EXPECT_EQ(scaled[2], 0.2f);
  // The factor is applied first and the cutoff remap second: 0.9 x 0.5 = 0.45 is what gets
  // remapped.
  EXPECT_EQ(scaled[3], qm::alpha_for_cutoff(0.45f, 0.6f));
  EXPECT_LT(scaled[3], float(ALPHA_CUTOFF));

  DecodedImage halves{.width = 1, .height = 1, .format = VK_FORMAT_R16G16B16A16_SFLOAT};
  // 1.0, 0.5, 0.25, 1.0 as halves.
  for (const uint16_t half : {uint16_t(0x3C00), uint16_t(0x3800), uint16_t(0x3400), uint16_t(0x3C00)}) {
    // Low byte first, to match the little-endian uint16_t values read back with memcpy below.
    halves.pixels.push_back(std::byte(half & 0xFF));
    halves.pixels.push_back(std::byte(half >> 8));
  }
  qm::apply_base_colour_factor(halves, factor, std::nullopt);
  std::array<uint16_t, 4> result{};
  std::memcpy(result.data(), halves.pixels.data(), sizeof(result));
  EXPECT_EQ(result, (std::array<uint16_t, 4>{0x3C00, 0x3400, 0x2C00, 0x3800}));  // 1, 0.25, 0.0625, 0.5

  // Integer texels hold no colour and stay as they are.
  DecodedImage integers{.width = 1, .height = 1, .format = VK_FORMAT_R16G16B16A16_UINT};
  // Eight bytes make one texel of four 16-bit integers.
  integers.pixels.assign(8, std::byte{7});
  qm::apply_base_colour_factor(integers, factor, std::nullopt);
  EXPECT_EQ(integers.pixels, std::vector<std::byte>(8, std::byte{7}));

  // The colour is stored as given, in R, G, B, A order, while alpha goes through the cutoff remap.
  // The size check below, 16 bytes, means a single texel.
  const DecodedImage solid = qm::solid_colour_image({1.0f, 0.0f, 0.0f, 0.3f}, 0.5f);
  EXPECT_EQ(solid.format, VK_FORMAT_R32G32B32A32_SFLOAT);
  EXPECT_EQ(solid.mip_level_count, 1u);
  std::array<float, 4> colour{};
  ASSERT_EQ(solid.pixels.size(), sizeof(colour));
  std::memcpy(colour.data(), solid.pixels.data(), sizeof(colour));
  EXPECT_EQ(colour, (std::array<float, 4>{1.0f, 0.0f, 0.0f, qm::alpha_for_cutoff(0.3f, 0.5f)}));
}

}  // namespace
}  // namespace qm_scene_test
