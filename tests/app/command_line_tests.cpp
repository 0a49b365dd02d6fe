// The program's command line: what each argument list asks for, and the
// message that names a bad argument.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/command_line.h"

namespace {

// One parse flattened to comparable values: an empty error means that the parse succeeded, and
// after a failure the other fields keep their defaults.
struct Result {
  std::optional<std::filesystem::path> scene;
  bool keep_orientation = false;
  bool help = false;
  std::string error;  // the exception's message
};

// Turns the parser's exception into a value, so that accepted and rejected argument lists fit one
// table. Only std::runtime_error is caught; another exception type leaves this function and fails
// the test.
Result parse(const std::vector<const char*>& arguments) {
  try {
    const qm::CommandLine command = qm::parse_command_line(arguments);
    return {command.launch.scene, command.launch.keep_orientation, command.help, ""};
  } catch (const std::runtime_error& error) {
    return {.error = error.what()};
  }
}

TEST(CommandLine, ArgumentsAndTheirErrors) {
  const std::filesystem::path directory = std::filesystem::temp_directory_path() / "qm_command_line_test";
  std::filesystem::create_directories(directory);
  // The cases keep raw pointers into this string and into folder, so both must outlive the table
  // and stay unmodified.
  const std::string scene = (directory / "model.glb").string();
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // first parse.
  std::ofstream(scene) << "glTF";
  const std::string folder = directory.string();
  // Fields left out of an expected Result are compared too, at their defaults: "--bogus --help"
  // must give the error with help still false, whereas "--help missing.gltf" gives help and the
  // scene without an error.
  const struct Case {
    std::vector<const char*> arguments;
    Result expected;
  } cases[] = {
      {{}, {}},
      {{scene.c_str()}, {.scene = scene}},
      {{"--keep-orientation", scene.c_str()}, {.scene = scene, .keep_orientation = true}},
      {{scene.c_str(), "--keep-orientation"}, {.scene = scene, .keep_orientation = true}},
      {{"--help"}, {.help = true}},
      {{"--bogus", "--help"}, {.error = "[ERROR][quenmire] unknown option '--bogus' (quenmire --help lists the options)"}},
      {{"--help", "missing.gltf"}, {.scene = "missing.gltf", .help = true}},
      {{"missing.gltf"}, {.error = "[ERROR][quenmire] scene file not found: missing.gltf"}},
      {{folder.c_str()}, {.error = "[ERROR][quenmire] scene file not found: " + folder}},
      {{scene.c_str(), "other.gltf"}, {.error = "[ERROR][quenmire] one scene at a time: '" + scene + "' and 'other.gltf'"}},
      {{"--keep-orientation"}, {.error = "[ERROR][quenmire] --keep-orientation applies to a SCENE given on the command line"}},
      {{"-"}, {.error = "[ERROR][quenmire] scene file not found: -"}},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const char* argument : c.arguments) label += std::string(argument) + " ";
    const Result got = parse(c.arguments);
    // EXPECT rather than ASSERT, so a mismatch still lets the remaining fields and cases run and
    // the directory be removed.
    EXPECT_EQ(got.error, c.expected.error) << label;
    EXPECT_EQ(got.scene, c.expected.scene) << label;
    EXPECT_EQ(got.keep_orientation, c.expected.keep_orientation) << label;
    EXPECT_EQ(got.help, c.expected.help) << label;
  }
  std::filesystem::remove_all(directory);
}

}  // namespace
