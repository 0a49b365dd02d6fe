#pragma once
// PNG files of any colour type and bit depth, for tests that need exactly
// the file a painting program would write (FreeImage writes no grey+alpha
// PNG). Unfiltered rows, one zlib stream.
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qm_png_test {

enum ColourType : uint8_t { GREY = 0, RGB = 2, GREY_ALPHA = 4, RGBA = 6 };

inline uint32_t samples_per_pixel(ColourType type) {
  switch (type) {
    case GREY: return 1;
    case RGB: return 3;
    case GREY_ALPHA: return 2;
    case RGBA: return 4;
  }
  return 0;
}

// sample(x, y, c): sample c of the pixel at column x, row y from the top,
// in 0 .. 2^depth - 1 (depth 8 or 16).
inline void write_png(const std::filesystem::path& path, uint32_t width, uint32_t height, ColourType type,
                      uint32_t depth, const std::function<uint32_t(uint32_t, uint32_t, uint32_t)>& sample) {
  const uint32_t samples = samples_per_pixel(type);
  std::vector<uint8_t> raw;
  for (uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);  // filter type None
    for (uint32_t x = 0; x < width; ++x) {
      for (uint32_t c = 0; c < samples; ++c) {
        const uint32_t v = sample(x, y, c);
        if (depth == 16) raw.push_back(uint8_t(v >> 8));
        raw.push_back(uint8_t(v));
      }
    }
  }
  uLongf packed_size = compressBound(uLong(raw.size()));
  std::vector<uint8_t> packed(packed_size);
  if (compress(packed.data(), &packed_size, raw.data(), uLong(raw.size())) != Z_OK) {
    throw std::runtime_error("zlib compress failed");
  }
  packed.resize(packed_size);

  std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  const auto u32 = [](std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
  };
  const auto chunk = [&](const char* kind, const std::vector<uint8_t>& data) {
    u32(file, uint32_t(data.size()));
    std::vector<uint8_t> body(kind, kind + 4);
    body.insert(body.end(), data.begin(), data.end());
    file.insert(file.end(), body.begin(), body.end());
    u32(file, uint32_t(crc32(0, body.data(), uInt(body.size()))));
  };
  std::vector<uint8_t> header;
  u32(header, width);
  u32(header, height);
  header.insert(header.end(), {uint8_t(depth), uint8_t(type), 0, 0, 0});
  chunk("IHDR", header);
  chunk("IDAT", packed);
  chunk("IEND", {});
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace qm_png_test
