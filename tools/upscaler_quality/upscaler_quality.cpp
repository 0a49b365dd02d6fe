// upscaler_quality: renders the scene with the program's own components and
// measures the temporal upscaler against a reference frame rendered at twice
// the display size per axis (no upscaling, no jitter) and box-filtered down
// in linear light. For every image it reports
//   PSNR and SSIM against the reference;
//   sharpness: the gradient energy of its luma over the reference's (1 is as
//     sharp as the reference, below 1 blurrier, above 1 noisier or aliased);
//   stability: the share of pixels whose 8-bit value changes by more than
//     8 levels from the frame before (moving: by more than 8 levels beyond
//     the reference's own change), and the largest such change;
// for
//   still camera, at each of the still times: (a) the upscaler at the chosen
//     factor after N frames, (b) the bypass blit at that factor, (c) factor 1
//     bypass (native);
//   moving camera along the built-in path: (a), (b) and (c) every frame
//     against that frame's own reference;
// and the upscaler's median share of the frame's GPU time and the memory of
// its own images.
//
// With --compare A B it only compares two image files (the bench's PNG
// captures, say) with the same measures, B as the reference.
#define GLFW_INCLUDE_NONE
#include <FreeImage.h>
#include <GLFW/glfw3.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "app/camera.h"
#include "app/window.h"
#include "camera/camera_path_table.h"
#include "core/context.h"
#include "core/device.h"
#include "renderer/fsr.h"
#include "renderer/render_math.h"
#include "renderer/renderer.h"
#include "scene/scene.h"
#include "scene/scene_loader.h"
#include "shaders/constants.h"
#include "upscaler/upscaler.h"

namespace {

// Printed whole by --help and appended to the error for an unknown option. The defaults named here
// are written out by hand and are set separately in Options, so a changed default has to be
// changed in both places.
constexpr const char* USAGE = R"(usage: upscaler_quality [options]
  --scene PATH          .gltf or .glb file (default assets/forest_new/forest_leaves_twofaced.gltf)
  --width W --height H  display size (default 960 x 540); the reference renders at 2W x 2H
  --factor F            upscale factor measured (default 2.0)
  --still-times T,...   path times of the still camera, seconds (default 20,30,75)
  --still-frames N      frames accumulated with the still camera (default 32)
  --stability-pairs K   still camera: consecutive frame pairs compared after the N
                        frames, the first and the worst reported (default 4)
  --moving-start T      path time where the moving stretch starts (default 20)
  --moving-frames N     frames of the moving stretch (default 16)
  --warm-up N           frames rendered along the path before the stretch, so that
                        it starts with a history as in a running program (default 8)
  --path-speed S        path seconds per frame on the moving stretch (default 1/30)
  --skip-moving         measure the still camera only
  --skip-still          measure the moving camera only
  --reference-cache DIR keep the reference renders in DIR and reuse them; the key
                        covers the scene file, the renderer's shader binaries
                        (not the upscaler's), sizes and camera times, not the
                        renderer's C++ code: empty DIR after changing that
  --dump DIR            write every compared image to DIR as binary PPM
  --compare A B         only compare image file A with image file B (any format
                        FreeImage reads, of the same size): PSNR, SSIM and
                        sharpness of A against B, B the reference; nothing is
                        rendered
)";

// Throws instead of exiting, so the window, the renderer and loaded bitmaps are released on the
// way up to main, which prints the message and returns 1. The message is passed as a format
// argument, so braces in a path or option do no harm.
[[noreturn]] void fail(const std::string& message) {
  throw std::runtime_error(fmt::format("[ERROR][upscaler_quality] {}", message));
}

// Filled once by parse_options and passed on as const. An empty optional means the feature is off:
// no cache, no dumped images, or a normal rendering run instead of a file comparison.
struct Options {
  std::filesystem::path scene = "assets/forest_new/forest_leaves_twofaced.gltf";
  uint32_t width = 960;
  uint32_t height = 540;
  float factor = 2.0f;
  std::vector<float> still_times{20.0f, 30.0f, 75.0f};
  uint32_t still_frames = 32;
  uint32_t stability_pairs = 4;
  float moving_start = 20.0f;
  uint32_t moving_frames = 16;
  uint32_t warm_up = 8;
  float path_speed = 1.0f / 30.0f;
  bool skip_moving = false;
  bool skip_still = false;
  std::optional<std::filesystem::path> reference_cache;
  std::optional<std::filesystem::path> dump;
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> compare;
};

// The whole text must be a number: for "12abc" stof stops after 2 characters, used differs from
// the size of 5, and the call fails. The exceptions stof throws, for no number and for a value out
// of range, both derive from logic_error, so they end in the same message.
float parse_float(std::string_view text) {
  try {
    size_t used = 0;
    const float value = std::stof(std::string(text), &used);
    if (used == text.size()) return value;
  } catch (const std::logic_error&) {
  }
  fail(fmt::format("not a number: '{}'", text));
}

uint32_t parse_count(std::string_view text) {
  const float value = parse_float(text);
  // Written as a negated >= so that NaN, for which every comparison is false, is rejected too. The
  // round trip through uint32_t rejects fractions: 2.5 becomes 2, which is not equal to 2.5.
  if (!(value >= 1.0f) || value != float(uint32_t(value))) fail(fmt::format("not a positive count: '{}'", text));
  return uint32_t(value);
}

// Returns at least one value. "20,30,75" is cut at each comma into 20, 30 and 75; the last piece
// has no comma, so substr takes all that is left and the loop returns. An empty piece, as in
// "20,,30", fails in parse_float.
std::vector<float> parse_floats(std::string_view text) {
  std::vector<float> values;
  while (true) {
    const size_t comma = text.find(',');
    values.push_back(parse_float(text.substr(0, comma)));
    if (comma == std::string_view::npos) return values;
    text.remove_prefix(comma + 1);
  }
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Moves i on to the argument it returns, so the loop's own ++i then steps past it. It has to
    // be called exactly once for each value an option takes.
    const auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) fail(fmt::format("{} needs a value", arg));
      return argv[++i];
    };
    if (arg == "--scene") options.scene = std::string(value());
    else if (arg == "--width") options.width = parse_count(value());
    else if (arg == "--height") options.height = parse_count(value());
    else if (arg == "--factor") options.factor = parse_float(value());
    else if (arg == "--still-times") options.still_times = parse_floats(value());
    else if (arg == "--still-frames") options.still_frames = parse_count(value());
    else if (arg == "--stability-pairs") options.stability_pairs = parse_count(value());
    else if (arg == "--moving-start") options.moving_start = parse_float(value());
    else if (arg == "--moving-frames") options.moving_frames = parse_count(value());
    else if (arg == "--warm-up") options.warm_up = uint32_t(parse_float(value()));
    else if (arg == "--path-speed") options.path_speed = parse_float(value());
    else if (arg == "--skip-moving") options.skip_moving = true;
    else if (arg == "--skip-still") options.skip_still = true;
    else if (arg == "--reference-cache") options.reference_cache = std::string(value());
    else if (arg == "--dump") options.dump = std::string(value());
    else if (arg == "--compare") {
      // The two calls of value() take A and then B, so A is stored in a local first to keep the
      // order plain.
      const std::string a(value());
      options.compare = {a, std::string(value())};
    }
    else if (arg == "--help") {
      std::fputs(USAGE, stdout);
      std::exit(0);
    } else {
      fail(fmt::format("unknown option '{}'\n{}", arg, USAGE));
    }
  }
  // The negated test also refuses NaN. The checks come after the loop, so they see the final
  // values whatever the order of the options, and --help has already exited by then.
  if (!(options.factor >= 1.0f)) fail("--factor must be at least 1");
  // The moving stretch's first frame is compared with the frame before it.
  if (options.warm_up < 1) fail("--warm-up must be at least 1");
  return options;
}

