/*
 * Implements the program's UTF-8 decoder and the checks built on it. decode validates one sequence
 * from its lead byte and narrows the allowed range of the second byte, which rejects overlong
 * forms, surrogates and values above U+10FFFF. firstInvalid and repair skip runs of ASCII with
 * SSE2, sixteen bytes at a time, and call decode only where a byte is at or above 0x80. isASCII
 * ORs 64-byte blocks together and tests their sign bits once.
 */
#include "common/utf8.hpp"

#include <emmintrin.h>

namespace corvane::utf8 {
namespace {

// repair appends this once per invalid byte. Each invalid byte grows the text by two bytes.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

inline bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Offset of the first byte >= 0x80 at or after i.
size_t skipASCII(const char* p, size_t n, size_t i) {
  // movemask gathers the top bit of each of the 16 bytes, and ctz finds the lowest one set.
  // Example: if only byte 5 of the block is 0x80 or above, the mask is 0b100000 and the result is
  // i + 5. A tail shorter than 16 bytes is scanned byte by byte.
  for (; i + 16 <= n; i += 16) {
    const int high = _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    if (high != 0) return i + static_cast<size_t>(__builtin_ctz(high));
  }
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  return i;
}

}  // namespace

size_t decode(const unsigned char* p, size_t available, char32_t& codePoint) {
  const unsigned char c = p[0];
  if (c < 0x80) {
    codePoint = c;
    return 1;
  }
  // 0x80..0xBF are continuation bytes. 0xC0 and 0xC1 could only encode values below 0x80.
  if (c < 0xC2) return 0;  // continuation byte or overlong two-byte lead
  if (c < 0xE0) {
    if (available < 2 || !isContinuation(p[1])) return 0;
    codePoint = (char32_t{c} & 0x1F) << 6 | (p[1] & 0x3F);
    return 2;
  }
  // These are the bounds for the second byte, by default the whole continuation range. The lead
  // bytes below narrow them: after E0 the second byte must be at least A0 (else below U+0800), and
  // after ED at most 9F (else D800..DFFF).
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (c < 0xF0) {
    if (c == 0xE0)
      lo = 0xA0;  // overlong
    else if (c == 0xED)
      hi = 0x9F;  // surrogates
    if (available < 3 || p[1] < lo || p[1] > hi || !isContinuation(p[2])) return 0;
    // Example: E2 82 AC gives (0x2 << 12) | (0x02 << 6) | 0x2C = 0x20AC.
    codePoint = (char32_t{c} & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F);
    return 3;
  }
  // Lead bytes F5..FF would start values above U+10FFFF. F0 needs a second byte of at least 0x90
  // (else below U+10000), and F4 one of at most 0x8F.
  if (c > 0xF4) return 0;
  if (c == 0xF0)
    lo = 0x90;  // overlong
  else if (c == 0xF4)
    hi = 0x8F;  // above U+10FFFF
  if (available < 4 || p[1] < lo || p[1] > hi || !isContinuation(p[2]) || !isContinuation(p[3])) return 0;
  codePoint = (char32_t{c} & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F);
  return 4;
}

size_t firstInvalid(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = skipASCII(s.data(), n, 0);
  while (i < n) {
    // After each valid multibyte sequence, scanning drops back to the vector ASCII skip.
    const size_t len = sequenceLength(p + i, n - i);
    if (len == 0) return i;
    i = skipASCII(s.data(), n, i + len);
  }
  return n;
}

bool isASCII(std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
  __m128i high = _mm_setzero_si128();
  for (; i + 64 <= n; i += 64) {
    const auto* v = reinterpret_cast<const __m128i*>(p + i);
    high = _mm_or_si128(high, _mm_or_si128(_mm_or_si128(_mm_loadu_si128(v), _mm_loadu_si128(v + 1)),
                                           _mm_or_si128(_mm_loadu_si128(v + 2), _mm_loadu_si128(v + 3))));
  }
  // Any byte at or above 0x80 in the 64-byte blocks has set a sign bit in `high`. The tail after
  // the last whole block is left to skipASCII.
  if (_mm_movemask_epi8(high) != 0) return false;
  return skipASCII(p, n, i) == n;
}

// Valid text returns at once, untouched and without allocating. Otherwise the valid prefix is
// copied and the rest is walked one sequence at a time: a valid sequence is copied whole, and an
// invalid byte is replaced and scanning goes on at the next byte. Example: "a" followed by a lone
// C3 at the end has only one byte available, so decode returns 0 and C3 is replaced.
void repair(std::string& s) {
  size_t i = firstInvalid(s);
  if (i == s.size()) return;
  std::string fixed;
  fixed.reserve(s.size() + 16);
  fixed.append(s, 0, i);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  while (i < n) {
    const size_t len = sequenceLength(p + i, n - i);
    if (len == 0) {
      fixed.append(kReplacement);
      ++i;
    } else {
      fixed.append(s, i, len);
      i += len;
    }
  }
  s = std::move(fixed);
}

}  // namespace corvane::utf8
