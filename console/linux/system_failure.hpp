// A system call that failed while the terminal is being taken over: thrown with errno and a
// Russian text, so that enter() can undo what it did and main can say why.
#pragma once

#include "console/linux/linux_edge.hpp"

#include <cerrno>
#include <system_error>

namespace lumeks {

[[noreturn]] inline void fail_with_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace lumeks
