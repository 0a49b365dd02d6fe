// quenmire_bench: renders a scene with the program's own components in a
// real window for a number of frames, from a fixed or moving camera, and
// reports CPU and per-pass GPU times; optionally writes the last presented
// image to a PNG file.
#define GLFW_INCLUDE_NONE
// On Windows the Vulkan header brings in windows.h, which must come before
// FreeImage.h: without it FreeImage declares Windows' types itself.
#include <vulkan/vulkan.h>
#include <FreeImage.h>
#include <GLFW/glfw3.h>
#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <array>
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
#include <variant>
#include <vector>

#include "app/camera.h"
#include "app/window.h"
#include "camera/camera_path_table.h"
#include "core/context.h"
#include "core/device.h"
#include "renderer/pipeline_table.h"
#include "renderer/renderer.h"
#include "scene/scene.h"
#include "scene/scene_loader.h"
#include "shaders/constants.h"

namespace {

using qm::Renderer;

// The text goes to standard output for --help and is appended to the error for an unknown option.
// It repeats the defaults set in Options and the 105.5 s that path_duration() sums from the camera
// table, so a change there has to be made here too.
constexpr const char* USAGE = R"(usage: quenmire_bench [options]
Renders a glTF scene in a window for a number of frames and reports the
median frame, CPU and per-pass GPU times on standard error; run it from the
repository root (shaders are read from ./src/shaders/bin). Numbers are
decimal; a count is a whole number of 0 or more.
  --scene PATH          .gltf or .glb file (default
                        assets/forest_new/forest_leaves_twofaced.gltf), shown
                        as it is (its y axis up only with --y-up)
  --y-up                turn the scene from glTF's y-up into the world's z-up,
                        as the program does with a scene of the user's
                        (default: as it is)
  --width W --height H  window size, counts of 1 or more (default 1920 x 1080)
  --frames N            frames to render, a count (default 100); with more
                        than 10 the summary leaves out the first 5
  --factor F            upscale factor, 1.0 or more (default 2.0)
  --bypass              copy instead of upscaling (default: upscale)
  --camera path:T       the camera path frozen at T seconds (the path lasts
                        105.5 s and loops)
  --camera pose:X,Y,Z,YAW,PITCH
                        the fly camera at a fixed pose (position, then yaw
                        and pitch in degrees)
  --camera frame        the fly camera placed as the program places it for a
                        scene of the user's: the scene fills the view
                        (default: the camera moves along the path)
  --path-start T        moving along the path from T seconds (default 0)
  --path-speed S        path seconds per frame when moving (default 1/60)
  --toggle K            shading toggle K on: 0, 1, 2, shift2 or 3; repeatable
                        (default: all off)
  --fog                 fog flag on (default off)
  --reset               reset the upscaler history on every frame (default:
                        only when a factor changes)
  --at N:ACTION         before frame N (a count): factor=F, bypass, size=WxH,
                        fog, toggle=K; repeatable
  --capture FILE        write the last presented image as PNG (default: none)
  --json                one JSON line per frame on standard output
  --stats               print the renderer's statistics line every frame
  --config SPEC         repeatable: render the configurations in turn, moving
                        along the path, and report each one's medians; SPEC
                        is a comma list of factor=F (upscaled), native
                        (factor 1.0, bypass), shaders=DIR (pipelines from the
                        SPIR-V files in DIR), variant=NAME (bench-only
                        shader variants, below) and empty (no draws: every
                        pass does only its fixed work); takes no --camera
                        or --at
  --run N               frames per turn of a configuration, 2 or more
                        (default 3); the first frame of a turn settles and is
                        not counted
  --spread              with --config: the cycles (one turn of every
                        configuration) start at times spread evenly over the
                        whole path, each turn of a cycle at the same time
  --help                this text
Bench-only variants (variant=NAME; the program's other shaders unchanged):
  shadow-alpha-off      foliage shadows without the alpha test (the opaque
                        shadow fragment program)
  shadow-outside        the shadow vertex program does all its work but puts
                        every vertex outside the cascade (nothing rasterised)
  shadow-null           a shadow vertex program that reads nothing and puts
                        every vertex outside the cascade
  prepass-outside       the same for the prepass (the main pass then shades
                        nothing, the cascades fall back to their empty range)
  prepass-null          a prepass vertex program that reads nothing
  main-outside          the main pass vertex program puts every vertex outside
  esm-copy              both ESM passes copy their source texel instead of
                        blurring (same dispatches, groups and images)
)";

// A change asked for with --at. The action stays text until its frame comes, when apply_action
// parses it, so a misspelt one stops the run at that frame and not at the start.
struct Action {
  uint32_t frame = 0;
  std::string what;
};

// One configuration of --config.
struct Config {
  // The SPEC text as given, which names the configuration in the summary and in the JSON lines.
  std::string label;
  float factor = 2.0f;
  bool bypass = false;
  // At most one of shaders and variant is set; parse_config rejects a SPEC with both.
  std::optional<std::filesystem::path> shaders;
  std::optional<std::string> variant;
  bool empty = false;
  // Filled in by run(), not by parse_config. Configurations whose shaders come from the same
  // directory share one index.
  size_t pipeline_set = 0;  // index into the bench's pipeline sets
};

struct Options {
  std::filesystem::path scene = "assets/forest_new/forest_leaves_twofaced.gltf";
  uint32_t width = 1920;
  uint32_t height = 1080;
  uint32_t frames = 100;
  float factor = 2.0f;
  bool bypass = false;
  // When set, the path camera stands still at this time; when unset, the camera starts from
  // path_start and moves.
  std::optional<float> fixed_path_time;
  // In the order x, y, z, yaw, pitch, which run() relies on when it fills the fly camera.
  std::optional<std::array<float, 5>> pose;
  // Looked at before pose, so with both given the camera is framed on the scene.
  bool frame = false;  // --camera frame
  bool y_up = false;
  float path_start = 0.0f;
  // Path seconds per rendered frame and not per second of wall time, so a given frame number shows
  // the same view on a fast and on a slow machine.
  float path_speed = 1.0f / 60.0f;
  std::array<int32_t, TOGGLE_COUNT> toggles{};  // as FrameInfo::toggles
  bool fog = false;
  bool reset = false;
  std::vector<Action> actions;
  std::optional<std::filesystem::path> capture;
  bool json = false;
  bool stats = false;
  std::vector<Config> configs;  // --config
  // Frames per turn. The first one of a turn is not counted, so a turn of 3 gives 2 measured
  // frames.
  uint32_t run = 3;
  bool spread = false;
};

// Ends the run by an exception that main prints and turns into exit code 1. Unwinding runs the
// destructors on the way, which is how the temporary shader directory goes away on errors too.
// Being noreturn, it may stand at the end of a function that has to return a value.
[[noreturn]] void fail(const std::string& message) {
  throw std::runtime_error(fmt::format("[ERROR][quenmire_bench] {}", message));
}

float parse_float(std::string_view text) {
  try {
    size_t used = 0;
    const float value = std::stof(std::string(text), &used);
    // stof stops at the first character that does not fit and reports how many it used: "2.0x"
    // uses 3 of 4 characters and is rejected here.
    if (used != text.size()) fail(fmt::format("not a number: '{}'", text));
    return value;
  } catch (const std::logic_error&) {
    // stof's invalid_argument and out_of_range are both logic_errors and end here. The
    // runtime_error that fail throws inside the try block is not one, so it passes this handler
    // and is not wrapped again.
    fail(fmt::format("not a number: '{}'", text));
  }
}

uint32_t parse_count(std::string_view text) {
  const float value = parse_float(text);
  if (value < 0.0f || value != float(uint32_t(value))) fail(fmt::format("not a count: '{}'", text));
  return uint32_t(value);
}

// Keeps empty parts and returns at least one part: "1,,2" gives "1", "" and "2", and an empty text
// gives one empty part. The parts are views into the caller's text, which has to outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(separator, start);
    // For the last part end is npos, and the count npos - start is cut by substr to what is left
    // of the text.
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// Shared by --toggle and the toggle= action, so both know the same names. The result is an index
// into the toggles array of Options and of FrameInfo, not the number in the name.
size_t toggle_index(std::string_view name) {
  if (name == "0") return qm::FrameInfo::OCCLUSION_ONLY;
  if (name == "1") return qm::FrameInfo::NO_SUN_SHADOWS;
  if (name == "2") return qm::FrameInfo::CASCADE_COLOURS;
  if (name == "shift2") return qm::FrameInfo::SHADING_NORMALS;
  if (name == "3") return qm::FrameInfo::NO_POINT_LIGHTS;
  fail(fmt::format("unknown toggle '{}'", name));
}

// Items take effect from left to right, so a later one replaces what an earlier one set in the
// same field: "factor=1.5,native" ends at factor 1.0 with bypass on. An empty SPEC gives one empty
// item and fails as an unknown one. pipeline_set is left at 0 for run() to fill.
Config parse_config(std::string_view text) {
  Config config;
  config.label = std::string(text);
  for (std::string_view item : split(text, ',')) {
    if (item.starts_with("factor=")) {
      config.factor = parse_float(item.substr(7));
      // Written as a negated comparison so that NaN, which stof can return, is rejected as well:
      // each ordered comparison with NaN is false.
      if (!(config.factor >= 1.0f)) fail(fmt::format("factor must be at least 1 in '{}'", text));
    } else if (item == "native") {
      config.factor = 1.0f;
      config.bypass = true;
    } else if (item.starts_with("shaders=")) {
      config.shaders = std::string(item.substr(8));
    } else if (item.starts_with("variant=")) {
      config.variant = std::string(item.substr(8));
    } else if (item == "empty") {
      config.empty = true;
    } else {
      fail(fmt::format("unknown configuration item '{}' in '{}'", item, text));
    }
  }
  // Both choose the one directory the pipelines are made from, so a configuration can have one of
  // them at most.
  if (config.shaders && config.variant) fail(fmt::format("'{}': shaders= and variant= do not combine", text));
  return config;
}

Options parse_options(int argc, char** argv) {
  // Searched for in a pass of its own, so that --help works even after an option that would fail
  // below.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help") {
      std::fputs(USAGE, stdout);
      std::exit(0);
    }
  }
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Takes the argument after the option and moves the loop's index onto it, so the loop does not
    // read the value as an option of its own. A branch must call it exactly once per value; arg
    // still names the option for the error message.
    const auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) fail(fmt::format("{} needs a value", arg));
      return argv[++i];
    };
    if (arg == "--scene") {
      options.scene = std::string(value());
    } else if (arg == "--y-up") {
      options.y_up = true;
    } else if (arg == "--width") {
      options.width = parse_count(value());
    } else if (arg == "--height") {
      options.height = parse_count(value());
    } else if (arg == "--frames") {
      options.frames = parse_count(value());
    } else if (arg == "--factor") {
      options.factor = parse_float(value());
      // The negated form turns NaN away too, as in parse_config.
      if (!(options.factor >= 1.0f)) fail("--factor must be at least 1");
    } else if (arg == "--bypass") {
      options.bypass = true;
    } else if (arg == "--camera") {
      const std::string_view camera = value();
      if (camera.starts_with("path:")) {
        options.fixed_path_time = parse_float(camera.substr(5));
      } else if (camera == "frame") {
        options.frame = true;
      } else if (camera.starts_with("pose:")) {
        const auto parts = split(camera.substr(5), ',');
        // split keeps empty parts, so "pose:1,2,,0,0" has five parts and passes this check; the
        // empty one then fails in parse_float.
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
      options.toggles[toggle_index(value())] = 1;
    } else if (arg == "--fog") {
      options.fog = true;
    } else if (arg == "--reset") {
      options.reset = true;
    } else if (arg == "--at") {
      const std::string_view at = value();
      const size_t colon = at.find(':');
      if (colon == std::string_view::npos) fail("--at needs N:ACTION");
      // Cuts at the first colon and checks the frame number alone. The list keeps the order of the
      // command line, and actions for the same frame are applied in that order.
      options.actions.push_back({parse_count(at.substr(0, colon)), std::string(at.substr(colon + 1))});
    } else if (arg == "--capture") {
      options.capture = std::string(value());
    } else if (arg == "--json") {
      options.json = true;
    } else if (arg == "--stats") {
      options.stats = true;
    } else if (arg == "--config") {
      options.configs.push_back(parse_config(value()));
    } else if (arg == "--run") {
      options.run = parse_count(value());
      // With turns of one frame no frame would be counted, and every median of the configurations
      // would be 0.
      if (options.run < 2) fail("--run needs at least 2 frames (the first of a turn is not counted)");
    } else if (arg == "--spread") {
      options.spread = true;
    } else {
      fail(fmt::format("unknown option '{}'\n{}", arg, USAGE));
    }
  }
  // The height divides the width for the aspect ratio in run(), so zero has to be stopped here.
  if (options.width == 0 || options.height == 0) fail("--width and --height must be positive");
  // With --config the loop computes the camera's place from the frame number and sets factor and
  // bypass at each switch, so a fixed camera would be overwritten and an action would disturb the
  // comparison.
  if (!options.configs.empty() && (options.fixed_path_time || options.pose || options.frame || !options.actions.empty())) {
    fail("--config moves along the path and takes no --camera or --at");
  }
  if (options.spread && options.configs.empty()) fail("--spread needs --config");
  return options;
}

