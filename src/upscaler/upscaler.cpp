/*
 * Upscales a render-size colour image to display size over several frames, with three compute
 * passes recorded into the caller's command buffer. get_interface checks the device's formats, and
 * context_create then builds a State holding the images, samplers and pipelines. Each
 * context_dispatch validates its input, records barriers, then the prepare and accumulate passes
 * and, on request, the sharpen pass. What one frame hands to the next lies in the State: the image
 * halves chosen by frame parity, the change moments, and the previous render size and jitter. The
 * State advances while recording, so command buffers must execute in the order they were recorded.
 */
#include "upscaler/upscaler.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <new>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "core/barrier.h"
#include "core/check.h"
#include "core/device.h"
#include "core/pipeline.h"
#include "shaders/constants.h"
#include "upscaler/shaders/upscaler_types.h"
#include "upscaler/upscaler_pipelines.h"

namespace qm::upscaler {

namespace {

// A display pixel's 2x2 history luma texels in one texel.
constexpr VkFormat LUMA_HISTORY_FORMAT = VK_FORMAT_R16G16B16A16_UNORM;
// Read through the linear sampler, so get_interface also asks for linear filtering on this format.
constexpr VkFormat CHROMA_HISTORY_FORMAT = VK_FORMAT_R16G16B16A16_SFLOAT;
constexpr VkFormat LINEAR_DEPTH_FORMAT = VK_FORMAT_R32_SFLOAT;
constexpr VkFormat SAMPLES_FORMAT = VK_FORMAT_R32G32B32A32_UINT;
constexpr VkFormat FRAME_SUMMARY_FORMAT = VK_FORMAT_R32_UINT;
// There is a single image of this format in the State, read and written in place, so its content
// carries over from frame to frame without a second half.
constexpr VkFormat CHANGE_MOMENTS_FORMAT = VK_FORMAT_R32G32B32A32_UINT;
// The caller owns the output image; check_dispatch refuses one of another format.
constexpr VkFormat OUTPUT_FORMAT = VK_FORMAT_R16G16B16A16_SFLOAT;
// context_create refuses a description with a bit outside this mask, so the dispatch code handles
// just these three.
constexpr uint32_t SUPPORTED_FLAGS = ENABLE_HIGH_DYNAMIC_RANGE | ENABLE_DEPTH_INVERTED | ENABLE_DEPTH_INFINITE;
constexpr uint32_t GROUP_SIZE = 8;  // local size of every pass, x and y

// Per axis, so a display pixel has 2 x 2 = 4 history luma texels, as many as LUMA_HISTORY_FORMAT
// has channels. Another scale would need another packing.
constexpr uint32_t HISTORY_SCALE = UPSCALER_HISTORY_SCALE;
// Reconstruction kernel: a Gaussian of this deviation, in history texels,
// over the distance between a jittered render sample and the texel centre.
constexpr float KERNEL_SIGMA = 0.6f;
// Accumulation cap, in frames' worth of kernel weight.
constexpr float MAX_HISTORY_FRAMES = 24.0f;

// A null handle means "not made yet"; destroy_pass relies on that to clean up a pass whose
// creation stopped halfway.
struct Pass {
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
};

// Hands the code back so that a check can report and return in one statement. The message callback
// is optional.
int reject(void (*message)(const char*), int code, const char* text) {
  if (message) message(text);
  return code;
}

// True only when all the requested bits are present: asking for storage and sampled on a format
// that offers just sampled gives false. Looks at optimal tiling only.
bool format_supports(VkPhysicalDevice physical_device, VkFormat format, VkFormatFeatureFlags features) {
  VkFormatProperties properties{};
  vkGetPhysicalDeviceFormatProperties(physical_device, format, &properties);
  return (properties.optimalTilingFeatures & features) == features;
}

}  // namespace

// Everything a context owns. Images are ping-ponged by frame parity: the
// dispatch of frame n writes half n % 2 and reads the other half, which
// frame n - 1 wrote.
struct State {
  // Held by value: each dispatch reads the flags, the sizes and the message callback from here,
  // not from the caller's record.
  ContextDescription description;
  // Not owned. The device must outlive the State, whose destructor releases everything through it.
  Device& device;
  // An extension command, looked up once in context_create, which fails if it is missing;
  // record_pass therefore calls it unchecked.
  PFN_vkCmdPushDescriptorSetKHR push_descriptor_set = nullptr;
  SamplerId linear_sampler;   // the chroma history's bilinear taps
  SamplerId nearest_sampler;  // texel fetches and gathers
  std::array<ImageId, 2> luma_history{};    // display size: a pixel's 2x2 texels of tonemapped luma
  std::array<ImageId, 2> chroma_history{};  // display size: Co, Cg, Y of the tonemapped colour, accumulated frames
  // Allocated at the context's maximum render size. A dispatch with a smaller render size uses
  // part of it, and so the prepare pass gets the texel size of the allocation.
  std::array<ImageId, 2> linear_depth{};  // render size: nearest linear depth
  ImageId samples;                        // render size: tonemapped colour, dilated motion, disocclusion, change score
  ImageId frame_summary;                  // 2 x 1: whether any render sample moves, how many contradict the history
  ImageId change_moments;                 // render size: moments of each sample's difference from the history
  Pass prepare;
  Pass accumulate;
  Pass sharpen;
  // Counts successful dispatches. Only its parity is used, and that keeps alternating when the
  // counter wraps from 4294967295 (odd) to 0 (even).
  uint32_t frame = 0;
  bool history_valid = false;  // the read halves hold the previous frame
  // Compared with the next dispatch's render size; a difference in either axis makes that dispatch
  // start without history.
  VkExtent2D previous_render_size{};
  Float2 previous_jitter;

