// quenmire_bench: renders a scene with the program's own components in a
// real window for a number of frames, from a fixed or moving camera, and
// reports CPU and per-pass GPU times; optionally writes the last presented
// image to a PNG file.
#define GLFW_INCLUDE_NONE
#include <FreeImage.h>
#include <GLFW/glfw3.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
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

using qm::Renderer;

// Printed by --help and appended to the message for an unknown option. The defaults quoted here
// are plain text, so a changed initialiser in Options needs the same change here.
constexpr const char* USAGE = R"(usage: quenmire_bench [options]
  --scene PATH          .gltf or .glb file (default assets/forest_new/forest_leaves_twofaced.gltf)
  --width W --height H  window size (default 1920 x 1080)
  --frames N            frames to render (default 100)
  --factor F            upscale factor (default 2.0)
  --bypass              copy instead of upscaling
  --camera path:T       the camera path frozen at T seconds
  --camera pose:X,Y,Z,YAW,PITCH
                        the fly camera at a fixed pose (degrees)
  --path-start T        moving along the path from T seconds (default 0)
  --path-speed S        path seconds per frame when moving (default 1/60)
  --toggle K            shading toggle K on: 0, 1, 2, shift2 or 3
  --fog                 fog flag on
  --reset               reset the upscaler history on every frame
  --at N:ACTION         before frame N: factor=F, bypass, size=WxH, fog, toggle=K
  --capture FILE        write the last presented image as PNG
  --json                one JSON line per frame on standard output
  --stats               print the renderer's statistics line every frame
)";

// One --at request. The frame number counts from 0, and the text after the colon stays unparsed
// until that frame comes up in run(), so a misspelt action stops the program in the middle of a
// run, and one for a frame beyond the last is never looked at.
struct Action {
  uint32_t frame = 0;
  std::string what;
};

struct Options {
  std::filesystem::path scene = "assets/forest_new/forest_leaves_twofaced.gltf";
  uint32_t width = 1920;
  uint32_t height = 1080;
  uint32_t frames = 100;
  float factor = 2.0f;
  bool bypass = false;
  // Set by --camera path:T and takes the place of path_start and path_speed. A pose wins over it
  // when both are given.
  std::optional<float> fixed_path_time;
  std::optional<std::array<float, 5>> pose;
  float path_start = 0.0f;
  // Counted per frame and not per wall-clock second, so a slow and a fast machine render the same
  // camera positions.
  float path_speed = 1.0f / 60.0f;
  // Indexed by what toggle_index() returns; a slot holds 0 for off and 1 for on.
  std::array<int32_t, 5> toggles{};
  bool fog = false;
  bool reset = false;
  std::vector<Action> actions;
  std::optional<std::filesystem::path> capture;
  bool json = false;
  bool stats = false;
};

// Throws, so the objects in run() are destroyed on the way out; main() prints the text and returns
// 1.
[[noreturn]] void fail(const std::string& message) {
  throw std::runtime_error(fmt::format("[ERROR][quenmire_bench] {}", message));
}

// The whole text must be a number: "1.5x" converts to 1.5 but uses three of four characters and is
// refused.
float parse_float(std::string_view text) {
  try {
    size_t used = 0;
    const float value = std::stof(std::string(text), &used);
    if (used != text.size()) fail(fmt::format("not a number: '{}'", text));
    return value;
  } catch (const std::logic_error&) {
    fail(fmt::format("not a number: '{}'", text));
  }
}

// Goes through parse_float(), so "1e3" is accepted as 1000, while "2.5" becomes 2 after the cast,
// differs from the original and is refused. The sign is tested first because converting -1 or less
// to an unsigned type is undefined.
uint32_t parse_count(std::string_view text) {
  const float value = parse_float(text);
  if (value < 0.0f || value != float(uint32_t(value))) fail(fmt::format("not a count: '{}'", text));
  return uint32_t(value);
}

// Returns at least one part, and keeps empty ones: "1,,2" gives "1", "" and "2", and the empty one
// then fails in parse_float(). The parts are views into the caller's text, which must outlive
// them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(separator, start);
    // With no separator left, end is npos and the length is far too large; substr() cuts it to the
    // rest of the text.
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

