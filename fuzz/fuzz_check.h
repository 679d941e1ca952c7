// The check every fuzz target uses for the invariants of the code under test:
// it aborts, so that libFuzzer records the input, in release builds too.
#pragma once

#include <cstdio>
#include <cstdlib>

// Not assert(): it must hold in release builds too.
#define FUZZ_CHECK(cond)                                                                  \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)
