#pragma once
// What the fuzz targets share: stopping on a broken invariant, so libFuzzer keeps the input.
#include <cstdio>

namespace dorv::fuzz {

[[noreturn]] inline void broken(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  __builtin_trap();
}

}  // namespace dorv::fuzz