// The path camera after t seconds from the start of the path. One update
// carries over at most one lap of the path, so long times go in short steps.
void advance_path(qm::PathCamera& camera, qm::Window& window, float seconds) {
  constexpr float STEP = 0.5f;  // shorter than every segment
  // For example, 1.2 s go as steps of 0.5, 0.5 and a last one of 0.2.
  while (seconds > STEP) {
    camera.update(window, STEP);
    seconds -= STEP;
  }
  // Runs for 0 seconds as well, so the camera gets an update even where the path time stays the
  // same, as after place_on_path has rewound it to the start.
  camera.update(window, seconds);
}

// Expects four bytes per pixel, the top row first and no padding between rows. The colour bytes
// are copied without conversion and the alpha byte is dropped, as the image has 24 bits per pixel.
void write_png(const qm::Capture& capture, const std::filesystem::path& path) {
  // The format decides which source byte is red. Any format outside these four is rejected before
  // the bitmap is allocated.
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
    // Widening y first makes the whole product 64 bits wide on a 64-bit build, so a large image
    // does not overflow the offset.
    const uint8_t* source = capture.pixels.data() + size_t(y) * width * 4;
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t* p = source + 4 * x;
      // FreeImage's byte order depends on the platform, and its FI_RGBA constants give each
      // channel's place. For a BGRA source red is byte 2 and blue byte 0; for RGBA they are the
      // other way round.
      row[3 * x + FI_RGBA_RED] = bgra ? p[2] : p[0];
      row[3 * x + FI_RGBA_GREEN] = p[1];
      row[3 * x + FI_RGBA_BLUE] = bgra ? p[0] : p[2];
    }
  }
  // The result is kept until the bitmap is unloaded, since fail throws and would leave the bitmap
  // allocated.
  const bool saved = FreeImage_Save(FIF_PNG, bitmap, path.string().c_str(), PNG_DEFAULT) != 0;
  FreeImage_Unload(bitmap);
  if (!saved) fail(fmt::format("could not write '{}'", path.string()));
}

