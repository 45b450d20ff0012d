#include "common/trim_space.hpp"

#include <cstddef>

#include "common/utf8.hpp"

namespace corvane {
namespace {

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Returns the length of the white space sequence starting at s[i], or 0.
size_t spaceAt(std::string_view s, size_t i) {
  char32_t cp = 0;
  const size_t len = utf8::decode(s, i, cp);
  return len != 0 && isUnicodeSpace(cp) ? len : 0;
}

// Length of the white space sequence in s[begin, end) that ends at end, or 0. Every
// white space code point is at most 3 bytes long in UTF-8.
size_t spaceBefore(std::string_view s, size_t begin, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end - begin; ++len) {
    size_t start = end - len;
    auto b = static_cast<unsigned char>(s[start]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: look further back
    return spaceAt(s, start) == len ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trimUnicodeSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t n = spaceAt(s, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t n = spaceBefore(s, begin, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

}  // namespace corvane
