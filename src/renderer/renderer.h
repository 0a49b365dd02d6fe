#pragma once
// The Renderer: pipelines, render targets and constant data of the frame,
// and the frame itself (prepass, ambient occlusion, depth reduction, shadow
// cascades, ESM blur, main shading, fog, upscale or copy, present).
// renderer.cpp holds its lifecycle, the targets and the frame; passes.cpp
// the pipelines and the pass recorders, each with its own barriers;
// capture.cpp the copy of a presented image; profiler.cpp the timestamps.
#include <vulkan/vulkan.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "camera/camera_state.h"
#include "core/command_buffer.h"
#include "core/ids.h"
#include "core/pipeline.h"
#include "renderer/frame_info.h"
#include "renderer/fsr.h"
#include "renderer/render_math.h"
#include "shaders/gpu_types.h"

namespace qm {

struct Context;

// The frame's passes in recording order, as the profiler reports them: the
// one list from which the Pass enumerators and their names come.
#define QM_FRAME_PASSES(PASS) \
  PASS(prepass) PASS(ssao) PASS(depth_reduce) PASS(cascades) PASS(shadow) PASS(esm) PASS(main) PASS(fog) PASS(upscale) \
  PASS(copy)
#define QM_PASS_ENUMERATOR(name) name,
#define QM_PASS_NAME(name) #name,
enum class Pass : uint32_t { QM_FRAME_PASSES(QM_PASS_ENUMERATOR) };
inline constexpr std::array PASS_NAMES = {QM_FRAME_PASSES(QM_PASS_NAME)};
#undef QM_PASS_ENUMERATOR
#undef QM_PASS_NAME
inline constexpr uint32_t PASS_COUNT = uint32_t(PASS_NAMES.size());

// GPU times of one frame, from timestamps written between the passes.
struct FrameTimings {
  uint32_t frame = 0;
  std::array<double, PASS_COUNT> pass_ms{};
  double total_ms = 0.0;
};

// CPU time of the last Renderer::render call, split into the time spent
// waiting (acquire with its frame-pacing wait, present) and the rest.
struct RenderCpuTime {
  double total_ms = 0.0;
  double wait_ms = 0.0;
};

// A copy of a presented image: display size, the swapchain's format, four
// bytes per pixel in that format's channel order, rows top to bottom.
struct Capture {
  VkExtent2D extent{};
  VkFormat format = VK_FORMAT_UNDEFINED;
  std::vector<uint8_t> pixels;
};

struct Renderer {
  std::shared_ptr<Context> context;

  // Built from the rows of PIPELINES (pipeline_table.h), each of which names
  // its member here. They are destroyed in reverse order of declaration.
  Pipeline prepass_pipeline;
  Pipeline prepass_discard_pipeline;
  Pipeline shadow_pipeline;
  Pipeline shadow_discard_pipeline;
  Pipeline mesh_draw_pipeline;
  Pipeline first_depth_pass_pipeline;
  Pipeline subsequent_depth_pass_pipeline;
  Pipeline write_shadow_matrices_pipeline;
  Pipeline first_esm_pass_pipeline;
  Pipeline second_esm_pass_pipeline;
  Pipeline ssao_pipeline;
  Pipeline fog_pipeline;

  ImageId ss_normals;
  ImageId motion_vectors;
  ImageId ambient_occlusion;
  ImageId ssao_kernel_noise;
  ImageId depth_buffer;
  ImageId shadowmap;
  ImageId esm_tmp_shadowmap;
  ImageId esm_shadowmap;
  ImageId offscreen;
  ImageId fsr_target;

  BufferId ssao_kernel;
  BufferId camera_info_buffer;
  BufferId depth_limits;
  BufferId shadowmap_cascade_data;
  BufferId lights_info;

  Fsr fsr;
  uint32_t frame_counter = 0;

  SamplerId repeat_sampler;
  SamplerId linear_sampler;
  SamplerId no_mip_sampler;

  uint32_t light_count = 0;
  std::array<float, 2> jitter{};
  gpu::mat4 previous_view_projection{};

  // Sizes the size-dependent targets were built for; zero while the window
  // is minimised (the targets of the last non-zero size are kept).
  VkExtent2D display_size{};
  VkExtent2D current_render_size{};
  // Print the statistics line every frame.
  bool print_stats = true;
  RenderCpuTime last_cpu_time;