size_t toggle_index(std::string_view name) {
  if (name == "0") return qm::FrameInfo::OCCLUSION_ONLY;
  if (name == "1") return qm::FrameInfo::NO_SUN_SHADOWS;
  if (name == "2") return qm::FrameInfo::CASCADE_COLOURS;
  if (name == "shift2") return qm::FrameInfo::SHADING_NORMALS;
  if (name == "3") return qm::FrameInfo::NO_POINT_LIGHTS;
  fail(fmt::format("unknown toggle '{}'", name));
}

// Reads the arguments from left to right. A repeated option overwrites the earlier value, except
// that --toggle and --at add to what is there.
Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Steps i past the value so that the loop does not take it for an option. Call it once per
    // option; a second call would consume the following argument.
    const auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) fail(fmt::format("{} needs a value", arg));
      return argv[++i];
    };
    if (arg == "--scene") {
      options.scene = std::string(value());
    } else if (arg == "--width") {
      options.width = parse_count(value());
    } else if (arg == "--height") {
      options.height = parse_count(value());
    } else if (arg == "--frames") {
      options.frames = parse_count(value());
    } else if (arg == "--factor") {
      options.factor = parse_float(value());
      // Written as a negated comparison so that NaN, for which every ordered comparison is false,
      // is refused too.
      if (!(options.factor >= 1.0f)) fail("--factor must be at least 1");
    } else if (arg == "--bypass") {
      options.bypass = true;
    } else if (arg == "--camera") {
      const std::string_view camera = value();
      if (camera.starts_with("path:")) {
        options.fixed_path_time = parse_float(camera.substr(5));
      } else if (camera.starts_with("pose:")) {
        const auto parts = split(camera.substr(5), ',');
        if (parts.size() != 5) fail("--camera pose: needs x,y,z,yaw,pitch");
        std::array<float, 5> pose{};
        for (size_t k = 0; k < 5; ++k) pose[k] = parse_float(parts[k]);
        options.pose = pose;
      } else {
        fail(fmt::format("unknown camera '{}'", camera));
      }
    } else if (arg == "--path-start") {
      options.path_start = parse_float(value());
    } else if (arg == "--path-speed") {
      options.path_speed = parse_float(value());
    } else if (arg == "--toggle") {
      // Sets the toggle, so naming it twice leaves it on; the toggle= action of --at flips it
      // instead.
      options.toggles[toggle_index(value())] = 1;
    } else if (arg == "--fog") {
      options.fog = true;
    } else if (arg == "--reset") {
      options.reset = true;
    } else if (arg == "--at") {
      const std::string_view at = value();
      // The first colon separates the two halves: "30:factor=1.5" gives frame 30 and the action
      // "factor=1.5".
      const size_t colon = at.find(':');
      if (colon == std::string_view::npos) fail("--at needs N:ACTION");
      options.actions.push_back({parse_count(at.substr(0, colon)), std::string(at.substr(colon + 1))});
    } else if (arg == "--capture") {
      options.capture = std::string(value());
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--stats") {
      options.stats = true;
    } else if (arg == "--help") {
      // Ends the program at once, so arguments after --help are not checked.
      std::fputs(USAGE, stdout);
      std::exit(0);
    } else {
      fail(fmt::format("unknown option '{}'\n{}", arg, USAGE));
    }
  }
  if (options.width == 0 || options.height == 0) fail("--width and --height must be positive");
  return options;
}

// The path camera after t seconds from the start of the path. One update
// carries over at most one lap of the path, so long times go in short steps.
void advance_path(qm::PathCamera& camera, qm::Window& window, float seconds) {
  constexpr float STEP = 0.5f;  // shorter than every segment
  // 1.2 seconds go in as 0.5, 0.5 and a remainder of about 0.2.
  while (seconds > STEP) {
    camera.update(window, STEP);
    seconds -= STEP;
  }
  // Runs for a remainder of zero as well, so the camera gets at least one update per call.
  camera.update(window, seconds);
}

