#pragma once
#include <vulkan/vulkan.h>

#include <span>
#include <string>
#include <vector>

namespace qm {

// Instance extensions, in order: surface, debug utils, the platform surface.
std::vector<const char*> required_instance_extensions();

// The first required extension missing from `available`, or empty.
std::string first_missing_extension(std::span<const VkExtensionProperties> available,
                                    std::span<const char* const> required);

struct Instance {
  VkInstance instance = VK_NULL_HANDLE;

  Instance();
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
};

}  // namespace qm
