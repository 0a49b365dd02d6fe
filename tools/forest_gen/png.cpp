/*
 * Turns an in-memory image into the bytes of a PNG file. Pixels are copied one by one into a
 * FreeImage bitmap, which is encoded into a FreeImage memory stream, and the stream's bytes go
 * back to the caller. A step that fails throws, and the owning pointers then release whatever was
 * already made.
 */
#include "forest_gen/png.h"

#include <FreeImage.h>

#include <memory>
#include <stdexcept>

namespace forest {

std::vector<uint8_t> encode_png(const Image& image) {
  if (image.channels != 3 && image.channels != 4) {
    throw std::runtime_error("[ERROR][png::encode_png()] Only RGB and RGBA images are supported");
  }
  const std::unique_ptr<FIBITMAP, decltype(&FreeImage_Unload)> bitmap(
      FreeImage_Allocate(int(image.width), int(image.height), int(8 * image.channels)), FreeImage_Unload);
  if (!bitmap) throw std::runtime_error("[ERROR][png::encode_png()] FreeImage_Allocate failed");
  // FreeImage keeps the bottom row first and the channels in its own order.
  for (uint32_t y = 0; y < image.height; ++y) {
    // Row 0, the top, goes to scan line height - 1. Each row is looked up afresh because FreeImage
    // pads its scan lines to four bytes.
    BYTE* row = FreeImage_GetScanLine(bitmap.get(), int(image.height - 1 - y));
    const uint8_t* source = &image.pixels[size_t{y} * image.width * image.channels];
    for (uint32_t x = 0; x < image.width; ++x) {
      const uint8_t* p = source + size_t{x} * image.channels;
      BYTE* q = row + size_t{x} * image.channels;
      q[FI_RGBA_RED] = p[0];
      q[FI_RGBA_GREEN] = p[1];
      q[FI_RGBA_BLUE] = p[2];
      if (image.channels == 4) q[FI_RGBA_ALPHA] = p[3];
    }
  }
  const std::unique_ptr<FIMEMORY, decltype(&FreeImage_CloseMemory)> memory(FreeImage_OpenMemory(),
                                                                           FreeImage_CloseMemory);
  if (!memory || !FreeImage_SaveToMemory(FIF_PNG, bitmap.get(), memory.get(), PNG_DEFAULT)) {
    throw std::runtime_error("[ERROR][png::encode_png()] FreeImage could not encode the PNG");
  }
  BYTE* data = nullptr;
  DWORD size = 0;
  if (!FreeImage_AcquireMemory(memory.get(), &data, &size) || data == nullptr) {
    throw std::runtime_error("[ERROR][png::encode_png()] FreeImage gave no encoded bytes");
  }
  // The bytes still belong to the memory stream, so they are copied out before it closes on
  // return.
  return std::vector<uint8_t>(data, data + size);
}

}  // namespace forest
