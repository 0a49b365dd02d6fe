/*
 * Drives the temporal upscaler through one context that is rebuilt for each new pair of render and
 * display sizes. create_context has to succeed before upscale, which throws otherwise; the sizes
 * it stores also set the jitter sequence and the motion vector scale. scratch_memory doubles as
 * the sign that a context exists, so the failure paths of create_context empty it, and the
 * destructor and upscale test it.
 */
#include "renderer/fsr.h"

#include <stdexcept>
#include <utility>

#include "core/command_buffer.h"
#include "core/device.h"

namespace qm {

namespace {

// Linear HDR colour, reversed depth with an infinite far plane.
constexpr uint32_t CONTEXT_FLAGS = upscaler::ENABLE_HIGH_DYNAMIC_RANGE | upscaler::ENABLE_DEPTH_INVERTED |
                                   upscaler::ENABLE_DEPTH_INFINITE;
// Three separate bits, 16 + 8 + 1; a changed flag value in the upscaler stops the build here.
static_assert(CONTEXT_FLAGS == 25);

// Size and format come from the slot, so the description given to the upscaler follows the image
// as the device records it.
upscaler::Resource image_resource(upscaler::Context& context, const ImageSlot& slot, const wchar_t* name,
                                  upscaler::ResourceState state) {
  return upscaler::get_texture_resource(&context, slot.image, slot.view, slot.info.extent.width,
                                        slot.info.extent.height, slot.info.format, name, state);
}

}  // namespace

Fsr::Fsr(std::shared_ptr<Device> shared_device) : device(std::move(shared_device)) {}

Fsr::~Fsr() {
  if (!scratch_memory.empty()) upscaler::context_destroy(&context);
}

void Fsr::create_context(VkExtent2D new_render_size, VkExtent2D new_display_size) {
  // The old context goes before its memory does: the callbacks it was created with were set up
  // over scratch_memory, and the resize below may move that storage.
  if (!scratch_memory.empty()) {
    upscaler::context_destroy(&context);
    scratch_memory.clear();
  }
  render_size = new_render_size;
  display_size = new_display_size;
  description.max_render_size = new_render_size;
  description.display_size = new_display_size;

  const VkPhysicalDevice physical_device = device->physical_device;
  const size_t size = upscaler::get_scratch_memory_size(physical_device);
  scratch_memory.resize(size);
  if (upscaler::get_interface(&description.callbacks, scratch_memory.data(), size, physical_device,
                              vkGetDeviceProcAddr) != upscaler::OK) {
    // Left non-empty, the memory would make the destructor destroy a context that was never
    // created.
    scratch_memory.clear();
    throw std::runtime_error("[ERROR][Fsr::Fsr()] FSR2 Failed to create Vulkan interface");
  }
  description.device = upscaler::get_device(*device);
  description.flags = CONTEXT_FLAGS;
  if (upscaler::context_create(&context, &description) != upscaler::OK) {
    // Non-empty scratch memory means a context exists; none does.
    scratch_memory.clear();
    throw std::runtime_error("[ERROR][Fsr::Fsr()] FSR Failed to create context");
  }
}

std::array<float, 2> Fsr::get_jitter(uint32_t frame_index) const {
  std::array<float, 2> jitter{};
  // The offset repeats after phase_count frames: with a count of 32, frame 70 uses index 70 % 32 =
  // 6.
  const int32_t phase_count =
      upscaler::get_jitter_phase_count(int32_t(render_size.width), int32_t(display_size.width));
  if (phase_count <= 0) return jitter;  // no sizes yet: no jitter
  // Reducing the unsigned counter first keeps the sequence continuous when
  // the frame counter passes 2^31.
  upscaler::get_jitter_offset(&jitter[0], &jitter[1], int32_t(frame_index % uint32_t(phase_count)), phase_count);
  return jitter;
}

void Fsr::upscale(const UpscaleInfo& info) {
  if (scratch_memory.empty()) {
    throw std::runtime_error("[ERROR][Fsr::upscale()] FSR Trying to upscale but Fsr state was not initialized");
  }
  // The four image checks run before the slots are looked up, so a bad ID ends in a message that
  // names the image at fault.
  if (!device->is_valid(info.color_image)) {
    throw std::runtime_error("[ERROR][Fsr::upscale()] Received invalid color image ID");
  }
  if (!device->is_valid(info.depth_image)) {
    throw std::runtime_error("[ERROR][Fsr::upscale()] Received invalid depth image ID");
  }
  if (!device->is_valid(info.output_image)) {
    throw std::runtime_error("[ERROR][Fsr::upscale()] Received invalid target image ID");
  }
  if (!device->is_valid(info.motion_vector_image)) {
    throw std::runtime_error("[ERROR][Fsr::upscale()] Received invalid motion vectors image ID");
  }

  using upscaler::ResourceState;
  upscaler::DispatchDescription dispatch{};
  // A missing command buffer reaches the upscaler as a null one, which it
  // rejects: the dispatch message below.
  dispatch.command_list =
      upscaler::get_command_list(info.command_buffer ? info.command_buffer->command_buffer : VK_NULL_HANDLE);
  dispatch.color = image_resource(context, device->image_slot(info.color_image), L"FSR2_InputColor",
                                  ResourceState::compute_read);
  dispatch.depth = image_resource(context, device->image_slot(info.depth_image), L"FSR2_InputDepth",
                                  ResourceState::compute_read);
  dispatch.motion_vectors = image_resource(context, device->image_slot(info.motion_vector_image),
                                           L"FSR2_InputMotionVectors", ResourceState::compute_read);
  // No exposure texture is supplied: null handles with a 1 x 1 size and an undefined format stand
  // for none, and pre_exposure below is 1.
  dispatch.exposure = upscaler::get_texture_resource(&context, VK_NULL_HANDLE, VK_NULL_HANDLE, 1, 1,
                                                     VK_FORMAT_UNDEFINED, L"FSR2_InputExposure",
                                                     ResourceState::compute_read);
  dispatch.output = image_resource(context, device->image_slot(info.output_image), L"FSR2_OutputUpscaledColor",
                                   ResourceState::unordered_access);
  dispatch.jitter_offset = {info.jitter[0], info.jitter[1]};
  // Scales the stored vectors to render pixels: at a render width of 1280, a horizontal value of
  // 0.01 becomes 12.8 pixels.
  dispatch.motion_vector_scale = {float(render_size.width), float(render_size.height)};
  dispatch.render_size = render_size;
  dispatch.enable_sharpening = info.sharpening_enabled;
  dispatch.sharpness = info.sharpness;
  dispatch.frame_time_delta = info.frame_time_delta;
  dispatch.pre_exposure = 1.0f;
  dispatch.reset = info.reset;
  dispatch.camera_near = info.camera_near;
  dispatch.camera_far = info.camera_far;
  dispatch.camera_fov_angle_vertical = info.vertical_field_of_view;
  // This only records commands, so the images must stay alive until the GPU has run the frame.
  if (upscaler::context_dispatch(&context, &dispatch) != upscaler::OK) {
    throw std::runtime_error("[ERROR][Fsr::upscale()] FSR2 failed to dispatch");
  }
}

}  // namespace qm