// Expects four bytes per pixel and rows without padding, top row first. The file gets three
// channels; alpha is dropped.
void write_png(const qm::Capture& capture, const std::filesystem::path& path) {
  const bool bgra = capture.format == VK_FORMAT_B8G8R8A8_SRGB || capture.format == VK_FORMAT_B8G8R8A8_UNORM;
  const bool rgba = capture.format == VK_FORMAT_R8G8B8A8_SRGB || capture.format == VK_FORMAT_R8G8B8A8_UNORM;
  if (!bgra && !rgba) fail(fmt::format("cannot write swapchain format {} as PNG", int(capture.format)));
  const uint32_t width = capture.extent.width;
  const uint32_t height = capture.extent.height;
  FIBITMAP* bitmap = FreeImage_Allocate(int(width), int(height), 24);
  if (bitmap == nullptr) fail("FreeImage_Allocate failed");
  for (uint32_t y = 0; y < height; ++y) {
    // FreeImage keeps the bottom row first.
    BYTE* row = FreeImage_GetScanLine(bitmap, int(height - 1 - y));
    // Widening y before the multiplication keeps the byte offset from overflowing 32 bits on large
    // images.
    const uint8_t* source = capture.pixels.data() + size_t(y) * width * 4;
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t* p = source + 4 * x;
      // The FI_RGBA constants give FreeImage's own channel order, which depends on the platform.
      // In the source, red is byte 2 for the BGRA formats and byte 0 for the RGBA ones; green is
      // byte 1 in both.
      row[3 * x + FI_RGBA_RED] = bgra ? p[2] : p[0];
      row[3 * x + FI_RGBA_GREEN] = p[1];
      row[3 * x + FI_RGBA_BLUE] = bgra ? p[0] : p[2];
    }
  }
  const bool saved = FreeImage_Save(FIF_PNG, bitmap, path.string().c_str(), PNG_DEFAULT) != 0;
  // Freed before the result is checked, because fail() throws and would leave the bitmap
  // allocated.
  FreeImage_Unload(bitmap);
  if (!saved) fail(fmt::format("could not write '{}'", path.string()));
}

// Takes a copy because it has to sort. An empty list gives 0, and an even count averages the two
// middle values: 4, 1, 3, 2 gives 0.5 * (2 + 3) = 2.5.
double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : 0.5 * (values[middle - 1] + values[middle]);
}

struct FrameRecord {
  double frame_ms = 0.0;  // wall time of the loop iteration
  double cpu_ms = 0.0;    // Renderer::render without its waits
  // Filled in after the last frame, and left empty for a frame whose timings were not delivered.
  std::optional<qm::FrameTimings> gpu;
};

// Changes the state that the coming render() call uses. What it changes stays changed for later
// frames, apart from reset_history, which run() assigns anew each frame.
void apply_action(const Action& action, Renderer& renderer, qm::FrameInfo& frame_info, qm::Window& window) {
  const std::string_view what = action.what;
  if (what.starts_with("factor=")) {
    renderer.set_upscale_factor(parse_float(what.substr(7)));
    frame_info.reset_history = true;
  } else if (what == "bypass") {
    // The factor becomes 1 in both directions: a second bypass action turns the upscaler on again
    // but does not bring back the earlier factor.
    renderer.set_upscale_factor(1.0f);
    frame_info.bypass_upscaler = !frame_info.bypass_upscaler;
  } else if (what.starts_with("size=")) {
    const auto parts = split(what.substr(5), 'x');
    if (parts.size() != 2) fail(fmt::format("bad size in '{}'", what));
    // run() checks for a resize before it applies actions, so the renderer follows the new size in
    // a later frame at the earliest.
    glfwSetWindowSize(window.glfw_handle(), int(parse_count(parts[0])), int(parse_count(parts[1])));
  } else if (what == "fog") {
    frame_info.fog_flag = !frame_info.fog_flag;
  } else if (what.starts_with("toggle=")) {
    auto& toggle = frame_info.toggles[toggle_index(what.substr(7))];
    toggle = 1 - toggle;
  } else {
    fail(fmt::format("unknown action '{}'", what));
  }
}

