/*
 * Starts a program as a child process with its own validation settings, collects its stdout and
 * stderr through one pipe, and reports exit code, output and validation log. Bytes from the pipe
 * pass through read_some(), which keeps the whole text and also splits it into lines.
 * wait_for_line() consumes those lines in order, while finish() drains the pipe and then reaps the
 * child. A child that was never finished is killed by the destructor. Separate helpers decode PNGs
 * into float pixels and hand out emptied directories for test files.
 */
#include "bench_runner.h"

#include <FreeImage.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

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
  // The infinite limit makes finish() block until the child has closed its output and exited.
  RunningProgram program(executable, name, arguments, working_directory, added_environment);
  return program.finish(std::numeric_limits<double>::infinity());
}

namespace {

// This process's environment with `added` put over it, as "KEY=value" texts.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& added) {
  std::map<std::string, std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const size_t equals = text.find('=');
    // Splits at the first equals sign, so "A=b=c" gives key A and value "b=c". Keying by name lets
    // an added entry replace the inherited one instead of appearing twice.
    if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [key, value] : added) environment[key] = value;
  std::vector<std::string> texts;
  for (const auto& [key, value] : environment) texts.push_back(key + "=" + value);
  return texts;
}

// The pointers alias the strings' own buffers, so texts must stay alive and unchanged while they
// are used. posix_spawn() needs the closing null to find the end of the array.
std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline` for poll(): -1 for no deadline.
int poll_timeout(Clock::time_point deadline, bool unlimited) {
  if (unlimited) return -1;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // A deadline already passed gives 0, an immediate check, because poll() takes a negative timeout
  // as no limit.
  return int(std::max<int64_t>(left, 0));
}

// Infinity cannot be converted to clock ticks, so a non-finite value yields the current time;
// read_some() and finish() carry a separate unlimited flag for that case.
Clock::time_point deadline_after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                            std::isfinite(seconds) ? seconds : 0.0));
}

}  // namespace

RunningProgram::RunningProgram(const std::filesystem::path& executable, const std::string& name,
                               const std::vector<std::string>& arguments,
                               const std::filesystem::path& working_directory,
                               const std::map<std::string, std::string>& environment)
    : validation_(make_child_validation(name)) {
  std::map<std::string, std::string> added = validation_.environment();
  // The caller's entries go in last and so win over the validation variables of the same name.
  for (const auto& [key, value] : environment) added[key] = value;
  std::vector<std::string> env_strings = environment_with(added);
  std::vector<std::string> argv_strings = {executable.string()};
  argv_strings.insert(argv_strings.end(), arguments.begin(), arguments.end());
  std::vector<char*> envp = pointers_to(env_strings);
  std::vector<char*> argv = pointers_to(argv_strings);

  int fds[2];
  // Close-on-exec keeps both pipe ends out of other programs started meanwhile, which could
  // otherwise hold the write end open. The copies made by dup2 on 1 and 2 lose the flag and stay
  // open in the child.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe for " + executable.string());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  if (!working_directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_directory.c_str());
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held a write end, reading would never reach end of file.
  close(fds[1]);
  if (spawned != 0) {
    // A constructor that throws does not run the destructor, so the read end is closed by hand.
    close(fds[0]);
    throw std::runtime_error("cannot start " + executable.string());
  }
  pid_ = pid;
  output_fd_ = fds[0];
}

RunningProgram::~RunningProgram() {
  // finish() sets pid_ to -1 after reaping, so a process id that may have been reused is not
  // signalled here. Waiting after the kill leaves no zombie.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (output_fd_ >= 0) close(output_fd_);
}

// Returns true only when bytes arrived. False means either a timeout, with output_fd_ still open,
// or the end of the output, with output_fd_ at -1.
bool RunningProgram::read_some(double seconds) {
  if (output_fd_ < 0) return false;
  pollfd request{output_fd_, POLLIN, 0};
  const bool unlimited = !std::isfinite(seconds);
  if (poll(&request, 1, poll_timeout(deadline_after(seconds), unlimited)) <= 0) return false;
  char chunk[4096];
  const ssize_t n = read(output_fd_, chunk, sizeof chunk);
  if (n <= 0) {
    close(output_fd_);
    output_fd_ = -1;
    if (!partial_.empty()) lines_.push_back(partial_);
    partial_.clear();
    return false;
  }
  output_.append(chunk, size_t(n));
  // Lines may span reads: chunks "ab\ncd" and "e\n" give "ab" and "cde", with partial_ holding
  // "cd" in between.
  for (ssize_t i = 0; i < n; ++i) {
    if (chunk[i] != '\n') {
      partial_ += chunk[i];
      continue;
    }
    lines_.push_back(partial_);
    partial_.clear();
  }
  return true;
}

bool RunningProgram::wait_for_line(const std::string& line, double seconds, bool prefix) {
  const Clock::time_point deadline = deadline_after(seconds);
  for (;;) {
    // taken_ persists between calls, so lines passed over are not looked at again. With a, b, c
    // printed, waiting for b leaves taken_ at 2 and the next call starts at c.
    for (; taken_ < lines_.size(); ++taken_) {
      const std::string& candidate = lines_[taken_];
      if (prefix ? candidate.starts_with(line) : candidate == line) {
        ++taken_;
        return true;
      }
    }
    const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
    if (left <= 0.0 || !read_some(left)) return false;
  }
}

void RunningProgram::send_signal(int signal) {
  // The check matters because kill() with -1 addresses every process the caller may signal.
  if (pid_ > 0) kill(pid_, signal);
}

BenchRun RunningProgram::finish(double seconds) {
  const Clock::time_point deadline = deadline_after(seconds);
  const bool unlimited = !std::isfinite(seconds);
  // Draining comes before waiting, since a child blocked on a full pipe would not exit. Both
  // phases share one deadline.
  while (output_fd_ >= 0) {
    const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
    if (!unlimited && left <= 0.0) break;
    read_some(unlimited ? seconds : left);
  }
  BenchRun run;
  int status = 0;
  bool killed = false;
  // Closing its output does not mean the child has exited, so its state is polled every 10 ms
  // until it ends or the deadline passes.
  while (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == 0) {
    if (!unlimited && Clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      killed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  // An exit with code 3 reports 3; a child killed at the deadline or ended by a signal reports -1.
  run.exit_code = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.output = output_;
  run.validation_messages = validation_.messages();
  // messages() is empty for a missing log as well as for an empty one, so the file's existence is
  // what tells them apart.
  run.layer_loaded = std::filesystem::exists(validation_.log_file);
  return run;
}

Image read_png(const std::filesystem::path& path) {
  FIBITMAP* loaded = FreeImage_Load(FIF_PNG, path.string().c_str(), PNG_DEFAULT);
  if (loaded == nullptr) throw std::runtime_error("cannot read " + path.string());
  // Gives three bytes per pixel whatever the PNG's depth, which the indexing below relies on;
  // alpha is dropped.
  FIBITMAP* bitmap = FreeImage_ConvertTo24Bits(loaded);
  FreeImage_Unload(loaded);
  Image image;
  image.width = FreeImage_GetWidth(bitmap);
  image.height = FreeImage_GetHeight(bitmap);
  image.pixels.resize(size_t(image.width) * image.height);
  for (uint32_t y = 0; y < image.height; ++y) {
    const BYTE* row = FreeImage_GetScanLine(bitmap, int(image.height - 1 - y));
    for (uint32_t x = 0; x < image.width; ++x) {
      // The FI_RGBA offsets follow the platform's channel order. Bytes 0 to 255 map to 0.0 to 1.0
      // with no colour space conversion.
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
    // The error_code overload keeps a failed removal from throwing out of the destructor.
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
  // Built on the first call and destroyed at normal process exit, which removes the whole tree.
  static const TestFiles files;
  const auto directory = files.root() / name;
  // Asking for the same name again empties the directory, so files from an earlier call are lost.
  std::filesystem::remove_all(directory);
  std::filesystem::create_directories(directory);
  return directory;
}

}  // namespace qm_test
