#pragma once
// The message of the std::runtime_error a call throws, for tests of the
// program's error messages.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace qm_test {

// The message of the std::runtime_error that `run` throws. A run that throws
// none fails the test and gives "<no exception>".
inline std::string error_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  ADD_FAILURE() << "no exception";
  return "<no exception>";
}

}  // namespace qm_test
