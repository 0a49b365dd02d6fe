/*
 * Builds and runs the application; a std::exception from either becomes a line on stderr and exit
 * code 1.
 */
#include <cstdio>
#include <exception>

#include "app/application.h"

int main() {
  try {
    qm::Application application;
    return application.run();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
