#pragma once
// One-off GPU work for tests: record, submit, wait; and a gate that holds
// submitted work back until the test lets it run.
#include <vulkan/vulkan.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/command_buffer.h"
#include "core/device.h"
#include "core/pipeline.h"

namespace qm_test {

// Records a command buffer with `record`, submits it with the semaphores of
// `extra` (none by default) and waits until the device is idle.
void submit_and_wait(const std::shared_ptr<qm::Device>& device, const std::function<void(qm::CommandBuffer&)>& record,
                     const qm::SubmitInfo& extra = {});

// Holds submitted work in flight until the test lets it go: a timeline
// semaphore that the host signals (vkSignalSemaphore), and a hold recorded
// at the start of the gated command buffer that spins until open() has
// signalled the semaphore. A gated submission waits on wait() and records
// hold() first.
//
// The hold is for Debian 12's validation layer (1.3.239), whose
// synchronization validation serialises the layer's calls: when a thread
// blocked in vkWaitSemaphores or vkQueueWaitIdle on the gated work wakes
// before the opening thread's vkSignalSemaphore has left the layer, the
// woken thread waits (holding that lock) for the layer to learn of the
// signal, which it cannot, until the layer reports a timeout. With the hold
// the gated work ends only after the signal has been recorded.
//
// The gate opens itself and waits for the device before it goes, so no
// submission is left waiting on a destroyed semaphore, whatever the test did.
class SubmissionGate {
 public:
  explicit SubmissionGate(std::shared_ptr<qm::Device> device);
  ~SubmissionGate();
  SubmissionGate(const SubmissionGate&) = delete;
  SubmissionGate& operator=(const SubmissionGate&) = delete;

  // The wait to put in a submission's wait_timeline_semaphores.
  qm::SemaphoreValue wait() const { return {semaphore_, 1}; }
  // Records the hold: a dispatch that ends once open() has signalled the
  // semaphore (or after a bounded spin).
  void hold(qm::CommandBuffer& cmd) const;
  // Signals the semaphore, then releases the hold; may be called from any
  // thread.
  void open();

 private:
  // The word the hold spins on (host-visible, coherent).
  std::atomic_ref<uint32_t> flag() const;

  std::shared_ptr<qm::Device> device_;
  VkSemaphore semaphore_ = VK_NULL_HANDLE;
  qm::BufferId flag_;
  qm::Pipeline hold_pipeline_;
  std::atomic<bool> open_{false};
};

}  // namespace qm_test
