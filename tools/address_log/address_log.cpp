// Preloaded in front of the Vulkan loader:
//
//   QM_ADDRESS_LOG=addresses.txt LD_PRELOAD=build/tools/address_log/libqm_address_log.so
//   build/tools/bench/quenmire_bench ...
//
// writes one line per buffer event, in call order:
//
//   create  <buffer handle> size <bytes>
//   name    <buffer handle> "<debug name>"
//   address <buffer handle> [<first byte>, <one past the last byte>) size <bytes>
//   destroy <buffer handle>
//
// (QM_ADDRESS_LOG unset: standard error). The calls go on to the loader
// unchanged, except that QM_BUFFER_PAD=N creates every buffer N bytes larger
// than asked (the logged size is the asked size): a validation report that
// goes away with N = 1 was about an access that ends exactly at the end of a
// buffer.
#include <dlfcn.h>
#include <vulkan/vulkan.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace {

std::mutex log_mutex;
std::unordered_map<uint64_t, VkDeviceSize> buffer_sizes;
PFN_vkSetDebugUtilsObjectNameEXT next_set_object_name = nullptr;

FILE* log_file() {
  static FILE* file = [] {
    const char* path = std::getenv("QM_ADDRESS_LOG");
    FILE* opened = path ? std::fopen(path, "w") : nullptr;
    return opened ? opened : stderr;
  }();
  return file;
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

uint64_t handle_bits(VkBuffer buffer) { return reinterpret_cast<uint64_t>(buffer); }

VKAPI_ATTR VkResult VKAPI_CALL logged_set_object_name(VkDevice device, const VkDebugUtilsObjectNameInfoEXT* info) {
  if (info->objectType == VK_OBJECT_TYPE_BUFFER && info->pObjectName) {
    std::lock_guard lock(log_mutex);
    std::fprintf(log_file(), "name    0x%" PRIx64 " \"%s\"\n", info->objectHandle, info->pObjectName);
    std::fflush(log_file());
  }
  return next_set_object_name(device, info);
}

}  // namespace

extern "C" {

VKAPI_ATTR VkResult VKAPI_CALL vkCreateBuffer(VkDevice device, const VkBufferCreateInfo* info,
                                              const VkAllocationCallbacks* allocator, VkBuffer* buffer) {
  static const auto real = next<PFN_vkCreateBuffer>("vkCreateBuffer");
  static const VkDeviceSize pad = [] {
    const char* text = std::getenv("QM_BUFFER_PAD");
    return text ? VkDeviceSize(std::strtoull(text, nullptr, 10)) : VkDeviceSize(0);
  }();
  VkBufferCreateInfo padded = *info;
  padded.size += pad;
  const VkResult result = real(device, &padded, allocator, buffer);
  if (result == VK_SUCCESS) {
    std::lock_guard lock(log_mutex);
    buffer_sizes[handle_bits(*buffer)] = info->size;
    std::fprintf(log_file(), "create  0x%" PRIx64 " size %" PRIu64 "\n", handle_bits(*buffer), info->size);
    std::fflush(log_file());
  }
  return result;
}

VKAPI_ATTR void VKAPI_CALL vkDestroyBuffer(VkDevice device, VkBuffer buffer, const VkAllocationCallbacks* allocator) {
  static const auto real = next<PFN_vkDestroyBuffer>("vkDestroyBuffer");
  if (buffer != VK_NULL_HANDLE) {
    std::lock_guard lock(log_mutex);
    buffer_sizes.erase(handle_bits(buffer));
    std::fprintf(log_file(), "destroy 0x%" PRIx64 "\n", handle_bits(buffer));
    std::fflush(log_file());
  }
  real(device, buffer, allocator);
}

VKAPI_ATTR VkDeviceAddress VKAPI_CALL vkGetBufferDeviceAddress(VkDevice device,
                                                               const VkBufferDeviceAddressInfo* info) {
  static const auto real = next<PFN_vkGetBufferDeviceAddress>("vkGetBufferDeviceAddress");
  const VkDeviceAddress address = real(device, info);
  std::lock_guard lock(log_mutex);
  const auto size = buffer_sizes.find(handle_bits(info->buffer));
  const VkDeviceSize bytes = size == buffer_sizes.end() ? 0 : size->second;
  std::fprintf(log_file(), "address 0x%" PRIx64 " [0x%" PRIx64 ", 0x%" PRIx64 ") size %" PRIu64 "\n",
               handle_bits(info->buffer), address, address + bytes, bytes);
  std::fflush(log_file());
  return address;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetDeviceProcAddr(VkDevice device, const char* name) {
  static const auto real = next<PFN_vkGetDeviceProcAddr>("vkGetDeviceProcAddr");
  const PFN_vkVoidFunction function = real(device, name);
  if (function && std::strcmp(name, "vkSetDebugUtilsObjectNameEXT") == 0) {
    next_set_object_name = reinterpret_cast<PFN_vkSetDebugUtilsObjectNameEXT>(function);
    return reinterpret_cast<PFN_vkVoidFunction>(&logged_set_object_name);
  }
  return function;
}

}  // extern "C"
