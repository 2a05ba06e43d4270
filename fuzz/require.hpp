// A property that must hold on every input: where it does not, the target stops with the
// property's words, and libFuzzer keeps the input that broke it.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace lumeks::fuzz {

// The target's own name, for the message; each target defines it.
extern const char* const TARGET;

inline void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "%s: %s\n", TARGET, what);
  std::abort();
}

}  // namespace lumeks::fuzz
