// A colour mode by name, for the traces of the table tests that run one case in every mode.
#pragma once

#include "console/color_mode.hpp"

namespace lumeks::testing {

inline const char* mode_name(ColorMode mode) {
  switch (mode) {
    case ColorMode::truecolor: return "truecolor";
    case ColorMode::palette256: return "palette256";
    case ColorMode::ansi16: return "ansi16";
    case ColorMode::linux_console: return "linux_console";
  }
  return "?";
}

}  // namespace lumeks::testing