// Takes a copy because it sorts. An empty list gives 0, which the summaries print when no GPU
// times arrived. An even count takes the mean of the middle two: 1, 4, 2, 3 sorts to 1, 2, 3, 4
// and gives 2.5.
double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : 0.5 * (values[middle - 1] + values[middle]);
}

// Filled in two stages: the loop in run() writes the times and the configuration, and the GPU
// times are added after the loop by frame number.
struct FrameRecord {
  double frame_ms = 0.0;  // wall time of the loop iteration
  double cpu_ms = 0.0;    // Renderer::render without its waits
  // Stays empty for a frame the renderer gave no timings for. The summaries leave such a frame out
  // of the GPU medians.
  std::optional<qm::FrameTimings> gpu;
  size_t config = 0;     // --config: the configuration it rendered
  bool counted = true;   // --config: false for the first frame of a turn
};

// Called before the frame is rendered. What it changes stays in force for the frames after it,
// except reset_history, which run() sets anew for each frame. An action text is checked here for
// the first time, so a wrong one throws in the middle of the run.
void apply_action(const Action& action, Renderer& renderer, qm::FrameInfo& frame_info, qm::Window& window) {
  const std::string_view what = action.what;
  if (what.starts_with("factor=")) {
    renderer.set_upscale_factor(parse_float(what.substr(7)));
    frame_info.reset_history = true;
  } else if (what == "bypass") {
    // The flag is flipped but the factor goes to 1.0 both ways, so a second bypass runs the
    // upscaler at factor 1.0 until a factor= action changes it.
    renderer.set_upscale_factor(1.0f);
    frame_info.bypass_upscaler = !frame_info.bypass_upscaler;
  } else if (what.starts_with("size=")) {
    const auto parts = split(what.substr(5), 'x');
    if (parts.size() != 2) fail(fmt::format("bad size in '{}'", what));
    const int width = int(parse_count(parts[0]));
    const int height = int(parse_count(parts[1]));
    glfwSetWindowSize(window.glfw_handle(), width, height);
    // The X server applies the size in its own time; until it has, an acquire
    // may find the swapchain out of date and the frame would be skipped. Wait
    // (for at most two seconds) until the framebuffer has the size, so frame N
    // is drawn at it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // The size is read at least once, after one round of events, because the framebuffer size
    // follows from events that the wait handles. Each wait lasts 10 ms at most. If the deadline
    // passes first, the run goes on with the size the window has.
    int current_width = 0;
    int current_height = 0;
    do {
      glfwWaitEventsTimeout(0.01);
      glfwGetFramebufferSize(window.glfw_handle(), &current_width, &current_height);
    } while ((current_width != width || current_height != height) && std::chrono::steady_clock::now() < deadline);
    // The loop's own check for a resized framebuffer came before the actions, so without this call
    // the resize would wait for the next frame.
    renderer.resize();
  } else if (what == "fog") {
    frame_info.fog_flag = !frame_info.fog_flag;
  } else if (what.starts_with("toggle=")) {
    auto& toggle = frame_info.toggles[toggle_index(what.substr(7))];
    // Flips between 0 and 1, the two values that --toggle and this line store.
    toggle = 1 - toggle;
  } else {
    fail(fmt::format("unknown action '{}'", what));
  }
}

