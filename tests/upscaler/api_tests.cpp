// The upscaler's own interface: what it refuses, with which result, and that
// the calls the wrapper never makes (other depth conventions, a render size
// below the maximum) record validation-clean work.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "synthetic.h"
#include "upscaler/shaders/upscaler_types.h"
#include "upscaler/upscaler.h"
#include "upscaler_fixture.h"

namespace qm_upscaler_test {
namespace {

using namespace qm::upscaler;

// Half the display size on each axis. The refusal cases below use values just past these limits,
// such as 33, 65 and 63.
constexpr VkExtent2D RENDER{32, 32};
constexpr VkExtent2D DISPLAY{64, 64};

// Messages of the current test, at namespace scope because the callback is a plain function that
// receives nothing but the text.
std::vector<std::string> messages;
void collect(const char* text) { messages.emplace_back(text); }

// Gives each test a description that context_create accepts, plus a matching dispatch builder, so
// that a test can spoil one field and attribute the refusal to it.
struct ApiTest : UpscalerTest {
  // A member rather than a local of SetUp, because get_interface is handed its address and the
  // description is used later in the test.
  std::vector<std::byte> scratch;
  ContextDescription description;

  void SetUp() override {
    // The tests compare the number of messages exactly, so those of an earlier test in the same
    // process must go.
    messages.clear();
    scratch.resize(get_scratch_memory_size(device->physical_device));
    ASSERT_EQ(get_interface(&description.callbacks, scratch.data(), scratch.size(), device->physical_device,
                            vkGetDeviceProcAddr),
              OK);
    // Infinite reversed depth is the default here; OtherDepthConventionsAndSmallerRenderSizes
    // replaces the flags to cover the other three combinations of the two depth bits.
    description.flags = ENABLE_HIGH_DYNAMIC_RANGE | ENABLE_DEPTH_INVERTED | ENABLE_DEPTH_INFINITE;
    description.max_render_size = RENDER;
    description.display_size = DISPLAY;
    description.device = get_device(*device);
    description.message = collect;
  }

  // The size and format are copied from the image's record into the resource, so a test can alter
  // them there to describe a mismatched image without creating one.
  Resource resource(Context& context, qm::ImageId id, ResourceState state) {
    const qm::ImageSlot& slot = device->image_slot(id);
    return get_texture_resource(&context, slot.image, slot.view, slot.info.extent.width, slot.info.extent.height,
                                slot.info.format, L"test", state);
  }

