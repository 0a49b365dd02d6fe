#pragma once
// Test-side access to the Khronos validation layer.
//
// Every gpu and render test executable links this harness. Its main() writes
// a layer settings file (synchronization validation on, errors and warnings
// logged to a file), points VK_LAYER_SETTINGS_PATH at it and enables the
// layer through VK_INSTANCE_LAYERS before any Vulkan call. A listener then
// fails every test during which the layer wrote anything.

#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace qm_test {

// Everything the layer reported since the last call; the text is consumed,
// so a test that expects a message can take it and still pass.
std::string take_validation_messages();

// Runs fn and returns what the layer reported meanwhile (consumed).
std::string capture_validation_messages(const std::function<void()>& fn);

// Layer settings for a child process (the program or a tool run by a test):
// its own settings directory and log file, same layer configuration.
struct ChildValidation {
  std::filesystem::path settings_dir;
  std::filesystem::path log_file;
  // Environment to add to the child's: VK_LAYER_SETTINGS_PATH,
  // VK_INSTANCE_LAYERS.
  std::map<std::string, std::string> environment() const;
  // The log's contents; empty when the layer reported nothing.
  std::string messages() const;
};
ChildValidation make_child_validation(const std::string& name);

// The source tree (the working directory of every test).
std::filesystem::path source_dir();

}  // namespace qm_test