// Writes one object per line. A frame without GPU times gets an empty gpu_ms object and a total of
// 0, and the config and counted fields appear with --config alone.
void print_json(uint32_t frame, const FrameRecord& record, const Options& options) {
  std::string passes;
  if (record.gpu) {
    for (uint32_t pass = 0; pass < qm::PASS_COUNT; ++pass) {
      passes += fmt::format("{}\"{}\":{:.4f}", pass == 0 ? "" : ",", qm::PASS_NAMES[pass], record.gpu->pass_ms[pass]);
    }
  }
  const std::string config =
      options.configs.empty()
          ? std::string()
          : fmt::format(",\"config\":\"{}\",\"counted\":{}", options.configs[record.config].label, record.counted);
  // Doubled braces stand for literal ones in a fmt format string, so {{{}}} puts the list of
  // passes between a pair of braces.
  fmt::print("{{\"frame\":{},\"frame_ms\":{:.4f},\"cpu_ms\":{:.4f},\"gpu_ms\":{{{}}},\"gpu_total_ms\":{:.4f}{}}}\n",
             frame, record.frame_ms, record.cpu_ms, passes, record.gpu ? record.gpu->total_ms : 0.0, config);
}

void print_summary(const std::vector<FrameRecord>& records, const Renderer& renderer) {
  // The first frames build caches and fill the pipeline; leave them out.
  const size_t skip = records.size() > 10 ? 5 : 0;
  // With 100 records this reads "frames 5 to 99 of 100", as frames are numbered from 0.
  const std::string counted =
      skip > 0 ? fmt::format("frames {} to {} of {}: the first {} build caches and fill the pipeline", skip,
                             records.size() - 1, records.size(), skip)
               : "every frame: with 10 or fewer none is left out";
  std::vector<double> frame_ms, cpu_ms, total_ms;
  std::array<std::vector<double>, qm::PASS_COUNT> pass_ms;
  for (size_t i = skip; i < records.size(); ++i) {
    frame_ms.push_back(records[i].frame_ms);
    cpu_ms.push_back(records[i].cpu_ms);
    // A frame without GPU times still counts for the wall and CPU medians. The number of frames in
    // the printed line is therefore theirs and may be larger than the number behind the GPU
    // median.
    if (!records[i].gpu) continue;
    total_ms.push_back(records[i].gpu->total_ms);
    for (uint32_t pass = 0; pass < qm::PASS_COUNT; ++pass) pass_ms[pass].push_back(records[i].gpu->pass_ms[pass]);
  }
  std::string passes;
  for (uint32_t pass = 0; pass < qm::PASS_COUNT; ++pass) {
    passes += fmt::format(" {} {:.2f}", qm::PASS_NAMES[pass], median(pass_ms[pass]));
  }
  // Goes to standard error, which leaves standard output to the JSON lines. The sizes are the
  // renderer's at the end of the run, after any --at action. The floor of 1e-9 keeps the division
  // defined when there are no frames and the medians are 0.
  fmt::print(stderr,
             "display {}x{} render {}x{}: median frame {:.2f} ms, render() CPU {:.3f} ms ({:.1f} %), GPU {:.2f} ms "
             "over {} frames ({})\n  GPU per pass (ms):{}\n",
             renderer.display_size.width, renderer.display_size.height, renderer.current_render_size.width,
             renderer.current_render_size.height, median(frame_ms), median(cpu_ms),
             100.0 * median(cpu_ms) / std::max(median(frame_ms), 1e-9), median(total_ms), frame_ms.size(), counted,
             passes);
}

