#include "bench_runner.h"

#include <FreeImage.h>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "validation.h"

extern char** environ;

namespace qm_test {

BenchRun run_bench(const std::string& name, const std::vector<std::string>& arguments,
                   const std::filesystem::path& working_directory) {
  return run_program(QM_BENCH_PATH, name, arguments, working_directory);
}

BenchRun run_program(const std::filesystem::path& executable, const std::string& name,
                     const std::vector<std::string>& arguments, const std::filesystem::path& working_directory,
                     const std::map<std::string, std::string>& added_environment) {
  const ChildValidation validation = make_child_validation(name);
  std::map<std::string, std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const size_t equals = text.find('=');
    if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [key, value] : validation.environment()) environment[key] = value;
  for (const auto& [key, value] : added_environment) environment[key] = value;
  std::vector<std::string> env_strings;
  for (const auto& [key, value] : environment) env_strings.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& text : env_strings) envp.push_back(text.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings = {executable.string()};
  argv_strings.insert(argv_strings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& text : argv_strings) argv.push_back(text.data());
  argv.push_back(nullptr);

  const auto output_path = test_directory(name + "_output") / "output.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (!working_directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_directory.c_str());
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + executable.string());
  int status = 0;
  waitpid(pid, &status, 0);

  BenchRun run;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ostringstream text;
  text << std::ifstream(output_path).rdbuf();
  run.output = text.str();
  run.validation_messages = validation.messages();
  run.layer_loaded = std::filesystem::exists(validation.log_file);
  return run;
}

Image read_png(const std::filesystem::path& path) {
  FIBITMAP* loaded = FreeImage_Load(FIF_PNG, path.string().c_str(), PNG_DEFAULT);
  if (loaded == nullptr) throw std::runtime_error("cannot read " + path.string());
  FIBITMAP* bitmap = FreeImage_ConvertTo24Bits(loaded);
  FreeImage_Unload(loaded);
  Image image;
  image.width = FreeImage_GetWidth(bitmap);
  image.height = FreeImage_GetHeight(bitmap);
  image.pixels.resize(size_t(image.width) * image.height);
  for (uint32_t y = 0; y < image.height; ++y) {
    const BYTE* row = FreeImage_GetScanLine(bitmap, int(image.height - 1 - y));
    for (uint32_t x = 0; x < image.width; ++x) {
      image.pixels[size_t(y) * image.width + x] = {row[3 * x + FI_RGBA_RED] / 255.0f,
                                                   row[3 * x + FI_RGBA_GREEN] / 255.0f,
                                                   row[3 * x + FI_RGBA_BLUE] / 255.0f};
    }
  }
  FreeImage_Unload(bitmap);
  return image;
}

namespace {

// One test program's files, in a directory of its own that goes when the
// program ends: test runs side by side (two clones, say) must not remove or
// overwrite each other's scenes and captures.
class TestFiles {
 public:
  TestFiles()
      : root_(std::filesystem::temp_directory_path() / ("qm_renderer_tests_" + std::to_string(getpid()))) {}
  ~TestFiles() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TestFiles(const TestFiles&) = delete;
  TestFiles& operator=(const TestFiles&) = delete;
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace

std::filesystem::path test_directory(const std::string& name) {
  static const TestFiles files;
  const auto directory = files.root() / name;
  std::filesystem::remove_all(directory);
  std::filesystem::create_directories(directory);
  return directory;
}

}  // namespace qm_test
