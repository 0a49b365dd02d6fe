#pragma once
// Quenmire's temporal upscaler. From one jittered render-size frame (linear
// colour, depth, motion vectors) and its own history it reconstructs the
// display-size image, as compute work recorded into the caller's command
// buffer.
//
// The interface is C-style: plain records and integer results (OK is 0).
// Its call sequence:
//   scratch = get_scratch_memory_size(physical device) bytes, owned by the caller;
//   get_interface(&description.callbacks, scratch, size, physical device, vkGetDeviceProcAddr);
//   description.device = get_device(qm::Device&);
//   context_create(&context, &description);
//   per frame: get_jitter_phase_count / get_jitter_offset for the projection,
//              context_dispatch(&context, &dispatch);
//   context_destroy(&context).
// The scratch memory and the Device must outlive the context; the context
// must outlive every command buffer it recorded into.
//
// Conventions of the inputs:
// - jitter: in render pixels, the offset (x, y) that the projection was
//   translated by (clip-space translation 2x / render width, 2y / render
//   height). The colour of render pixel k is the scene seen at the unjittered
//   render position k + 0.5 - jitter.
// - motion vectors: at render resolution, without jitter, the offset to ADD
//   to a point's current position to find its position in the previous frame
//   (previous - current). Texel value times motion_vector_scale is that
//   offset in render pixels; a renderer that writes UV units passes the
//   render size as the scale.
// - depth: reversed or conventional, infinite or finite, per the flags.
// - colour: linear; HDR when ENABLE_HIGH_DYNAMIC_RANGE is set, otherwise
//   display-referred and clamped to [0, 1] on output.
//
// Layouts: colour, depth and motion vectors in SHADER_READ_ONLY_OPTIMAL, the
// output (R16G16B16A16_SFLOAT, display size, storage usage) in GENERAL, all
// made visible to compute-shader reads/writes by the caller; the dispatch
// leaves them in those layouts. The dispatch writes the output with compute
// shader storage writes; the caller orders its later uses after
// COMPUTE_SHADER / SHADER_STORAGE_WRITE.
//
// Memory: the context keeps two luma histories at twice the display size per
// axis, a display pixel's 2x2 texels in one R16G16B16A16_UNORM texel (8 bytes
// per display pixel each), two chroma histories at the display size
// (R16G16B16A16_SFLOAT: 8 bytes per display pixel each) and, at the maximum
// render size, two R32_SFLOAT depth images, one R32G32B32A32_UINT image of
// prepared samples (colour, motion, disocclusion, change score) and one of
// change moments (per render pixel, how its sample usually differs from the
// history on a still view, so that a change of shading that no reset
// announces drops the history as a disocclusion does), and a 2 x 1 R32_UINT
// frame summary (whether the view moves, how many samples contradict their
// history), which each dispatch clears with a transfer clear before its
// passes. All of the context's images together (get_memory_size): 21.8 MB at
// 960x540, 87.1 MB at 1920x1080 and 348.4 MB at 3840x2160 (at factor 2.0).
//
// Faults of the arguments are reported as result codes. Failures inside the
// GPU core (a Vulkan error, a missing shader file) raise the core's
// std::runtime_error, as everywhere in the program.
#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>

namespace qm {
struct Device;
}