// Per-configuration medians of --config over the counted frames, and the
// ratios of each configuration's GPU frame to the last configuration's.
void print_alternate_summary(const std::vector<FrameRecord>& records, const Options& options, VkExtent2D display) {
  // The total and each pass have medians of their own, taken from different frames perhaps, so the
  // passes need not add up to the total.
  struct Medians {
    double total = 0.0;
    std::array<double, qm::PASS_COUNT> pass{};
    size_t frames = 0;
  };
  std::vector<Medians> medians(options.configs.size());
  for (size_t c = 0; c < options.configs.size(); ++c) {
    std::vector<double> total_ms;
    std::array<std::vector<double>, qm::PASS_COUNT> pass_ms;
    for (const FrameRecord& record : records) {
      // Leaves out other configurations' frames, the settling first frame of each turn and frames
      // without GPU times.
      if (record.config != c || !record.counted || !record.gpu) continue;
      total_ms.push_back(record.gpu->total_ms);
      for (uint32_t pass = 0; pass < qm::PASS_COUNT; ++pass) pass_ms[pass].push_back(record.gpu->pass_ms[pass]);
    }
    medians[c].total = median(total_ms);
    medians[c].frames = total_ms.size();
    for (uint32_t pass = 0; pass < qm::PASS_COUNT; ++pass) medians[c].pass[pass] = median(pass_ms[pass]);
  }
  const auto pass = [](const Medians& m, qm::Pass p) { return m.pass[uint32_t(p)]; };
  for (size_t c = 0; c < options.configs.size(); ++c) {
    const Config& config = options.configs[c];
    const Medians& m = medians[c];
    // Computed from the configuration's factor, since the renderer holds the render size of the
    // one it drew last.
    const VkExtent2D render = qm::render_size(display, config.factor);
    std::string passes;
    for (uint32_t p = 0; p < qm::PASS_COUNT; ++p) passes += fmt::format(" {} {:.2f}", qm::PASS_NAMES[p], m.pass[p]);
    // The sum of two medians, not the median of the per-frame sums.
    const double shadow_esm = pass(m, qm::Pass::shadow) + pass(m, qm::Pass::esm);
    fmt::print(stderr,
               "[{}] display {}x{} render {}x{}: median GPU {:.2f} ms over {} frames\n  GPU per pass (ms):{}\n"
               "  shadow + esm {:.2f} ms ({:.1f} % of the frame), upscale {:.1f} %\n",
               config.label, display.width, display.height, render.width, render.height, m.total, m.frames, passes,
               shadow_esm, 100.0 * shadow_esm / std::max(m.total, 1e-9),
               100.0 * pass(m, qm::Pass::upscale) / std::max(m.total, 1e-9));
  }
  // The last --config is the reference, so a baseline belongs at the end of the command line. With
  // a single configuration the loop below does not run.
  const Medians& last = medians.back();
  for (size_t c = 0; c + 1 < options.configs.size(); ++c) {
    const Medians& m = medians[c];
    // The frame as it would be with the upscale pass at 12 % of it.
    const double at_12 = (m.total - pass(m, qm::Pass::upscale)) / 0.88;
    fmt::print(stderr, "[{}] / [{}]: GPU frame ratio {:.3f}; with the upscale pass at 12 % of the frame {:.3f}\n",
               options.configs[c].label, options.configs.back().label, m.total / std::max(last.total, 1e-9),
               at_12 / std::max(last.total, 1e-9));
  }
}