// Writes one object per line. A frame without GPU timings gets an empty gpu_ms object and a total
// of 0.
void print_json(uint32_t frame, const FrameRecord& record) {
  std::string passes;
  if (record.gpu) {
    for (uint32_t pass = 0; pass < qm::PASS_COUNT; ++pass) {
      passes += fmt::format("{}\"{}\":{:.4f}", pass == 0 ? "" : ",", qm::PASS_NAMES[pass], record.gpu->pass_ms[pass]);
    }
  }
  // Doubled braces print as single ones, so {{{}}} puts the pass list inside an object.
  fmt::print("{{\"frame\":{},\"frame_ms\":{:.4f},\"cpu_ms\":{:.4f},\"gpu_ms\":{{{}}},\"gpu_total_ms\":{:.4f}}}\n", frame,
             record.frame_ms, record.cpu_ms, passes, record.gpu ? record.gpu->total_ms : 0.0);
}

// Goes to standard error, which keeps standard output clean for the JSON lines. With 100 records
// the medians cover 95 of them; with 10 or fewer they cover the lot.
void print_summary(const std::vector<FrameRecord>& records, const Renderer& renderer) {
  // The first frames build caches and fill the pipeline; leave them out.
  const size_t skip = records.size() > 10 ? 5 : 0;
  std::vector<double> frame_ms, cpu_ms, total_ms;
  std::array<std::vector<double>, qm::PASS_COUNT> pass_ms;
  for (size_t i = skip; i < records.size(); ++i) {
    frame_ms.push_back(records[i].frame_ms);
    cpu_ms.push_back(records[i].cpu_ms);
    // Such a frame still counts for the wall and CPU medians, so the GPU medians can rest on fewer
    // frames than the number printed.
    if (!records[i].gpu) continue;
    total_ms.push_back(records[i].gpu->total_ms);
    for (uint32_t pass = 0; pass < qm::PASS_COUNT; ++pass) pass_ms[pass].push_back(records[i].gpu->pass_ms[pass]);
  }
  std::string passes;
  for (uint32_t pass = 0; pass < qm::PASS_COUNT; ++pass) {
    passes += fmt::format(" {} {:.2f}", qm::PASS_NAMES[pass], median(pass_ms[pass]));
  }
  // The lower limit of 1e-9 avoids dividing by zero when there are no frames and the median is 0.
  fmt::print(stderr,
             "display {}x{} render {}x{}: median frame {:.2f} ms, render() CPU {:.3f} ms ({:.1f} %), GPU {:.2f} ms "
             "over {} frames\n  GPU per pass (ms):{}\n",
             renderer.display_size.width, renderer.display_size.height, renderer.current_render_size.width,
             renderer.current_render_size.height, median(frame_ms), median(cpu_ms),
             100.0 * median(cpu_ms) / std::max(median(frame_ms), 1e-9), median(total_ms), frame_ms.size(), passes);
}

