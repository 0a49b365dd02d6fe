#include "app/application.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "camera/camera_path_table.h"

namespace qm {
namespace {

// The built-in scene, relative to the working directory.
const std::filesystem::path ASSETS_DIRECTORY = "./assets";
const std::filesystem::path SCENE_FILE = "forest_new/forest_leaves_twofaced.gltf";

int64_t steady_nanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A minimised window has nothing to present to: on some systems its
// framebuffer has no area, on X11 it keeps its size but is iconified.
bool framebuffer_has_area(GLFWwindow* window) {
  if (glfwGetWindowAttrib(window, GLFW_ICONIFIED)) return false;
  int width = 0, height = 0;
  glfwGetFramebufferSize(window, &width, &height);
  return width > 0 && height > 0;
}

[[noreturn]] void fail(const std::string& text) {
  throw std::runtime_error("[ERROR][Application::Application()] " + text);
}

}  // namespace

Application::Application() : Application(LaunchOptions{}) {}

Application::Application(const LaunchOptions& options)
    : window(std::make_unique<Window>(1920, 1080, "Quenmire")),
      context(std::make_shared<Context>(window->native_handle())),
      renderer(std::make_unique<Renderer>(context)),
      scene(std::make_unique<Scene>(context->device)),
      scene_loader(std::make_unique<SceneLoader>(context->device)),
      path_camera(std::vector<CameraPathSegment>(BUILT_IN_CAMERA_PATH.begin(),
                                                 BUILT_IN_CAMERA_PATH.end())) {
  load_scene(options);
  report_state(false);
  last_frame_timestamp = steady_nanoseconds();
}

// Imports the built-in scene or the user's, loads its textures and
// primitives, uploads it and keeps the renderer's input built from it. The
// user's scene is turned from glTF's y-up into the world's z-up unless asked
// not to, and the fly camera starts out framing it.
void Application::load_scene(const LaunchOptions& options) {
  const bool own = options.scene.has_value();
  const std::filesystem::path directory = own ? options.scene->parent_path() : ASSETS_DIRECTORY;
  const std::filesystem::path file = own ? options.scene->filename() : SCENE_FILE;
  const std::filesystem::path scene_path = directory / file;
  if (!own && !std::filesystem::is_directory(ASSETS_DIRECTORY)) {
    fail(fmt::format("assets directory not found: {}", ASSETS_DIRECTORY.string()));
  }
  if (!std::filesystem::is_regular_file(scene_path)) {
    fail(fmt::format("scene file not found: {}", scene_path.string()));
  }
  const std::variant<NodeHandle, GltfImportFailure> root = scene->load_gltf(directory, file);
  if (const NodeHandle* handle = std::get_if<NodeHandle>(&root); handle && own && !options.keep_orientation) {
    scene->node(*handle).transform = Y_UP_TO_Z_UP;
  }
  scene_loader->load_scene(*scene);
  if (const GltfImportFailure* failure = std::get_if<GltfImportFailure>(&root)) {
    fail(fmt::format("could not import {}: {}", scene_path.string(), describe(*failure)));
  }
  scene_loader->upload_scene(*scene);
  frame_info = scene->build_frame_info();
  if (own) {
    fly_mode = true;
    frame_scene(fly_camera, scene->bounds, float(window->get_width()) / float(window->get_height()));
  }
}

int Application::run() {
  if (!running) return 0;
  while (frame()) {
  }
  // The last frames finish here, where a failure (a lost device) is still
  // reported; the destructors' own waits cannot throw.
  context->device->wait_idle();
  return 0;
}

bool Application::frame() {
  const int64_t now = steady_nanoseconds();
  frame_time = float(now - last_frame_timestamp) / 1000000.0f * 0.001f;
  last_frame_timestamp = now;

  window->poll_events();
  // A minimised window has nothing to present to: the loop sleeps until the
  // next event (a restore, a close request, a key) instead of spinning, and
  // resize and render wait until it has an area again; switches set
  // meanwhile (reset_history too) reach the first frame drawn after it.
  if (!framebuffer_has_area(window->glfw_handle())) window->wait_events();
  const bool drawable = framebuffer_has_area(window->glfw_handle());
  if (drawable && window->input->framebuffer_resized) renderer->resize();
  report_state(handle_input());
  if (!fly_mode) path_camera.update(*window, frame_time);
  if (drawable) render(fly_mode ? fly_camera.camera_state : path_camera.camera_state);

  // A close request, or a stop signal from the terminal, ends the loop after
  // the frame in which it was noticed.
  running = running && !glfwWindowShouldClose(window->glfw_handle()) && !platform::stop_requested();
  return running;
}

bool Application::handle_input() {
  const bool rebuilt = switches.apply_keys(*window, *renderer);
  if (window->key_pressed(GLFW_KEY_M)) {
    fly_mode = !fly_mode;
    switches.reset_history = true;
  }
  if (fly_mode) fly_camera.update(*window, frame_time);
  fly_camera.update_matrices(*window);
  return rebuilt;
}

void Application::report_state(bool targets_rebuilt) {
  FrameInfo shown;  // the switches as the renderer receives them
  switches.write_to(shown);
  const ProgramState now{.upscale_factor = renderer->upscale_factor(),
                         .render_size = renderer->current_render_size,
                         .display_size = renderer->display_size,
                         .bypass_upscaler = shown.bypass_upscaler,
                         .fly_mode = fly_mode,
                         .toggles = shown.toggles,
                         .fog_flag = shown.fog_flag,
                         .cursor_captured = window->is_cursor_captured()};
  const std::vector<std::string> lines = state_lines(reported_state, now, targets_rebuilt);
  for (const std::string& line : lines) fmt::print("{}\n", line);
  if (!lines.empty()) std::fflush(stdout);
  reported_state = now;
}

void Application::render(const CameraState& camera) {
  switches.write_to(frame_info);
  if (renderer->render(frame_info, camera, frame_time)) switches.frame_submitted();
}

}  // namespace qm