namespace qm::upscaler {

inline constexpr int OK = 0;
inline constexpr int ERROR_INVALID_POINTER = -1;
inline constexpr int ERROR_INVALID_ARGUMENT = -2;
inline constexpr int ERROR_INSUFFICIENT_SCRATCH = -3;
inline constexpr int ERROR_UNSUPPORTED_DEVICE = -4;

// Context flags. Other bits are rejected by context_create.
inline constexpr uint32_t ENABLE_HIGH_DYNAMIC_RANGE = 1;
inline constexpr uint32_t ENABLE_DEPTH_INVERTED = 8;
inline constexpr uint32_t ENABLE_DEPTH_INFINITE = 16;

// What the upscaler knows of the physical device before a context exists;
// get_interface() places it in the caller's scratch memory.
struct Backend {
  VkPhysicalDevice physical_device = VK_NULL_HANDLE;
  PFN_vkGetDeviceProcAddr get_device_proc_addr = nullptr;
};

struct Interface {
  Backend* backend = nullptr;  // inside the scratch memory
};

// The upscaler creates its internal images and sampler through the GPU core
// (ids, debug names, deferred destruction), so the device handle is the
// core's Device.
struct DeviceHandle {
  Device* device = nullptr;
};

struct ContextDescription {
  uint32_t flags = 0;
  VkExtent2D max_render_size{};
  VkExtent2D display_size{};
  Interface callbacks;
  DeviceHandle device;
  void (*message)(const char*) = nullptr;  // receives the reason of a rejected call
};

struct State;
struct Context {
  State* state = nullptr;
};

enum class ResourceState : uint32_t { compute_read, unordered_access };

struct Resource {
  VkImage image = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  uint32_t width = 0;
  uint32_t height = 0;
  VkFormat format = VK_FORMAT_UNDEFINED;
  ResourceState state = ResourceState::compute_read;
  const wchar_t* name = nullptr;  // debug name, not copied
};

struct CommandList {
  VkCommandBuffer command_buffer = VK_NULL_HANDLE;
};

struct Float2 {
  float x = 0.0f;
  float y = 0.0f;
};

struct DispatchDescription {
  CommandList command_list;
  Resource color;
  Resource depth;
  Resource motion_vectors;
  Resource exposure;  // must have no image: exposure is 1
  Resource reactive;  // must have no image: no reactive mask
  Resource transparency_and_composition;  // must have no image
  Resource output;
  Float2 jitter_offset;        // render pixels
  Float2 motion_vector_scale;  // motion texel -> render pixels
  VkExtent2D render_size{};    // at most the context's max_render_size
  bool enable_sharpening = false;
  float sharpness = 0.0f;  // 0 (none) to 1 (strongest)
  float frame_time_delta = 0.0f;  // milliseconds; accepted, accumulation counts frames
  float pre_exposure = 1.0f;      // the colour was multiplied by this; > 0
  bool reset = false;             // ignore all history this frame
  float camera_near = 0.0f;       // used by finite depth only
  float camera_far = 0.0f;        // used by finite depth only
  float camera_fov_angle_vertical = 0.0f;  // radians; accepted, not needed
  float view_space_to_meters_factor = 0.0f;  // accepted, not needed
};

size_t get_scratch_memory_size(VkPhysicalDevice physical_device);
// Fills *out for this physical device. ERROR_UNSUPPORTED_DEVICE when the
// device cannot store or sample the internal formats.
int get_interface(Interface* out, void* scratch, size_t scratch_size, VkPhysicalDevice physical_device,
                  PFN_vkGetDeviceProcAddr get_device_proc_addr);
DeviceHandle get_device(Device& device);

// Creates the internal images, sampler and pipelines. The context must be
// empty (state null). ERROR_UNSUPPORTED_DEVICE when the device lacks
// vkCmdPushDescriptorSetKHR.
int context_create(Context* context, const ContextDescription* description);
// Queues the GPU objects for the device's deferred destruction and empties
// the context.
int context_destroy(Context* context);
// Bytes of device memory that the context's own images hold; 0 for an empty
// context.
uint64_t get_memory_size(const Context* context);

// 8 x (display width / render width)^2, truncated; 0 for a width <= 0.
int32_t get_jitter_phase_count(int32_t render_width, int32_t display_width);
// Halton (2, 3) point number (index mod phase count) + 1, minus 0.5: within
// half a pixel. ERROR_INVALID_ARGUMENT for a phase count <= 0.
int get_jitter_offset(float* x, float* y, int32_t index, int32_t phase_count);

CommandList get_command_list(VkCommandBuffer command_buffer);
// A resource record of a caller's image; nothing is registered.
Resource get_texture_resource(Context* context, VkImage image, VkImageView view, uint32_t width, uint32_t height,
                              VkFormat format, const wchar_t* name, ResourceState state);

// Records the upscale of one frame into description->command_list.
int context_dispatch(Context* context, const DispatchDescription* description);

}  // namespace qm::upscaler
