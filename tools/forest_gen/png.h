#pragma once
// PNG encoding of the generated images (FreeImage): 8-bit RGB or RGBA; the
// same image gives the same bytes on every run.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace forest {

// An image of `channels` (3 or 4) bytes per pixel, rows top to bottom.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 4;
  std::vector<uint8_t> pixels;

  Image() = default;
  Image(uint32_t w, uint32_t h, uint32_t c) : width(w), height(h), channels(c), pixels(size_t{w} * h * c, 0) {}
  uint8_t* at(uint32_t x, uint32_t y) { return &pixels[(size_t{y} * width + x) * channels]; }
};

std::vector<uint8_t> encode_png(const Image& image);

}  // namespace forest
