/*
 * Creates the VkInstance, asking for Vulkan 1.3, the surface and debug-utils extensions and the
 * platform's own surface extension. The available extensions are listed and compared first, so a
 * missing one is reported by name instead of as a bare Vulkan error code.
 */
#include "core/instance.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "core/check.h"
#include "platform/native_window.h"

namespace qm {

std::vector<const char*> required_instance_extensions() {
  return {"VK_KHR_surface", "VK_EXT_debug_utils", platform::surface_extension_name()};
}

// Returns the first absent name in the order of the required list, or an empty string when all are
// there.
std::string first_missing_extension(std::span<const VkExtensionProperties> available,
                                    std::span<const char* const> required) {
  for (const char* name : required) {
    bool found = false;
    for (const VkExtensionProperties& ext : available) {
      // Compares the characters, since the two names lie in different memory.
      if (std::strcmp(ext.extensionName, name) == 0) {
        found = true;
        break;
      }
    }
    if (!found) return name;
  }
  return {};
}

Instance::Instance() {
  const std::vector<const char*> extensions = required_instance_extensions();

  uint32_t count = 0;
  CORE::CHECK_VK_RESULT(vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr));
  std::vector<VkExtensionProperties> available(count);
  CORE::CHECK_VK_RESULT(vkEnumerateInstanceExtensionProperties(nullptr, &count, available.data()));
  // The second call may store fewer entries than announced; the rest would be blank records.
  available.resize(count);

  const std::string missing = first_missing_extension(available, extensions);
  if (!missing.empty())
    throw std::runtime_error(fmt::format("[ERROR][Instance::Instance] did not find support for extension {}", missing));

  VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.pApplicationName = "Quenmire";
  app.applicationVersion = 0;
  app.pEngineName = "qm";
  app.engineVersion = 1;
  // Matches the 1.3 minimum that device selection applies.
  app.apiVersion = VK_API_VERSION_1_3;

  VkInstanceCreateInfo create_info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  create_info.pApplicationInfo = &app;
  create_info.enabledExtensionCount = uint32_t(extensions.size());
  create_info.ppEnabledExtensionNames = extensions.data();
  CORE::CHECK_VK_RESULT(vkCreateInstance(&create_info, nullptr, &instance));
}

Instance::~Instance() { vkDestroyInstance(instance, nullptr); }

}  // namespace qm
