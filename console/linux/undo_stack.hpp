// Every change the platform makes to the process or the terminal pushes the step that takes it
// back; one unwind runs them newest first, for every way out, a failed start included.
#pragma once

#include "console/linux/linux_edge.hpp"

#include <functional>
#include <utility>
#include <vector>

namespace lumeks {

using UndoStack = std::vector<std::function<void()>>;

inline void unwind(UndoStack& undo) {
  while (!undo.empty()) {
    const std::function<void()> step = std::move(undo.back());
    undo.pop_back();
    try {
      step();
    } catch (...) {
      // Giving back is best effort: one failing step must not keep the others from running.
    }
  }
}

}  // namespace lumeks
