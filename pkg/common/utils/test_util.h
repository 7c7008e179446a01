// Test-only helpers of this folder: file contents that show any shift or truncation.
#pragma once

#include <cstdint>
#include <string>

namespace utils::testing {

// Bytes that compress poorly and show any shift or truncation.
inline std::string Pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace utils::testing