// Display-referred RGB in [0, 1], rows top to bottom.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<float> rgb;
};

// These two functions are inverses of each other: a straight segment near black and a power curve
// above it. The limits describe the same point on both sides, 0.04045 / 12.92 being about
// 0.0031308.
float srgb_to_linear(float c) { return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f); }
float linear_to_srgb(float c) { return c <= 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f; }

// Scales the stored bytes to [0, 1] without undoing any transfer curve, so SRGB and UNORM formats
// are handled alike and differ only in where red and blue sit. Expects four bytes per pixel with
// no padding between rows; the fourth byte is ignored.
Image image_of(const qm::Capture& capture) {
  const bool bgra = capture.format == VK_FORMAT_B8G8R8A8_SRGB || capture.format == VK_FORMAT_B8G8R8A8_UNORM;
  const bool rgba = capture.format == VK_FORMAT_R8G8B8A8_SRGB || capture.format == VK_FORMAT_R8G8B8A8_UNORM;
  if (!bgra && !rgba) fail(fmt::format("unsupported swapchain format {}", int(capture.format)));
  Image image{capture.extent.width, capture.extent.height, {}};
  image.rgb.resize(size_t(image.width) * image.height * 3);
  for (size_t i = 0; i < size_t(image.width) * image.height; ++i) {
    const uint8_t* p = &capture.pixels[i * 4];
    image.rgb[i * 3 + 0] = float(bgra ? p[2] : p[0]) / 255.0f;
    image.rgb[i * 3 + 1] = float(p[1]) / 255.0f;
    image.rgb[i * 3 + 2] = float(bgra ? p[0] : p[2]) / 255.0f;
  }
  return image;
}

// 2 x 2 box filter in linear light.
Image downsample(const Image& big) {
  Image small{big.width / 2, big.height / 2, {}};
  small.rgb.resize(size_t(small.width) * small.height * 3);
  for (uint32_t y = 0; y < small.height; ++y) {
    for (uint32_t x = 0; x < small.width; ++x) {
      for (int c = 0; c < 3; ++c) {
        float sum = 0.0f;
        for (uint32_t j = 0; j < 2; ++j) {
          for (uint32_t i = 0; i < 2; ++i) sum += srgb_to_linear(big.rgb[((2 * y + j) * big.width + 2 * x + i) * 3 + c]);
        }
        small.rgb[(size_t(y) * small.width + x) * 3 + c] = linear_to_srgb(0.25f * sum);
      }
    }
  }
  return small;
}

// Works on all three channels with a peak value of 1, so a uniform difference of 0.1 gives an MSE
// of 0.01 and 20 dB. Identical images have no finite PSNR and report 99. Both images must have the
// same size, because b is indexed by a's length.
double psnr(const Image& a, const Image& b) {
  double sum = 0.0;
  for (size_t i = 0; i < a.rgb.size(); ++i) {
    const double d = double(a.rgb[i]) - double(b.rgb[i]);
    sum += d * d;
  }
  const double mse = sum / double(a.rgb.size());
  return mse <= 0.0 ? 99.0 : 10.0 * std::log10(1.0 / mse);
}

