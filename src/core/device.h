#pragma once
#include <vulkan/vulkan.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/allocator.h"
#include "core/ids.h"
#include "core/instance.h"
#include "core/resource_table.h"
#include "core/resources.h"

namespace qm {

inline constexpr uint32_t MAX_BUFFERS = 1000;
inline constexpr uint32_t MAX_IMAGES = 1000;
inline constexpr uint32_t MAX_SAMPLERS = 100;

// Device choice as pure functions over property records.
// -1 below Vulkan 1.3; discrete 1000, virtual 100, integrated 10, other 0.
int score_physical_device(const VkPhysicalDeviceProperties& properties);
// Index of the best device (ties keep the earlier one), or nullopt when the
// list is empty or the best device is below 1.3.
std::optional<size_t> choose_physical_device(std::span<const VkPhysicalDeviceProperties> devices);
// First family with GRAPHICS, COMPUTE and TRANSFER, or nullopt.
std::optional<uint32_t> choose_queue_family(std::span<const VkQueueFamilyProperties> families);

// The feature records of device creation, linked in chain order from
// `core`. Every feature starts false. Not copyable: the chain points into it.
struct DeviceFeatures {
  VkPhysicalDeviceFeatures2 core{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
  VkPhysicalDeviceMaintenance4Features maintenance4{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MAINTENANCE_4_FEATURES};
  VkPhysicalDeviceScalarBlockLayoutFeatures scalar_block_layout{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SCALAR_BLOCK_LAYOUT_FEATURES};
  VkPhysicalDeviceTimelineSemaphoreFeatures timeline_semaphore{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES};
  VkPhysicalDeviceSynchronization2Features synchronization2{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES};
  VkPhysicalDeviceDynamicRenderingFeatures dynamic_rendering{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DYNAMIC_RENDERING_FEATURES};
  VkPhysicalDeviceHostQueryResetFeatures host_query_reset{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_HOST_QUERY_RESET_FEATURES};
  VkPhysicalDeviceDescriptorIndexingFeatures descriptor_indexing{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DESCRIPTOR_INDEXING_FEATURES};
  VkPhysicalDeviceBufferDeviceAddressFeatures buffer_device_address{
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_BUFFER_DEVICE_ADDRESS_FEATURES};

  DeviceFeatures();
  DeviceFeatures(const DeviceFeatures&) = delete;
  DeviceFeatures& operator=(const DeviceFeatures&) = delete;
};

// Turns on every feature the device requires. bufferDeviceAddressCaptureReplay
// is not among them: the device enables it only where it is offered.
void require_device_features(DeviceFeatures& features);
// The name of the first required feature that `offered` lacks ("wideLines",
// "timelineSemaphore", ...), or empty.
std::string first_missing_device_feature(const DeviceFeatures& offered);

// Buffer usage of every buffer: all core usages, whatever the buffer is for.
// The usages of conditional rendering, transform feedback, ray tracing and
// acceleration structures are left out: their extensions are not enabled,
// and Vulkan rejects a buffer that asks for them.
inline constexpr VkBufferUsageFlags BUFFER_USAGE =
    VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT |
    VK_BUFFER_USAGE_STORAGE_TEXEL_BUFFER_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
    VK_BUFFER_USAGE_INDEX_BUFFER_BIT | VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDIRECT_BUFFER_BIT |
    VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;

struct SemaphoreValue {
  VkSemaphore semaphore = VK_NULL_HANDLE;
  uint64_t value = 0;
};

struct SubmitInfo {
  std::span<const VkCommandBuffer> command_buffers;
  std::span<const VkSemaphore> wait_binary_semaphores;
  std::span<const SemaphoreValue> wait_timeline_semaphores;
  std::span<const VkSemaphore> signal_binary_semaphores;
  std::span<const SemaphoreValue> signal_timeline_semaphores;
};

struct ImageZombie { ImageId id; uint64_t value; };
struct BufferZombie { BufferId id; uint64_t value; };
struct CommandBufferZombie { VkCommandPool pool; VkCommandBuffer buffer; uint64_t value; };
struct PipelineZombie { VkPipeline pipeline; uint64_t value; };
struct SamplerZombie { SamplerId id; uint64_t value; };

// The check_barriers value of every Device created from then on: true in
// debug builds, false otherwise; the test harness switches it on in every
// build.
bool barrier_checks_default();
void set_barrier_checks_default(bool on);

// The logical device. Its handles are public; the resource registry, the
// allocator and the zombie queues are its own, reached through the
// operations below.
struct Device {
  VkPhysicalDeviceProperties2 physical_device_properties{};
  VkQueue main_queue = VK_NULL_HANDLE;
  VkSemaphore main_gpu_semaphore = VK_NULL_HANDLE;
  std::shared_ptr<Instance> instance;
  VkPhysicalDevice physical_device = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  PFN_vkSetDebugUtilsObjectNameEXT set_object_name = nullptr;
  uint32_t main_queue_family_index = 0xFFFFFFFFu;
  uint64_t main_timeline_value = 0;
  // Whether command buffers check every image barrier's `from` against the
  // use the image's last barrier left it in (ImageUses, core/barrier.h).
  bool check_barriers = barrier_checks_default();

