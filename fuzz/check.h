// The property check of the fuzz targets: a failed property is reported
// with its place and text, then aborts like any other finding.
#ifndef VELNOR_FUZZ_CHECK_H_
#define VELNOR_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                       \
  do {                                                                         \
    if (!(cond)) {                                                             \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, \
                   #cond);                                                     \
      std::abort();                                                            \
    }                                                                          \
  } while (0)

#endif  // VELNOR_FUZZ_CHECK_H_
