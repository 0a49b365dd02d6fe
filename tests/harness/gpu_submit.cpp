/*
 * Runs one-off command buffers to completion, and builds the gate from a host-signalled timeline
 * semaphore plus a host-visible word handed to a dispatched shader. Both start at 0, the closed
 * state. Opening raises the semaphore to 1 first and sets the word second, so the hold is released
 * only after the signal call has returned.
 */
#include "gpu_submit.h"

#include <atomic>
#include <cstdint>
#include <utility>

#include "core/check.h"

namespace qm_test {

void submit_and_wait(const std::shared_ptr<qm::Device>& device, const std::function<void(qm::CommandBuffer&)>& record,
                     const qm::SubmitInfo& extra) {
  qm::CommandBuffer cmd(device);
  cmd.begin();
  record(cmd);
  cmd.end();
  const VkCommandBuffer buffer = cmd.get_recorded_command_buffer();
  qm::SubmitInfo info = extra;
  // Replaces whatever command buffers extra named; the view points at the local handle, which
  // outlives the submit call.
  info.command_buffers = {&buffer, 1};
  device->submit(info);
  device->wait_idle();
}

SubmissionGate::SubmissionGate(std::shared_ptr<qm::Device> device)
    : device_(std::move(device)),
      flag_(device_->create_buffer({4, qm::MEMORY_HOST_ACCESS_RANDOM, "submission gate flag"})),
      hold_pipeline_(qm::ComputePipelineInfo{device_, QM_GATE_HOLD_SHADER, "main", sizeof(VkDeviceAddress),
                                             "submission gate hold pipeline"}) {
  flag().store(0);
  VkSemaphoreTypeCreateInfo timeline{VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
  timeline.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
  timeline.initialValue = 0;
  const VkSemaphoreCreateInfo info{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, &timeline};
  qm::CORE::CHECK_VK_RESULT(vkCreateSemaphore(device_->device, &info, nullptr, &semaphore_));
}

namespace {

VkResult signal_value(VkDevice device, VkSemaphore semaphore, uint64_t value) {
  VkSemaphoreSignalInfo signal{VK_STRUCTURE_TYPE_SEMAPHORE_SIGNAL_INFO};
  signal.semaphore = semaphore;
  signal.value = value;
  return vkSignalSemaphore(device, &signal);
}

}  // namespace

SubmissionGate::~SubmissionGate() {
  if (!open_) {
    // The value must exceed the semaphore's current one, so a gate already at 1 is not signalled
    // again.
    signal_value(device_->device, semaphore_, wait().value);
    flag().store(1);
  }
  device_->wait_idle_for_release();
  vkDestroySemaphore(device_->device, semaphore_, nullptr);
  device_->destroy_buffer(flag_);
}

std::atomic_ref<uint32_t> SubmissionGate::flag() const {
  return std::atomic_ref<uint32_t>(*static_cast<uint32_t*>(device_->get_buffer_host_pointer(flag_)));
}

void SubmissionGate::hold(qm::CommandBuffer& cmd) const {
  cmd.cmd_bind_compute_pipeline(hold_pipeline_);
  // Pushes the word's device address, matching the push constant size given to the pipeline.
  cmd.cmd_push_constants(device_->get_buffer_device_address(flag_));
  cmd.cmd_dispatch({1, 1, 1});
}

// Call at most once, because a timeline semaphore cannot be signalled to 1 twice.
void SubmissionGate::open() {
  qm::CORE::CHECK_VK_RESULT(signal_value(device_->device, semaphore_, wait().value));
  flag().store(1);
  open_ = true;
}

}  // namespace qm_test
