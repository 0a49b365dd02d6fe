/*
 * Parses the arguments, then prints the usage or runs the application; a std::exception from
 * either step becomes one line on stderr and exit status 1.
 */
#include <cstdio>
#include <exception>

#include "app/application.h"
#include "app/command_line.h"

int main(int argc, char** argv) {
  try {
    const qm::CommandLine command = qm::parse_command_line({argv + 1, size_t(argc > 0 ? argc - 1 : 0)});
    if (command.help) {
      std::fputs(qm::USAGE, stdout);
      return 0;
    }
    qm::Application application(command.launch);
    return application.run();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
