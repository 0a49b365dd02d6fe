#pragma once
// The commands this process records into its command buffers, as the
// access check reads them (tests/harness/access_check.h): pipeline binds,
// dispatches, draws and barriers, with the debug names of the pipelines and
// images. The program linked with command_log.cpp records through its
// entry points (vkCmdBindPipeline, vkCmdDispatch, vkCmdDrawIndexed,
// vkCmdPipelineBarrier2), which note each command and pass it on to the
// Vulkan loader's; names come from vkSetDebugUtilsObjectNameEXT as the
// program gets it through vkGetDeviceProcAddr.
#include <vector>

#include "access_check.h"

namespace qm_test {

// Forgets what was logged and logs from now on.
void start_command_log();
// What was logged since start_command_log(); logging stops.
std::vector<RecordedCommand> take_command_log();

}  // namespace qm_test