// The weights sum to 1, so luma stays in [0, 1] like its input. They are applied to the encoded
// values as they are, without a conversion to linear light.
std::vector<float> luma_of(const Image& image) {
  std::vector<float> y(size_t(image.width) * image.height);
  for (size_t i = 0; i < y.size(); ++i) {
    y[i] = 0.299f * image.rgb[i * 3] + 0.587f * image.rgb[i * 3 + 1] + 0.114f * image.rgb[i * 3 + 2];
  }
  return y;
}

// Mean SSIM of the luma, Gaussian window of 11 taps and deviation 1.5.
double ssim(const Image& a, const Image& b) {
  const uint32_t w = a.width;
  const uint32_t h = a.height;
  const size_t n = size_t(w) * h;
  const std::vector<float> x = luma_of(a);
  const std::vector<float> y = luma_of(b);
  constexpr int radius = 5;
  float kernel[2 * radius + 1];
  float total = 0.0f;
  for (int k = -radius; k <= radius; ++k) total += kernel[k + radius] = std::exp(-float(k * k) / (2.0f * 1.5f * 1.5f));
  // With weights that sum to 1, a constant field blurs to itself. The variances below rely on
  // this: any other sum would leave a false variance in flat areas.
  for (float& k : kernel) k /= total;
  // Separable blur of one field, borders clamped.
  const auto blur = [&](const std::vector<float>& field) {
    std::vector<float> tmp(n), out(n);
    for (uint32_t r = 0; r < h; ++r) {
      for (uint32_t c = 0; c < w; ++c) {
        float s = 0.0f;
        for (int k = -radius; k <= radius; ++k) s += kernel[k + radius] * field[r * w + std::clamp(int(c) + k, 0, int(w) - 1)];
        tmp[r * w + c] = s;
      }
    }
    for (uint32_t r = 0; r < h; ++r) {
      for (uint32_t c = 0; c < w; ++c) {
        float s = 0.0f;
        for (int k = -radius; k <= radius; ++k) s += kernel[k + radius] * tmp[std::clamp(int(r) + k, 0, int(h) - 1) * w + c];
        out[r * w + c] = s;
      }
    }
    return out;
  };
  std::vector<float> xx(n), yy(n), xy(n);
  for (size_t i = 0; i < n; ++i) {
    xx[i] = x[i] * x[i];
    yy[i] = y[i] * y[i];
    xy[i] = x[i] * y[i];
  }
  // Blurring the squares and the product gives the local means of x², y² and xy. Subtracting the
  // products of the local means turns them into variances and covariance in the loop below.
  const auto mx = blur(x), my = blur(y), sxx = blur(xx), syy = blur(yy), sxy = blur(xy);
  // Both constants belong to a value range of 1, so luma must not be rescaled to 0 to 255 without
  // them. They also keep the quotient defined in black or flat areas, where means and variances
  // are 0: there it becomes c1 * c2 / (c1 * c2), which is 1.
  constexpr double c1 = 0.01 * 0.01;
  constexpr double c2 = 0.03 * 0.03;
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double vx = sxx[i] - double(mx[i]) * mx[i];
    const double vy = syy[i] - double(my[i]) * my[i];
    const double cov = sxy[i] - double(mx[i]) * my[i];
    sum += ((2.0 * mx[i] * my[i] + c1) * (2.0 * cov + c2)) /
           ((double(mx[i]) * mx[i] + double(my[i]) * my[i] + c1) * (vx + vy + c2));
  }
  return sum / double(n);
}

// Sum of the squared differences between horizontal and vertical neighbours
// of the luma.
double gradient_energy(const Image& image) {
  const std::vector<float> y = luma_of(image);
  const uint32_t w = image.width;
  double sum = 0.0;
  // Only pixels with both a right and a lower neighbour count, so the last row and column are left
  // out as starting points. Writing r + 1 < height avoids an unsigned wrap for an empty image.
  for (uint32_t r = 0; r + 1 < image.height; ++r) {
    for (uint32_t c = 0; c + 1 < w; ++c) {
      const double here = y[r * w + c];
      const double dx = double(y[r * w + c + 1]) - here;
      const double dy = double(y[(r + 1) * w + c]) - here;
      sum += dx * dx + dy * dy;
    }
  }
  return sum;
}

