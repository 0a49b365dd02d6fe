#include "scene/texture.h"

#include <FreeImage.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <utility>

#include "scene/accessor.h"
#include "shaders/constants.h"

namespace qm {
namespace {

#ifdef FREEIMAGE_LIB
// A static FreeImage (the Windows build links one) registers its format
// plugins only when asked to; the shared library does so when it is loaded.
// Before main, so that every user of FreeImage in the program finds them.
struct FreeImagePlugins {
  FreeImagePlugins() { FreeImage_Initialise(FALSE); }
  ~FreeImagePlugins() { FreeImage_DeInitialise(); }
  FreeImagePlugins(const FreeImagePlugins&) = delete;
  FreeImagePlugins& operator=(const FreeImagePlugins&) = delete;
};
const FreeImagePlugins freeimage_plugins;
#endif

struct MemoryCloser {
  void operator()(FIMEMORY* memory) const { FreeImage_CloseMemory(memory); }
};
struct BitmapUnloader {
  void operator()(FIBITMAP* bitmap) const { FreeImage_Unload(bitmap); }
};
using MemoryStream = std::unique_ptr<FIMEMORY, MemoryCloser>;
using Bitmap = std::unique_ptr<FIBITMAP, BitmapUnloader>;

// The nearest 16-bit float (round to nearest, ties to even).
uint16_t half_from_float(float value) {
  const auto bits = std::bit_cast<uint32_t>(value);
  const auto sign = uint16_t((bits >> 16) & 0x8000u);
  const uint32_t magnitude = bits & 0x7FFFFFFFu;
  if (magnitude > 0x7F800000u) return sign | 0x7E00u;   // NaN
  if (magnitude >= 0x47800000u) return sign | 0x7C00u;  // 65536 and above: infinity
  if (magnitude < 0x38800000u) {
    // Below 2^-14: a subnormal half, in units of 2^-24 (exact scaling by a
    // power of two, then rounding in the default mode, to nearest even).
    return sign | uint16_t(std::nearbyint(std::bit_cast<float>(magnitude) * 16777216.0f));
  }
  // Rebias the exponent (127 -> 15) and round away the 13 low mantissa
  // bits; a carry moves into the exponent, up to infinity.
  const uint32_t rebiased = magnitude - ((127u - 15u) << 23);
  return sign | uint16_t((rebiased + 0x0FFFu + ((rebiased >> 13) & 1u)) >> 13);
}

// Bits per channel of a FreeImage type; 0 for unsupported types.
uint32_t bits_per_channel(FREE_IMAGE_TYPE type) {
  switch (type) {
    case FIT_BITMAP: return 8;
    case FIT_UINT16:
    case FIT_INT16:
    case FIT_RGB16:
    case FIT_RGBA16: return 16;
    case FIT_UINT32:
    case FIT_INT32:
    case FIT_FLOAT:
    case FIT_RGBF:
    case FIT_RGBAF: return 32;
    default: return 0;
  }
}

// The format of a type and channel count (three channels are stored as
// four); VK_FORMAT_UNDEFINED when there is none.
VkFormat table_format(FREE_IMAGE_TYPE type, uint32_t channels) {
  if (channels < 1 || channels > 4) return VK_FORMAT_UNDEFINED;
  const auto pick = [channels](VkFormat one, VkFormat two, VkFormat three, VkFormat four) {
    const VkFormat formats[] = {one, two, three, four};
    return formats[channels - 1];
  };
  switch (type) {
    case FIT_BITMAP:
      return pick(VK_FORMAT_R8_SRGB, VK_FORMAT_R8G8_SRGB, VK_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_B8G8R8A8_SRGB);
    case FIT_UINT16:
    case FIT_RGB16:
    case FIT_RGBA16:
      // 16-bit grey and colour PNGs: intensities, like their 8-bit kin.
      return pick(VK_FORMAT_R16_UNORM, VK_FORMAT_R16G16_UNORM, VK_FORMAT_R16G16B16A16_UNORM,
                  VK_FORMAT_R16G16B16A16_UNORM);
    case FIT_INT16:
      return pick(VK_FORMAT_R16_SINT, VK_FORMAT_R16G16_SINT, VK_FORMAT_R16G16B16A16_SINT,
                  VK_FORMAT_R16G16B16A16_SINT);
    case FIT_UINT32:
      return pick(VK_FORMAT_R32_UINT, VK_FORMAT_R32G32_UINT, VK_FORMAT_R32G32B32_UINT,
                  VK_FORMAT_R32G32B32A32_UINT);
    case FIT_INT32:
      return pick(VK_FORMAT_R32_SINT, VK_FORMAT_R32G32_SINT, VK_FORMAT_R32G32B32_SINT,
                  VK_FORMAT_R32G32B32A32_SINT);
    case FIT_FLOAT:
    case FIT_RGBF:
    case FIT_RGBAF:
      return pick(VK_FORMAT_R32_SFLOAT, VK_FORMAT_R32G32_SFLOAT, VK_FORMAT_R32G32B32_SFLOAT,
                  VK_FORMAT_R32G32B32A32_SFLOAT);
    default: return VK_FORMAT_UNDEFINED;
  }
}

VkFormat linear_twin(VkFormat format) {
  switch (format) {
    case VK_FORMAT_R8_SRGB: return VK_FORMAT_R8_UNORM;
    case VK_FORMAT_R8G8_SRGB: return VK_FORMAT_R8G8_UNORM;
    case VK_FORMAT_B8G8R8A8_SRGB: return VK_FORMAT_B8G8R8A8_UNORM;
    default: return format;
  }
}

enum class Kind { normalized, integer, floating };

// What the pixel converter needs to know of a texture format.
struct FormatLayout {
  uint32_t channels = 0;
  uint32_t channel_bytes = 0;
  Kind kind = Kind::normalized;
  bool bgra = false;  // memory order B, G, R, A
};

std::optional<FormatLayout> layout_of(VkFormat format) {
  switch (format) {
    case VK_FORMAT_R8_SRGB:
    case VK_FORMAT_R8_UNORM: return FormatLayout{1, 1, Kind::normalized, false};
    case VK_FORMAT_R8G8_SRGB:
    case VK_FORMAT_R8G8_UNORM: return FormatLayout{2, 1, Kind::normalized, false};
    case VK_FORMAT_B8G8R8A8_SRGB:
    case VK_FORMAT_B8G8R8A8_UNORM: return FormatLayout{4, 1, Kind::normalized, true};
    case VK_FORMAT_R16_UNORM: return FormatLayout{1, 2, Kind::normalized, false};
    case VK_FORMAT_R16G16_UNORM: return FormatLayout{2, 2, Kind::normalized, false};
    case VK_FORMAT_R16G16B16A16_UNORM: return FormatLayout{4, 2, Kind::normalized, false};
    case VK_FORMAT_R16G16B16A16_SFLOAT: return FormatLayout{4, 2, Kind::floating, false};
    case VK_FORMAT_R16_UINT:
    case VK_FORMAT_R16_SINT: return FormatLayout{1, 2, Kind::integer, false};
    case VK_FORMAT_R16G16_UINT:
    case VK_FORMAT_R16G16_SINT: return FormatLayout{2, 2, Kind::integer, false};
    case VK_FORMAT_R16G16B16A16_UINT:
    case VK_FORMAT_R16G16B16A16_SINT: return FormatLayout{4, 2, Kind::integer, false};
    case VK_FORMAT_R32_UINT:
    case VK_FORMAT_R32_SINT: return FormatLayout{1, 4, Kind::integer, false};
    case VK_FORMAT_R32G32_UINT:
    case VK_FORMAT_R32G32_SINT: return FormatLayout{2, 4, Kind::integer, false};
    case VK_FORMAT_R32G32B32_UINT:
    case VK_FORMAT_R32G32B32_SINT: return FormatLayout{3, 4, Kind::integer, false};
    case VK_FORMAT_R32G32B32A32_UINT:
    case VK_FORMAT_R32G32B32A32_SINT: return FormatLayout{4, 4, Kind::integer, false};
    case VK_FORMAT_R32_SFLOAT: return FormatLayout{1, 4, Kind::floating, false};
    case VK_FORMAT_R32G32_SFLOAT: return FormatLayout{2, 4, Kind::floating, false};
    case VK_FORMAT_R32G32B32_SFLOAT: return FormatLayout{3, 4, Kind::floating, false};
    case VK_FORMAT_R32G32B32A32_SFLOAT: return FormatLayout{4, 4, Kind::floating, false};
    default: return std::nullopt;
  }
}

// The nearest wider format of the same kind, if any.
std::optional<VkFormat> wider_format(VkFormat format) {
  switch (format) {
    case VK_FORMAT_R8_SRGB: return VK_FORMAT_R8G8_SRGB;
    case VK_FORMAT_R8G8_SRGB: return VK_FORMAT_B8G8R8A8_SRGB;
    case VK_FORMAT_R8_UNORM: return VK_FORMAT_R8G8_UNORM;
    case VK_FORMAT_R8G8_UNORM: return VK_FORMAT_B8G8R8A8_UNORM;
    case VK_FORMAT_R16_UNORM: return VK_FORMAT_R16G16_UNORM;
    case VK_FORMAT_R16G16_UNORM: return VK_FORMAT_R16G16B16A16_UNORM;
    case VK_FORMAT_R16_UINT: return VK_FORMAT_R16G16_UINT;
    case VK_FORMAT_R16G16_UINT: return VK_FORMAT_R16G16B16A16_UINT;
    case VK_FORMAT_R16_SINT: return VK_FORMAT_R16G16_SINT;
    case VK_FORMAT_R16G16_SINT: return VK_FORMAT_R16G16B16A16_SINT;
    case VK_FORMAT_R32_UINT: return VK_FORMAT_R32G32_UINT;
    case VK_FORMAT_R32G32_UINT:
    case VK_FORMAT_R32G32B32_UINT: return VK_FORMAT_R32G32B32A32_UINT;
    case VK_FORMAT_R32_SINT: return VK_FORMAT_R32G32_SINT;
    case VK_FORMAT_R32G32_SINT:
    case VK_FORMAT_R32G32B32_SINT: return VK_FORMAT_R32G32B32A32_SINT;
    case VK_FORMAT_R32_SFLOAT: return VK_FORMAT_R32G32_SFLOAT;
    case VK_FORMAT_R32G32_SFLOAT:
    case VK_FORMAT_R32G32B32_SFLOAT: return VK_FORMAT_R32G32B32A32_SFLOAT;
    default: return std::nullopt;
  }
}

// The four-channel format of a one-channel format's family.
std::optional<VkFormat> four_channel_format(VkFormat format) {
  switch (format) {
    case VK_FORMAT_R8_SRGB: return VK_FORMAT_B8G8R8A8_SRGB;
    case VK_FORMAT_R8_UNORM: return VK_FORMAT_B8G8R8A8_UNORM;
    case VK_FORMAT_R16_UNORM: return VK_FORMAT_R16G16B16A16_UNORM;
    case VK_FORMAT_R16_SINT: return VK_FORMAT_R16G16B16A16_SINT;
    case VK_FORMAT_R32_UINT: return VK_FORMAT_R32G32B32A32_UINT;
    case VK_FORMAT_R32_SINT: return VK_FORMAT_R32G32B32A32_SINT;
    case VK_FORMAT_R32_SFLOAT: return VK_FORMAT_R32G32B32A32_SFLOAT;
    default: return std::nullopt;
  }
}

// Memory position of logical channel c (0 R, 1 G, 2 B, 3 A).
uint32_t channel_position(const FormatLayout& layout, uint32_t c) {
  static constexpr uint32_t bgra_positions[] = {2, 1, 0, 3};
  return layout.bgra ? bgra_positions[c] : c;
}

// The bytes of "one" in a channel of `layout`: all bits for normalized
// channels, 1 for integers, 1.0 for floats (16 or 32 bits).
std::array<std::byte, 4> one_of(const FormatLayout& layout) {
  std::array<std::byte, 4> one{};
  if (layout.kind == Kind::floating && layout.channel_bytes == 2) {
    const uint16_t value = half_from_float(1.0f);
    std::memcpy(one.data(), &value, sizeof(value));
  } else if (layout.kind == Kind::floating) {
    const float value = 1.0f;
    std::memcpy(one.data(), &value, sizeof(value));
  } else if (layout.kind == Kind::integer) {
    one[0] = std::byte{1};  // little-endian 1 of any width
  } else {
    one.fill(std::byte{0xFF});
  }
  return one;
}

// Re-lays the pixels out in `to` (same kind and channel size, more
// channels). Without `replicate`: channels kept, new colour channels 0.
// With it (a one-channel grey image): the channel goes to red, green and
// blue. A new alpha is "one" either way.
void widen_pixels(DecodedImage& image, VkFormat to, bool replicate = false) {
  const FormatLayout from_layout = layout_of(image.format).value();
  const FormatLayout to_layout = layout_of(to).value();
  const uint32_t b = from_layout.channel_bytes;
  const std::array<std::byte, 4> one = one_of(to_layout);
  const size_t from_pixel = size_t(from_layout.channels) * b;
  const size_t to_pixel = size_t(to_layout.channels) * b;
  const size_t count = image.pixels.size() / from_pixel;
  std::vector<std::byte> pixels(count * to_pixel, std::byte{0});
  for (size_t p = 0; p < count; ++p) {
    const std::byte* source = image.pixels.data() + p * from_pixel;
    std::byte* target = pixels.data() + p * to_pixel;
    for (uint32_t c = 0; c < to_layout.channels; ++c) {
      const bool new_alpha = to_layout.channels == 4 && c == 3 && (replicate || from_layout.channels < 4);
      std::byte* channel = target + channel_position(to_layout, c) * b;
      if (new_alpha) {
        std::memcpy(channel, one.data(), b);
      } else if (replicate) {
        std::memcpy(channel, source + channel_position(from_layout, 0) * b, b);
      } else if (c < from_layout.channels) {
        std::memcpy(channel, source + channel_position(from_layout, c) * b, b);
      }
    }
  }
  image.pixels = std::move(pixels);
  image.format = to;
}

// sRGB-encoded 16-bit value -> linear value as a 16-bit float, for all
// 65536 values.
const std::array<uint16_t, 65536>& srgb16_to_linear_half() {
  static const std::array<uint16_t, 65536> table = [] {
    std::array<uint16_t, 65536> t{};
    for (uint32_t v = 0; v < t.size(); ++v) {
      const double s = double(v) / 65535.0;
      const double linear = s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
      t[v] = half_from_float(float(linear));
    }
    return t;
  }();
  return table;
}

// R16G16B16A16_UNORM -> R16G16B16A16_SFLOAT holding the same values, the
// colour channels decoded from sRGB to linear when `srgb` (alpha is linear
// in every glTF image).
void unorm16_to_half(DecodedImage& image, bool srgb) {
  const std::array<uint16_t, 65536>& decode = srgb16_to_linear_half();
  const size_t count = image.pixels.size() / sizeof(uint16_t);
  for (size_t i = 0; i < count; ++i) {
    uint16_t value = 0;
    std::memcpy(&value, image.pixels.data() + i * sizeof(value), sizeof(value));
    const bool colour = i % 4 != 3;
    value = srgb && colour ? decode[value] : half_from_float(float(value) / 65535.0f);
    std::memcpy(image.pixels.data() + i * sizeof(value), &value, sizeof(value));
  }
  image.format = VK_FORMAT_R16G16B16A16_SFLOAT;
}

float float_from_half(uint16_t half) {
  const uint32_t sign = uint32_t(half & 0x8000u) << 16;
  const uint32_t exponent = (half >> 10) & 0x1Fu;
  const uint32_t mantissa = half & 0x3FFu;
  if (exponent == 0) {
    const float magnitude = float(mantissa) / 16777216.0f;  // subnormal: mantissa x 2^-24
    return sign ? -magnitude : magnitude;
  }
  if (exponent == 31) return std::bit_cast<float>(sign | 0x7F800000u | (mantissa << 13));
  return std::bit_cast<float>(sign | ((exponent + 112u) << 23) | (mantissa << 13));
}

float srgb_to_linear(float s) { return s <= 0.04045f ? s / 12.92f : std::pow((s + 0.055f) / 1.055f, 2.4f); }
float linear_to_srgb(float l) { return l <= 0.0031308f ? l * 12.92f : 1.055f * std::pow(l, 1.0f / 2.4f) - 0.055f; }

uint8_t unorm8(float value) { return uint8_t(std::lround(std::clamp(value, 0.0f, 1.0f) * 255.0f)); }

// One texel's variant: colour times factor, alpha remapped for the cutoff.
std::array<float, 4> vary(std::array<float, 4> rgba, const std::array<float, 4>& factor, std::optional<float> cutoff) {
  for (size_t c = 0; c < 4; ++c) rgba[c] *= factor[c];
  if (cutoff) rgba[3] = alpha_for_cutoff(rgba[3], *cutoff);
  return rgba;
}

// vary() over four-channel texels of `channel_bytes` bytes each, read and
// written as linear values by `load` and `store` (per channel, 3 alpha).
template <typename Load, typename Store>
void vary_texels(DecodedImage& image, uint32_t channel_bytes, const std::array<float, 4>& factor,
                 std::optional<float> cutoff, Load&& load, Store&& store) {
  const size_t pixel = 4 * size_t(channel_bytes);
  for (size_t p = 0; p + pixel <= image.pixels.size(); p += pixel) {
    std::byte* texel = image.pixels.data() + p;
    std::array<float, 4> rgba{};
    for (uint32_t c = 0; c < 4; ++c) rgba[c] = load(texel, c);
    rgba = vary(rgba, factor, cutoff);
    for (uint32_t c = 0; c < 4; ++c) store(texel, c, rgba[c]);
  }
}

bool fits(uint32_t width, uint32_t height, uint32_t max_dimension) {
  return width > 0 && height > 0 && width <= max_dimension && height <= max_dimension;
}

// 1-, 4- and 16-bit and palettised 8-bit bitmaps and three-channel 8- and
// 16-bit images become four channels; the rest stays as decoded. (Grey
// images are widened after the copy, and so are three floats, whose colour
// channels FreeImage_ConvertToRGBAF would clamp to [0, 1].)
std::variant<Bitmap, LoadCode> to_loadable_layout(Bitmap bitmap) {
  const FREE_IMAGE_TYPE type = FreeImage_GetImageType(bitmap.get());
  const unsigned bpp = FreeImage_GetBPP(bitmap.get());
  FIBITMAP* converted = nullptr;
  if (type == FIT_BITMAP) {
    const bool greyscale = bpp == 8 && FreeImage_GetColorType(bitmap.get()) == FIC_MINISBLACK;
    if (bpp == 32 || greyscale) return bitmap;
    converted = FreeImage_ConvertTo32Bits(bitmap.get());
  } else if (type == FIT_RGB16) {
    converted = FreeImage_ConvertToRGBA16(bitmap.get());
  } else {
    return bitmap;
  }
  if (!converted) return LoadCode::image_decode_failed;
  return Bitmap(converted);
}

// The whole file, or image_open_failed, image_read_failed or
// image_too_large (2 GiB or more).
std::variant<std::vector<std::byte>, LoadCode> read_whole_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return LoadCode::image_open_failed;
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  if (size < 0) return LoadCode::image_read_failed;
  if (size > INT32_MAX) return LoadCode::image_too_large;
  std::vector<std::byte> bytes(static_cast<size_t>(size));
  file.seekg(0, std::ios::beg);
  file.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(size));
  if (!file) return LoadCode::image_read_failed;
  return bytes;
}

}  // namespace