  // Makes no Vulkan object. context_create fills the members in afterwards, so an exception there
  // finds a complete State whose destructor runs.
  State(const ContextDescription& desc, Device& dev) : description(desc), device(dev) {}
  ~State();
  // A copy would hold the same handles and destroy them a second time.
  State(const State&) = delete;
  State& operator=(const State&) = delete;
};

namespace {

// Storage usage lets a pass write the image, sampled usage lets a later pass or the next frame
// read it. The frame summary is not made here because it is also cleared, which needs transfer
// usage.
ImageId create_internal_image(Device& device, VkFormat format, VkExtent2D size, const std::string& name) {
  return device.create_image(image_2d_info(format, size, VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                                           VK_IMAGE_ASPECT_COLOR_BIT, name));
}

// The pipeline may still be used by submitted work: it goes through the
// device's deferred destruction. The layouts are only needed while recording.
void destroy_pass(Device& device, Pass& pass) {
  if (pass.pipeline) device.destroy_pipeline(pass.pipeline);
  if (pass.layout) vkDestroyPipelineLayout(device.device, pass.layout, nullptr);
  if (pass.set_layout) vkDestroyDescriptorSetLayout(device.device, pass.set_layout, nullptr);
  // With the handles null again, a second call on the same pass does nothing.
  pass = {};
}

// Everything made before a failure is destroyed again before the error
// leaves: a missing shader file must not leave layouts behind.
Pass create_pass(Device& device, const PassRow& row) {
  // The shader file is found, read and checked before the first Vulkan object is made, so a
  // failure up to the try block leaves nothing to release.
  const std::filesystem::path path =
      find_shader_file(std::filesystem::path(SHADER_DIRECTORY) / row.shader, "upscaler::context_create()");
  const std::vector<uint32_t> code = read_spirv(path);
  check_spirv(code, path);
  const ShaderExpectation expected{row.name, "main", row.push.type_name, row.push.size};
  check_push_constants_declared(check_shader_stage(code, path, VK_SHADER_STAGE_COMPUTE_BIT, expected),
                                std::span(&path, 1), expected);

  Pass pass;
  try {
    std::array<VkDescriptorSetLayoutBinding, ImageAccesses::CAPACITY> layout_bindings{};
    // A binding's number is its position in the row. record_pass numbers its bindings by position
    // too, so the arrays in context_dispatch must list their images in the order of the row.
    for (uint32_t i = 0; i < row.bindings.size(); ++i) {
      const VkDescriptorType type = row.bindings[i].use == ImageUse::sampled ? VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER
                                                                             : VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
      layout_bindings[i] = {i, type, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
    }
    // The push descriptor flag means that no set is allocated from a pool: record_pass writes the
    // descriptors straight into the command buffer. Without the flag the layout could not be used
    // that way.
    const VkDescriptorSetLayoutCreateInfo set_info{
        .sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO,
        .flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR,
        .bindingCount = row.bindings.size(),
        .pBindings = layout_bindings.data()};
    CORE::CHECK_VK_RESULT(vkCreateDescriptorSetLayout(device.device, &set_info, nullptr, &pass.set_layout));

    // record_pass pushes sizeof(Constants) bytes from offset 0, so the row's size must match the
    // block pushed with this pass, for instance 72 bytes for PrepareConstants.
    const VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, row.push.size};
    const VkPipelineLayoutCreateInfo layout_info{.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO,
                                                 .setLayoutCount = 1,
                                                 .pSetLayouts = &pass.set_layout,
                                                 .pushConstantRangeCount = 1,
                                                 .pPushConstantRanges = &range};
    CORE::CHECK_VK_RESULT(vkCreatePipelineLayout(device.device, &layout_info, nullptr, &pass.layout));

    const VkShaderModuleCreateInfo module_info{.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO,
                                               .codeSize = code.size() * sizeof(uint32_t),
                                               .pCode = code.data()};
    // Not part of Pass, so destroy_pass knows nothing of it and it has to be destroyed by hand
    // below.
    VkShaderModule module = VK_NULL_HANDLE;
    CORE::CHECK_VK_RESULT(vkCreateShaderModule(device.device, &module_info, nullptr, &module));
    const VkComputePipelineCreateInfo pipeline_info{
        .sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO,
        .stage = {.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
                  .stage = VK_SHADER_STAGE_COMPUTE_BIT,
                  .module = module,
                  .pName = "main"},
        .layout = pass.layout};
    // The result is kept and checked only after the module is destroyed. Checking it first could
    // throw past the destruction and leak the module.
    const VkResult result =
        vkCreateComputePipelines(device.device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr, &pass.pipeline);
    vkDestroyShaderModule(device.device, module, nullptr);
    CORE::CHECK_VK_RESULT(result);
  } catch (...) {
    destroy_pass(device, pass);
    throw;
  }
  device.set_debug_name(VK_OBJECT_TYPE_PIPELINE, pass.pipeline, row.name);
  return pass;
}

// The validity test covers images that were not created because context_create failed before
// reaching them.
void destroy_image_if_valid(Device& device, ImageId id) {
  if (device.is_valid(id)) device.destroy_image(id);
}

}  // namespace

// Also runs on a half-built State when context_create throws; each step skips what was not made.
State::~State() {
  destroy_pass(device, prepare);
  destroy_pass(device, accumulate);
  destroy_pass(device, sharpen);
  for (ImageId id : luma_history) destroy_image_if_valid(device, id);
  for (ImageId id : chroma_history) destroy_image_if_valid(device, id);
  for (ImageId id : linear_depth) destroy_image_if_valid(device, id);
  destroy_image_if_valid(device, samples);
  destroy_image_if_valid(device, frame_summary);
  destroy_image_if_valid(device, change_moments);
  for (SamplerId id : {linear_sampler, nearest_sampler}) {
    if (device.is_valid(id)) device.destroy_sampler(id);
  }
}

// The first call of the setup: the caller allocates at least this many bytes, suitably aligned,
// and passes them to get_interface.
size_t get_scratch_memory_size(VkPhysicalDevice) { return sizeof(Backend); }

// Writes to the interface only on success; on an error code the caller's record is left as it was.
int get_interface(Interface* out, void* scratch, size_t scratch_size, VkPhysicalDevice physical_device,
                  PFN_vkGetDeviceProcAddr get_device_proc_addr) {
  if (!out || !scratch || !physical_device || !get_device_proc_addr) return ERROR_INVALID_POINTER;
  // Misaligned memory gets the same code as memory that is too small: with an alignment of 8, an
  // address that leaves remainder 4 is refused however large the block is.
  if (scratch_size < sizeof(Backend) || reinterpret_cast<uintptr_t>(scratch) % alignof(Backend) != 0) {
    return ERROR_INSUFFICIENT_SCRATCH;
  }
  constexpr VkFormatFeatureFlags storage_sampled =
      VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT | VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT;
  constexpr VkFormatFeatureFlags filtered_storage = storage_sampled | VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
  // The chroma history needs linear filtering on top of storage and sampling, and the frame
  // summary needs storage image atomics, which the prepare pass uses on it.
  if (!format_supports(physical_device, LUMA_HISTORY_FORMAT, storage_sampled) ||
      !format_supports(physical_device, CHROMA_HISTORY_FORMAT, filtered_storage) ||
      !format_supports(physical_device, LINEAR_DEPTH_FORMAT, storage_sampled) ||
      !format_supports(physical_device, SAMPLES_FORMAT, storage_sampled) ||
      !format_supports(physical_device, CHANGE_MOMENTS_FORMAT, storage_sampled) ||
      !format_supports(physical_device, FRAME_SUMMARY_FORMAT, storage_sampled | VK_FORMAT_FEATURE_STORAGE_IMAGE_ATOMIC_BIT)) {
    return ERROR_UNSUPPORTED_DEVICE;
  }
  // Placement new: the Backend lives in the caller's memory, not on the heap. context_create reads
  // it through a pointer, so that memory must stay in place until the last context_create that
  // uses this interface has returned.
  out->backend = new (scratch) Backend{physical_device, get_device_proc_addr};
  return OK;
}

DeviceHandle get_device(Device& device) { return DeviceHandle{&device}; }

// Bad arguments come back as error codes, with a message where a callback is set, while a failed
// Vulkan call or shader check leaves as an exception. In both cases context->state stays as it
// was, since it is assigned last.
int context_create(Context* context, const ContextDescription* description) {
  // Returns without a message, because the callback is itself read from the description.
  if (!context || !description) return ERROR_INVALID_POINTER;
  const auto message = description->message;
  const Backend* backend = description->callbacks.backend;
  Device* device = description->device.device;
  if (!backend || !device) return reject(message, ERROR_INVALID_POINTER, "upscaler: no interface or no device");
  // The caller must hand in a context whose state is null. Overwriting a live state would lose its
  // images and pipelines.
  if (context->state) return reject(message, ERROR_INVALID_ARGUMENT, "upscaler: the context is already in use");
  // get_interface checked the formats of one physical device; its answer says nothing about
  // another.
  if (backend->physical_device != device->physical_device) {
    return reject(message, ERROR_INVALID_ARGUMENT, "upscaler: interface and device differ");
  }
  if ((description->flags & ~SUPPORTED_FLAGS) != 0) {
    return reject(message, ERROR_INVALID_ARGUMENT, "upscaler: unsupported context flags");
  }
  const VkExtent2D render = description->max_render_size;
  const VkExtent2D display = description->display_size;
  // Each axis is compared on its own. 1280x720 to 1920x1080 passes, and so do equal sizes, but
  // 1280x1200 to 1920x1080 fails on the height.
  if (render.width == 0 || render.height == 0 || render.width > display.width || render.height > display.height) {
    return reject(message, ERROR_INVALID_ARGUMENT,
                  "upscaler: the render size must be non-zero and at most the display size");
  }
  const auto push_descriptor_set = reinterpret_cast<PFN_vkCmdPushDescriptorSetKHR>(
      backend->get_device_proc_addr(device->device, "vkCmdPushDescriptorSetKHR"));
  if (!push_descriptor_set) {
    return reject(message, ERROR_UNSUPPORTED_DEVICE, "upscaler: the device lacks VK_KHR_push_descriptor");
  }

  // Owns the half-built State until release() below, so an exception from any creation step
  // destroys what exists so far.
  auto state = std::make_unique<State>(*description, *device);
  state->push_descriptor_set = push_descriptor_set;
  SamplerInfo sampler_info;
  sampler_info.mip_lod_bias = 0.0f;
  sampler_info.max_lod = 0.0f;
  sampler_info.name = "upscaler linear clamp sampler";
  state->linear_sampler = device->create_sampler(sampler_info);
  // The same record is reused: the nearest sampler keeps the zero LOD bias and maximum LOD set
  // above, and only its filters and name change.
  sampler_info.magnification_filter = VK_FILTER_NEAREST;
  sampler_info.minification_filter = VK_FILTER_NEAREST;
  sampler_info.mipmap_filter = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  sampler_info.name = "upscaler nearest clamp sampler";
  state->nearest_sampler = device->create_sampler(sampler_info);
  // The index is the frame parity that writes this half. The luma history is allocated at display
  // size although it has twice that resolution per axis: 1920x1080 texels hold 3840x2160 luma
  // values.
  for (uint32_t i = 0; i < 2; ++i) {
    state->luma_history[i] =
        create_internal_image(*device, LUMA_HISTORY_FORMAT, display, fmt::format("{} {}", LUMA_HISTORY_NAME, i));
    state->chroma_history[i] =
        create_internal_image(*device, CHROMA_HISTORY_FORMAT, display, fmt::format("{} {}", CHROMA_HISTORY_NAME, i));
    state->linear_depth[i] =
        create_internal_image(*device, LINEAR_DEPTH_FORMAT, render, fmt::format("{} {}", LINEAR_DEPTH_NAME, i));
  }
  state->samples = create_internal_image(*device, SAMPLES_FORMAT, render, SAMPLES_NAME);
  state->change_moments = create_internal_image(*device, CHANGE_MOMENTS_FORMAT, render, CHANGE_MOMENTS_NAME);
  // Transfer destination usage is there for the clear at the start of each frame.
  state->frame_summary = device->create_image(image_2d_info(
      FRAME_SUMMARY_FORMAT, {2, 1}, VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
      VK_IMAGE_ASPECT_COLOR_BIT, FRAME_SUMMARY_NAME));

  state->prepare = create_pass(*device, PREPARE_PASS);
  state->accumulate = create_pass(*device, ACCUMULATE_PASS);
  state->sharpen = create_pass(*device, SHARPEN_PASS);
  context->state = state.release();
  return OK;
}

// Clears the pointer, so a second call returns ERROR_INVALID_POINTER instead of deleting twice,
// and the context can be passed to context_create again.
int context_destroy(Context* context) {
  if (!context || !context->state) return ERROR_INVALID_POINTER;
  delete context->state;
  context->state = nullptr;
  return OK;
}

// Sums the allocations of the State's images; samplers and pipelines are not counted. Without a
// live context the answer is 0.
uint64_t get_memory_size(const Context* context) {
  if (!context || !context->state) return 0;
  const State& state = *context->state;
  uint64_t bytes = 0;
  const auto add = [&](ImageId id) { bytes += state.device.image_slot(id).allocation.size; };
  for (ImageId id : state.luma_history) add(id);
  for (ImageId id : state.chroma_history) add(id);
  for (ImageId id : state.linear_depth) add(id);
  add(state.samples);
  add(state.frame_summary);
  add(state.change_moments);
  return bytes;
}

// Eight jitter positions per display pixel that a render pixel covers: 1280 to 1920 is a ratio of
// 1.5, so 8 * 1.5 * 1.5 = 18 phases, and 960 to 1920 gives 32. A width of zero or less gives 0,
// which get_jitter_offset refuses as a phase count.
int32_t get_jitter_phase_count(int32_t render_width, int32_t display_width) {
  if (render_width <= 0 || display_width <= 0) return 0;
  const double ratio = double(float(display_width) / float(render_width));
  const double count = 8.0 * ratio * ratio;
  // The limit is tested on the double, because converting a value beyond the int32_t range is
  // undefined. A fractional count is cut off, not rounded.
  return count >= double(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
                                                                : int32_t(count);
}

namespace {

// Radical inverse of index in the given base.
float halton(int32_t index, int32_t base) {
  // Each step takes the lowest digit of the index and gives it the next place after the point, so
  // the digits end up mirrored. Index 6 in base 2 is 110, which becomes 0.011, that is 0.25 +
  // 0.125 = 0.375. Index 5 in base 3 gives 2/3 + 1/9.
  float f = 1.0f;
  float result = 0.0f;
  for (int32_t i = index; i > 0; i /= base) {
    f /= float(base);
    result += f * float(i % base);
  }
  return result;
}

}  // namespace

// Gives point number index of a repeating two-dimensional Halton sequence, shifted to be centred
// on 0, in render pixels. On an error the outputs are not written.
int get_jitter_offset(float* x, float* y, int32_t index, int32_t phase_count) {
  if (!x || !y) return ERROR_INVALID_POINTER;
  if (phase_count <= 0) return ERROR_INVALID_ARGUMENT;
  // The second remainder brings a negative index into range, since % keeps the sign in C++: for 18
  // phases, index -1 gives 17 and so point 18. Adding 1 skips point 0, which is 0 in both bases.
  // Index 0 and index 18 both give point 1, the offset (0, -1/6).
  const int32_t point = (index % phase_count + phase_count) % phase_count + 1;
  *x = halton(point, 2) - 0.5f;
  *y = halton(point, 3) - 0.5f;
  return OK;
}

CommandList get_command_list(VkCommandBuffer command_buffer) { return CommandList{command_buffer}; }

// Resources need no registration: the record carries everything a dispatch
// binds, so the context parameter is only part of the calling convention.
Resource get_texture_resource(Context*, VkImage image, VkImageView view, uint32_t width, uint32_t height,
                              VkFormat format, const wchar_t* name, ResourceState state) {
  return Resource{image, view, width, height, format, state, name};
}

namespace {

// One image of a pass. The binding number is not stored: it is the position in the array given to
// record_pass.
struct Binding {
  VkDescriptorType type;
  VkImageView view;
  VkImageLayout layout;
  bool filtered = false;  // sampled through the linear sampler
};

struct ImageHandles {
  VkImage image;
  VkImageView view;
};

ImageHandles handles(const State& state, ImageId id) {
  const ImageSlot& slot = state.device.image_slot(id);
  return {slot.image, slot.view};
}

VkSampler sampler_handle(const State& state, SamplerId id) { return state.device.sampler_slot(id).sampler; }

// Read through the nearest sampler. The layout is a parameter because the caller's inputs are in
// SHADER_READ_ONLY_OPTIMAL, while the State's own images stay in GENERAL.
Binding sampled(VkImageView view, VkImageLayout layout) {
  return {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, view, layout};
}
Binding filtered(VkImageView view) { return {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, view, VK_IMAGE_LAYOUT_GENERAL, true}; }
// Vulkan wants storage images in GENERAL here, so the caller's output must already be in that
// layout when the pass runs.
Binding storage(VkImageView view) { return {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, view, VK_IMAGE_LAYOUT_GENERAL}; }

// Binds the pipeline, pushes descriptors and constants, and dispatches enough groups to cover the
// grid, given in pixels. It records no barrier, so the caller must place one between passes that
// depend on each other. The bindings must match the pass row in order and type and number at most
// ImageAccesses::CAPACITY.
template <typename Constants>
void record_pass(const State& state, VkCommandBuffer cmd, const Pass& pass, std::span<const Binding> bindings,
                 const Constants& constants, VkExtent2D grid) {
  // The writes below point into this array, so it must not move before the push. The push records
  // the contents, and the arrays may go when the function returns.
  std::array<VkDescriptorImageInfo, ImageAccesses::CAPACITY> infos{};
  std::array<VkWriteDescriptorSet, ImageAccesses::CAPACITY> writes{};
  const VkSampler linear = sampler_handle(state, state.linear_sampler);
  const VkSampler nearest = sampler_handle(state, state.nearest_sampler);
  for (uint32_t i = 0; i < bindings.size(); ++i) {
    const bool is_sampled = bindings[i].type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    const VkSampler sampler = bindings[i].filtered ? linear : nearest;
    infos[i] = {is_sampled ? sampler : VK_NULL_HANDLE, bindings[i].view, bindings[i].layout};
    writes[i] = {.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET,
                 .dstBinding = i,
                 .descriptorCount = 1,
                 .descriptorType = bindings[i].type,
                 .pImageInfo = &infos[i]};
  }
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pass.pipeline);
  state.push_descriptor_set(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pass.layout, 0, uint32_t(bindings.size()),
                            writes.data());
  vkCmdPushConstants(cmd, pass.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(Constants), &constants);
  // Rounds up: a width of 1366 needs (1366 + 7) / 8 = 171 groups, which cover 1368 pixels, so the
  // last two columns of invocations lie outside the grid.
  vkCmdDispatch(cmd, group_count(grid.width, GROUP_SIZE), group_count(grid.height, GROUP_SIZE), 1);
}

// Orders a compute pass's storage writes before later compute sampling.
constexpr GlobalBarrier STORAGE_WRITE_TO_SAMPLED_READ{
    .from = {VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT},
    .to = {VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT}};

// A global barrier suffices because the images written and then sampled stay in GENERAL; no layout
// changes between the passes.
void storage_write_to_sampled_read(const State& state, VkCommandBuffer cmd) {
  cmd_pipeline_barrier(cmd, state.device, {&STORAGE_WRITE_TO_SAMPLED_READ, 1}, {});
}

// Orders the previous frame's storage writes before this frame's sampling
// and storage reads and writes (the change moments are read and written
// again).
constexpr GlobalBarrier PREVIOUS_FRAME_TO_THIS{
    .from = {VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT},
    .to = {VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT |
                                                       VK_ACCESS_2_SHADER_STORAGE_READ_BIT |
                                                       VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT}};

// The most images begin_frame_barriers discards (context_dispatch's list).
constexpr size_t MAX_DISCARDED = 8;

// Start of a frame: the previous frame's writes become visible to this
// frame's reads, and every image whose content is not needed any more
// (this frame's write targets and the samples; on an invalid history also
// the read halves and the change moments)
// goes from UNDEFINED to GENERAL after all earlier compute work on it.
// The frame summary is cleared first, after the previous frame's passes set
// and read it, and handed to the prepare pass's atomics with the rest.
void begin_frame_barriers(const State& state, VkCommandBuffer cmd, std::span<const ImageId> discarded) {
  // UNDEFINED as the old layout drops the old content, which the clear replaces anyway, and also
  // fits the first frame, when the image has had no layout yet.
  const ImageBarrier to_clear{.image = state.frame_summary,
                              .from = {VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                                       VK_IMAGE_LAYOUT_UNDEFINED},
                              .to = {VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL}};
  cmd_pipeline_barrier(cmd, state.device, {}, {&to_clear, 1});
  const VkClearColorValue zero{};
  const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdClearColorImage(cmd, state.device.image_slot(state.frame_summary).image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                       &zero, 1, &range);

  // Has room for MAX_DISCARDED images plus the summary; a longer list would write past its end.
  std::array<ImageBarrier, MAX_DISCARDED + 1> images{};  // and the frame summary
  for (size_t i = 0; i < discarded.size(); ++i) {
    images[i] = {.image = discarded[i],
                 .from = {VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT,
                          VK_IMAGE_LAYOUT_UNDEFINED},
                 .to = {VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, PREVIOUS_FRAME_TO_THIS.to.access,
                        VK_IMAGE_LAYOUT_GENERAL}};
  }
  images[discarded.size()] = {
      .image = state.frame_summary,
      .from = {VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL},
      .to = {VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
             VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, VK_IMAGE_LAYOUT_GENERAL}};
  // Passes on just the filled entries: 5 with a valid history, 9 without. Read halves that are
  // still needed are not among them, since a transition from UNDEFINED could lose their content;
  // the global barrier alone makes them readable.
  cmd_pipeline_barrier(cmd, state.device, {&PREVIOUS_FRAME_TO_THIS, 1}, std::span(images).first(discarded.size() + 1));
}

// One handle is enough to count as supplied, so a half-filled optional input is refused instead of
// silently ignored. covers, in contrast, needs both handles.
bool has_image(const Resource& resource) { return resource.image != VK_NULL_HANDLE || resource.view != VK_NULL_HANDLE; }

// A larger image is accepted, so a caller can render into part of an image allocated for its
// largest render size.
bool covers(const Resource& resource, VkExtent2D size) {
  return resource.image && resource.view && resource.width >= size.width && resource.height >= size.height;
}

// Linear depth up to a constant factor, 1 / (sign * d + offset), for the
// four depth conventions; comparisons are relative, so near and far only
// matter for finite depth.
bool depth_linearization(uint32_t flags, float near_plane, float far_plane, float& sign, float& offset) {
  const bool inverted = flags & ENABLE_DEPTH_INVERTED;
  // With the far plane at infinity the result is 1 / d for inverted depth and 1 / (1 - d)
  // otherwise. The planes are not read, so their values do not matter.
  if (flags & ENABLE_DEPTH_INFINITE) {
    sign = inverted ? 1.0f : -1.0f;
    offset = inverted ? 0.0f : 1.0f;
    return true;
  }
  // Written as negated comparisons so that a NaN plane fails as well. On false, sign and offset
  // are left unset.
  if (!(near_plane > 0.0f) || !(far_plane > near_plane) || !std::isfinite(far_plane)) return false;
  sign = inverted ? 1.0f : -1.0f;
  // With near 1 and far 5, conventional depth gets the offset 5 / 4 = 1.25: d = 0 gives 1 / 1.25 =
  // 0.8 and d = 1 gives 1 / 0.25 = 4, five times as much, as far is to near. Inverted depth gets 1
  // / 4 and the same two values with the ends swapped.
  offset = (inverted ? near_plane : far_plane) / (far_plane - near_plane);
  return true;
}

// Returns the text of the first fault, or null when the dispatch can be recorded. It changes
// nothing, so a refused dispatch leaves the command buffer and the history as they were.
const char* check_dispatch(const State& state, const DispatchDescription& d) {
  const VkExtent2D render = d.render_size;
  const VkExtent2D max_render = state.description.max_render_size;
  const VkExtent2D display = state.description.display_size;
  if (!d.command_list.command_buffer) return "upscaler: no command buffer";
  if (render.width == 0 || render.height == 0 || render.width > max_render.width ||
      render.height > max_render.height) {
    return "upscaler: the render size must be non-zero and at most the context's maximum";
  }
  if (!covers(d.color, render)) return "upscaler: the colour input is missing or smaller than the render size";
  if (!covers(d.depth, render)) return "upscaler: the depth input is missing or smaller than the render size";
  if (!covers(d.motion_vectors, render)) {
    return "upscaler: the motion vector input is missing or smaller than the render size";
  }
  // Unlike the inputs, the output must match the display size exactly; a larger image is refused.
  if (!d.output.image || !d.output.view || d.output.width != display.width || d.output.height != display.height ||
      d.output.format != OUTPUT_FORMAT) {
    return "upscaler: the output must be an R16G16B16A16_SFLOAT image of the display size";
  }
  if (has_image(d.exposure) || has_image(d.reactive) || has_image(d.transparency_and_composition)) {
    return "upscaler: exposure, reactive and transparency textures are not supported";
  }
  // The negated comparison also catches NaN, for which pre_exposure <= 0 would be false. The
  // shaders divide the colour by this value, so zero must not get through.
  if (!(d.pre_exposure > 0.0f) || !std::isfinite(d.pre_exposure)) return "upscaler: pre-exposure must be positive";
  if (!std::isfinite(d.jitter_offset.x) || !std::isfinite(d.jitter_offset.y) ||
      !std::isfinite(d.motion_vector_scale.x) || !std::isfinite(d.motion_vector_scale.y)) {
    return "upscaler: jitter and motion vector scale must be finite";
  }
  // Only the success of the call matters here; context_dispatch computes the two values again for
  // the constants.
  float sign = 0.0f;
  float offset = 0.0f;
  if (!depth_linearization(state.description.flags, d.camera_near, d.camera_far, sign, offset)) {
    return "upscaler: finite depth needs 0 < near < far";
  }
  return nullptr;
}

}  // namespace

// Records one frame and advances the State. The caller must have its inputs in
// SHADER_READ_ONLY_OPTIMAL and its output in GENERAL, and must order its own work around the
// passes, since no barrier for these images is recorded here.
int context_dispatch(Context* context, const DispatchDescription* description) {
  if (!context || !context->state || !description) return ERROR_INVALID_POINTER;
  State& state = *context->state;
  const DispatchDescription& d = *description;
  if (const char* fault = check_dispatch(state, d)) return reject(state.description.message, ERROR_INVALID_ARGUMENT, fault);

  const VkCommandBuffer cmd = d.command_list.command_buffer;
  const VkExtent2D render = d.render_size;
  const VkExtent2D display = state.description.display_size;
  const uint32_t flags = state.description.flags;
  // The history counts only if an earlier dispatch wrote it, the caller asks for no reset, and the
  // render size is unchanged: the linear depth and change moments are laid out in render pixels.
  const bool history_valid = state.history_valid && !d.reset && render.width == state.previous_render_size.width &&
                             render.height == state.previous_render_size.height;
  // Frame 5 writes half 1 and reads half 0, which frame 4 wrote.
  const uint32_t write = state.frame % 2;
  const uint32_t read = write ^ 1u;
  const ImageHandles luma_in = handles(state, state.luma_history[read]);
  const ImageHandles luma_out = handles(state, state.luma_history[write]);
  const ImageHandles chroma_in = handles(state, state.chroma_history[read]);
  const ImageHandles chroma_out = handles(state, state.chroma_history[write]);
  const ImageHandles depth_in = handles(state, state.linear_depth[read]);
  const ImageHandles depth_out = handles(state, state.linear_depth[write]);
  const ImageHandles samples = handles(state, state.samples);
  const ImageHandles frame_summary = handles(state, state.frame_summary);
  const ImageHandles change_moments = handles(state, state.change_moments);

  // The order matters: the first four are overwritten each frame and always discarded, the last
  // four only when the history is invalid. Those are bound even then, so they still need the
  // transition to GENERAL, above all on the first frame, when they have no layout yet.
  std::array<ImageId, MAX_DISCARDED> discarded{
      state.luma_history[write], state.chroma_history[write], state.linear_depth[write], state.samples,
      state.luma_history[read],  state.chroma_history[read],  state.linear_depth[read],  state.change_moments};
  begin_frame_barriers(state, cmd, std::span(discarded).first(history_valid ? 4 : discarded.size()));

  gpu::PrepareConstants prepare{};
  prepare.jitter = {d.jitter_offset.x, d.jitter_offset.y};
  prepare.previous_jitter = {state.previous_jitter.x, state.previous_jitter.y};
  prepare.motion_vector_scale = {d.motion_vector_scale.x, d.motion_vector_scale.y};
  const VkExtent2D max_render = state.description.max_render_size;
  // Uses the maximum render size, because the depth images are allocated at it: with a maximum of
  // 1920x1080 and a 1280x720 frame, a texel is still 1/1920 wide. The render_to_display ratio
  // below uses the frame's own size.
  prepare.depth_texel_size = {1.0f / float(max_render.width), 1.0f / float(max_render.height)};
  prepare.render_to_display = {float(display.width) / float(render.width), float(display.height) / float(render.height)};
  prepare.render_size = {render.width, render.height};
  prepare.display_size = {display.width, display.height};
  // The result needs no check: check_dispatch has already accepted the same flags and planes.
  depth_linearization(flags, d.camera_near, d.camera_far, prepare.depth_sign, prepare.depth_offset);
  prepare.history_valid = history_valid ? 1u : 0u;
  prepare.pre_exposure = d.pre_exposure;
  // The position in this list is the binding number in the shader, so entries must not be
  // reordered without changing the pass row and the shader.
  const std::array prepare_bindings{sampled(d.depth.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL),
                                    sampled(d.motion_vectors.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL),
                                    sampled(depth_in.view, VK_IMAGE_LAYOUT_GENERAL), storage(depth_out.view),
                                    storage(samples.view),
                                    sampled(d.color.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL),
                                    storage(frame_summary.view), sampled(luma_in.view, VK_IMAGE_LAYOUT_GENERAL),
                                    storage(change_moments.view), sampled(chroma_in.view, VK_IMAGE_LAYOUT_GENERAL)};
  record_pass(state, cmd, state.prepare, prepare_bindings, prepare, render);
  // The accumulate pass samples the samples and the frame summary that the prepare pass has just
  // written.
  storage_write_to_sampled_read(state, cmd);

  const float render_area = float(render.width) * float(render.height);
  const float history_area = float(HISTORY_SCALE * display.width) * float(HISTORY_SCALE * display.height);
  // The integral of the Gaussian, 2 pi sigma^2, times the render samples per history texel. For
  // 1280x720 to 1920x1080 the history is 3840x2160, so a texel gets 1/9 sample and the weight is
  // 2.262 / 9 = 0.251; weight_normalization is then about 3.98. Dividing by it makes one average
  // frame count as 1, the unit of MAX_HISTORY_FRAMES.
  const float expected_frame_weight =
      2.0f * std::numbers::pi_v<float> * KERNEL_SIGMA * KERNEL_SIGMA * render_area / history_area;
  gpu::AccumulateConstants accumulate{};
  accumulate.jitter = {d.jitter_offset.x, d.jitter_offset.y};
  accumulate.render_to_display = {float(display.width) / float(render.width),
                                  float(display.height) / float(render.height)};
  accumulate.render_size = {render.width, render.height};
  accumulate.display_size = {display.width, display.height};
  accumulate.pre_exposure = d.pre_exposure;
  // For a sigma of 0.6 this is 1 / 0.72, about 1.39.
  accumulate.kernel_sharpness = 1.0f / (2.0f * KERNEL_SIGMA * KERNEL_SIGMA);
  accumulate.weight_normalization = 1.0f / expected_frame_weight;
  accumulate.max_history_frames = MAX_HISTORY_FRAMES;
  const uint32_t hdr = (flags & ENABLE_HIGH_DYNAMIC_RANGE) ? UPSCALER_HIGH_DYNAMIC_RANGE : 0u;
  // UPSCALER_WRITE_OUTPUT is set only without sharpening; otherwise the sharpen pass produces the
  // output. The output is bound to the accumulate pass in both cases, as its set layout has the
  // slot.
  accumulate.flags = (history_valid ? UPSCALER_HISTORY_VALID : 0u) | (d.enable_sharpening ? 0u : UPSCALER_WRITE_OUTPUT) | hdr;
  const std::array accumulate_bindings{sampled(samples.view, VK_IMAGE_LAYOUT_GENERAL),
                                       sampled(luma_in.view, VK_IMAGE_LAYOUT_GENERAL), filtered(chroma_in.view),
                                       storage(luma_out.view),        storage(chroma_out.view),
                                       storage(d.output.view),
                                       sampled(frame_summary.view, VK_IMAGE_LAYOUT_GENERAL)};
  record_pass(state, cmd, state.accumulate, accumulate_bindings, accumulate, display);

  if (d.enable_sharpening) {
    // The sharpen pass samples the two history halves the accumulate pass has just written.
    storage_write_to_sampled_read(state, cmd);
    gpu::SharpenConstants sharpen{};
    sharpen.display_size = {display.width, display.height};
    // Out-of-range strengths are limited rather than refused: 1.5 becomes 1 and -0.2 becomes 0.
    sharpen.strength = std::clamp(d.sharpness, 0.0f, 1.0f);
    sharpen.pre_exposure = d.pre_exposure;
    sharpen.flags = hdr;
    const std::array sharpen_bindings{sampled(luma_out.view, VK_IMAGE_LAYOUT_GENERAL),
                                      sampled(chroma_out.view, VK_IMAGE_LAYOUT_GENERAL), storage(d.output.view)};
    record_pass(state, cmd, state.sharpen, sharpen_bindings, sharpen, display);
  }

  // Reached only after a dispatch that passed the checks. The State now assumes that the recorded
  // commands will run: if the command buffer is dropped, the next frame reads halves that were not
  // written.
  state.frame += 1;
  // Also set after a reset or a change of size, because this dispatch has filled the halves that
  // the next one reads.
  state.history_valid = true;
  state.previous_render_size = render;
  state.previous_jitter = d.jitter_offset;
  return OK;
}

}  // namespace qm::upscaler
