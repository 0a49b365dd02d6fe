#pragma once
#include <memory>

#include "core/device.h"
#include "core/instance.h"
#include "core/swapchain.h"
#include "platform/native_window.h"

namespace qm {

// The shared holder of instance, device and swapchain. Released in the
// order swapchain, device, instance.
struct Context {
  std::shared_ptr<Instance> instance;
  std::shared_ptr<Device> device;
  std::shared_ptr<Swapchain> swapchain;

  explicit Context(const platform::NativeWindow& window);
  // Instance and device only: for tools and tests without a window.
  Context();
  ~Context();
};

}  // namespace qm