std::variant<ImageSource, LoadCode> read_image_source(const std::filesystem::path& gltf_path,
                                                      const gltf::Asset& asset, size_t image) {
  const std::filesystem::path directory = gltf_path.parent_path();
  const gltf::Image& source = asset.images.at(image);
  const std::string embedded_name =
      source.name.empty() ? fmt::format("{} image {}", gltf_path.filename().string(), image) : source.name;

  if (const auto* view_source = std::get_if<gltf::SourceBufferView>(&source.data)) {
    const gltf::BufferView& view = asset.buffer_views.at(view_source->buffer_view);
    ImageSource result{.mime_type = view_source->mime_type};
    if (const LoadCode code = read_buffer_range(directory, asset, view.buffer, view.byte_offset, view.byte_length,
                                                result.bytes);
        code != LoadCode::success) {
      return code;
    }
    result.path = buffer_file_path(directory, asset, view.buffer);
    result.name = result.path.empty() ? embedded_name : result.path.filename().string();
    return result;
  }
  if (const auto* uri = std::get_if<gltf::SourceUri>(&source.data)) {
    if (!uri->uri.is_local_path()) return LoadCode::image_uri_not_local;
    if (uri->file_byte_offset != 0) return LoadCode::image_uri_offset;
    ImageSource result{.path = directory / uri->uri.fspath(), .mime_type = uri->mime_type};
    auto bytes = read_whole_file(result.path);
    if (const LoadCode* code = std::get_if<LoadCode>(&bytes)) return *code;
    result.bytes = std::move(std::get<std::vector<std::byte>>(bytes));
    result.name = result.path.filename().string();
    return result;
  }
  if (const auto* bytes = std::get_if<gltf::SourceBytes>(&source.data)) {
    return ImageSource{.bytes = bytes->bytes, .name = embedded_name, .mime_type = bytes->mime_type};
  }
  return LoadCode::buffer_not_uri;
}

