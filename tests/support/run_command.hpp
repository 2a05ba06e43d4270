// Runs a program the way a user's shell would, for the tests of the installed program: with
// pipes or on a pseudo-terminal of its own, always within a deadline.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace lumeks::cli {

struct Command {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH
  std::vector<std::string> env;   // "NAME=value", over the test's own environment
  std::chrono::seconds deadline{60};
};

struct Result {
  int status = -1;  // the exit status, 128 + N after signal N, -1 when killed at the deadline
  std::string out;  // on a terminal: everything the terminal received, "\r\n" made "\n"
  std::string err;
};

// Standard input from /dev/null, standard output and standard error into pipes.
Result run_piped(const Command& command);
// Standard input, output and error all on a new 80x25 pseudo-terminal, its controlling terminal.
Result run_on_terminal(const Command& command);

// Whether `name` is a program on PATH.
bool have_program(const std::string& name);

using testing::read_file;
using testing::TempDir;

// Compiles the locale `name` ("ru_RU.KOI8-R") into `dir`, to be used with LOCPATH=dir, so that
// no locale need be installed on the machine; false where localedef or the source is missing.
bool make_locale(const std::string& dir, const std::string& name);

}  // namespace lumeks::cli
