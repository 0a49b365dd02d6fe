#pragma once
// Texture decoding on the CPU: reading an image's encoded bytes, decoding
// them with FreeImage into tightly packed rows (top row first) of a Vulkan
// format, and fitting that format to what the device supports.
#include <vulkan/vulkan.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "gltf/gltf.h"
#include "scene/load_codes.h"

namespace qm {

// The encoded bytes of one image and where they came from.
struct ImageSource {
  std::vector<std::byte> bytes;
  std::filesystem::path path;  // the file read; empty for embedded data
  std::string name;            // debug name of the image: the file name
  gltf::MimeType mime_type = gltf::MimeType::none;
};

// Reads image `image` of the glTF file at `gltf_path` whole: from its file,
// from the buffer view it lives in, or from its embedded bytes. Codes:
// buffer_not_uri, buffer_open_failed, buffer_read_failed,
// data_out_of_bounds (buffer-view images), image_uri_not_local,
// image_uri_offset, image_open_failed, image_read_failed, and
// image_too_large for files of 2 GiB or more.
std::variant<ImageSource, LoadCode> read_image_source(const std::filesystem::path& gltf_path,
                                                      const gltf::Asset& asset, size_t image);

struct DecodedImage {
  uint32_t width = 0;
  uint32_t height = 0;
  VkFormat format = VK_FORMAT_UNDEFINED;
  uint32_t mip_level_count = 1;
  VkImageUsageFlags usage = 0;
  std::vector<std::byte> pixels;  // rows top first, tightly packed, in `format`
};

// Decodes with FreeImage. The file type comes from the bytes, else from the
// name in `path`. Three-channel images become four channels (alpha opaque,
// floats unclamped); 1-, 4-, 16-bit and palettised bitmaps become 32-bit
// BGRA; a one-channel (grey) image becomes four channels reading
// (v, v, v, 1). The format follows the FreeImage type and channel count, in
// its linear twin when `normal` (a normal map, which also gets a single mip
// level). 16-bit grey and colour images are 16-bit UNORM as normal maps;
// as base colours, which are sRGB-encoded and have no 16-bit sRGB format,
// they are decoded to linear R16G16B16A16_SFLOAT. Sides above
// `max_dimension` are rejected before the pixels are decoded where the file
// type allows reading the header alone. Codes: image_file_type_unknown,
// image_file_type_unreadable, image_decode_failed, image_type_unsupported,
// image_too_large.
std::variant<DecodedImage, LoadCode> decode_image(std::span<const std::byte> bytes,
                                                  const std::filesystem::path& path, bool normal,
                                                  uint32_t max_dimension);

// The alpha that the renderer's fixed alpha test (keep at or above
// ALPHA_CUTOFF, shaders/constants.h) must see for a texel of alpha `alpha`
// when a material keeps those at or above `cutoff`: below ALPHA_CUTOFF
// exactly when alpha is below the cutoff, with a margin that survives
// storage in 8 or 16 bits, and rising with alpha on either side.
float alpha_for_cutoff(float alpha, float cutoff);

// A base colour variant of decoded texels: every colour multiplied by
// `factor` (linear RGBA; sRGB texels are decoded, scaled and encoded again)
// and, with a `cutoff`, its alpha remapped by alpha_for_cutoff. Formats
// other than four normalized or float channels (integer ones hold no
// colours; decoded base colours always have four) are left as they are.
void apply_base_colour_factor(DecodedImage& image, const std::array<float, 4>& factor, std::optional<float> cutoff);

// A 1 x 1 R32G32B32A32_SFLOAT image of white with the same variant applied.
DecodedImage solid_colour_image(const std::array<float, 4>& factor, std::optional<float> cutoff);

// floor(log2(max(width, height))) + 1, or 1 for normal maps.
uint32_t texture_mip_level_count(uint32_t width, uint32_t height, bool normal);
// TRANSFER_SRC (with two or more levels), TRANSFER_DST, SAMPLED.
VkImageUsageFlags texture_usage(uint32_t mip_level_count);

// The optimal-tiling features of a format on the device.
using FormatFeatures = std::function<VkFormatFeatureFlags(VkFormat)>;

// Makes the image loadable on the device: integer formats get one mip level
// (never linear-filterable); a format that cannot be sampled, or cannot be
// blitted with a linear filter when the image has mips, is widened to the
// nearest wider format of the same kind (pixels converted, sampled values
// unchanged: missing channels 0, missing alpha 1); when no wider format
// exists but sampling works, the image keeps one level; R16G16B16A16_UNORM
// that cannot be sampled becomes R16G16B16A16_SFLOAT of the same values.
// Returns success or image_no_device_format.
LoadCode fit_to_device(DecodedImage& image, const FormatFeatures& features);

}  // namespace qm
