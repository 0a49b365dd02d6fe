/*
 * Picks a GPU, creates the logical device with one queue, and ties the release of resources to
 * that queue's progress. Each submit() raises main_timeline_value and has the GPU signal the new
 * value on main_gpu_semaphore. Pipelines and command buffers to be destroyed are queued as zombies
 * with the latest value, and cleanup_resources() frees queued entries whose value the GPU has
 * reached, so it has to be called from time to time. The destructor waits for the GPU and then
 * releases whatever is left, the VkDevice last.
 */
#include "core/device.h"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

#include "core/check.h"

namespace qm {
namespace {

// One table row serves two uses: field gives a reference for switching the feature on, value reads
// it from a const record.
struct FeatureField {
  const char* name;
  VkBool32& (*field)(DeviceFeatures&);
  VkBool32 (*value)(const DeviceFeatures&);
};

// #member makes the reported name the Vulkan field's own. The lambdas capture nothing, which is
// what lets them convert to FeatureField's plain function pointers.
#define QM_FEATURE(record, member)                                           \
  FeatureField {                                                             \
    #member, [](DeviceFeatures& f) -> VkBool32& { return f.record.member; }, \
        [](const DeviceFeatures& f) { return f.record.member; }              \
  }

// The one list behind both the check and the request: a row added here makes the feature
// mandatory, and a GPU without it is refused. A feature from a further Vulkan struct also needs a
// link in the DeviceFeatures constructor, or it is neither queried nor enabled.
const FeatureField REQUIRED_FEATURES[] = {
    QM_FEATURE(core.features, imageCubeArray),
    QM_FEATURE(core.features, independentBlend),
    QM_FEATURE(core.features, tessellationShader),
    QM_FEATURE(core.features, multiDrawIndirect),
    QM_FEATURE(core.features, depthClamp),
    QM_FEATURE(core.features, fillModeNonSolid),
    QM_FEATURE(core.features, wideLines),
    QM_FEATURE(core.features, samplerAnisotropy),
    QM_FEATURE(core.features, fragmentStoresAndAtomics),
    QM_FEATURE(core.features, shaderStorageImageMultisample),
    QM_FEATURE(core.features, shaderStorageImageReadWithoutFormat),
    QM_FEATURE(core.features, shaderStorageImageWriteWithoutFormat),
    QM_FEATURE(core.features, shaderInt64),
    QM_FEATURE(maintenance4, maintenance4),
    QM_FEATURE(scalar_block_layout, scalarBlockLayout),
    QM_FEATURE(timeline_semaphore, timelineSemaphore),
    QM_FEATURE(synchronization2, synchronization2),
    QM_FEATURE(dynamic_rendering, dynamicRendering),
    QM_FEATURE(host_query_reset, hostQueryReset),
    QM_FEATURE(descriptor_indexing, shaderSampledImageArrayNonUniformIndexing),
    QM_FEATURE(descriptor_indexing, shaderStorageBufferArrayNonUniformIndexing),
    QM_FEATURE(descriptor_indexing, shaderStorageImageArrayNonUniformIndexing),
    QM_FEATURE(descriptor_indexing, descriptorBindingSampledImageUpdateAfterBind),
    QM_FEATURE(descriptor_indexing, descriptorBindingStorageImageUpdateAfterBind),
    QM_FEATURE(descriptor_indexing, descriptorBindingStorageBufferUpdateAfterBind),
    QM_FEATURE(descriptor_indexing, descriptorBindingUpdateUnusedWhilePending),
    QM_FEATURE(descriptor_indexing, descriptorBindingPartiallyBound),
    QM_FEATURE(descriptor_indexing, runtimeDescriptorArray),
    QM_FEATURE(buffer_device_address, bufferDeviceAddress),
};

#undef QM_FEATURE

// Not tested beforehand: vkCreateDevice itself fails when the GPU lacks one of these.
constexpr const char* DEVICE_EXTENSIONS[] = {"VK_KHR_swapchain", "VK_KHR_push_descriptor"};

#ifdef NDEBUG
// Only the starting value; set_barrier_checks_default() can change it in either kind of build.
bool barrier_checks = false;
#else
bool barrier_checks = true;
#endif

// Destroys the front entries of a zombie queue that the GPU has passed (value
// at most `gpu_value`) and pops them; the first later entry ends the visit.
template <typename Zombie, typename Destroy>
void collect(std::deque<Zombie>& queue, uint64_t gpu_value, Destroy destroy) {
  // Stopping early relies on values that do not fall from front to back, which holds as entries
  // are appended with a timeline value that submit() only raises. With 3, 5, 5, 9 queued and
  // gpu_value 5, the first three go and 9 stays.
  while (!queue.empty() && queue.front().value <= gpu_value) {
    destroy(queue.front());
    // Popped only after destroy has returned, as destroy works on a reference into the queue.
    queue.pop_front();
  }
}

}  // namespace

DeviceFeatures::DeviceFeatures() {
  // Links the structs into one pNext chain, so that a single pointer to core reaches them all, for
  // the query as for device creation. The links are addresses of this object's members, so it has
  // to stay in place while Vulkan reads them.
  core.pNext = &maintenance4;
  maintenance4.pNext = &scalar_block_layout;
  scalar_block_layout.pNext = &timeline_semaphore;
  timeline_semaphore.pNext = &synchronization2;
  synchronization2.pNext = &dynamic_rendering;
  dynamic_rendering.pNext = &host_query_reset;
  host_query_reset.pNext = &descriptor_indexing;
  descriptor_indexing.pNext = &buffer_device_address;
}

void require_device_features(DeviceFeatures& features) {
  // Writes the listed fields only; others keep the value they had.
  for (const FeatureField& feature : REQUIRED_FEATURES) feature.field(features) = VK_TRUE;
}

std::string first_missing_device_feature(const DeviceFeatures& offered) {
  for (const FeatureField& feature : REQUIRED_FEATURES)
    if (!feature.value(offered)) return feature.name;
  // An empty string means that nothing is missing.
  return {};
}

int score_physical_device(const VkPhysicalDeviceProperties& properties) {
  // -1 lies below every other score, so a discrete GPU with Vulkan 1.2 loses to an integrated one
  // with 1.3, and even to an unlisted type at 0.
  if (properties.apiVersion < VK_API_VERSION_1_3) return -1;
  switch (properties.deviceType) {
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 1000;
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return 100;
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 10;
    default: return 0;
  }
}

std::optional<size_t> choose_physical_device(std::span<const VkPhysicalDeviceProperties> devices) {
  if (devices.empty()) return std::nullopt;
  size_t best = 0;
  // The strict comparison keeps the first of equals: scores 10, 1000, 1000 choose index 1.
  for (size_t i = 1; i < devices.size(); ++i)
    if (score_physical_device(devices[i]) > score_physical_device(devices[best])) best = i;
  // A device with 1.3 scores at least 0, so the best one can be too old only when all of them are.
  if (devices[best].apiVersion < VK_API_VERSION_1_3) return std::nullopt;
  return best;
}

std::optional<uint32_t> choose_queue_family(std::span<const VkQueueFamilyProperties> families) {
  // One family has to offer all three, since a single queue takes all the work. With a
  // transfer-only family first and a full one second, the result is 1.
  constexpr VkQueueFlags needed = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT;
  for (uint32_t i = 0; i < families.size(); ++i)
    if ((families[i].queueFlags & needed) == needed) return i;
  return std::nullopt;
}

bool barrier_checks_default() { return barrier_checks; }
void set_barrier_checks_default(bool on) { barrier_checks = on; }

VkPhysicalDevice Device::get_physical_device() {
  uint32_t count = 0;
  CORE::CHECK_VK_RESULT(vkEnumeratePhysicalDevices(instance->instance, &count, nullptr));
  std::vector<VkPhysicalDevice> devices(count);
  CORE::CHECK_VK_RESULT(vkEnumeratePhysicalDevices(instance->instance, &count, devices.data()));
  // The list can change between the two calls. If it shrank, the unused null handles have to go
  // before their properties are queried; if it grew, VK_INCOMPLETE is positive, passes the check,
  // and the extra devices are ignored.
  devices.resize(count);

  std::vector<VkPhysicalDeviceProperties> properties(devices.size());
  for (size_t i = 0; i < devices.size(); ++i) vkGetPhysicalDeviceProperties(devices[i], &properties[i]);
  const std::optional<size_t> best = choose_physical_device(properties);
  // Reached with no GPU at all as well as with none that has Vulkan 1.3.
  if (!best) throw std::runtime_error("[ERROR][Device::get_physical_device()] Found no suitable device");
  return devices[*best];
}

Device::Device(std::shared_ptr<Instance> instance_ref) : instance(std::move(instance_ref)) {
  // Vulkan identifies the struct by sType, so it has to be set before the query below.
  physical_device_properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
  physical_device = get_physical_device();
  vkGetPhysicalDeviceProperties2(physical_device, &physical_device_properties);

  uint32_t family_count = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(physical_device, &family_count, nullptr);
  std::vector<VkQueueFamilyProperties> families(family_count);
  vkGetPhysicalDeviceQueueFamilyProperties(physical_device, &family_count, families.data());
  const std::optional<uint32_t> family = choose_queue_family(families);
  if (!family) throw std::runtime_error(fmt::format("[Device::Device()] Found no suitable queue family - ERROR"));
  main_queue_family_index = *family;

  DeviceFeatures offered;
  vkGetPhysicalDeviceFeatures2(physical_device, &offered.core);
  // Checked before vkCreateDevice, which would only report that some feature is not present,
  // without its name.
  if (const std::string missing = first_missing_device_feature(offered); !missing.empty())
    throw std::runtime_error(fmt::format("[ERROR][Device::Device()] missing device feature {}", missing));
  DeviceFeatures enabled;
  require_device_features(enabled);
  // Optional, so it is copied from the GPU's answer; requesting it where it is not offered would
  // make vkCreateDevice fail.
  enabled.buffer_device_address.bufferDeviceAddressCaptureReplay =
      offered.buffer_device_address.bufferDeviceAddressCaptureReplay;

  // The device has a single queue, so there is no other queue of its own to rank it against.
  const float priority = 0.0f;
  VkDeviceQueueCreateInfo queue_info{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  queue_info.queueFamilyIndex = main_queue_family_index;
  queue_info.queueCount = 1;
  queue_info.pQueuePriorities = &priority;

  // The features travel in the pNext chain. pEnabledFeatures has to stay null, as Vulkan forbids
  // using both.
  VkDeviceCreateInfo device_info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, &enabled.core};
  device_info.queueCreateInfoCount = 1;
  device_info.pQueueCreateInfos = &queue_info;
  device_info.enabledExtensionCount = uint32_t(std::size(DEVICE_EXTENSIONS));
  device_info.ppEnabledExtensionNames = DEVICE_EXTENSIONS;
  CORE::CHECK_VK_RESULT(vkCreateDevice(physical_device, &device_info, nullptr, &device));

  // From here on a VkDevice exists, and the destructor does not run for a constructor that throws,
  // so the handler releases what has been made so far and passes the error on.
  try {
    // Loaded first, because set_debug_name() calls through this pointer and the resource table
    // receives a copy of it.
    set_object_name = reinterpret_cast<PFN_vkSetDebugUtilsObjectNameEXT>(
        vkGetDeviceProcAddr(device, "vkSetDebugUtilsObjectNameEXT"));
    vkGetDeviceQueue(device, main_queue_family_index, 0, &main_queue);

    main_timeline_value = 0;
    VkSemaphoreTypeCreateInfo type_info{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
    type_info.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    // Starts level with main_timeline_value, so the 1 signalled by the first submission is an
    // increase, as a timeline semaphore requires.
    type_info.initialValue = 0;
    VkSemaphoreCreateInfo semaphore_info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &type_info};
    CORE::CHECK_VK_RESULT(vkCreateSemaphore(device, &semaphore_info, nullptr, &main_gpu_semaphore));

    const VkPhysicalDeviceLimits& limits = physical_device_properties.properties.limits;
    // Tested before the resource table is built with room for MAX_BUFFERS.
    if (limits.maxDescriptorSetStorageBuffers < MAX_BUFFERS)
      throw std::runtime_error(
          fmt::format("[ERROR][Device::Device()] MAX BUFFERS - {} exceeds device properties limit", MAX_BUFFERS));

    set_debug_name(VK_OBJECT_TYPE_DEVICE, device, "QM Device");
    set_debug_name(VK_OBJECT_TYPE_QUEUE, main_queue, "QM Main Queue");
    set_debug_name(VK_OBJECT_TYPE_SEMAPHORE, main_gpu_semaphore, "QM Main GPU semaphore");

    ResourceTableInfo table_info;
    table_info.max_buffers = MAX_BUFFERS;
    table_info.max_images = MAX_IMAGES;
    table_info.max_samplers = MAX_SAMPLERS;
    table_info.set_object_name = set_object_name;
    table_info.device = device;
    table_info.max_storage_buffer_range = limits.maxStorageBufferRange;
    resource_table = std::make_unique<ResourceTable>(table_info);

    AllocatorInfo allocator_info;
    allocator_info.physical_device = physical_device;
    allocator_info.device = device;
    // Relies on the bufferDeviceAddress feature, which the required list has enabled.
    allocator_info.buffer_device_address = true;
    allocator = std::make_unique<Allocator>(allocator_info);
  } catch (...) {
    release_all();
    throw;
  }
}

Device::~Device() {
  // release_all destroys the queued zombies as well, once the GPU is idle
  // (or lost).
  wait_idle_for_release();
  release_all();
}

// Also runs for a constructor that failed half way, when the resource table or the allocator may
// not exist yet; hence the test before the slots are walked.
void Device::release_all() noexcept {
  // Everything still queued or alive goes now: the GPU is idle and nothing
  // may outlive the VkDevice.
  for (const CommandBufferZombie& zombie : command_buffer_zombies) {
    vkFreeCommandBuffers(device, zombie.pool, 1, &zombie.buffer);
    vkDestroyCommandPool(device, zombie.pool, nullptr);
  }
  for (const PipelineZombie& zombie : pipeline_zombies) vkDestroyPipeline(device, zombie.pipeline, nullptr);
  command_buffer_zombies.clear();
  pipeline_zombies.clear();
  // Cleared without destroying anything: these entries hold only ids, and the resources still sit
  // in their slots, which the loops below empty. Destroying them here too would free them twice.
  buffer_zombies.clear();
  image_zombies.clear();
  sampler_zombies.clear();
  if (resource_table) {
    for (BufferSlot& slot : resource_table->buffers.slots)
      if (slot.buffer) allocator->destroy_buffer(slot.buffer, slot.allocation);
    for (ImageSlot& slot : resource_table->images.slots) {
      vkDestroyImageView(device, slot.view, nullptr);
      // A swapchain image has no allocation: its VkImage is the swapchain's.
      if (!slot.allocation.empty()) allocator->destroy_image(slot.image, slot.allocation);
    }
    for (SamplerSlot& slot : resource_table->samplers.slots) vkDestroySampler(device, slot.sampler, nullptr);
  }
  // The allocator is used by the loops above and needs the VkDevice, so it goes after the first
  // and before the second.
  resource_table.reset();
  allocator.reset();
  vkDestroySemaphore(device, main_gpu_semaphore, nullptr);
  vkDestroyDevice(device, nullptr);
}

void Device::wait_idle() {
  CORE::CHECK_VK_RESULT(vkQueueWaitIdle(main_queue));
  CORE::CHECK_VK_RESULT(vkDeviceWaitIdle(device));
}

// For the destructor, which must not throw: both waits are made even if the first fails, and the
// first error is returned instead of raised. A lost device in the queue wait is therefore reported
// even if the second wait succeeds.
VkResult Device::wait_idle_for_release() noexcept {
  const VkResult queue = vkQueueWaitIdle(main_queue);
  const VkResult all = vkDeviceWaitIdle(device);
  return queue < 0 ? queue : all;
}

void Device::set_debug_name(VkObjectType type, uint64_t handle, const char* name) {
  VkDebugUtilsObjectNameInfoEXT name_info{VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT};
  name_info.objectType = type;
  name_info.objectHandle = handle;
  name_info.pObjectName = name;
  CORE::CHECK_VK_RESULT(set_object_name(device, &name_info));
}

void Device::submit(const SubmitInfo& info) {
  // Raised first, so the new value stands for this submission: the first one signals 1, and
  // whatever is destroyed after it waits for 1.
  ++main_timeline_value;

  std::vector<VkSemaphore> wait_semaphores;
  std::vector<uint64_t> wait_values;
  for (VkSemaphore semaphore : info.wait_binary_semaphores) {
    wait_semaphores.push_back(semaphore);
    // Vulkan ignores the value of a binary semaphore, but the array needs an entry for each
    // semaphore to keep the indices aligned. With one binary and one timeline wait at 7, the
    // values are 0, 7.
    wait_values.push_back(0);
  }
  for (const SemaphoreValue& wait : info.wait_timeline_semaphores) {
    wait_semaphores.push_back(wait.semaphore);
    wait_values.push_back(wait.value);
  }
  // Vulkan reads one stage mask per wait semaphore. ALL_COMMANDS holds back the whole submission
  // until the waits are met.
  const std::vector<VkPipelineStageFlags> wait_stages(wait_semaphores.size(), VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);

  // The device's own semaphore is part of every submission, as cleanup_resources() reads the GPU's
  // progress from it.
  std::vector<VkSemaphore> signal_semaphores{main_gpu_semaphore};
  std::vector<uint64_t> signal_values{main_timeline_value};
  for (VkSemaphore semaphore : info.signal_binary_semaphores) {
    signal_semaphores.push_back(semaphore);
    signal_values.push_back(0);
  }
  for (const SemaphoreValue& signal : info.signal_timeline_semaphores) {
    signal_semaphores.push_back(signal.semaphore);
    signal_values.push_back(signal.value);
  }

  VkTimelineSemaphoreSubmitInfo timeline_info{VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO};
  timeline_info.waitSemaphoreValueCount = uint32_t(wait_values.size());
  timeline_info.pWaitSemaphoreValues = wait_values.data();
  timeline_info.signalSemaphoreValueCount = uint32_t(signal_values.size());
  timeline_info.pSignalSemaphoreValues = signal_values.data();

  VkSubmitInfo submit_info{VK_STRUCTURE_TYPE_SUBMIT_INFO, &timeline_info};
  submit_info.waitSemaphoreCount = uint32_t(wait_semaphores.size());
  submit_info.pWaitSemaphores = wait_semaphores.data();
  submit_info.pWaitDstStageMask = wait_stages.data();
  submit_info.commandBufferCount = uint32_t(info.command_buffers.size());
  submit_info.pCommandBuffers = info.command_buffers.data();
  submit_info.signalSemaphoreCount = uint32_t(signal_semaphores.size());
  submit_info.pSignalSemaphores = signal_semaphores.data();
  // No fence is needed, since the timeline value tells when the work is done.
  CORE::CHECK_VK_RESULT(vkQueueSubmit(main_queue, 1, &submit_info, VK_NULL_HANDLE));
}

// Stamped with the latest submission, so the pipeline outlives all work submitted so far. Command
// buffers that use it have to be submitted before this call, as later ones are not waited for.
void Device::destroy_pipeline(VkPipeline pipeline) { pipeline_zombies.push_back({pipeline, main_timeline_value}); }

void Device::destroy_command_buffer(VkCommandPool pool, VkCommandBuffer buffer) {
  // The pool travels with its buffer because each CommandBuffer has its own, and both are freed
  // together.
  command_buffer_zombies.push_back({pool, buffer, main_timeline_value});
}

void Device::cleanup_resources() {
  uint64_t gpu_value = 0;
  // Read once for all queues. A GPU that advances meanwhile only leaves some entries for the next
  // call.
  CORE::CHECK_VK_RESULT(vkGetSemaphoreCounterValue(device, main_gpu_semaphore, &gpu_value));

  collect(command_buffer_zombies, gpu_value, [&](const CommandBufferZombie& zombie) {
    vkFreeCommandBuffers(device, zombie.pool, 1, &zombie.buffer);
    vkDestroyCommandPool(device, zombie.pool, nullptr);
  });
  collect(pipeline_zombies, gpu_value,
          [&](const PipelineZombie& zombie) { vkDestroyPipeline(device, zombie.pipeline, nullptr); });
  // An id queued twice is skipped the second time: its slot was released.
  auto& table = *resource_table;
  collect(buffer_zombies, gpu_value, [&](const BufferZombie& zombie) {
    // Leaves the lambda only; collect() still pops the entry.
    if (!table.buffers.is_valid(zombie.id)) return;
    BufferSlot& slot = table.buffers.slot(zombie.id);
    allocator->destroy_buffer(slot.buffer, slot.allocation);
    // Comes last, as the handles are read from the slot and the id has to be valid until then.
    table.buffers.release(zombie.id);
  });
  collect(image_zombies, gpu_value, [&](const ImageZombie& zombie) {
    if (!table.images.is_valid(zombie.id)) return;
    ImageSlot& slot = table.images.slot(zombie.id);
    // The view goes before the image it was made from.
    vkDestroyImageView(device, slot.view, nullptr);
    allocator->destroy_image(slot.image, slot.allocation);
    table.images.release(zombie.id);
  });
  collect(sampler_zombies, gpu_value, [&](const SamplerZombie& zombie) {
    if (!table.samplers.is_valid(zombie.id)) return;
    vkDestroySampler(device, table.samplers.slot(zombie.id).sampler, nullptr);
    table.samplers.release(zombie.id);
  });
}

}  // namespace qm
