#pragma once
// What the Device keeps to itself, for the tests that check it: the
// registry's tables, the allocator and the zombie queues of deferred
// destruction.
#include <deque>
#include <memory>

#include "core/device.h"

namespace qm {

struct DeviceInternals {
  static const std::unique_ptr<ResourceTable>& resource_table(const Device& device) { return device.resource_table; }
  static const std::unique_ptr<Allocator>& allocator(const Device& device) { return device.allocator; }
  static const std::deque<ImageZombie>& image_zombies(const Device& device) { return device.image_zombies; }
  static const std::deque<BufferZombie>& buffer_zombies(const Device& device) { return device.buffer_zombies; }
  static const std::deque<CommandBufferZombie>& command_buffer_zombies(const Device& device) {
    return device.command_buffer_zombies;
  }
  static const std::deque<PipelineZombie>& pipeline_zombies(const Device& device) { return device.pipeline_zombies; }
  static const std::deque<SamplerZombie>& sampler_zombies(const Device& device) { return device.sampler_zombies; }
};

}  // namespace qm
