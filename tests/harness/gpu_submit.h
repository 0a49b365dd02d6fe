#pragma once
// One-off GPU work for tests: record, submit, wait; and a gate that holds
// submitted work back until the test lets it run.
#include <vulkan/vulkan.h>

#include <atomic>
#include <functional>
#include <memory>

#include "core/command_buffer.h"
#include "core/device.h"

namespace qm_test {

// Records a command buffer with `record`, submits it with the semaphores of
// `extra` (none by default) and waits until the device is idle.
void submit_and_wait(const std::shared_ptr<qm::Device>& device, const std::function<void(qm::CommandBuffer&)>& record,
                     const qm::SubmitInfo& extra = {});

// A timeline semaphore that the host signals: a submission that waits on
// wait() stays pending (in flight) until open() is called. The gate opens
// itself and waits for the device before it goes, so no submission is left
// waiting on a destroyed semaphore, whatever the test did.
class SubmissionGate {
 public:
  explicit SubmissionGate(std::shared_ptr<qm::Device> device);
  ~SubmissionGate();
  SubmissionGate(const SubmissionGate&) = delete;
  SubmissionGate& operator=(const SubmissionGate&) = delete;

  // The wait to put in a submission's wait_timeline_semaphores.
  qm::SemaphoreValue wait() const { return {semaphore_, 1}; }
  // vkSignalSemaphore from the host; may be called from any thread.
  void open();

 private:
  std::shared_ptr<qm::Device> device_;
  VkSemaphore semaphore_ = VK_NULL_HANDLE;
  std::atomic<bool> open_{false};
};

}  // namespace qm_test