float alpha_for_cutoff(float alpha, float cutoff) {
  constexpr float kept = float(ALPHA_CUTOFF);
  constexpr float dropped = kept - 0.01f;  // the largest alpha given to a texel the test drops
  if (alpha < cutoff) return cutoff > 0.0f ? dropped * std::max(alpha, 0.0f) / cutoff : 0.0f;
  if (cutoff >= 1.0f) return 1.0f;
  return kept + (1.0f - kept) * std::min((alpha - std::max(cutoff, 0.0f)) / (1.0f - std::max(cutoff, 0.0f)), 1.0f);
}

void apply_base_colour_factor(DecodedImage& image, const std::array<float, 4>& factor, std::optional<float> cutoff) {
  const FormatLayout layout = layout_of(image.format).value();
  if (layout.kind == Kind::integer || layout.channels != 4) return;
  const bool srgb = image.format == VK_FORMAT_B8G8R8A8_SRGB;
  switch (layout.channel_bytes) {
    case 1: {
      // Colour channels sRGB-encoded when srgb.
      const auto load = [&](const std::byte* t, uint32_t c) {
        const float value = float(t[channel_position(layout, c)]) / 255.0f;
        return srgb && c < 3 ? srgb_to_linear(value) : value;
      };
      const auto store = [&](std::byte* t, uint32_t c, float value) {
        t[channel_position(layout, c)] = std::byte{unorm8(srgb && c < 3 ? linear_to_srgb(value) : value)};
      };
      vary_texels(image, 1, factor, cutoff, load, store);
      break;
    }
    case 2:
      vary_texels(image, 2, factor, cutoff, [](const std::byte* t, uint32_t c) {
        uint16_t half = 0;
        std::memcpy(&half, t + 2 * c, sizeof(half));
        return float_from_half(half);
      }, [](std::byte* t, uint32_t c, float value) {
        const uint16_t half = half_from_float(value);
        std::memcpy(t + 2 * c, &half, sizeof(half));
      });
      break;
    default:
      vary_texels(image, 4, factor, cutoff, [](const std::byte* t, uint32_t c) {
        float value = 0.0f;
        std::memcpy(&value, t + 4 * c, sizeof(value));
        return value;
      }, [](std::byte* t, uint32_t c, float value) { std::memcpy(t + 4 * c, &value, sizeof(value)); });
  }
}

