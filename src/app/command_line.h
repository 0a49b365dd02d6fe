#pragma once
// The program's command line: quenmire [--keep-orientation] [SCENE].
#include <filesystem>
#include <optional>
#include <span>

namespace qm {

// What the program shows.
struct LaunchOptions {
  // A glTF file of the user's own instead of the built-in forest; the
  // program then starts with the fly camera framing it.
  std::optional<std::filesystem::path> scene;
  // Show `scene` as it is instead of turning its y-up space into the
  // world's z-up space.
  bool keep_orientation = false;
};

struct CommandLine {
  LaunchOptions launch;
  bool help = false;  // print USAGE and end
};

extern const char* const USAGE;

// The arguments after the program name. A bad argument throws
// std::runtime_error naming it; so does a SCENE that is not a file.
CommandLine parse_command_line(std::span<const char* const> arguments);

}  // namespace qm
