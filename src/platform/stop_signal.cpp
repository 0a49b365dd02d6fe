#include "platform/stop_signal.h"

#include <array>
#include <atomic>
#include <csignal>
#include <cstddef>

namespace qm::platform {
namespace {

// Set by the handler: a lock-free atomic is all a handler may touch. On
// Windows the handler runs on a thread of its own, which the atomic covers
// as well.
std::atomic<bool> stop_flag{false};
static_assert(std::atomic<bool>::is_always_lock_free);

using Handler = void (*)(int);
constexpr std::array<int, 2> SIGNALS{SIGINT, SIGTERM};
std::array<Handler, 2> previous_handlers{SIG_DFL, SIG_DFL};

void on_stop_signal(int signal) {
  stop_flag.store(true);
  std::signal(signal, SIG_DFL);  // allowed in a handler for its own signal
}

}  // namespace

StopSignals::StopSignals() {
  stop_flag.store(false);
  for (size_t i = 0; i < SIGNALS.size(); ++i) {
    previous_handlers[i] = std::signal(SIGNALS[i], on_stop_signal);
    if (previous_handlers[i] == SIG_IGN) std::signal(SIGNALS[i], SIG_IGN);
  }
}

StopSignals::~StopSignals() {
  for (size_t i = 0; i < SIGNALS.size(); ++i) std::signal(SIGNALS[i], previous_handlers[i]);
}

bool stop_requested() { return stop_flag.load(); }

}  // namespace qm::platform