DecodedImage solid_colour_image(const std::array<float, 4>& factor, std::optional<float> cutoff) {
  const std::array<float, 4> texel = vary({1.0f, 1.0f, 1.0f, 1.0f}, factor, cutoff);
  DecodedImage image{.width = 1, .height = 1, .format = VK_FORMAT_R32G32B32A32_SFLOAT, .mip_level_count = 1,
                     .usage = texture_usage(1)};
  image.pixels.resize(sizeof(texel));
  std::memcpy(image.pixels.data(), texel.data(), sizeof(texel));
  return image;
}

uint32_t texture_mip_level_count(uint32_t width, uint32_t height, bool normal) {
  if (normal) return 1;
  return uint32_t(std::bit_width(std::max(width, height)));
}

VkImageUsageFlags texture_usage(uint32_t mip_level_count) {
  const VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  return mip_level_count >= 2 ? usage | VK_IMAGE_USAGE_TRANSFER_SRC_BIT : usage;
}

std::variant<DecodedImage, LoadCode> decode_image(std::span<const std::byte> bytes,
                                                  const std::filesystem::path& path, bool normal,
                                                  uint32_t max_dimension) {
  if (bytes.size() > INT32_MAX) return LoadCode::image_too_large;
  // FreeImage only reads from a stream opened on const data.
  auto* data = reinterpret_cast<BYTE*>(const_cast<std::byte*>(bytes.data()));
  const MemoryStream stream(FreeImage_OpenMemory(data, DWORD(bytes.size())));
  if (!stream) return LoadCode::image_decode_failed;

  FREE_IMAGE_FORMAT file_type = FreeImage_GetFileTypeFromMemory(stream.get(), 0);
  if (file_type == FIF_UNKNOWN) file_type = FreeImage_GetFIFFromFilename(path.string().c_str());
  if (file_type == FIF_UNKNOWN) return LoadCode::image_file_type_unknown;
  if (!FreeImage_FIFSupportsReading(file_type)) return LoadCode::image_file_type_unreadable;

  if (FreeImage_FIFSupportsNoPixels(file_type)) {
    const Bitmap header(FreeImage_LoadFromMemory(file_type, stream.get(), FIF_LOAD_NOPIXELS));
    if (!header) return LoadCode::image_decode_failed;
    if (!fits(FreeImage_GetWidth(header.get()), FreeImage_GetHeight(header.get()), max_dimension)) {
      return LoadCode::image_too_large;
    }
    FreeImage_SeekMemory(stream.get(), 0, SEEK_SET);
  }
  Bitmap decoded(FreeImage_LoadFromMemory(file_type, stream.get(), 0));
  if (!decoded || !FreeImage_HasPixels(decoded.get())) return LoadCode::image_decode_failed;

  const FREE_IMAGE_TYPE type = FreeImage_GetImageType(decoded.get());
  const uint32_t channel_bits = bits_per_channel(type);
  if (channel_bits == 0) return LoadCode::image_type_unsupported;
  DecodedImage image{.width = FreeImage_GetWidth(decoded.get()), .height = FreeImage_GetHeight(decoded.get())};
  if (!fits(image.width, image.height, max_dimension)) return LoadCode::image_too_large;

  auto loadable = to_loadable_layout(std::move(decoded));
  if (const LoadCode* code = std::get_if<LoadCode>(&loadable)) return *code;
  const Bitmap bitmap = std::move(std::get<Bitmap>(loadable));
  const uint32_t bpp = FreeImage_GetBPP(bitmap.get());
  if (bpp % channel_bits != 0) return LoadCode::image_type_unsupported;
  const VkFormat format = table_format(type, bpp / channel_bits);
  if (format == VK_FORMAT_UNDEFINED) return LoadCode::image_type_unsupported;
  image.format = normal ? linear_twin(format) : format;
  image.mip_level_count = texture_mip_level_count(image.width, image.height, normal);

  // Rows top first and without FreeImage's row padding. Both sides are at
  // most max_dimension (a u32) and a pixel at most 16 bytes: no overflow in
  // 64 bits.
  const size_t row_bytes = size_t(image.width) * (bpp / 8);
  image.pixels.resize(row_bytes * image.height);
  for (uint32_t y = 0; y < image.height; ++y) {
    const BYTE* row = FreeImage_GetScanLine(bitmap.get(), int(image.height - 1 - y));
    std::memcpy(image.pixels.data() + size_t(y) * row_bytes, row, row_bytes);
  }
  // A grey image reads (v, v, v, 1): the one channel is copied into red,
  // green and blue, on every device (an R8 view would read (v, 0, 0, 1)).
  if (const auto four = four_channel_format(image.format)) widen_pixels(image, *four, true);
  if (image.format == VK_FORMAT_R32G32B32_SFLOAT) widen_pixels(image, VK_FORMAT_R32G32B32A32_SFLOAT);
  // There is no 16-bit sRGB format: a 16-bit base colour is decoded to
  // linear 16-bit floats, which keep its precision. Normal maps are linear
  // and stay 16-bit UNORM.
  if (!normal && image.format == VK_FORMAT_R16G16B16A16_UNORM) unorm16_to_half(image, true);
  image.usage = texture_usage(image.mip_level_count);
  return image;
}

LoadCode fit_to_device(DecodedImage& image, const FormatFeatures& features) {
  constexpr VkFormatFeatureFlags sampling = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_TRANSFER_DST_BIT;
  constexpr VkFormatFeatureFlags mip_blits = VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT |
                                             VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
  const FormatLayout layout = layout_of(image.format).value();
  if (layout.kind == Kind::integer) image.mip_level_count = 1;
  for (;;) {
    const VkFormatFeatureFlags have = features(image.format);
    const bool sampled = (have & sampling) == sampling;
    if (sampled && (image.mip_level_count == 1 || (have & mip_blits) == mip_blits)) break;
    if (const auto wider = wider_format(image.format)) {
      widen_pixels(image, *wider);
    } else if (sampled) {
      image.mip_level_count = 1;
    } else if (image.format == VK_FORMAT_R16G16B16A16_UNORM) {
      unorm16_to_half(image, false);  // 16-bit floats hold every value within 2^-11
    } else {
      return LoadCode::image_no_device_format;
    }
  }
  image.usage = texture_usage(image.mip_level_count);
  return LoadCode::success;
}

}  // namespace qm
