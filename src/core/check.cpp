/*
 * Turns a Vulkan error into an exception whose text omits the code.
 */
#include "core/check.h"

#include <stdexcept>

namespace qm::CORE {

void CHECK_VK_RESULT(VkResult result) {
  if (result < 0) throw std::runtime_error("[ERROR][CORE::CHECK_VK_RESULT] VK_RESULT did not return success");
}

}  // namespace qm::CORE