// ------------------------------------------------------------ shader variants

const std::filesystem::path PROGRAM_SHADERS = qm::SHADER_DIRECTORY;
// The build defines this path. The variant links point at it as it stands, and a relative link
// target is resolved from the link's own directory, so it has to be absolute.
const std::filesystem::path BENCH_SHADERS = QM_BENCH_SHADER_DIR;

// The files a bench-only variant puts in place of the program's: program file
// name -> SPIR-V file.
std::vector<std::pair<std::string, std::filesystem::path>> variant_files(std::string_view name) {
  const auto bench = [](const char* file) { return BENCH_SHADERS / file; };
  // Made absolute because the result becomes the target of a link in the temporary directory,
  // where a path relative to the working directory would lead nowhere.
  const auto program = [](const char* file) { return std::filesystem::absolute(PROGRAM_SHADERS / file); };
  // The alpha-tested program's file name gets the opaque program's code, so the pipelines are
  // created as usual and no bench shader is needed.
  if (name == "shadow-alpha-off") return {{"shadow_pass_discard.frag.spv", program("shadow_pass.frag.spv")}};
  if (name == "shadow-outside") return {{"shadow_pass.vert.spv", bench("shadow_outside.vert.spv")}};
  if (name == "shadow-null") return {{"shadow_pass.vert.spv", bench("shadow_null.vert.spv")}};
  if (name == "prepass-outside") return {{"prepass.vert.spv", bench("prepass_outside.vert.spv")}};
  if (name == "prepass-null") return {{"prepass.vert.spv", bench("prepass_null.vert.spv")}};
  if (name == "main-outside") return {{"mesh_draw.vert.spv", bench("mesh_draw_outside.vert.spv")}};
  if (name == "esm-copy") {
    return {{"esm_first_pass.comp.spv", bench("esm_copy_first.comp.spv")},
            {"esm_second_pass.comp.spv", bench("esm_copy_second.comp.spv")}};
  }
  fail(fmt::format("unknown variant '{}'", name));
}

// A shader directory under `root` for the variant: links to every file of
// the program's shader directory, the variant's files in place of theirs.
std::filesystem::path make_variant_directory(const std::filesystem::path& root, std::string_view name) {
  // The pipelines are created from one directory, so it has to offer the unchanged shaders beside
  // the replaced ones. Links do this without copying the files.
  const std::filesystem::path directory = root / name;
  if (std::filesystem::exists(directory)) return directory;  // a variant named twice
  std::filesystem::create_directories(directory);
  for (const auto& entry : std::filesystem::directory_iterator(PROGRAM_SHADERS)) {
    std::filesystem::create_symlink(std::filesystem::absolute(entry.path()), directory / entry.path().filename());
  }
  for (const auto& [file, source] : variant_files(name)) {
    // Checked first because a link to a file that does not exist would be created without an
    // error.
    if (!std::filesystem::is_regular_file(source)) fail(fmt::format("variant file '{}' not found", source.string()));
    // The link made by the loop above has to go first, as create_symlink fails on a name that
    // exists. Removing a link leaves the program's shader file alone.
    std::filesystem::remove(directory / file);
    std::filesystem::create_symlink(source, directory / file);
  }
  return directory;
}

using PipelineSet = std::array<qm::Pipeline, qm::PIPELINES.size()>;

// Exchanges the renderer's pipelines with the set's, one per row of the
// pipeline table. The bench keeps every set but the active one; the active
// set's slots hold empty pipelines.
void swap_pipelines(Renderer& renderer, PipelineSet& set) {
  // Slot k belongs to row k of the table. A second call with the same set undoes the first, so the
  // active set has to go back into its own slot before another one comes in; otherwise the sets
  // would trade places.
  for (size_t k = 0; k < qm::PIPELINES.size(); ++k) std::swap(renderer.*qm::PIPELINES[k].member, set[k]);
}

