#include "validation.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace qm_test {
namespace {

std::filesystem::path& root_dir() {
  static std::filesystem::path dir;
  return dir;
}

// The layer reopens its log file (truncating it) for every instance, so this
// process's own log goes into a pipe instead: the layer writes to
// /dev/fd/<write end>, and the harness drains the read end, from a
// background thread so that the layer never blocks on a full pipe, and from
// the test thread before every look at the messages.
struct LogPipe {
  int read_fd = -1;
  int write_fd = -1;
  std::mutex mutex;
  std::string pending;
  std::atomic<bool> stop{false};
  std::thread reader;

  void drain_locked() {
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(read_fd, chunk, sizeof chunk);
      if (n <= 0) break;
      pending.append(chunk, static_cast<size_t>(n));
    }
  }
};

LogPipe& log_pipe() {
  static LogPipe pipe;
  return pipe;
}

std::string read_from(const std::filesystem::path& file, std::uintmax_t offset) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const auto end = static_cast<std::uintmax_t>(in.tellg());
  if (end <= offset) return {};
  in.seekg(static_cast<std::streamoff>(offset));
  std::string text(end - offset, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  return text;
}

// QM_GPU_ASSISTED_VALIDATION=1 in the environment adds the layer's
// GPU-assisted checks (device-address bounds, descriptor indexing) to the
// tests' and their children's settings, for a run by hand; no test depends
// on it.
bool gpu_assisted_requested() {
  const char* value = std::getenv("QM_GPU_ASSISTED_VALIDATION");
  return value && *value && std::string(value) != "0";
}

void write_settings(const std::filesystem::path& dir, const std::filesystem::path& log) {
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / "vk_layer_settings.txt");
  out << "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
      << "khronos_validation.log_filename = " << log.string() << "\n"
      << "khronos_validation.report_flags = error,warn,perf\n"
      << "khronos_validation.enables = VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT"
      << (gpu_assisted_requested() ? ",VK_VALIDATION_FEATURE_ENABLE_GPU_ASSISTED_EXT" : "") << "\n"
      << "khronos_validation.duplicate_message_limit = 0\n"
      << "khronos_validation.syncval_shader_accesses_heuristic = true\n"
      << "khronos_validation.syncval_message_extra_properties = true\n";
  if (!out) throw std::runtime_error("cannot write layer settings in " + dir.string());
}

}  // namespace

void init_validation() {
  char pattern[] = "/tmp/qm_validation_XXXXXX";
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  root_dir() = pattern;

  LogPipe& lp = log_pipe();
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  lp.read_fd = fds[0];
  lp.write_fd = fds[1];
  ::fcntl(lp.read_fd, F_SETFL, ::fcntl(lp.read_fd, F_GETFL) | O_NONBLOCK);
  ::fcntl(lp.read_fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(lp.write_fd, F_SETFD, FD_CLOEXEC);
  lp.reader = std::thread([&lp] {
    while (!lp.stop) {
      pollfd pfd{lp.read_fd, POLLIN, 0};
      if (::poll(&pfd, 1, 20) > 0) {
        std::lock_guard lock(lp.mutex);
        lp.drain_locked();
      }
    }
  });

  const auto dir = root_dir() / "self";
  write_settings(dir, "/dev/fd/" + std::to_string(lp.write_fd));
  setenv("VK_LAYER_SETTINGS_PATH", dir.c_str(), 1);
  setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation", 1);
}

void remove_validation_dir() {
  LogPipe& lp = log_pipe();
  lp.stop = true;
  if (lp.reader.joinable()) lp.reader.join();
  std::error_code ec;
  if (!root_dir().empty()) std::filesystem::remove_all(root_dir(), ec);
}

std::string take_validation_messages() {
  LogPipe& lp = log_pipe();
  std::lock_guard lock(lp.mutex);
  lp.drain_locked();
  std::string text;
  text.swap(lp.pending);
  return text;
}

std::string capture_validation_messages(const std::function<void()>& fn) {
  take_validation_messages();
  fn();
  return take_validation_messages();
}

std::map<std::string, std::string> ChildValidation::environment() const {
  return {{"VK_LAYER_SETTINGS_PATH", settings_dir.string()},
          {"VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation"}};
}

std::string ChildValidation::messages() const { return read_from(log_file, 0); }

ChildValidation make_child_validation(const std::string& name) {
  static int counter = 0;
  ChildValidation child;
  child.settings_dir = root_dir() / (name + "_" + std::to_string(counter++));
  child.log_file = child.settings_dir / "validation.log";
  write_settings(child.settings_dir, child.log_file);
  return child;
}

std::filesystem::path source_dir() { return QM_SOURCE_DIR; }

}  // namespace qm_test
