/*
 * Records a one-off command buffer and blocks until the device is idle, so the buffer is destroyed
 * only after that wait.
 */
#include "gpu_submit.h"

namespace qm_test {

void submit_and_wait(const std::shared_ptr<qm::Device>& device, const std::function<void(qm::CommandBuffer&)>& record,
                     const qm::SubmitInfo& extra) {
  qm::CommandBuffer cmd(device);
  cmd.begin();
  record(cmd);
  cmd.end();
  const VkCommandBuffer buffer = cmd.get_recorded_command_buffer();
  qm::SubmitInfo info = extra;
  // Overrides whatever command buffers extra carried.
  info.command_buffers = {&buffer, 1};
  device->submit(info);
  device->wait_idle();
}

}  // namespace qm_test
