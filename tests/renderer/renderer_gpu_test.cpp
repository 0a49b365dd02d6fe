// The Renderer in this process on a real window and device: its targets,
// constant data and per-frame camera records, read back from the GPU.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "app/window.h"
#include "bench_runner.h"
#include "camera/camera_state.h"
#include "core/command_buffer.h"
#include "core/context.h"
#include "core/device.h"
#include "renderer/renderer.h"
#include "gpu_submit.h"
#include "test_camera.h"
#include "validation.h"

namespace {

using qm::gpu::CameraInfo;

// Copies `size` bytes of a GPU buffer into host memory through a temporary host-visible buffer,
// blocking until the copy has run. `size` is in bytes and must not exceed the source buffer. Each
// call makes its own submission, so frames that write the buffer have to be submitted before it.
std::vector<uint8_t> read_buffer(const std::shared_ptr<qm::Device>& device, qm::BufferId buffer, uint32_t size) {
  const qm::BufferId host = device->create_buffer({size, qm::MEMORY_HOST_ACCESS_RANDOM, "test readback"});
  qm_test::submit_and_wait(device, [&](qm::CommandBuffer& cmd) {
    // Makes writes from any earlier stage visible to the copy. Without it the transfer could read
    // the buffer before an upload or a shader store has landed.
    cmd.cmd_barrier(qm::GlobalBarrier{.from = {VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT},
                                      .to = {VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_READ_BIT}});
    cmd.cmd_copy_buffer({buffer, 0, host, 0, size});
    // Waiting for the submission does not by itself make the copied bytes visible to the CPU; this
    // barrier to the host stage does, and the memcpy below depends on it.
    cmd.cmd_barrier(qm::GlobalBarrier{.from = {VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT},
                                      .to = {VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT}});
  });
  std::vector<uint8_t> bytes(size);
  // The bytes have to leave the mapped memory before the buffer is destroyed, because the host
  // pointer belongs to that buffer.
  std::memcpy(bytes.data(), device->get_buffer_host_pointer(host), size);
  device->destroy_buffer(host);
  device->cleanup_resources();
  return bytes;
}

VkExtent2D extent_of(const qm::Device& device, qm::ImageId image) {
  const VkExtent3D e = device.info_image(image).extent;
  return {e.width, e.height};
}

// Width and height are checked separately and the image name goes into the message, so that a
// failure inside a loop over several targets says which one is wrong.
void expect_extent(const qm::Device& device, qm::ImageId image, uint32_t width, uint32_t height) {
  const VkExtent2D e = extent_of(device, image);
  EXPECT_EQ(e.width, width) << device.info_image(image).name;
  EXPECT_EQ(e.height, height) << device.info_image(image).name;
}

using qm_test::camera_at;

// Gives each test its own 1920 x 1080 window and a context on it. The tests create their Renderer
// as a local, so it is gone before TearDown releases the fixture's context and window.
class RendererGpu : public ::testing::Test {
 protected:
  void SetUp() override {
    window = std::make_unique<qm::Window>(1920, 1080, "Quenmire");
    context = std::make_shared<qm::Context>(window->native_handle());
  }
  // The context was built from the window's native handle, so it has to go before the window does.
  void TearDown() override {
    context.reset();
    window.reset();
  }
  // Runs fn and fails on any layer message that is not an artefact of the
  // layer's view of the bindless arrays (see without_bindless_false_positives).
  void expect_silent(const std::function<void()>& fn) {
    // Only messages raised while `fn` runs are collected. Tests that build the Renderer inside
    // `fn` therefore have its construction and destruction checked too, not just the frames in
    // between.
    const std::string messages = qm_test::capture_validation_messages(fn);
    EXPECT_EQ(qm_test::without_bindless_false_positives(messages), "");
  }

