// upscaler_quality: renders the scene with the program's own components and
// measures the temporal upscaler against a reference frame rendered at twice
// the display size per axis (no upscaling, no jitter) and box-filtered down
// in linear light. Reports PSNR and SSIM of
//   still camera: (a) the upscaler at the chosen factor after N frames,
//                 (b) the bypass blit at that factor, (c) factor 1 bypass;
//   moving camera along the built-in path: (a) and (b) every frame against
//                 that frame's own reference;
// and the upscaler's median share of the frame's GPU time.
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
#include "renderer/renderer.h"
#include "scene/scene.h"
#include "scene/scene_loader.h"

namespace {

constexpr const char* USAGE = R"(usage: upscaler_quality [options]
  --scene PATH          .gltf or .glb file (default assets/forest_new/forest_leaves_twofaced.gltf)
  --width W --height H  display size (default 960 x 540); the reference renders at 2W x 2H
  --factor F            upscale factor measured (default 2.0)
  --still-time T        path time of the still camera, seconds (default 20)
  --still-frames N      frames accumulated with the still camera (default 32)
  --moving-start T      path time where the moving stretch starts (default 20)
  --moving-frames N     frames of the moving stretch (default 16)
  --warm-up N           frames rendered along the path before the stretch, so that
                        it starts with a history as in a running program (default 8)
  --path-speed S        path seconds per frame on the moving stretch (default 1/30)
  --skip-moving         measure the still camera only
  --skip-still          measure the moving camera only
  --dump DIR            write every compared image to DIR as binary PPM
)";

[[noreturn]] void fail(const std::string& message) {
  throw std::runtime_error(fmt::format("[ERROR][upscaler_quality] {}", message));
}

struct Options {
  std::filesystem::path scene = "assets/forest_new/forest_leaves_twofaced.gltf";
  uint32_t width = 960;
  uint32_t height = 540;
  float factor = 2.0f;
  float still_time = 20.0f;
  uint32_t still_frames = 32;
  float moving_start = 20.0f;
  uint32_t moving_frames = 16;
  uint32_t warm_up = 8;
  float path_speed = 1.0f / 30.0f;
  bool skip_moving = false;
  bool skip_still = false;
  std::optional<std::filesystem::path> dump;
};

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
  if (!(value >= 1.0f) || value != float(uint32_t(value))) fail(fmt::format("not a positive count: '{}'", text));
  return uint32_t(value);
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) fail(fmt::format("{} needs a value", arg));
      return argv[++i];
    };
    if (arg == "--scene") options.scene = std::string(value());
    else if (arg == "--width") options.width = parse_count(value());
    else if (arg == "--height") options.height = parse_count(value());
    else if (arg == "--factor") options.factor = parse_float(value());
    else if (arg == "--still-time") options.still_time = parse_float(value());
    else if (arg == "--still-frames") options.still_frames = parse_count(value());
    else if (arg == "--moving-start") options.moving_start = parse_float(value());
    else if (arg == "--moving-frames") options.moving_frames = parse_count(value());
    else if (arg == "--warm-up") options.warm_up = uint32_t(parse_float(value()));
    else if (arg == "--path-speed") options.path_speed = parse_float(value());
    else if (arg == "--skip-moving") options.skip_moving = true;
    else if (arg == "--skip-still") options.skip_still = true;
    else if (arg == "--dump") options.dump = std::string(value());
    else if (arg == "--help") {
      std::fputs(USAGE, stdout);
      std::exit(0);
    } else {
      fail(fmt::format("unknown option '{}'\n{}", arg, USAGE));
    }
  }
  if (!(options.factor >= 1.0f)) fail("--factor must be at least 1");
  return options;
}

// Display-referred RGB in [0, 1], rows top to bottom.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<float> rgb;
};

float srgb_to_linear(float c) { return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f); }
float linear_to_srgb(float c) { return c <= 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 1.0f / 2.4f) - 0.055f; }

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

double psnr(const Image& a, const Image& b) {
  double sum = 0.0;
  for (size_t i = 0; i < a.rgb.size(); ++i) {
    const double d = double(a.rgb[i]) - double(b.rgb[i]);
    sum += d * d;
  }
  const double mse = sum / double(a.rgb.size());
  return mse <= 0.0 ? 99.0 : 10.0 * std::log10(1.0 / mse);
}

