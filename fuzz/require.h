#pragma once
// Stops the fuzz run with a readable reason when an invariant breaks.

#include <cstdio>
#include <cstdlib>

namespace quillmar::fuzzing {

inline void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace quillmar::fuzzing