  // A dispatch at the full render size of the images, with the three inputs described as compute
  // reads and the output as unordered access. It refers to cmd, so it has to be built anew for
  // each command buffer.
  DispatchDescription dispatch_of(Context& context, const FrameImages& images, VkCommandBuffer cmd) {
    DispatchDescription d;
    d.command_list = get_command_list(cmd);
    d.color = resource(context, images.color, ResourceState::compute_read);
    d.depth = resource(context, images.depth, ResourceState::compute_read);
    d.motion_vectors = resource(context, images.motion, ResourceState::compute_read);
    d.output = resource(context, images.output, ResourceState::unordered_access);
    d.motion_vector_scale = {float(images.render.width), float(images.render.height)};
    d.render_size = images.render;
    // Near and far satisfy 0 < near < far, so the same values also serve the contexts with finite
    // depth.
    d.camera_near = 0.1f;
    d.camera_far = 100.0f;
    return d;
  }
};

TEST_F(ApiTest, InterfaceNeedsPointersAndEnoughScratch) {
  Interface out;
  EXPECT_EQ(get_interface(nullptr, scratch.data(), scratch.size(), device->physical_device, vkGetDeviceProcAddr),
            ERROR_INVALID_POINTER);
  EXPECT_EQ(get_interface(&out, scratch.data(), scratch.size(), device->physical_device, nullptr),
            ERROR_INVALID_POINTER);
  // SetUp sized the scratch memory to exactly what get_scratch_memory_size asked for, so one byte
  // less tests the boundary itself.
  EXPECT_EQ(get_interface(&out, scratch.data(), scratch.size() - 1, device->physical_device, vkGetDeviceProcAddr),
            ERROR_INSUFFICIENT_SCRATCH);
  // None of the refused calls may have filled in the interface. A null backend is also what
  // context_create checks for in the "no interface" case below.
  EXPECT_EQ(out.backend, nullptr);
}

TEST_F(ApiTest, ContextCreationRefusesBadDescriptions) {
  struct Case {
    const char* what;
    std::function<void(ContextDescription&)> change;
    int result;
  };
  // Each case changes one field of the valid description. Sizes sit at the edge of the allowed
  // range: a height of 0, and a render width of 65 against a display width of 64.
  const Case cases[] = {
      {"no interface", [](ContextDescription& d) { d.callbacks.backend = nullptr; }, ERROR_INVALID_POINTER},
      {"no device", [](ContextDescription& d) { d.device = {}; }, ERROR_INVALID_POINTER},
      {"unknown flag", [](ContextDescription& d) { d.flags |= 2; }, ERROR_INVALID_ARGUMENT},
      {"zero render height", [](ContextDescription& d) { d.max_render_size.height = 0; }, ERROR_INVALID_ARGUMENT},
      {"render above display", [](ContextDescription& d) { d.max_render_size.width = 65; }, ERROR_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps the changes from adding up, and a fresh context shows that
    // the refusal left its state null.
    ContextDescription d = description;
    c.change(d);
    Context context;
    EXPECT_EQ(context_create(&context, &d), c.result) << c.what;
    EXPECT_EQ(context.state, nullptr) << c.what;
  }
  // One message for each of the five cases. The count is taken before the calls below, whose own
  // refusals would otherwise add to it.
  EXPECT_EQ(messages.size(), 5u) << "every refusal is explained";
  EXPECT_EQ(context_create(nullptr, &description), ERROR_INVALID_POINTER);

  Context context;
  ASSERT_EQ(context_create(&context, &description), OK);
  // The refused second creation must leave the live context intact: the destruction on the next
  // line still has to succeed.
  EXPECT_EQ(context_create(&context, &description), ERROR_INVALID_ARGUMENT) << "a context in use";
  EXPECT_EQ(context_destroy(&context), OK);
  EXPECT_EQ(context.state, nullptr);
  // The first destruction reset the state to null, so a repeated one is refused instead of
  // releasing the same objects twice.
  EXPECT_EQ(context_destroy(&context), ERROR_INVALID_POINTER);
}

// The shaders are found relative to the working directory. From a directory
// without them creation fails with the file named, and leaves nothing behind
// (the layer reports any object still alive when the device goes).
TEST_F(ApiTest, MissingShaderFailsNamingTheFileAndLeaksNothing) {
  // The working directory belongs to the whole process, so it is put back right after the call and
  // before any expectation; later tests look for their shaders from it.
  const std::filesystem::path here = std::filesystem::current_path();
  const std::filesystem::path empty = std::filesystem::temp_directory_path() / "quenmire_no_shaders";
  std::filesystem::create_directories(empty);
  std::filesystem::current_path(empty);
  Context context;
  const std::string error = error_of([&] { context_create(&context, &description); });
  std::filesystem::current_path(here);
  // The directory is made canonical because the message holds the resolved path, which differs
  // from the temporary path when that contains a symbolic link.
  EXPECT_EQ(error,
            "[ERROR][upscaler::context_create()] Shader file not found: ./src/shaders/bin/upscaler_prepare.comp.spv "
            "(looked for " +
                (std::filesystem::canonical(empty) / "src/shaders/bin/upscaler_prepare.comp.spv").string() +
                ": shader paths are relative to the working directory; start the program from the repository "
                "root)");
  EXPECT_EQ(context.state, nullptr);
}

// A valid module in another pass's place is refused naming it, before
// Vulkan sees it, and creation leaves nothing behind.
TEST_F(ApiTest, AModuleInTheWrongPlaceIsRefusedNamingIt) {
  const std::filesystem::path here = std::filesystem::current_path();
  const std::filesystem::path swapped = std::filesystem::temp_directory_path() / "quenmire_swapped_upscaler_shaders";
  const std::filesystem::path bin = swapped / "src/shaders/bin";
  // Clears what an earlier run left behind: copy_file reports an error when its target already
  // exists.
  std::filesystem::remove_all(swapped);
  std::filesystem::create_directories(bin);
  // These two modules are in their right places, which leaves the sharpen file as the sole reason
  // for a refusal.
  for (const char* file : {"upscaler_prepare.comp.spv", "upscaler_accumulate.comp.spv"}) {
    std::filesystem::copy_file(here / "src/shaders/bin" / file, bin / file);
  }
  // The prepare module under the sharpen name is readable, valid SPIR-V, so neither a missing file
  // nor a broken one can explain the error; the push-constant block gives it away.
  std::filesystem::copy_file(here / "src/shaders/bin/upscaler_prepare.comp.spv", bin / "upscaler_sharpen.comp.spv");
  std::filesystem::current_path(swapped);
  Context context;
  const std::string error = error_of([&] { context_create(&context, &description); });
  std::filesystem::current_path(here);
  // The byte counts come from sizeof, so the expected text follows when a field is added to either
  // constant block.
  EXPECT_EQ(error, fmt::format("[ERROR][Pipeline::Pipeline()] Wrong shader module: "
                               "./src/shaders/bin/upscaler_sharpen.comp.spv: its push-constant block is "
                               "PrepareConstants ({} bytes); the upscaler sharpen pipeline expects SharpenConstants "
                               "({} bytes)",
                               sizeof(qm::upscaler::gpu::PrepareConstants), sizeof(qm::upscaler::gpu::SharpenConstants)));
  EXPECT_EQ(context.state, nullptr);
}

TEST_F(ApiTest, DispatchRefusesBadInputsAndRecordsNothing) {
  const FrameImages images = create_frame_images(RENDER, DISPLAY);
  Context context;
  ASSERT_EQ(context_create(&context, &description), OK);
  struct Case {
    const char* what;
    std::function<void(DispatchDescription&)> change;
  };
  // Each case spoils one field of a dispatch that is otherwise valid for 32 x 32 inputs and a 64 x
  // 64 output. The exposure and reactive cases pass a real image, so it is the use of the input
  // that is refused, not a bad resource.
  const Case cases[] = {
      {"no command buffer", [](DispatchDescription& d) { d.command_list = {}; }},
      {"render size above the maximum", [](DispatchDescription& d) { d.render_size.width = 33; }},
      {"zero render size", [](DispatchDescription& d) { d.render_size = {0, 0}; }},
      {"colour smaller than the render size", [](DispatchDescription& d) { d.color.width = 16; }},
      {"no depth", [](DispatchDescription& d) { d.depth.view = VK_NULL_HANDLE; }},
      {"output of another size", [](DispatchDescription& d) { d.output.height = 63; }},
      {"output of another format", [](DispatchDescription& d) { d.output.format = VK_FORMAT_R8G8B8A8_UNORM; }},
      {"an exposure texture", [&](DispatchDescription& d) { d.exposure = d.color; }},
      {"a reactive mask", [&](DispatchDescription& d) { d.reactive = d.color; }},
      {"zero pre-exposure", [](DispatchDescription& d) { d.pre_exposure = 0.0f; }},
      {"non-finite jitter", [](DispatchDescription& d) { d.jitter_offset.x = NAN; }},
  };
  // All cases share one command buffer, which run submits afterwards, so work left by a refused
  // dispatch would reach the device and the validation layer.
  run([&](qm::CommandBuffer& cmd) {
    for (const Case& c : cases) {
      // Built anew for each case, so that one case's change does not carry over to the next.
      DispatchDescription d = dispatch_of(context, images, cmd.command_buffer);
      c.change(d);
      EXPECT_EQ(context_dispatch(&context, &d), ERROR_INVALID_ARGUMENT) << c.what;
    }
  });
  // One message per refusal. The null call below comes after the count and so has no part in it.
  EXPECT_EQ(messages.size(), std::size(cases));
  EXPECT_EQ(context_dispatch(nullptr, nullptr), ERROR_INVALID_POINTER);
  context_destroy(&context);
}

// Conventional finite depth needs 0 < near < far; a render size below the
// maximum reads only that part of the inputs. Several frames, so the
// history and previous depth are read back across submissions.
TEST_F(ApiTest, OtherDepthConventionsAndSmallerRenderSizes) {
  // Finite conventional, finite reversed and infinite conventional depth, all without the high
  // dynamic range flag that SetUp sets.
  for (uint32_t flags : {0u, uint32_t(ENABLE_DEPTH_INVERTED), uint32_t(ENABLE_DEPTH_INFINITE)}) {
    description.flags = flags;
    Context context;
    ASSERT_EQ(context_create(&context, &description), OK) << flags;
    const FrameImages images = create_frame_images(RENDER, DISPLAY, 0.25f);
    const float zero[2] = {0.0f, 0.0f};
    const std::vector<float> color = render_frame(fine_checker, RENDER, DISPLAY, zero, zero);
    // Frame 0 is plain, frame 1 sharpens, and frame 2 drops to 24 x 20 within the 32 x 32 images,
    // so the last frame meets history made at the larger size.
    for (uint32_t n = 0; n < 3; ++n) {
      run([&](qm::CommandBuffer& cmd) {
        // The inputs are recorded ahead of the dispatch in the same command buffer, because the
        // dispatch reads them.
        record_frame_inputs(cmd, images, color);
        DispatchDescription d = dispatch_of(context, images, cmd.command_buffer);
        d.render_size = n == 2 ? VkExtent2D{24, 20} : RENDER;
        d.enable_sharpening = n == 1;
        d.sharpness = 0.5f;
        // The near plane of 0 is tried only with finite depth, for flags 0 and
        // ENABLE_DEPTH_INVERTED. The refused call comes first, so the valid dispatch after it also
        // shows that the refusal did not disturb the context or the command buffer.
        if (!(flags & ENABLE_DEPTH_INFINITE)) {
          d.camera_near = 0.0f;
          EXPECT_EQ(context_dispatch(&context, &d), ERROR_INVALID_ARGUMENT) << flags;
          d.camera_near = 0.1f;
        }
        EXPECT_EQ(context_dispatch(&context, &d), OK) << flags;
      });
    }
    // Each run waited for its submission, so the device no longer uses the context's objects when
    // they are destroyed.
    context_destroy(&context);
  }
}

}  // namespace
}  // namespace qm_upscaler_test
