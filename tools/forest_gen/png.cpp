#include "forest_gen/png.h"

#include <zlib.h>

#include <array>
#include <cstdlib>
#include <stdexcept>

namespace forest {

namespace {

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void put_chunk(std::vector<uint8_t>& out, const char type[4], const std::vector<uint8_t>& data) {
  put_u32(out, static_cast<uint32_t>(data.size()));
  const size_t type_at = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  const uLong crc = crc32(0L, out.data() + type_at, static_cast<uInt>(data.size() + 4));
  put_u32(out, static_cast<uint32_t>(crc));
}

uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a);
  const int pb = std::abs(p - b);
  const int pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  return static_cast<uint8_t>(pb <= pc ? b : c);
}

// Every row with the Paeth filter: good for the smooth noise of the textures.
std::vector<uint8_t> filter_rows(const Image& image) {
  const size_t stride = size_t{image.width} * image.channels;
  const size_t bpp = image.channels;
  std::vector<uint8_t> out;
  out.reserve((stride + 1) * image.height);
  for (uint32_t y = 0; y < image.height; ++y) {
    const uint8_t* row = &image.pixels[y * stride];
    const uint8_t* up = y > 0 ? row - stride : nullptr;
    out.push_back(4);
    for (size_t i = 0; i < stride; ++i) {
      const int a = i >= bpp ? row[i - bpp] : 0;
      const int b = up ? up[i] : 0;
      const int c = (up && i >= bpp) ? up[i - bpp] : 0;
      out.push_back(static_cast<uint8_t>(row[i] - paeth(a, b, c)));
    }
  }
  return out;
}

}  // namespace

std::vector<uint8_t> encode_png(const Image& image) {
  if (image.channels != 3 && image.channels != 4) {
    throw std::runtime_error("[ERROR][png::encode_png()] Only RGB and RGBA images are supported");
  }
  const std::vector<uint8_t> raw = filter_rows(image);
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<uint8_t> packed(packed_size);
  if (compress2(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK) {
    throw std::runtime_error("[ERROR][png::encode_png()] zlib compression failed");
  }
  packed.resize(packed_size);

  std::vector<uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<uint8_t> header;
  put_u32(header, image.width);
  put_u32(header, image.height);
  header.push_back(8);                                // bit depth
  header.push_back(image.channels == 4 ? 6 : 2);      // colour type: RGBA or RGB
  header.insert(header.end(), {0, 0, 0});             // deflate, adaptive filters, no interlace
  put_chunk(out, "IHDR", header);
  put_chunk(out, "IDAT", packed);
  put_chunk(out, "IEND", {});
  return out;
}

}  // namespace forest