  explicit Device(std::shared_ptr<Instance> instance);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Chooses among the instance's devices, enumerating them again; the one
  // chosen at construction is `physical_device`.
  VkPhysicalDevice get_physical_device();
  void wait_idle();
  // The same wait for destructors, which must not throw: a failure (a lost
  // device, which runs nothing more) comes back as the result, and the
  // caller goes on releasing.
  VkResult wait_idle_for_release() noexcept;
  void set_debug_name(VkObjectType type, uint64_t handle, const char* name);
  template <typename Handle>
  void set_debug_name(VkObjectType type, Handle handle, const char* name) {
    set_debug_name(type, reinterpret_cast<uint64_t>(handle), name);
  }

  // Resource registry.
  BufferId create_buffer(const BufferInfo& info);
  ImageId create_image(const ImageInfo& info);
  SamplerId create_sampler(const SamplerInfo& info);
  ImageId create_swapchain_image(VkImage image, const ImageInfo& info);
  void destroy_swapchain_image(ImageId id);
  void destroy_buffer(BufferId id);
  void destroy_image(ImageId id);
  void destroy_sampler(SamplerId id);
  const BufferInfo& info_buffer(BufferId id) const;
  const ImageInfo& info_image(ImageId id) const;
  VkDeviceAddress get_buffer_device_address(BufferId id) const;
  void* get_buffer_host_pointer(BufferId id) const;

  // The registry's records, for code that records Vulkan commands itself.
  // The slot accessors fail on an invalid id ("[ERROR][Device::image_slot()]
  // Invalid image id", ...).
  bool is_valid(BufferId id) const;
  bool is_valid(ImageId id) const;
  bool is_valid(SamplerId id) const;
  const BufferSlot& buffer_slot(BufferId id) const;
  const ImageSlot& image_slot(ImageId id) const;
  const SamplerSlot& sampler_slot(SamplerId id) const;
  // The bindless set and the pipeline layout of a push-constant size
  // (above 128 bytes: std::out_of_range).
  VkDescriptorSet bindless_set() const;
  VkPipelineLayout pipeline_layout(uint32_t push_constant_size) const;

  // Submission and deferred destruction. A queued pipeline or command buffer
  // is destroyed by the first cleanup after the GPU has passed the current
  // main_timeline_value.
  void submit(const SubmitInfo& info);
  void destroy_pipeline(VkPipeline pipeline);
  void destroy_command_buffer(VkCommandPool pool, VkCommandBuffer buffer);
  void cleanup_resources();

 private:
  // The tests' view of the registry, the allocator and the queues
  // (tests/harness/device_internals.h).
  friend struct DeviceInternals;

  std::unique_ptr<ResourceTable> resource_table;
  std::unique_ptr<Allocator> allocator;
  std::deque<ImageZombie> image_zombies;
  std::deque<BufferZombie> buffer_zombies;
  std::deque<CommandBufferZombie> command_buffer_zombies;
  std::deque<PipelineZombie> pipeline_zombies;
  std::deque<SamplerZombie> sampler_zombies;

  // Destroys whatever exists, in destructor order; also undoes a
  // constructor that failed part-way.
  void release_all() noexcept;
};

}  // namespace qm