  std::unique_ptr<qm::Window> window;
  std::shared_ptr<qm::Context> context;
};

// Follows the resources through three states: the initial factor 2, a change to 1.75, and 1.75 set
// again. Targets at render size must be replaced each time, while shadow, light, camera and SSAO
// data must keep their ids.
TEST_F(RendererGpu, TargetsFollowTheDisplayAndTheFactor) {
  // Every render size expected below is derived from this extent, so the test stops here if the
  // window system gave another size.
  ASSERT_EQ(context->swapchain->extent.width, 1920u);
  ASSERT_EQ(context->swapchain->extent.height, 1080u);
  expect_silent([&] {
    qm::Renderer renderer(context);
    const qm::Device& device = *context->device;
    // With factor 2 the render size is half the display in each direction: 1920 / 2 = 960 and 1080
    // / 2 = 540.
    EXPECT_EQ(renderer.upscale_factor(), 2.0f);
    EXPECT_EQ(renderer.light_count, 8u);
    for (qm::ImageId image : {renderer.depth_buffer, renderer.ss_normals, renderer.ambient_occlusion,
                              renderer.offscreen, renderer.motion_vectors}) {
      expect_extent(device, image, 960, 540);
    }
    expect_extent(device, renderer.fsr_target, 1920, 1080);
    expect_extent(device, renderer.shadowmap, 4096, 2048);
    expect_extent(device, renderer.esm_shadowmap, 2048, 2048);
    EXPECT_EQ(device.info_image(renderer.esm_shadowmap).array_layer_count, 2u);
    EXPECT_EQ(device.info_image(renderer.esm_tmp_shadowmap).array_layer_count, 2u);
    expect_extent(device, renderer.ssao_kernel_noise, 4, 4);
    // A size in bytes that only happens to equal the display width. It fits one 8-byte entry per
    // 48 x 48 pixels of the render size, rounded up: 960 / 48 = 20 and 540 / 48 = 11.25, so 12,
    // and 20 * 12 * 8 = 1920.
    EXPECT_EQ(device.info_buffer(renderer.depth_limits).size, 1920u);
    EXPECT_EQ(device.info_buffer(renderer.camera_info_buffer).size, 2064u);
    EXPECT_EQ(device.info_buffer(renderer.lights_info).size, 400u);
    EXPECT_EQ(device.info_buffer(renderer.shadowmap_cascade_data).size, 272u);
    EXPECT_EQ(device.info_buffer(renderer.ssao_kernel).size, 384u);
    EXPECT_EQ(device.sampler_slot(renderer.repeat_sampler).info.mip_lod_bias, -2.0f);

    // Ids of the resources that do not depend on the render size. They are compared again at the
    // end, after both factor changes, so one check covers both rebuilds.
    const auto static_images = std::vector<qm::ImageId>{renderer.ssao_kernel_noise, renderer.shadowmap,
                                                        renderer.esm_shadowmap, renderer.esm_tmp_shadowmap};
    const auto static_buffers = std::vector<qm::BufferId>{renderer.ssao_kernel, renderer.camera_info_buffer,
                                                          renderer.shadowmap_cascade_data, renderer.lights_info};
    const qm::ImageId old_depth = renderer.depth_buffer;
    // 1920 / 1.75 = 1097.14 and 1080 / 1.75 = 617.14, which gives the 1097 x 617 expected below;
    // rounding up would give 1098 x 618. The upscaler's target stays at display size.
    renderer.set_upscale_factor(1.75f);
    for (qm::ImageId image : {renderer.depth_buffer, renderer.ss_normals, renderer.ambient_occlusion,
                              renderer.offscreen, renderer.motion_vectors}) {
      expect_extent(device, image, 1097, 617);  // truncated, not rounded
    }
    expect_extent(device, renderer.fsr_target, 1920, 1080);
    // The same 48-pixel division at the new size: 1097 / 48 = 22.9 gives 23 and 617 / 48 = 12.9
    // gives 13. A buffer left over from factor 2 would be too small.
    EXPECT_EQ(device.info_buffer(renderer.depth_limits).size, 23u * 13u * 8u);
    EXPECT_EQ(renderer.fsr.render_size.width, 1097u);
    EXPECT_EQ(renderer.fsr.display_size.width, 1920u);
    EXPECT_FALSE(renderer.depth_buffer == old_depth);
    EXPECT_EQ(device.sampler_slot(renderer.repeat_sampler).info.mip_lod_bias, -2.0f);  // kept from construction

    // The same factor again still rebuilds the targets.
    const qm::ImageId depth_at_175 = renderer.depth_buffer;
    const qm::BufferId limits_at_175 = renderer.depth_limits;
    renderer.set_upscale_factor(1.75f);
    EXPECT_FALSE(renderer.depth_buffer == depth_at_175);
    EXPECT_FALSE(renderer.depth_limits == limits_at_175);
    EXPECT_EQ((std::vector<qm::ImageId>{renderer.ssao_kernel_noise, renderer.shadowmap, renderer.esm_shadowmap,
                                        renderer.esm_tmp_shadowmap}),
              static_images);
    EXPECT_EQ((std::vector<qm::BufferId>{renderer.ssao_kernel, renderer.camera_info_buffer,
                                         renderer.shadowmap_cascade_data, renderer.lights_info}),
              static_buffers);
  });
}

TEST_F(RendererGpu, ConstantDataIsOnTheGpu) {
  expect_silent([&] {
    qm::Renderer renderer(context);
    const auto lights = read_buffer(context->device, renderer.lights_info, 400);
    const auto expected_lights = qm::built_in_lights();
    EXPECT_EQ(std::memcmp(lights.data(), expected_lights.data(), 400), 0);
    // The comparison above accepts whatever tail `built_in_lights` carries; this loop additionally
    // pins bytes 320 to 399 to zero.
    for (size_t i = 320; i < 400; ++i) EXPECT_EQ(lights[i], 0u) << i;
    const auto kernel = read_buffer(context->device, renderer.ssao_kernel, 384);
    // The kernel is generated a second time here and compared byte for byte with the uploaded one,
    // so `generate_ssao_data` has to return the same values on every call.
    const auto expected = qm::generate_ssao_data();
    EXPECT_EQ(std::memcmp(kernel.data(), expected.kernel.data(), 384), 0);
  });
}

// Renders four frames into a ring of three camera records, so that one slot is reused, and checks
// each record against the camera, the previous camera and the jitter of the frame that wrote it.
TEST_F(RendererGpu, CameraRecordsCycleThroughThreeSlots) {
  expect_silent([&] {
    qm::Renderer renderer(context);
    renderer.print_stats = false;
    qm::FrameInfo info;  // no draws: every pass only clears
    const float aspect = 1920.0f / 1080.0f;
    std::vector<qm::CameraState> cameras;
    // The eye's x coordinate is the frame number, so a record read back later tells which frame
    // wrote it.
    for (int frame = 0; frame < 4; ++frame) cameras.push_back(camera_at({float(frame), 5.0f, 1.0f}, aspect));

    // Frame 0 is rendered and read on its own because frame 3 overwrites its slot. It is also the
    // one frame without a predecessor, and its previous view-projection must be all zeros.
    renderer.render(info, cameras[0], 0.016f);
    context->device->wait_idle();
    const auto first = read_buffer(context->device, renderer.camera_info_buffer, 2064);
    CameraInfo slot0{};
    std::memcpy(&slot0, first.data(), sizeof(slot0));
    for (float v : slot0.previous_view_projection.m) EXPECT_EQ(v, 0.0f);
    EXPECT_EQ(slot0.position.x, 0.0f);

    std::array<std::array<float, 2>, 4> jitters{};
    // `renderer.jitter` holds only the latest frame's value, so it is saved after each render for
    // the comparison with the records.
    jitters[0] = renderer.jitter;
    for (int frame = 1; frame < 4; ++frame) {
      // Only frame 2 bypasses the upscaler, which puts one unjittered record among jittered ones
      // in the final readback.
      info.bypass_upscaler = frame == 2;
      renderer.render(info, cameras[frame], 0.016f);
      jitters[frame] = renderer.jitter;
    }
    EXPECT_EQ(renderer.frame_counter, 4u);
    context->device->wait_idle();
    const auto bytes = read_buffer(context->device, renderer.camera_info_buffer, 2064);
    CameraInfo records[3];
    std::memcpy(records, bytes.data(), sizeof(records));
    // Frame 3 overwrote slot 0; frames 1 and 2 are in slots 1 and 2.
    const int frame_in_slot[3] = {3, 1, 2};
    for (int slot = 0; slot < 3; ++slot) {
      const int frame = frame_in_slot[slot];
      const CameraInfo& record = records[slot];
      const qm::CameraState& camera = cameras[frame];
      EXPECT_EQ(record.position.x, float(frame)) << slot;
      EXPECT_EQ(std::memcmp(record.view.m, camera.view.data(), 64), 0) << slot;
      // The previous matrix must be the preceding frame's view-projection without jitter, bit for
      // bit. For slot 0 that is the camera of frame 2, although the record of frame 2 sits in slot
      // 2.
      EXPECT_EQ(std::memcmp(record.previous_view_projection.m, cameras[frame - 1].view_projection.data(), 64), 0)
          << slot;
      // The expected matrix is rebuilt with the renderer's own helpers, which is why a bitwise
      // comparison works. A bypassed frame keeps the plain projection; the others are jittered for
      // the render size, 960 x 540, not for the display size.
      const qm::gpu::mat4 projection = qm::to_gpu_matrix(camera.projection);
      const qm::gpu::mat4 jittered =
          frame == 2 ? projection : qm::jitter_projection(projection, jitters[frame], {960, 540});
      EXPECT_EQ(std::memcmp(record.jittered_projection.m, jittered.m, 64), 0) << slot;
      // The inverse carries rounding errors, so the product is compared with a tolerance. Indices
      // 0, 5, 10 and 15, those divisible by 5, are the diagonal.
      const qm::gpu::mat4 identity = qm::multiply(record.view, record.inverse_view);
      for (int i = 0; i < 16; ++i) EXPECT_NEAR(identity.m[i], (i % 5 == 0) ? 1.0f : 0.0f, 1e-5f) << slot;
      const qm::gpu::mat4 jittered_vp = qm::multiply(jittered, record.view);
      EXPECT_EQ(std::memcmp(record.jittered_view_projection.m, jittered_vp.m, 64), 0) << slot;
    }
    // The jitter walks the upscaler's sequence even when it is bypassed.
    EXPECT_NE(jitters[1], jitters[2]);
    EXPECT_EQ(jitters[2], renderer.fsr.get_jitter(2));
  });
}

TEST_F(RendererGpu, ProfilingReportsEveryPass) {
  expect_silent([&] {
    qm::Renderer renderer(context);
    renderer.print_stats = false;
    renderer.enable_profiling();
    qm::FrameInfo info;
    const qm::CameraState camera = camera_at({0, 5, 1}, 1920.0f / 1080.0f);
    for (int frame = 0; frame < 5; ++frame) renderer.render(info, camera, 0.016f);
    // One call has to deliver all five frames in order, including the ones submitted last. The
    // call at the end of the test must return nothing, since timings are handed out once.
    const auto timings = renderer.take_timings(true);
    ASSERT_EQ(timings.size(), 5u);
    for (uint32_t frame = 0; frame < 5; ++frame) {
      EXPECT_EQ(timings[frame].frame, frame);
      double sum = 0.0;
      for (double ms : timings[frame].pass_ms) {
        // A single pass may measure as zero, so only negative values fail here; the frame total
        // and the shadow pass have to be strictly positive.
        EXPECT_GE(ms, 0.0);
        sum += ms;
      }
      // The total must be the sum of the passes, so work that is counted in the total but assigned
      // to no pass would show up as a gap.
      EXPECT_NEAR(sum, timings[frame].total_ms, 1e-6);
      EXPECT_GT(timings[frame].total_ms, 0.0);
      // The shadow atlas is cleared every frame: 4096 x 2048 depth values.
      EXPECT_GT(timings[frame].pass_ms[uint32_t(qm::Pass::shadow)], 0.0);
    }
    EXPECT_TRUE(renderer.take_timings(true).empty());
  });
}

TEST_F(RendererGpu, MissingShaderFileIsNamed) {
  // The shader directory is relative to the working directory.
  const auto source = std::filesystem::current_path();
  const auto empty = std::filesystem::temp_directory_path() / "qm_renderer_tests" / "no_shaders";
  std::filesystem::create_directories(empty);
  // The working directory belongs to the whole process. The context already exists at this point,
  // so only the Renderer's own file lookups see the empty directory.
  std::filesystem::current_path(empty);
  std::string message;
  try {
    qm::Renderer renderer(context);
  } catch (const std::runtime_error& error) {
    message = error.what();
  }
  // Restored before the expectation, because later tests open `src/shaders/bin` relative to the
  // working directory.
  std::filesystem::current_path(source);
  // Where it looked, and where the program has to start.
  EXPECT_EQ(message, "[ERROR][Renderer::create_pipelines()] Shader file not found: ./src/shaders/bin/prepass.vert.spv "
                     "(looked for " +
                         (std::filesystem::canonical(empty) / "src/shaders/bin/prepass.vert.spv").string() +
                         ": shader paths are relative to the working directory; start the program from the "
                         "repository root)");
}

// A copy of the program's shader directory without the file `left_out`.
std::filesystem::path copy_of_shaders(const std::string& name, const std::string& left_out) {
  const auto copy = std::filesystem::temp_directory_path() / "qm_renderer_tests" / name;
  // Clears what an earlier run left behind. `copy_file` throws when its destination exists, and a
  // leftover copy of `left_out` would defeat the purpose.
  std::filesystem::remove_all(copy);
  std::filesystem::create_directories(copy);
  for (const auto& entry : std::filesystem::directory_iterator("src/shaders/bin")) {
    if (entry.path().filename() != left_out) std::filesystem::copy_file(entry.path(), copy / entry.path().filename());
  }
  return copy;
}

TEST_F(RendererGpu, PipelinesFromAnotherDirectoryReplaceAllOrNone) {
  expect_silent([&] {
    qm::Renderer renderer(context);
    renderer.print_stats = false;
    // A copy of the shader directory without the last program the renderer
    // builds: the error names it, and the renderer keeps its pipelines.
    const auto partial = copy_of_shaders("partial_shaders", "esm_second_pass.comp.spv");
    // The handle serves as a witness: if pipelines were replaced one by one while loading, this
    // one would already have changed by the time the missing last file is found.
    const VkPipeline prepass = renderer.prepass_pipeline.pipeline;
    std::string message;
    try {
      renderer.create_pipelines(partial);
    } catch (const std::runtime_error& error) {
      message = error.what();
    }
    // The path is absolute here, and the message ends after it, without the hint about the working
    // directory that a relative path gets.
    EXPECT_EQ(message, "[ERROR][Renderer::create_pipelines()] Shader file not found: " +
                           (partial / "esm_second_pass.comp.spv").string());
    EXPECT_EQ(renderer.prepass_pipeline.pipeline, prepass);
    // With the file in place every pipeline is rebuilt and the frame renders.
    std::filesystem::copy_file("src/shaders/bin/esm_second_pass.comp.spv", partial / "esm_second_pass.comp.spv");
    renderer.create_pipelines(partial);
    // Handles are compared by value, and a driver may reuse the value of a destroyed one, so this
    // check counts on the old pipeline still existing while the new one is created.
    EXPECT_NE(renderer.prepass_pipeline.pipeline, prepass);
    renderer.render(qm::FrameInfo{}, camera_at({0, 5, 1}, 1920.0f / 1080.0f), 0.016f);
  });
}

// A valid module in another pipeline's place (the SSAO program, with a
// push-constant block of the same size, as the fog program) is refused
// before Vulkan sees it; the renderer keeps its pipelines and renders.
TEST_F(RendererGpu, AModuleInTheWrongPlaceIsRefusedBeforeVulkanSeesIt) {
  expect_silent([&] {
    qm::Renderer renderer(context);
    renderer.print_stats = false;
    // The fog program is left out of the copy so that the SSAO program can be put under its file
    // name; `copy_file` would not overwrite an existing file.
    const auto swapped = copy_of_shaders("swapped_shaders", "fog_pass.comp.spv");
    std::filesystem::copy_file(swapped / "ssao.comp.spv", swapped / "fog_pass.comp.spv");
    const VkPipeline fog = renderer.fog_pipeline.pipeline;
    std::string message;
    try {
      renderer.create_pipelines(swapped);
    } catch (const std::runtime_error& error) {
      message = error.what();
    }
    // Both blocks are 48 bytes, so a size check alone would let the module through; the block's
    // name is what tells the two apart.
    EXPECT_EQ(message, "[ERROR][Pipeline::Pipeline()] Wrong shader module: " + (swapped / "fog_pass.comp.spv").string() +
                           ": its push-constant block is SsaoPushConstants (48 bytes); the fog pass pipeline expects "
                           "FogPushConstants (48 bytes)");
    EXPECT_EQ(renderer.fog_pipeline.pipeline, fog);
    renderer.render(qm::FrameInfo{}, camera_at({0, 5, 1}, 1920.0f / 1080.0f), 0.016f);
  });
}

// The barrier before the main pass on "esm shadowmap" waits for the second
// blur pass's stores (compute stage). With the fragment stage as its source
// instead, its layout transition races those stores. Debian 12's layer
// reports that as a write after an invented read through the bindless set;
// the filter must keep it. (Newer layers see no access through a descriptor
// array at all, so they report neither: the test is skipped there.)
TEST_F(RendererGpu, AMainPassBarrierThatMissesTheBlurIsReported) {
  // Created outside `expect_silent`, because this test provokes a layer message and inspects the
  // text itself.
  qm::Renderer renderer(context);
  // The barrier is wrong on purpose, for the layer to report: the command
  // buffer's own check of barrier states (which refuses it on every layer)
  // stays off.
  context->device->check_barriers = false;
  const qm::ImageMipArraySlice layers{0, 1, 0, 2, VK_IMAGE_ASPECT_COLOR_BIT};
  // Records and submits the blur dispatch with the barriers around it and returns the layer's
  // messages. The source stage of the last barrier is the only thing that differs between the two
  // runs.
  const auto record = [&](VkPipelineStageFlags2 source) {
    return qm_test::capture_validation_messages([&] {
      qm_test::submit_and_wait(context->device, [&](qm::CommandBuffer& cmd) {
        cmd.cmd_barrier({.image = renderer.esm_tmp_shadowmap,
                         .slice = layers,
                         .from = {VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT},
                         .to = {VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                                VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL}});
        // Puts both layers into the general layout, which the compute shader's storage writes
        // need. The wide source scope also separates the second run from the stores of the first.
        cmd.cmd_barrier({.image = renderer.esm_shadowmap,
                         .slice = layers,
                         .from = {VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_WRITE_BIT},
                         .to = {VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                                VK_IMAGE_LAYOUT_GENERAL}});
        qm::gpu::EsmBlurPushConstants push{};
        // The shader reaches its images through the bindless set, so it receives indices instead
        // of descriptors of its own.
        push.esm_tmp_image = renderer.esm_tmp_shadowmap.index;
        push.esm_image = renderer.esm_shadowmap.index;
        push.shadowmap_image = renderer.shadowmap.index;
        cmd.cmd_bind_compute_pipeline(renderer.second_esm_pass_pipeline);
        cmd.cmd_push_constants(push);
        // A single workgroup is enough: the layer needs some store to the image to track, not a
        // complete blur.
        cmd.cmd_dispatch({1, 1, 1});
        // The barrier under test. With the compute stage as source, the layout transition waits
        // for the stores of the dispatch; with the fragment stage nothing orders the two.
        cmd.cmd_barrier({.image = renderer.esm_shadowmap,
                         .slice = layers,
                         .from = {source, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, VK_IMAGE_LAYOUT_GENERAL},
                         .to = {VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                                VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL}});
      });
    });
  };
  // Keeps only hazard reports about a layout transition of "esm shadowmap", joined into one
  // string, so an empty result means that none was found.
  const auto transition_hazards = [](const std::string& messages) {
    std::string found;
    for (const std::string& message : qm_test::split_messages(messages)) {
      const auto report = qm_test::parse_hazard_report(message);
      if (report && report->image == "esm shadowmap" && report->usage == "SYNC_IMAGE_LAYOUT_TRANSITION") found += message;
    }
    return found;
  };

  // The control run: with the correct source stage the same commands must leave nothing after
  // filtering, so a report in the second run can be put down to the changed stage.
  EXPECT_EQ(qm_test::without_bindless_false_positives(record(VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT)), "");
  const std::string messages = record(VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT);
  // The skip is decided on the unfiltered messages. If the layer reported the hazard and the
  // filter dropped it, the test goes on and fails below instead of being skipped.
  if (transition_hazards(messages).empty()) GTEST_SKIP() << "the layer sees no store through the bindless set";
  EXPECT_NE(transition_hazards(qm_test::without_bindless_false_positives(messages)), "") << messages;
}

}  // namespace
