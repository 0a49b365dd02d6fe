/*
 * Measures GPU time per render pass, giving each camera slot its own run of timestamp queries. A
 * frame first collects what the slot's previous frame left, then resets the queries and stamps
 * boundary 0, and each pass stamps the next boundary. Results gather in finished_timings until
 * take_timings moves them out; without a pool the stamping calls do nothing.
 */
#include "renderer/renderer.h"

#include <algorithm>
#include <utility>

#include "core/check.h"
#include "core/context.h"
#include "core/device.h"

namespace qm {

void Renderer::enable_profiling() {
  if (query_pool != VK_NULL_HANDLE) return;
  Device& device = *context->device;
  VkQueryPoolCreateInfo info{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
  info.queryType = VK_QUERY_TYPE_TIMESTAMP;
  // One query more than there are passes, because each pass is timed between two neighbouring
  // boundaries.
  info.queryCount = CAMERA_SLOT_COUNT * (PASS_COUNT + 1);
  CORE::CHECK_VK_RESULT(vkCreateQueryPool(device.device, &info, nullptr, &query_pool));
  device.set_debug_name(VK_OBJECT_TYPE_QUERY_POOL, query_pool, "pass timestamps");
  timestamp_period_ns = double(device.physical_device_properties.properties.limits.timestampPeriod);
}

void Renderer::begin_frame_timestamps(CommandBuffer& cmd, uint32_t slot) {
  if (query_pool == VK_NULL_HANDLE) return;
  collect_timings(slot);
  // The reset discards old results, so it must follow collect_timings; Vulkan also requires it
  // before a query is written again.
  vkCmdResetQueryPool(cmd.command_buffer, query_pool, slot * (PASS_COUNT + 1), PASS_COUNT + 1);
  query_frames[slot] = frame_counter;
  write_timestamp(cmd, slot, 0);
}

void Renderer::write_pass_timestamp(CommandBuffer& cmd, uint32_t slot, Pass pass) {
  if (query_pool != VK_NULL_HANDLE) write_timestamp(cmd, slot, uint32_t(pass) + 1);
}

void Renderer::write_timestamp(CommandBuffer& cmd, uint32_t slot, uint32_t boundary) {
  vkCmdWriteTimestamp2(cmd.command_buffer, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, query_pool,
                       slot * (PASS_COUNT + 1) + boundary);
}

void Renderer::collect_timings(uint32_t slot) {
  // Called when the slot is about to be reused: its frame has been
  // submitted, so waiting for the results is bounded.
  if (!query_frames[slot]) return;
  std::array<uint64_t, PASS_COUNT + 1> stamps{};
  // The wait covers the slot's whole range, so a frame that left one boundary unstamped would
  // block here.
  CORE::CHECK_VK_RESULT(vkGetQueryPoolResults(context->device->device, query_pool, slot * (PASS_COUNT + 1),
                                              PASS_COUNT + 1, sizeof(stamps), stamps.data(), sizeof(uint64_t),
                                              VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT));
  FrameTimings timings;
  timings.frame = *query_frames[slot];
  // The period is nanoseconds per tick: at 10 ns, 250000 ticks give 2.5 ms.
  const double to_ms = timestamp_period_ns * 1e-6;
  for (uint32_t pass = 0; pass < PASS_COUNT; ++pass) {
    timings.pass_ms[pass] = double(stamps[pass + 1] - stamps[pass]) * to_ms;
  }
  timings.total_ms = double(stamps[PASS_COUNT] - stamps[0]) * to_ms;
  finished_timings.push_back(timings);
  query_frames[slot].reset();
}

std::vector<FrameTimings> Renderer::take_timings(bool wait) {
  if (query_pool != VK_NULL_HANDLE && wait) {
    std::array<uint32_t, CAMERA_SLOT_COUNT> slots{0, 1, 2};
    // Appends the oldest frame first: frames 6, 4, 5 in slots 0, 1, 2 are collected as slots 1, 2,
    // 0. Empty slots sort as 0 and add nothing.
    std::sort(slots.begin(), slots.end(), [&](uint32_t a, uint32_t b) {
      return query_frames[a].value_or(0) < query_frames[b].value_or(0);
    });
    for (uint32_t slot : slots) collect_timings(slot);
  }
  return std::exchange(finished_timings, {});
}

}  // namespace qm