// Pixels whose change from `before` to `after` differs by more than
// STABILITY_LEVELS 8-bit levels (in any channel) from the change of the
// reference pair; a still camera's reference does not change.
constexpr double STABILITY_LEVELS = 8.0;
struct Stability {
  double percent = 0.0;  // of all pixels
  double largest = 0.0;  // levels
};
// The reference images come as a pair or not at all, since only the first pointer is tested. A
// pixel going from 100 to 120 while its reference goes from 100 to 115 has an excess change of 5
// levels and is not counted; without the reference pair its change of 20 would be.
Stability stability(const Image& before, const Image& after, const Image* reference_before = nullptr,
                    const Image* reference_after = nullptr) {
  const size_t pixels = size_t(after.width) * after.height;
  size_t changed = 0;
  double largest = 0.0;
  for (size_t i = 0; i < pixels; ++i) {
    double worst = 0.0;
    for (size_t c = i * 3; c < i * 3 + 3; ++c) {
      double change = double(after.rgb[c]) - double(before.rgb[c]);
      if (reference_before) change -= double(reference_after->rgb[c]) - double(reference_before->rgb[c]);
      // A pixel is judged by its worst channel and counted once, however many of its channels
      // changed.
      worst = std::max(worst, std::abs(change) * 255.0);
    }
    // Captures are exact multiples of 1/255; the margin keeps float noise
    // from counting a change of exactly 8 levels.
    if (worst > STABILITY_LEVELS + 1e-3) {
      ++changed;
      // Updated only for counted pixels, so the largest change is 0 when no pixel passes the
      // threshold, even if smaller changes occurred.
      largest = std::max(largest, worst);
    }
  }
  return {100.0 * double(changed) / double(pixels), largest};
}

// Opens the file in binary mode so that no pixel byte is translated as a line end. The directory
// must already exist, because fopen does not create it.
void write_ppm(const Image& image, const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.string().c_str(), "wb");
  if (!file) fail(fmt::format("could not write '{}'", path.string()));
  fmt::print(file, "P6\n{} {}\n255\n", image.width, image.height);
  std::vector<uint8_t> bytes(image.rgb.size());
  // Rounding to the nearest level makes the trip exact for captures: a value stored as k / 255 is
  // written as k, and read_ppm turns it back into k / 255. References from the cache therefore
  // give the same metrics as freshly rendered ones.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(std::lround(std::clamp(image.rgb[i], 0.0f, 1.0f) * 255.0f));
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // Closed before the result is checked, because fail throws and would otherwise leave the file
  // open.
  std::fclose(file);
  if (!written) fail(fmt::format("could not write '{}'", path.string()));
}

// A binary PPM as write_ppm writes it, or nullopt when the file is missing.
std::optional<Image> read_ppm(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  // A file that cannot be opened is an ordinary cache miss and gives nullopt. One that opens but
  // has a bad header or too few pixels is an error and ends the run.
  if (!file) return std::nullopt;
  std::string magic;
  uint32_t width = 0, height = 0, maximum = 0;
  file >> magic >> width >> height >> maximum;
  // Takes exactly the one whitespace byte that ends the header. Skipping whitespace in general
  // here could swallow first pixels whose values happen to equal a space or a line end.
  file.get();
  if (magic != "P6" || maximum != 255 || width == 0 || height == 0) fail(fmt::format("'{}' is not a P6 image", path.string()));
  std::vector<uint8_t> bytes(size_t(width) * height * 3);
  if (!file.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()))) {
    fail(fmt::format("'{}' ends before its pixels", path.string()));
  }
  Image image{width, height, std::vector<float>(bytes.size())};
  for (size_t i = 0; i < bytes.size(); ++i) image.rgb[i] = float(bytes[i]) / 255.0f;
  return image;
}

// unique_ptr calls this only for a non-null bitmap, so a failed load needs no special case, and a
// bitmap already loaded is freed when a later step fails by throwing.
struct BitmapDeleter {
  void operator()(FIBITMAP* bitmap) const { FreeImage_Unload(bitmap); }
};
using Bitmap = std::unique_ptr<FIBITMAP, BitmapDeleter>;

// An image file in any format FreeImage reads.
Image read_image_file(const std::filesystem::path& path) {
  const std::string name = path.string();
  if (!std::filesystem::is_regular_file(path)) fail(fmt::format("image file '{}' not found", name));
  // The file's content is asked first and its name only when the content is not recognised, so a
  // wrong extension does not matter for formats with a signature.
  FREE_IMAGE_FORMAT format = FreeImage_GetFileType(name.c_str(), 0);
  if (format == FIF_UNKNOWN) format = FreeImage_GetFIFFromFilename(name.c_str());
  if (format == FIF_UNKNOWN || !FreeImage_FIFSupportsReading(format)) {
    fail(fmt::format("'{}' is not an image file FreeImage reads", name));
  }
  const Bitmap loaded(FreeImage_Load(format, name.c_str(), 0));
  if (!loaded) fail(fmt::format("could not decode '{}'", name));
  // The conversion returns a separate bitmap with its own owner, so both are unloaded on return.
  // It brings every input to three bytes per pixel, which the 3 * x indexing below depends on; an
  // alpha channel is dropped.
  const Bitmap rgb(FreeImage_ConvertTo24Bits(loaded.get()));
  if (!rgb) fail(fmt::format("could not convert '{}' to 8-bit RGB", name));
  Image image{FreeImage_GetWidth(rgb.get()), FreeImage_GetHeight(rgb.get()), {}};
  image.rgb.resize(size_t(image.width) * image.height * 3);
  for (uint32_t y = 0; y < image.height; ++y) {
    // FreeImage keeps the bottom row first.
    const BYTE* row = FreeImage_GetScanLine(rgb.get(), int(image.height - 1 - y));
    for (uint32_t x = 0; x < image.width; ++x) {
      float* out = &image.rgb[(size_t(y) * image.width + x) * 3];
      // FreeImage's byte order within a pixel depends on the platform, so the channels are picked
      // through its index constants rather than as 0, 1 and 2.
      out[0] = float(row[3 * x + FI_RGBA_RED]) / 255.0f;
      out[1] = float(row[3 * x + FI_RGBA_GREEN]) / 255.0f;
      out[2] = float(row[3 * x + FI_RGBA_BLUE]) / 255.0f;
    }
  }
  return image;
}

