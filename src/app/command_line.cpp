/*
 * Turns the program's arguments into a CommandLine or throws one error with a readable message.
 * The loop sorts each argument by itself; the checks that need the whole line come after it, so
 * the order of option and scene does not matter.
 */
#include "app/command_line.h"

#include <fmt/format.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace qm {
namespace {

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error("[ERROR][quenmire] " + text); }

}  // namespace

const char* const USAGE = R"(usage: quenmire [--keep-orientation] [SCENE]
Renders the built-in forest along its camera path, or the glTF file SCENE
(.gltf or .glb) with the fly camera placed so the scene fills the view.
  --keep-orientation  show SCENE as it is: glTF is y-up and the world z-up,
                      so SCENE is otherwise turned to stand on the ground
  --help              this text
Keys: M path / fly camera, Escape captures the mouse in fly mode, W A S D
Space Left Control move; the README lists the rest.
)";

CommandLine parse_command_line(std::span<const char* const> arguments) {
  CommandLine command;
  for (const std::string_view argument : arguments) {
    if (argument == "--help" || argument == "-h") {
      command.help = true;
    } else if (argument == "--keep-orientation") {
      command.launch.keep_orientation = true;
    } else if (argument.starts_with("-") && argument.size() > 1) {
      fail(fmt::format("unknown option '{}' (quenmire --help lists the options)", argument));
    } else if (command.launch.scene) {
      fail(fmt::format("one scene at a time: '{}' and '{}'", command.launch.scene->string(), argument));
    } else {
      // A lone "-" is no option and lands here as a file name.
      command.launch.scene = std::filesystem::path(argument);
    }
  }
  // Returns before the checks below, so help is shown even beside a missing scene file. An unknown
  // option still throws, since the loop has met it already.
  if (command.help) return command;
  if (command.launch.keep_orientation && !command.launch.scene) {
    fail("--keep-orientation applies to a SCENE given on the command line");
  }
  // With an error code the query does not throw on a file system error, and such a path ends in
  // the same message.
  std::error_code error;
  if (command.launch.scene && !std::filesystem::is_regular_file(*command.launch.scene, error)) {
    fail(fmt::format("scene file not found: {}", command.launch.scene->string()));
  }
  return command;
}

}  // namespace qm
