/*
 * Builds the instance, then the device on it and, given a window, a swapchain, and releases them
 * in reverse.
 */
#include "core/context.h"

namespace qm {

Context::Context(const platform::NativeWindow& window)
    : instance(std::make_shared<Instance>()), device(std::make_shared<Device>(instance)) {
  swapchain = std::make_shared<Swapchain>(SwapchainCreateInfo{instance, device, window});
}

// swapchain stays null here.
Context::Context() : instance(std::make_shared<Instance>()), device(std::make_shared<Device>(instance)) {}

Context::~Context() {
  swapchain.reset();
  device.reset();
  instance.reset();
}

}  // namespace qm
