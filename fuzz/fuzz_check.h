// The fuzz targets' own findings: a property of a parser that does not hold ends the run
// like a crash, in the libFuzzer programs and in the replay tests alike (also where
// assertions are compiled out).
#pragma once

#include <cstdio>
#include <cstdlib>

namespace corvane::fuzz {

inline void Require(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "property does not hold: %s\n", property);
  std::abort();
}

}  // namespace corvane::fuzz