// Does nothing unless --dump was given, so callers need not test for it. Unlike the cache
// directory, DIR is not created by run and has to exist beforehand.
void dump(const Options& options, const Image& image, const std::string& name) {
  if (options.dump) write_ppm(image, *options.dump / (name + ".ppm"));
}

struct Metrics {
  double psnr = 0.0;
  double ssim = 0.0;
  double sharpness = 0.0;
};
// The order of the arguments matters for sharpness, which divides by the second image's gradient
// energy; PSNR and SSIM would be the same either way round.
Metrics compare(const Image& image, const Image& reference) {
  return {psnr(image, reference), ssim(image, reference), gradient_energy(image) / gradient_energy(reference)};
}

// Takes a copy, so sorting leaves the caller's order alone. An even count gives the upper of the
// two middle values: for 1, 2, 3, 4 index 2 holds 3. No values at all give 0.
double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Takes the running hash and returns it extended, so calls can be chained over several pieces of
// data. The result depends on their order. The multiplication wraps modulo 2^64, as unsigned
// arithmetic does.
uint64_t fnv1a(uint64_t hash, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3ull;
  return hash;
}

// Mixes in the file's name as well as its bytes, so a renamed shader changes the key. The
// directory is left out, so moving the files elsewhere does not.
uint64_t hash_file(uint64_t hash, const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  hash = fnv1a(hash, path.filename().string().data(), path.filename().string().size());
  return fnv1a(hash, bytes.data(), bytes.size());
}

// What a reference render depends on besides the camera: the scene file (and
// its buffer's size) and the renderer's shader binaries.
uint64_t reference_key(const Options& options) {
  uint64_t hash = 0xcbf29ce484222325ull;
  hash = hash_file(hash, options.scene);
  // With an error code, a directory that cannot be opened yields an empty iteration instead of an
  // exception.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(options.scene.parent_path(), error)) {
    if (entry.path().extension() == ".bin") {
      const uintmax_t size = entry.file_size();
      hash = fnv1a(hash, &size, sizeof(size));
    }
  }
  std::vector<std::filesystem::path> shaders;
  for (const auto& entry : std::filesystem::directory_iterator(qm::SHADER_DIRECTORY, error)) {
    const std::string name = entry.path().filename().string();
    // References are rendered with the upscaler bypassed, so its shaders are left out: editing
    // them keeps the cached references, while a change to any other .spv file asks for new ones.
    if (entry.path().extension() == ".spv" && !name.starts_with("upscaler_")) shaders.push_back(entry.path());
  }
  // The order of a directory iteration is unspecified, and the hash depends on order. Without the
  // sort, the same shaders could give different keys.
  std::sort(shaders.begin(), shaders.end());
  for (const auto& path : shaders) hash = hash_file(hash, path);
  const uint32_t sizes[2] = {options.width, options.height};
  return fnv1a(hash, sizes, sizeof(sizes));
}

// Holds what the measurements share. set_mode chooses how the next frames are drawn, run draws and
// captures them, and references does both at twice the size. Window and renderer are held by
// reference and must outlive it. frame_info carries over between calls: set_mode writes its bypass
// flag and run its history flag. key stays 0 and unused without a cache.
struct Bench {
  qm::Window& window;
  qm::Renderer& renderer;
  qm::FrameInfo frame_info;
  std::optional<std::filesystem::path> cache;
  uint64_t key = 0;

