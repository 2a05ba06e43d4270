// The environment the program was started with, as a function, so that plain code can read
// variables that a test hands it instead of the process's own.
#pragma once

#include <functional>
#include <string_view>

namespace lumeks {

// The value of an environment variable, or null when it is not set (std::getenv will do).
using Environment = std::function<const char*(const char* name)>;

// A variable's value, or the empty text when it is not set.
inline std::string_view environment_value(const Environment& environment, const char* name) {
  const char* value = environment(name);
  return value != nullptr ? value : "";
}

}  // namespace lumeks