// Mean SSIM of the luma, Gaussian window of 11 taps and deviation 1.5.
double ssim(const Image& a, const Image& b) {
  const uint32_t w = a.width;
  const uint32_t h = a.height;
  const size_t n = size_t(w) * h;
  std::vector<float> x(n), y(n);
  for (size_t i = 0; i < n; ++i) {
    x[i] = 0.299f * a.rgb[i * 3] + 0.587f * a.rgb[i * 3 + 1] + 0.114f * a.rgb[i * 3 + 2];
    y[i] = 0.299f * b.rgb[i * 3] + 0.587f * b.rgb[i * 3 + 1] + 0.114f * b.rgb[i * 3 + 2];
  }
  constexpr int radius = 5;
  float kernel[2 * radius + 1];
  float total = 0.0f;
  for (int k = -radius; k <= radius; ++k) total += kernel[k + radius] = std::exp(-float(k * k) / (2.0f * 1.5f * 1.5f));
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
  const auto mx = blur(x), my = blur(y), sxx = blur(xx), syy = blur(yy), sxy = blur(xy);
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

void write_ppm(const Image& image, const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.string().c_str(), "wb");
  if (!file) fail(fmt::format("could not write '{}'", path.string()));
  fmt::print(file, "P6\n{} {}\n255\n", image.width, image.height);
  std::vector<uint8_t> bytes(image.rgb.size());
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(std::lround(std::clamp(image.rgb[i], 0.0f, 1.0f) * 255.0f));
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  std::fclose(file);
  if (!written) fail(fmt::format("could not write '{}'", path.string()));
}

void dump(const Options& options, const Image& image, const std::string& name) {
  if (options.dump) write_ppm(image, *options.dump / (name + ".ppm"));
}

struct Metrics {
  double psnr = 0.0;
  double ssim = 0.0;
};
Metrics compare(const Image& image, const Image& reference) { return {psnr(image, reference), ssim(image, reference)}; }