  // Profiling (off unless enable_profiling): PASS_COUNT + 1 timestamps per
  // frame, one range per frame in flight.
  VkQueryPool query_pool = VK_NULL_HANDLE;
  double timestamp_period_ns = 1.0;
  std::array<std::optional<uint32_t>, CAMERA_SLOT_COUNT> query_frames{};
  std::vector<FrameTimings> finished_timings;

  // Capture of the next presented image (request_capture / take_capture).
  bool capture_requested = false;
  struct PendingCapture {
    ImageId image;
    BufferId buffer;
    VkExtent2D extent{};
    VkFormat format = VK_FORMAT_UNDEFINED;
  };
  std::optional<PendingCapture> pending_capture;

  explicit Renderer(std::shared_ptr<Context> context);
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Returns whether the frame was submitted: false when the swapchain had no
  // image to give (out of date, or no area), and the frame was skipped.
  bool render(const FrameInfo& info, const CameraState& camera, float frame_time);
  // Rebuilds the swapchain and the size-dependent targets.
  void resize();
  void set_upscale_factor(float factor);
  float upscale_factor() const { return current_upscale_factor; }

  // Timestamps around every pass from the next frame on.
  void enable_profiling();
  // Timings of the frames that have finished on the GPU since the last
  // call, in frame order; with wait, also of the frames still in flight.
  std::vector<FrameTimings> take_timings(bool wait);

  // The next rendered frame also copies its presented image into a host
  // buffer; take_capture waits for the GPU and returns it.
  void request_capture() { capture_requested = true; }
  std::optional<Capture> take_capture();

  // Builds the pipelines of PIPELINES (pipeline_table.h) from the SPIR-V
  // files in `directory`, replacing the current ones (the constructor uses
  // the program's shader directory; the bench compares shader variants this
  // way).
  void create_pipelines(const std::filesystem::path& directory);

 private:
  float current_upscale_factor = 2.0f;

  // From the program's shader directory.
  void create_pipelines();
  void create_static_resources();
  void create_resolution_targets();
  void destroy_resolution_targets();
  void upload_static_data(BufferId kernel_staging, BufferId noise_staging, BufferId lights_staging);

  struct FrameTargets {
    ImageId swapchain_image;
    VkExtent2D display{};
    VkExtent2D render{};
    uint32_t slot = 0;
  };
  void record_frame(CommandBuffer& cmd, const FrameInfo& info, const CameraState& camera, float frame_time,
                    const FrameTargets& frame, BufferId camera_staging);
  void record_frame_start_barriers(CommandBuffer& cmd, ImageId swapchain_image);
  void record_prepass(CommandBuffer& cmd, const FrameInfo& info, gpu::DrawPushConstants push, VkExtent2D render);
  void record_ssao(CommandBuffer& cmd, uint32_t slot, VkExtent2D render);
  void record_depth_reduction(CommandBuffer& cmd, VkExtent2D render);
  void record_cascades(CommandBuffer& cmd, uint32_t slot);
  void record_shadow_pass(CommandBuffer& cmd, const FrameInfo& info);
  void record_esm_blur(CommandBuffer& cmd);
  void record_main_pass(CommandBuffer& cmd, const FrameInfo& info, gpu::DrawPushConstants push, VkExtent2D render);
  void record_fog(CommandBuffer& cmd, const FrameInfo& info, uint32_t slot, VkExtent2D render);
  // The image the copy blits onto the swapchain image: the upscaler's output,
  // or the render-size colour when the upscaler is bypassed.
  struct CopySource {
    ImageId image;
    VkExtent2D size{};
  };
  CopySource record_upscale(CommandBuffer& cmd, const FrameInfo& info, const CameraState& camera, float frame_time,
                            const FrameTargets& frame);
  void record_copy(CommandBuffer& cmd, CopySource source, const FrameTargets& frame);
  void record_capture(CommandBuffer& cmd, ImageId source, VkExtent2D source_size, VkExtent2D display);
  // Profiling: nothing unless enable_profiling was called.
  void begin_frame_timestamps(CommandBuffer& cmd, uint32_t slot);
  void write_pass_timestamp(CommandBuffer& cmd, uint32_t slot, Pass pass);
  void write_timestamp(CommandBuffer& cmd, uint32_t slot, uint32_t boundary);
  void collect_timings(uint32_t slot);
};

}  // namespace qm
