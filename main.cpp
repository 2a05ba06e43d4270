// lumeks: a geography quiz for the terminal.
#include <csignal>
#include <cstdio>

#include "console/console.hpp"
#include "console/terminal_platform.hpp"
#include "session/session.hpp"

int main() {
  using namespace lumeks;
  if (const auto problem = terminal_problem()) {
    std::fprintf(stderr, "lumeks: %s\n", problem->c_str());
    return 1;
  }
  int signal_to_raise = 0;
  int status = 0;
  {
    TerminalPlatform platform;
    Console console(platform);
    try {
      run_program(console);
    } catch (const ExitRequest& request) {
      status = request.status;
      signal_to_raise = request.signal;
    }
  }
  // The terminal is given back by now; let the parent see a signal as the way the run ended.
  if (signal_to_raise != 0) {
    std::signal(signal_to_raise, SIG_DFL);
    std::raise(signal_to_raise);
  }
  return status;
}