// Removes the variant directories when the run ends.
struct TemporaryDirectory {
  // Stays empty without --config, and the destructor then removes nothing.
  std::filesystem::path path;
  ~TemporaryDirectory() {
    std::error_code ignored;
    // Errors are ignored because a destructor must not throw, least of all while another exception
    // unwinds. remove_all deletes the links and not the files they point at.
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

// The frame's switches without any draws.
qm::FrameInfo empty_frame(const qm::FrameInfo& info) {
  // Works on a copy, so the other configurations keep the draws of the shared frame description.
  qm::FrameInfo empty = info;
  empty.draws.clear();
  empty.foliage_draws.clear();
  return empty;
}

// Used to fold a time into one lap and to spread the cycles of --spread over the path.
float path_duration() {
  float total = 0.0f;
  for (const qm::CameraPathSegment& segment : qm::BUILT_IN_CAMERA_PATH) total += segment.duration;
  return total;
}

// The path camera at `seconds` from the start of the path.
void place_on_path(qm::PathCamera& camera, qm::Window& window, float seconds) {
  // Rewinds and walks forward from the start, so the place follows from the time alone and not
  // from the frame before. That gives every configuration the same views. On a path of 105.5 s a
  // time of 110 s is folded to 4.5 s.
  camera.segment_index = 0;
  camera.segment_time = 0.0f;
  advance_path(camera, window, std::fmod(seconds, path_duration()));
}

// The window comes first because the context is made from its handle. Locals are destroyed in
// reverse order, so the pipeline sets and the scene go before the renderer, and the window goes
// last; keep that in mind when moving a declaration.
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
  // The root node is turned before the loader and build_frame_info work on the scene, so the
  // bounds and draws they use should not be taken earlier than this.
  if (const auto* handle = std::get_if<qm::NodeHandle>(&root); handle && options.y_up) {
    scene.node(*handle).transform = qm::Y_UP_TO_Z_UP;
  }
  loader.load_scene(scene);
  if (const auto* failure = std::get_if<qm::GltfImportFailure>(&root)) {
    fail(fmt::format("could not import '{}' (error {}: {})", options.scene.string(), uint32_t(failure->error),
                     qm::describe(*failure)));
  }
  loader.upload_scene(scene);
  // Built once and used for every frame. The code below changes its switches but not its draws.
  qm::FrameInfo frame_info = scene.build_frame_info();
  frame_info.toggles = options.toggles;
  frame_info.fog_flag = options.fog;
  frame_info.bypass_upscaler = options.bypass;

  qm::PathCamera path_camera(
      std::vector<qm::CameraPathSegment>(qm::BUILT_IN_CAMERA_PATH.begin(), qm::BUILT_IN_CAMERA_PATH.end()));
  qm::FlyCamera fly_camera;
  const bool use_fly = options.pose.has_value() || options.frame;
  if (options.frame) {
    frame_scene(fly_camera, scene.bounds, float(options.width) / float(options.height));
  } else if (use_fly) {
    fly_camera.position = {(*options.pose)[0], (*options.pose)[1], (*options.pose)[2]};
    fly_camera.yaw = (*options.pose)[3];
    fly_camera.pitch = (*options.pose)[4];
  } else {
    // --camera path:T gives the time if present, otherwise --path-start does. With --config the
    // loop places the camera anew on each frame.
    advance_path(path_camera, window, options.fixed_path_time.value_or(options.path_start));
  }

  // --config: one pipeline set per distinct shader directory, set 0 the
  // program's own.
  std::vector<Config> configs = options.configs;
  TemporaryDirectory variant_root;
  // Holds one entry, the empty path, for the program's own shaders. A configuration with neither
  // shaders= nor variant= looks for the empty path and so finds set 0. This list and pipeline_sets
  // grow together and share their indices.
  std::vector<std::filesystem::path> set_directories{{}};
  std::vector<PipelineSet> pipeline_sets(1);
  std::optional<size_t> active_config;
  if (!configs.empty()) {
    // The process number keeps two benches running at the same time out of each other's
    // directories.
    variant_root.path = std::filesystem::temp_directory_path() / fmt::format("quenmire_bench_{}", ::getpid());
    // Parks the program's pipelines in slot 0. The renderer is then left with empty ones, as it is
    // after each swap in the loop below, until the first turn puts a set in.
    swap_pipelines(renderer, pipeline_sets[0]);
    for (Config& config : configs) {
      std::filesystem::path directory;
      if (config.variant) directory = make_variant_directory(variant_root.path, *config.variant);
      if (config.shaders) directory = *config.shaders;
      const auto known = std::find(set_directories.begin(), set_directories.end(), directory);
      // For a new directory this is the current length of the list, the index that the push_back
      // below gives it. Three configurations with no shaders, a variant and no shaders get the
      // sets 0, 1 and 0.
      config.pipeline_set = size_t(known - set_directories.begin());
      if (known != set_directories.end()) continue;
      set_directories.push_back(directory);
      renderer.create_pipelines(directory);
      swap_pipelines(renderer, pipeline_sets.emplace_back());
    }
  }
  // The lower bound of 1 keeps the divisor below from being 0 when there is no --config.
  const uint32_t cycle_frames = options.run * uint32_t(std::max<size_t>(configs.size(), 1));
  // Rounded up, so a cycle cut short by the end of the run counts. With 100 frames, two
  // configurations and 3 frames per turn a cycle has 6 frames, and (100 + 5) / 6 gives 17 cycles,
  // the last with 4 frames.
  const uint32_t cycles = (options.frames + cycle_frames - 1) / cycle_frames;

  std::vector<FrameRecord> records(options.frames);
  using clock = std::chrono::steady_clock;
  auto last = clock::now();
  // The first frame has no measured time before it, so the renderer is given 1/60 s; later frames
  // get the time of the frame before.
  float frame_time = 1.0f / 60.0f;
  for (uint32_t frame = 0; frame < options.frames; ++frame) {
    window.poll_events();
    if (window.input->framebuffer_resized) renderer.resize();
    // Set anew on each frame, before the actions and the switch of configuration, which may turn
    // it on for this frame.
    frame_info.reset_history = options.reset || frame == 0;
    for (const Action& action : options.actions) {
      if (action.frame == frame) apply_action(action, renderer, frame_info, window);
    }
    if (!configs.empty()) {
      // Cycle k renders every configuration in turn, each turn from the same
      // path time on; the first frame of a turn settles after the switch.
      const uint32_t cycle = frame / cycle_frames;
      // With 3 frames per turn and two configurations, frame 10 is in cycle 10 / 6 = 1,
      // configuration 4 / 3 = 1 and turn frame 10 % 3 = 1, so it is counted.
      const size_t c = (frame % cycle_frames) / options.run;
      const uint32_t turn_frame = frame % options.run;
      // An empty active_config differs from every index, so the first frame goes through the
      // switch as well.
      if (c != active_config) {
        const Config& config = configs[c];
        if (!active_config || configs[*active_config].pipeline_set != config.pipeline_set) {
          // The old set returns to its slot before the new one comes in. Configurations that share
          // a set skip both swaps.
          if (active_config) swap_pipelines(renderer, pipeline_sets[configs[*active_config].pipeline_set]);
          swap_pipelines(renderer, pipeline_sets[config.pipeline_set]);
        }
        if (!active_config || renderer.upscale_factor() != config.factor) renderer.set_upscale_factor(config.factor);
        frame_info.bypass_upscaler = config.bypass;
        // The upscaler's history comes from the configuration before, with other settings, and
        // must not flow into this one's frames.
        frame_info.reset_history = true;
        active_config = c;
      }
      // Cycle 4 of 17 starts at 4 * 105.5 / 17 = 24.8 s with --spread. Without it, at 3 frames per
      // turn and 1/60 s per frame, it starts at 12 / 60 = 0.2 s. The start depends on the cycle
      // and not on the configuration.
      const float cycle_start = options.spread ? float(cycle) * path_duration() / float(cycles)
                                               : float(cycle * options.run) * options.path_speed;
      place_on_path(path_camera, window, options.path_start + cycle_start + float(turn_frame) * options.path_speed);
      records[frame].config = c;
      records[frame].counted = turn_frame > 0;
    } else if (use_fly) {
      fly_camera.update(window, 0.0f);
      fly_camera.update_matrices(window);
    } else if (!options.fixed_path_time) {
      // Frame 0 shows the starting place set before the loop, so the path moves from frame 1 on.
      if (frame > 0) advance_path(path_camera, window, options.path_speed);
    } else {
      path_camera.update(window, 0.0f);  // frozen; follows the window's aspect
    }
    // Has to come before the render call of the last frame, which is the one to be captured.
    if (options.capture && frame + 1 == options.frames) renderer.request_capture();
    const bool empty = !configs.empty() && configs[records[frame].config].empty;
    renderer.render(empty ? empty_frame(frame_info) : frame_info,
                    use_fly ? fly_camera.camera_state : path_camera.camera_state, frame_time);

    const auto now = clock::now();
    frame_time = std::chrono::duration<float>(now - last).count();
    last = now;
    // Spans from the end of the previous iteration to the end of this one, so it includes event
    // handling, actions and switches of pipelines.
    records[frame].frame_ms = 1000.0 * double(frame_time);
    records[frame].cpu_ms = renderer.last_cpu_time.total_ms - renderer.last_cpu_time.wait_ms;
  }
  for (const qm::FrameTimings& timings : renderer.take_timings(true)) {
    // Timings are matched by their own frame number and not by their order. The check keeps a
    // number past the last record from writing outside the list.
    if (timings.frame < records.size()) records[timings.frame].gpu = timings;
  }
  if (options.capture) {
    const std::optional<qm::Capture> capture = renderer.take_capture();
    if (!capture) fail("no frame was captured (all frames skipped?)");
    write_png(*capture, *options.capture);
  }
  if (options.json) {
    // Printed after the loop because the GPU times have just been added to the records; this also
    // keeps the printing out of the frame times.
    for (uint32_t frame = 0; frame < records.size(); ++frame) print_json(frame, records[frame], options);
  }
  // The summary goes to standard error: flush the records first, or a reader
  // of both streams finds it in the middle of one.
  std::fflush(stdout);
  if (configs.empty()) {
    print_summary(records, renderer);
  } else {
    // The set of the last configuration goes back to its slot.
    if (active_config) swap_pipelines(renderer, pipeline_sets[configs[*active_config].pipeline_set]);
    print_alternate_summary(records, options, renderer.display_size);
  }
  return 0;
}

}  // namespace

// The options are parsed inside the try block, so a bad one is reported like an error of the run
// itself, and before a window is opened.
int main(int argc, char** argv) {
  try {
    return run(parse_options(argc, argv));
  } catch (const std::exception& error) {
    fmt::print(stderr, "{}\n", error.what());
    return 1;
  }
}
