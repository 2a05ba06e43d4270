// The benches' command lines: options read one after another, most with a value after them.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace lumeks::bench {

class CommandLine {
 public:
  CommandLine(const char* program, int argc, char** argv) : program_(program), argc_(argc), argv_(argv) {}

  // Moves on to the next argument; false after the last.
  bool next() {
    if (++at_ >= argc_) return false;
    arg_ = argv_[at_];
    return true;
  }
  const std::string& arg() const { return arg_; }

  // The argument after the option; without one the bench ends, naming the option.
  std::string value() {
    if (at_ + 1 >= argc_) fail(arg_ + " needs a value");
    return argv_[++at_];
  }
  // The value as a number, brought into the range the bench can run with.
  int whole(int lowest, int highest) { return std::clamp(std::atoi(value().c_str()), lowest, highest); }
  double number(double lowest, double highest) { return std::clamp(std::atof(value().c_str()), lowest, highest); }

  // A command line the bench cannot run: said on standard error, status 2.
  [[noreturn]] void fail(const std::string& why) const {
    std::fprintf(stderr, "%s: %s\n", program_, why.c_str());
    std::exit(2);
  }

 private:
  const char* program_;
  int argc_;
  char** argv_;
  int at_ = 0;
  std::string arg_;
};

}  // namespace lumeks::bench
