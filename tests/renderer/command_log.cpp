/*
 * Defines Vulkan entry points under the loader's own names, so that the program's calls land here,
 * are noted in one process-wide log and then go on to the loader unchanged. Commands are kept only
 * between start_command_log() and take_command_log(), while object names are gathered at any time.
 * A mutex guards the list and the names, and commands from different command buffers share the one
 * list in the order they were recorded.
 */
#include "command_log.h"

#include <dlfcn.h>
#include <vulkan/vulkan.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace qm_test {
namespace {

struct Log {
  std::mutex mutex;
  bool on = false;
  std::vector<RecordedCommand> commands;
  std::map<uint64_t, std::string> names;  // object handle → debug name
  PFN_vkSetDebugUtilsObjectNameEXT set_name = nullptr;

  // The caller must hold the mutex; a handle that was never named gives an empty string.
  std::string name_of(uint64_t handle) {
    const auto found = names.find(handle);
    return found == names.end() ? std::string() : found->second;
  }
  // Locks the mutex itself, and std::mutex is not recursive, so a caller must release its own lock
  // first.
  void add(RecordedCommand command) {
    std::lock_guard lock(mutex);
    if (on) commands.push_back(std::move(command));
  }
};

Log& log() {
  static Log instance;
  return instance;
}

// The loader's entry point of the same name.
template <typename Function>
Function next(const char* name) {
  // RTLD_NEXT searches only the objects after this one, so it skips the definition here; finding
  // that one instead would make each wrapper call itself without end.
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

VKAPI_ATTR VkResult VKAPI_CALL set_name(VkDevice device, const VkDebugUtilsObjectNameInfoEXT* info) {
  Log& l = log();
  {
    std::lock_guard lock(l.mutex);
    // A null name cannot be made into a std::string.
    if (info->pObjectName) l.names[info->objectHandle] = info->pObjectName;
  }
  return l.set_name(device, info);
}

template <typename Handle>
uint64_t handle_value(Handle handle) {
  return reinterpret_cast<uint64_t>(handle);
}

}  // namespace

void start_command_log() {
  Log& l = log();
  std::lock_guard lock(l.mutex);
  // The names stay, since pipelines and images are usually named at creation, before logging
  // starts.
  l.commands.clear();
  l.on = true;
}

std::vector<RecordedCommand> take_command_log() {
  Log& l = log();
  std::lock_guard lock(l.mutex);
  l.on = false;
  return std::move(l.commands);
}

}  // namespace qm_test

using qm_test::RecordedBarrier;
using qm_test::RecordedCommand;

extern "C" {

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetDeviceProcAddr(VkDevice device, const char* name) {
  static const auto loader = qm_test::next<PFN_vkGetDeviceProcAddr>("vkGetDeviceProcAddr");
  const PFN_vkVoidFunction function = loader(device, name);
  // A null result is passed on as it is, so the program can still tell that the extension is not
  // available.
  if (function && std::strcmp(name, "vkSetDebugUtilsObjectNameEXT") == 0) {
    qm_test::log().set_name = reinterpret_cast<PFN_vkSetDebugUtilsObjectNameEXT>(function);
    return reinterpret_cast<PFN_vkVoidFunction>(&qm_test::set_name);
  }
  return function;
}

VKAPI_ATTR void VKAPI_CALL vkCmdBindPipeline(VkCommandBuffer command_buffer, VkPipelineBindPoint bind_point,
                                             VkPipeline pipeline) {
  static const auto loader = qm_test::next<PFN_vkCmdBindPipeline>("vkCmdBindPipeline");
  qm_test::Log& l = qm_test::log();
  // Any bind point other than compute counts as graphics.
  const RecordedCommand::Kind kind =
      bind_point == VK_PIPELINE_BIND_POINT_COMPUTE ? RecordedCommand::BIND_COMPUTE : RecordedCommand::BIND_GRAPHICS;
  std::string name;
  {
    std::lock_guard lock(l.mutex);
    // The name is looked up now, so a later renaming does not alter commands already logged.
    name = l.name_of(qm_test::handle_value(pipeline));
  }
  l.add({kind, name, {}});
  loader(command_buffer, bind_point, pipeline);
}

VKAPI_ATTR void VKAPI_CALL vkCmdDispatch(VkCommandBuffer command_buffer, uint32_t x, uint32_t y, uint32_t z) {
  static const auto loader = qm_test::next<PFN_vkCmdDispatch>("vkCmdDispatch");
  qm_test::log().add({RecordedCommand::DISPATCH, "", {}});
  loader(command_buffer, x, y, z);
}

VKAPI_ATTR void VKAPI_CALL vkCmdDrawIndexed(VkCommandBuffer command_buffer, uint32_t index_count,
                                            uint32_t instance_count, uint32_t first_index, int32_t vertex_offset,
                                            uint32_t first_instance) {
  static const auto loader = qm_test::next<PFN_vkCmdDrawIndexed>("vkCmdDrawIndexed");
  qm_test::log().add({RecordedCommand::DRAW, "", {}});
  loader(command_buffer, index_count, instance_count, first_index, vertex_offset, first_instance);
}

VKAPI_ATTR void VKAPI_CALL vkCmdPipelineBarrier2(VkCommandBuffer command_buffer, const VkDependencyInfo* info) {
  static const auto loader = qm_test::next<PFN_vkCmdPipelineBarrier2>("vkCmdPipelineBarrier2");
  qm_test::Log& l = qm_test::log();
  RecordedCommand command{RecordedCommand::BARRIER, "", {}};
  for (uint32_t i = 0; i < info->memoryBarrierCount; ++i) {
    const VkMemoryBarrier2& b = info->pMemoryBarriers[i];
    // A global memory barrier belongs to no image, so its name is empty and its layout flag false.
    command.barriers.push_back({"", b.srcStageMask, b.srcAccessMask, b.dstStageMask, b.dstAccessMask, false});
  }
  {
    std::lock_guard lock(l.mutex);
    for (uint32_t i = 0; i < info->imageMemoryBarrierCount; ++i) {
      const VkImageMemoryBarrier2& b = info->pImageMemoryBarriers[i];
      // The last field is true when the barrier changes the layout: GENERAL to GENERAL gives
      // false, UNDEFINED to GENERAL true.
      command.barriers.push_back({l.name_of(qm_test::handle_value(b.image)), b.srcStageMask, b.srcAccessMask,
                                  b.dstStageMask, b.dstAccessMask, b.oldLayout != b.newLayout});
    }
  }
  l.add(std::move(command));
  loader(command_buffer, info);
}

}  // extern "C"
