// Test data whose order shows: a byte lost, repeated or moved breaks the pattern.
#pragma once

#include <cstddef>
#include <string>

namespace corvane::testing {

// `size` bytes counting 0, 1, ... up to `period` - 1 and over again; a period that
// divides no power of two keeps chunks of one size from looking alike.
inline std::string patternedBytes(size_t size, unsigned period = 251) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % period);
  return bytes;
}

}  // namespace corvane::testing
