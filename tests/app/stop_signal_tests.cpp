// SIGINT and SIGTERM while a StopSignals object lives: the first raises the
// stop flag, a second ends the process as the signal always does, and a
// signal the process was started with ignored stays ignored. Each case runs
// in a child process, which the signals may end.
#include "platform/stop_signal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

namespace {

// The status of a child process that runs `body` and exits with its result.
int status_of_child(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(StopSignals, TheFirstSignalRaisesTheFlagAndASecondEndsTheProcess) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    const int status = status_of_child([signal] {
      qm::platform::StopSignals stop_signals;
      if (qm::platform::stop_requested()) return 10;
      std::raise(signal);
      if (!qm::platform::stop_requested()) return 11;
      std::raise(signal);
      return 12;  // not reached: the second signal ends the process
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), signal);
  }
}

void own_handler(int) {}

TEST(StopSignals, AnIgnoredSignalStaysIgnoredAndTheHandlersFoundGoBackAfterwards) {
  const int status = status_of_child([] {
    std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGINT, own_handler);
    {
      qm::platform::StopSignals stop_signals;
      std::raise(SIGTERM);
      if (qm::platform::stop_requested()) return 10;
      std::raise(SIGINT);
      if (!qm::platform::stop_requested()) return 11;
    }
    if (std::signal(SIGTERM, SIG_DFL) != SIG_IGN) return 12;
    if (std::signal(SIGINT, SIG_DFL) != own_handler) return 13;
    // A new object starts with the flag down.
    qm::platform::StopSignals again;
    return qm::platform::stop_requested() ? 14 : 0;
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