// Sets everything up, renders the frames, then attaches the GPU timings and reports. Locals are
// destroyed in reverse order, so the cameras, loader, scene and renderer go before the window.
int run(const Options& options) {
  qm::Window window(options.width, options.height, "Quenmire");
  auto context = std::make_shared<qm::Context>(window.native_handle());
  Renderer renderer(context);
  renderer.print_stats = options.stats;
  renderer.enable_profiling();
  if (options.factor != renderer.upscale_factor()) renderer.set_upscale_factor(options.factor);

  qm::Scene scene(context->device);
  qm::SceneLoader loader(context->device);
  if (!std::filesystem::is_regular_file(options.scene)) {
    fail(fmt::format("scene file '{}' not found", options.scene.string()));
  }
  const auto root = scene.load_gltf(options.scene.parent_path(), options.scene.filename());
  loader.load_scene(scene);
  if (const auto* failure = std::get_if<qm::GltfImportFailure>(&root)) {
    fail(fmt::format("could not import '{}' (error {}: {})", options.scene.string(), uint32_t(failure->error),
                     qm::describe(*failure)));
  }
  loader.upload_scene(scene);
  qm::FrameInfo frame_info = scene.build_frame_info();
  // The command line replaces whatever build_frame_info() put in these fields.
  frame_info.toggles = options.toggles;
  frame_info.fog_flag = options.fog;
  frame_info.bypass_upscaler = options.bypass;

  qm::PathCamera path_camera(
      std::vector<qm::CameraPathSegment>(qm::BUILT_IN_CAMERA_PATH.begin(), qm::BUILT_IN_CAMERA_PATH.end()));
  qm::FlyCamera fly_camera;
  const bool use_fly = options.pose.has_value();
  if (use_fly) {
    fly_camera.position = {(*options.pose)[0], (*options.pose)[1], (*options.pose)[2]};
    fly_camera.yaw = (*options.pose)[3];
    fly_camera.pitch = (*options.pose)[4];
  } else {
    // Moves the path camera to its first position once, before the loop; this is why frame 0 does
    // not advance it again.
    advance_path(path_camera, window, options.fixed_path_time.value_or(options.path_start));
  }

  // Sized in advance so that a frame number can be used as an index, here and when the GPU timings
  // arrive.
  std::vector<FrameRecord> records(options.frames);
  using clock = std::chrono::steady_clock;
  auto last = clock::now();
  // Stands in for the first frame, which has no measured predecessor. Later frames pass on the
  // time the previous iteration took.
  float frame_time = 1.0f / 60.0f;
  for (uint32_t frame = 0; frame < options.frames; ++frame) {
    window.poll_events();
    if (window.input->framebuffer_resized) renderer.resize();
    // Frame 0 has no earlier image to build on. This assignment must come before the actions,
    // because factor= sets the flag to true for the same frame.
    frame_info.reset_history = options.reset || frame == 0;
    // Actions for the same frame run in the order of the command line.
    for (const Action& action : options.actions) {
      if (action.frame == frame) apply_action(action, renderer, frame_info, window);
    }
    if (use_fly) {
      fly_camera.update(window, 0.0f);
      fly_camera.update_matrices(window);
    } else if (!options.fixed_path_time) {
      // Frame n shows the path at path_start + n * path_speed: with the defaults, frame 60 is one
      // second in.
      if (frame > 0) advance_path(path_camera, window, options.path_speed);
    } else {
      path_camera.update(window, 0.0f);  // frozen; follows the window's aspect
    }
    // Must precede render() for the last frame: with 100 frames, that is frame 99.
    if (options.capture && frame + 1 == options.frames) renderer.request_capture();
    renderer.render(frame_info, use_fly ? fly_camera.camera_state : path_camera.camera_state, frame_time);

    // The interval runs from the end of one iteration to the end of the next, so it includes event
    // polling and actions as well as rendering.
    const auto now = clock::now();
    frame_time = std::chrono::duration<float>(now - last).count();
    last = now;
    records[frame].frame_ms = 1000.0 * double(frame_time);
    records[frame].cpu_ms = renderer.last_cpu_time.total_ms - renderer.last_cpu_time.wait_ms;
  }
  for (const qm::FrameTimings& timings : renderer.take_timings(true)) {
    // Timings carry the number of the frame they belong to and are matched by it, not by arrival
    // order; numbers outside the records are ignored.
    if (timings.frame < records.size()) records[timings.frame].gpu = timings;
  }
  if (options.capture) {
    const std::optional<qm::Capture> capture = renderer.take_capture();
    // Ends the run before the JSON lines and the summary are printed.
    if (!capture) fail("no frame was captured (all frames skipped?)");
    write_png(*capture, *options.capture);
  }
  if (options.json) {
    for (uint32_t frame = 0; frame < records.size(); ++frame) print_json(frame, records[frame]);
  }
  print_summary(records, renderer);
  return 0;
}

}  // namespace

// Option errors and failures while running both end here, with the message on standard error and
// exit code 1.
int main(int argc, char** argv) {
  try {
    return run(parse_options(argc, argv));
  } catch (const std::exception& error) {
    fmt::print(stderr, "{}\n", error.what());
    return 1;
  }
}