double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Bench {
  qm::Window& window;
  qm::Renderer& renderer;
  qm::FrameInfo frame_info;

  // Window size, upscale factor and bypass for the next frames.
  void set_mode(uint32_t width, uint32_t height, float factor, bool bypass) {
    int w = 0, h = 0;
    glfwGetFramebufferSize(window.glfw_handle(), &w, &h);
    if (uint32_t(w) != width || uint32_t(h) != height) {
      glfwSetWindowSize(window.glfw_handle(), int(width), int(height));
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
    qm::PathCamera camera(
        std::vector<qm::CameraPathSegment>(qm::BUILT_IN_CAMERA_PATH.begin(), qm::BUILT_IN_CAMERA_PATH.end()));
    constexpr float STEP = 0.5f;  // the path moves on by at most one segment per update
    for (float left = start; left > 0.0f; left -= STEP) camera.update(window, std::min(left, STEP));
    std::vector<Image> captures;
    for (uint32_t frame = 0; frame < frames; ++frame) {
      window.poll_events();
      camera.update(window, frame == 0 ? 0.0f : speed);
      frame_info.reset_history = frame == 0;
      const bool capture = frame >= first_captured;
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
};

void measure_still(Bench& bench, const Options& options);
void measure_moving(Bench& bench, const Options& options);

int run(const Options& options) {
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
  Bench bench{window, renderer, scene.build_frame_info()};

  fmt::print("display {}x{}, factor {}, reference {}x{} box-filtered\n", w, h, options.factor, 2 * w, 2 * h);
  if (!options.skip_still) measure_still(bench, options);
  if (!options.skip_moving) measure_moving(bench, options);
  return 0;
}

void measure_still(Bench& bench, const Options& options) {
  const uint32_t w = options.width;
  const uint32_t h = options.height;
  qm::Renderer& renderer = bench.renderer;
  bench.set_mode(2 * w, 2 * h, 1.0f, true);
  const Image still_reference = downsample(bench.run(options.still_time, 0.0f, 2, 1).back());
  bench.set_mode(w, h, options.factor, false);
  renderer.enable_profiling();
  const Image upscaled = bench.run(options.still_time, 0.0f, options.still_frames, options.still_frames - 1).back();
  std::vector<double> shares;
  std::vector<double> upscale_ms;
  for (const qm::FrameTimings& t : renderer.take_timings(true)) {
    const double ms = t.pass_ms[uint32_t(qm::Pass::upscale)];
    if (t.total_ms > 0.0) shares.push_back(ms / t.total_ms);
    upscale_ms.push_back(ms);
  }
  bench.set_mode(w, h, options.factor, true);
  const Image blit = bench.run(options.still_time, 0.0f, 2, 1).back();
  bench.set_mode(w, h, 1.0f, true);
  const Image native = bench.run(options.still_time, 0.0f, 2, 1).back();

  dump(options, still_reference, "still_reference");
  dump(options, upscaled, "still_upscaled");
  dump(options, blit, "still_bypass");
  dump(options, native, "still_factor1");
  const Metrics a = compare(upscaled, still_reference);
  const Metrics b = compare(blit, still_reference);
  const Metrics c = compare(native, still_reference);
  fmt::print("still camera at path time {} s, {} frames:\n", options.still_time, options.still_frames);
  fmt::print("  (a) upscaler            PSNR {:6.2f} dB  SSIM {:.4f}\n", a.psnr, a.ssim);
  fmt::print("  (b) bypass blit {:<4}    PSNR {:6.2f} dB  SSIM {:.4f}\n", options.factor, b.psnr, b.ssim);
  fmt::print("  (c) factor 1 bypass     PSNR {:6.2f} dB  SSIM {:.4f}\n", c.psnr, c.ssim);
  fmt::print("  (a) - (b) {:+.2f} dB, (a) - (c) {:+.2f} dB\n", a.psnr - b.psnr, a.psnr - c.psnr);
  fmt::print("upscaler GPU time: median {:.2f} ms, {:.1f} % of the frame\n", median(upscale_ms), 100.0 * median(shares));
}

// Moving camera: each frame against its own reference.
void measure_moving(Bench& bench, const Options& options) {
  const uint32_t w = options.width;
  const uint32_t h = options.height;
  const float start = std::max(0.0f, options.moving_start - float(options.warm_up) * options.path_speed);
  const uint32_t frames = options.warm_up + options.moving_frames;
  bench.set_mode(w, h, options.factor, false);
  const std::vector<Image> moving = bench.run(start, options.path_speed, frames, options.warm_up);
  bench.set_mode(w, h, options.factor, true);
  const std::vector<Image> moving_blit = bench.run(start, options.path_speed, frames, options.warm_up);
  bench.set_mode(2 * w, 2 * h, 1.0f, true);
  const std::vector<Image> references = bench.run(start, options.path_speed, frames, options.warm_up);
  fmt::print("moving camera from path time {} s, {} s per frame, after {} frames of warm-up:\n", options.moving_start,
             options.path_speed, options.warm_up);
  double sum_a = 0.0, sum_b = 0.0, worst = 1e9;
  for (uint32_t i = 0; i < options.moving_frames; ++i) {
    const Image reference = downsample(references[i]);
    dump(options, reference, fmt::format("moving_{:02}_reference", i));
    dump(options, moving[i], fmt::format("moving_{:02}_upscaled", i));
    dump(options, moving_blit[i], fmt::format("moving_{:02}_bypass", i));
    const Metrics ma = compare(moving[i], reference);
    const Metrics mb = compare(moving_blit[i], reference);
    fmt::print("  frame {:2}: (a) {:6.2f} dB {:.4f}  (b) {:6.2f} dB {:.4f}  (a) - (b) {:+.2f} dB\n", i, ma.psnr, ma.ssim,
               mb.psnr, mb.ssim, ma.psnr - mb.psnr);
    sum_a += ma.psnr;
    sum_b += mb.psnr;
    worst = std::min(worst, ma.psnr - mb.psnr);
  }
  const double n = double(options.moving_frames);
  fmt::print("  mean (a) {:.2f} dB, (b) {:.2f} dB, (a) - (b) {:+.2f} dB; worst frame (a) - (b) {:+.2f} dB\n", sum_a / n,
             sum_b / n, (sum_a - sum_b) / n, worst);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(parse_options(argc, argv));
  } catch (const std::exception& error) {
    fmt::print(stderr, "{}\n", error.what());
    return 1;
  }
}
