#pragma once
// One-off GPU work for tests: record, submit, wait.
#include <functional>
#include <memory>

#include "core/command_buffer.h"
#include "core/device.h"

namespace qm_test {

// Records a command buffer with `record`, submits it with the semaphores of
// `extra` (none by default) and waits until the device is idle.
void submit_and_wait(const std::shared_ptr<qm::Device>& device, const std::function<void(qm::CommandBuffer&)>& record,
                     const qm::SubmitInfo& extra = {});

}  // namespace qm_test