  // Window size, upscale factor and bypass for the next frames.
  void set_mode(uint32_t width, uint32_t height, float factor, bool bypass) {
    int w = 0, h = 0;
    glfwGetFramebufferSize(window.glfw_handle(), &w, &h);
    if (uint32_t(w) != width || uint32_t(h) != height) {
      glfwSetWindowSize(window.glfw_handle(), int(width), int(height));
      // A resize may take effect only after some events are processed, so the framebuffer size is
      // polled up to 200 times with 10 ms pauses, about 2 seconds in all. The renderer is resized
      // only once the size is exactly right; any other size would make the captures unfit for
      // comparison with the reference.
      for (int attempt = 0; attempt < 200 && (uint32_t(w) != width || uint32_t(h) != height); ++attempt) {
        window.poll_events();
        glfwGetFramebufferSize(window.glfw_handle(), &w, &h);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (uint32_t(w) != width || uint32_t(h) != height) fail(fmt::format("the window did not become {}x{}", width, height));
      renderer.resize();
    }
    if (renderer.upscale_factor() != factor) renderer.set_upscale_factor(factor);
    frame_info.bypass_upscaler = bypass;
  }

  // Renders `frames` frames along the path from `start` (`speed` path
  // seconds per frame, 0 for a still camera), the history reset on the
  // first; returns the captures of the frames from `first_captured` on.
  std::vector<Image> run(float start, float speed, uint32_t frames, uint32_t first_captured) {
    // Each run builds a new camera at the beginning of the path. Runs with the same start, speed
    // and frame count therefore show the same views in every mode, which the comparisons image by
    // image rely on.
    qm::PathCamera camera(
        std::vector<qm::CameraPathSegment>(qm::BUILT_IN_CAMERA_PATH.begin(), qm::BUILT_IN_CAMERA_PATH.end()));
    constexpr float STEP = 0.5f;  // the path moves on by at most one segment per update
    // Walks to the start time in short steps: 20 s takes 40 updates of 0.5, and 20.2 s takes one
    // more of about 0.2. A start of 0 makes no update.
    for (float left = start; left > 0.0f; left -= STEP) camera.update(window, std::min(left, STEP));
    std::vector<Image> captures;
    for (uint32_t frame = 0; frame < frames; ++frame) {
      window.poll_events();
      // The first frame adds no time, so frame k is at start + k * speed, and frame 0 shows the
      // start itself.
      camera.update(window, frame == 0 ? 0.0f : speed);
      frame_info.reset_history = frame == 0;
      const bool capture = frame >= first_captured;
      // The capture has to be requested before the frame is rendered and fetched after it. Frames
      // before first_captured are still rendered, because they build up the upscaler's history.
      if (capture) renderer.request_capture();
      renderer.render(frame_info, camera.camera_state, 1.0f / 30.0f);
      if (capture) {
        const std::optional<qm::Capture> taken = renderer.take_capture();
        if (!taken) fail("no frame was captured");
        captures.push_back(image_of(*taken));
      }
    }
    return captures;
  }

  // The box-filtered references of run(start, speed, frames, first_captured)
  // at twice the display size, from the cache when it has them all.
  std::vector<Image> references(uint32_t width, uint32_t height, float start, float speed, uint32_t frames,
                                uint32_t first_captured) {
    std::vector<std::filesystem::path> paths;
    std::vector<Image> big;
    if (cache) {
      for (uint32_t frame = first_captured; frame < frames; ++frame) {
        // The name holds everything that identifies one render: the key, which covers scene,
        // shaders and display size, and the camera's start, speed and frame number. The images are
        // stored at full size, before filtering, so a change to downsample does not make them
        // stale.
        paths.push_back(*cache / fmt::format("reference_{:016x}_{}_{}_{}.ppm", key, start, speed, frame));
        if (std::optional<Image> image = read_ppm(paths.back())) big.push_back(std::move(*image));
      }
    }
    // A single missing file makes the whole set render again, because a frame is reached only by
    // running the path up to it. With frames = 24 and first_captured = 7 the cache must supply 17
    // images. Without a cache big is empty, so rendering always happens.
    if (big.size() != frames - first_captured) {
      // Leaves the window at twice the display size with the bypass on, so a caller that renders
      // afterwards has to call set_mode first. When the cache supplies every image, the mode is
      // not touched.
      set_mode(2 * width, 2 * height, 1.0f, true);
      big = run(start, speed, frames, first_captured);
      // Both lists start at first_captured and run upwards, so equal indices mean the same frame.
      // Without a cache paths is empty and nothing is written.
      for (size_t i = 0; i < paths.size(); ++i) write_ppm(big[i], paths[i]);
    }
    std::vector<Image> small;
    for (const Image& image : big) small.push_back(downsample(image));
    return small;
  }
};

void measure_still(Bench& bench, const Options& options, float time);
void measure_moving(Bench& bench, const Options& options);
void report_memory(qm::Renderer& renderer, const Options& options);

// --compare A B.
int compare_files(const std::filesystem::path& a, const std::filesystem::path& b) {
  const Image image = read_image_file(a);
  const Image reference = read_image_file(b);
  if (image.width != reference.width || image.height != reference.height) {
    fail(fmt::format("'{}' is {}x{} but '{}' is {}x{}", a.string(), image.width, image.height, b.string(),
                     reference.width, reference.height));
  }
  const Metrics m = compare(image, reference);
  fmt::print("PSNR {:.2f} dB  SSIM {:.4f}  sharpness {:.3f}\n", m.psnr, m.ssim, m.sharpness);
  return 0;
}

int run(const Options& options) {
  // Returns before any window or device is created, so comparing files needs neither a display nor
  // a GPU.
  if (options.compare) return compare_files(options.compare->first, options.compare->second);
  const uint32_t w = options.width;
  const uint32_t h = options.height;
  qm::Window window(w, h, "Quenmire");
  auto context = std::make_shared<qm::Context>(window.native_handle());
  qm::Renderer renderer(context);
  renderer.print_stats = false;
  qm::Scene scene(context->device);
  qm::SceneLoader loader(context->device);
  if (!std::filesystem::is_regular_file(options.scene)) fail(fmt::format("scene file '{}' not found", options.scene.string()));
  const auto root = scene.load_gltf(options.scene.parent_path(), options.scene.filename());
  loader.load_scene(scene);
  if (const auto* failure = std::get_if<qm::GltfImportFailure>(&root)) {
    fail(fmt::format("could not import '{}': {}", options.scene.string(), qm::describe(*failure)));
  }
  loader.upload_scene(scene);
  // Starts with key 0; the real key is computed only when a cache is in use, since it reads the
  // scene file and the shader binaries in full.
  Bench bench{window, renderer, scene.build_frame_info(), options.reference_cache, 0};
  if (options.reference_cache) {
    std::filesystem::create_directories(*options.reference_cache);
    bench.key = reference_key(options);
  }

  fmt::print("display {}x{}, factor {}, reference {}x{} box-filtered\n", w, h, options.factor, 2 * w, 2 * h);
  fmt::print("sharpness: luma gradient energy / the reference's; stability: % of pixels changing by > {} levels "
             "(moving: beyond the reference's change), largest change\n",
             STABILITY_LEVELS);
  if (!options.skip_still) {
    for (float time : options.still_times) measure_still(bench, options, time);
  }
  if (!options.skip_moving) measure_moving(bench, options);
  report_memory(renderer, options);
  return 0;
}

std::string row(const char* name, const Metrics& m, const Stability& s) {
  return fmt::format("  {:<22} PSNR {:6.2f} dB  SSIM {:.4f}  sharpness {:.3f}  stability {:6.3f} % (largest {:3.0f})\n",
                     name, m.psnr, m.ssim, m.sharpness, s.percent, s.largest);
}

void measure_still(Bench& bench, const Options& options, float time) {
  const uint32_t w = options.width;
  const uint32_t h = options.height;
  qm::Renderer& renderer = bench.renderer;
  // Renders two frames and keeps the second. This comes first because it may leave the window at
  // twice the size; the set_mode below restores it.
  const Image reference = bench.references(w, h, time, 0.0f, 2, 1).back();

  // Frames N - 1 to N - 1 + pairs (0-based) are captured: frame N - 1 is the
  // N-th, the one measured against the reference.
  const uint32_t n = options.still_frames;
  bench.set_mode(w, h, options.factor, false);
  renderer.enable_profiling();
  // With N = 32 and 4 pairs this renders 36 frames and captures frames 31 to 35. That makes 5
  // images, so upscaled[0] is the 32nd frame and there are 4 neighbouring pairs.
  const std::vector<Image> upscaled = bench.run(time, 0.0f, n + options.stability_pairs, n - 1);
  std::vector<double> shares;
  std::vector<double> upscale_ms;
  // Read before the bypass runs begin, so their frames are not in this list.
  for (const qm::FrameTimings& t : renderer.take_timings(true)) {
    const double ms = t.pass_ms[uint32_t(qm::Pass::upscale)];
    // A frame with no total time is left out of the shares to avoid dividing by zero, though its
    // pass time still counts. The reported share is the median of each frame's own ratio, not the
    // ratio of two medians.
    if (t.total_ms > 0.0) shares.push_back(ms / t.total_ms);
    upscale_ms.push_back(ms);
  }
  bench.set_mode(w, h, options.factor, true);
  // Three frames with capture from frame 1 give two images: the first is compared with the
  // reference, and the two together give the stability.
  const std::vector<Image> blit = bench.run(time, 0.0f, 3, 1);
  bench.set_mode(w, h, 1.0f, true);
  const std::vector<Image> native = bench.run(time, 0.0f, 3, 1);

  const std::string tag = fmt::format("still_{}", time);
  dump(options, reference, tag + "_reference");
  dump(options, upscaled[0], tag + "_upscaled");
  dump(options, upscaled[1], tag + "_upscaled_next");
  dump(options, blit[0], tag + "_bypass");
  dump(options, native[0], tag + "_factor1");
  const Metrics a = compare(upscaled[0], reference);
  const Metrics b = compare(blit[0], reference);
  const Metrics c = compare(native[0], reference);
  Stability worst;
  for (uint32_t i = 0; i + 1 < upscaled.size(); ++i) {
    const Stability s = stability(upscaled[i], upscaled[i + 1]);
    // Pairs are ranked by the share of changed pixels, and the largest change printed is that
    // pair's, not the maximum over all pairs. If no pair changes, worst keeps its zeros.
    if (s.percent > worst.percent) worst = s;
  }
  const Stability first = stability(upscaled[0], upscaled[1]);
  fmt::print("still camera at path time {} s, {} frames; stability between frames {} and {}:\n", time, n, n, n + 1);
  fmt::print("{}", row("(a) upscaler", a, first));
  fmt::print("{}", row(fmt::format("(b) bypass blit {}", options.factor).c_str(), b, stability(blit[0], blit[1])));
  fmt::print("{}", row("(c) factor 1 bypass", c, stability(native[0], native[1])));
  fmt::print("  (a) - (b) {:+.2f} dB, (a) - (c) {:+.2f} dB; (a) stability, worst of {} pairs from frame {}: {:.3f} % "
             "(largest {:.0f})\n",
             a.psnr - b.psnr, a.psnr - c.psnr, options.stability_pairs, n, worst.percent, worst.largest);
  fmt::print("upscaler GPU time: median {:.2f} ms, {:.1f} % of the frame\n", median(upscale_ms), 100.0 * median(shares));
}

// Holds sums over the frames; the caller supplies the count to mean. The mean PSNR is thus the
// average of the dB values: frames of 30 and 40 dB give 35.
struct Summary {
  double psnr = 0.0, ssim = 0.0, sharpness = 0.0, stability = 0.0;
  void add(const Metrics& m, const Stability& s) {
    psnr += m.psnr;
    ssim += m.ssim;
    sharpness += m.sharpness;
    stability += s.percent;
  }
  std::string mean(double n) const {
    return fmt::format("PSNR {:6.2f} dB  SSIM {:.4f}  sharpness {:.3f}  stability {:6.3f} %", psnr / n, ssim / n,
                       sharpness / n, stability / n);
  }
};

// Moving camera: each frame against its own reference; the stability of
// frame i compares its change from frame i - 1 with the reference's.
void measure_moving(Bench& bench, const Options& options) {
  const uint32_t w = options.width;
  const uint32_t h = options.height;
  // The run begins early enough for the warm-up to end at the stretch: with start 20, 8 frames and
  // 1/30 s per frame it begins at about 19.73, and frame 8 is at 20. It is never earlier than the
  // beginning of the path.
  const float start = std::max(0.0f, options.moving_start - float(options.warm_up) * options.path_speed);
  const uint32_t frames = options.warm_up + options.moving_frames;
  // Capture starts with the last warm-up frame, which gives the first measured frame a
  // predecessor. With 8 + 16 frames, frames 7 to 23 are captured as 17 images. warm_up must be at
  // least 1, or this would wrap around.
  const uint32_t first = options.warm_up - 1;
  bench.set_mode(w, h, options.factor, false);
  const std::vector<Image> moving = bench.run(start, options.path_speed, frames, first);
  bench.set_mode(w, h, options.factor, true);
  const std::vector<Image> moving_blit = bench.run(start, options.path_speed, frames, first);
  bench.set_mode(w, h, 1.0f, true);
  const std::vector<Image> moving_native = bench.run(start, options.path_speed, frames, first);
  // Must get the same start, speed, frames and first as the three runs above, so that index i is
  // the same camera position in all four lists.
  const std::vector<Image> references = bench.references(w, h, start, options.path_speed, frames, first);
  fmt::print("moving camera from path time {} s, {} s per frame, after {} frames of warm-up "
             "(PSNR dB / SSIM / sharpness / stability %):\n",
             options.moving_start, options.path_speed, options.warm_up);
  Summary sa, sb, sc;
  // Starts above any real difference, so the first frame replaces it. It ends as the smallest lead
  // of the upscaler over the blit, negative if the blit was better on some frame.
  double worst_ab = 1e9;
  // Index 0 is the last warm-up frame and serves only as the predecessor of index 1. Printed lines
  // and dumped files number the measured frames from 0, hence i - 1.
  for (uint32_t i = 1; i <= options.moving_frames; ++i) {
    const Image& reference = references[i];
    const uint32_t frame = i - 1;
    dump(options, reference, fmt::format("moving_{:02}_reference", frame));
    dump(options, moving[i], fmt::format("moving_{:02}_upscaled", frame));
    dump(options, moving_blit[i], fmt::format("moving_{:02}_bypass", frame));
    dump(options, moving_native[i], fmt::format("moving_{:02}_factor1", frame));
    const Metrics ma = compare(moving[i], reference);
    const Metrics mb = compare(moving_blit[i], reference);
    const Metrics mc = compare(moving_native[i], reference);
    const Stability ta = stability(moving[i - 1], moving[i], &references[i - 1], &reference);
    const Stability tb = stability(moving_blit[i - 1], moving_blit[i], &references[i - 1], &reference);
    const Stability tc = stability(moving_native[i - 1], moving_native[i], &references[i - 1], &reference);
    fmt::print("  frame {:2}: (a) {:6.2f} {:.4f} {:.3f} {:6.3f}  (b) {:6.2f} {:.4f} {:.3f} {:6.3f}  "
               "(c) {:6.2f} {:.4f} {:.3f} {:6.3f}  (a)-(b) {:+.2f} dB  (a)-(c) {:+.2f} dB\n",
               frame, ma.psnr, ma.ssim, ma.sharpness, ta.percent, mb.psnr, mb.ssim, mb.sharpness, tb.percent, mc.psnr,
               mc.ssim, mc.sharpness, tc.percent, ma.psnr - mb.psnr, ma.psnr - mc.psnr);
    sa.add(ma, ta);
    sb.add(mb, tb);
    sc.add(mc, tc);
    worst_ab = std::min(worst_ab, ma.psnr - mb.psnr);
  }
  const double n = double(options.moving_frames);
  fmt::print("  mean (a) upscaler            {}\n", sa.mean(n));
  fmt::print("  mean (b) bypass blit {:<4}    {}\n", options.factor, sb.mean(n));
  fmt::print("  mean (c) factor 1 bypass     {}\n", sc.mean(n));
  fmt::print("  mean (a) - (b) {:+.2f} dB, (a) - (c) {:+.2f} dB; worst frame (a) - (b) {:+.2f} dB\n",
             (sa.psnr - sb.psnr) / n, (sa.psnr - sc.psnr) / n, worst_ab);
}

// The upscaler's own images at this run's sizes and at two display sizes of
// the same factor.
void report_memory(qm::Renderer& renderer, const Options& options) {
  std::string line = "upscaler memory (its own images):";
  for (const VkExtent2D display : {VkExtent2D{options.width, options.height}, VkExtent2D{1920, 1080}, VkExtent2D{3840, 2160}}) {
    qm::Fsr fsr(renderer.context->device);
    fsr.create_context(qm::render_size(display, options.factor), display);
    line += fmt::format(" {:.1f} MB at {}x{};", double(qm::upscaler::get_memory_size(&fsr.context)) / 1e6,
                        display.width, display.height);
  }
  // Each entry ends with a semicolon; the last one is turned into the line end.
  line.back() = '\n';
  fmt::print("{}", line);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Options are parsed inside the try block, so a bad argument is reported like any later
    // failure: a message on stderr and exit code 1.
    return run(parse_options(argc, argv));
  } catch (const std::exception& error) {
    fmt::print(stderr, "{}\n", error.what());
    return 1;
  }
}
