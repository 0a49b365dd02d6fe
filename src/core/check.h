#pragma once
#include <vulkan/vulkan.h>

namespace qm::CORE {

// The one result check of the GPU core: a negative result throws
// "[ERROR][CORE::CHECK_VK_RESULT] VK_RESULT did not return success";
// zero and positive results (VK_SUBOPTIMAL_KHR, VK_TIMEOUT, ...) pass.
void CHECK_VK_RESULT(VkResult result);

}  // namespace qm::CORE
