// The program's one UTF-8 decoder, and the checks built on it (the JSON reader and
// writer, WebSocket texts, the logger's quoting, Unicode trimming). A byte that does
// not start a valid sequence counts as one invalid byte and becomes one U+FFFD, so
// bad input is replaced byte by byte rather than dropped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::utf8 {

// Length (1..4) of the valid sequence at p, or 0 if p[0] starts none; the code
// point it encodes goes to `codePoint`. Surrogates, overlong forms and code points
// above U+10FFFF are invalid.
size_t decode(const unsigned char* p, size_t available, char32_t& codePoint);
inline size_t decode(std::string_view s, size_t at, char32_t& codePoint) {
  return decode(reinterpret_cast<const unsigned char*>(s.data()) + at, s.size() - at, codePoint);
}

// The length alone.
inline size_t sequenceLength(const unsigned char* p, size_t available) {
  char32_t ignored;
  return decode(p, available, ignored);
}

// Offset of the first byte that starts no valid sequence, or s.size().
size_t firstInvalid(std::string_view s);

// Whether every byte is below 0x80 (and so the text valid UTF-8): a cheaper
// check, made while the bytes are still in cache.
bool isASCII(std::string_view s);

// Replaces every invalid byte with U+FFFD; leaves valid text untouched.
void repair(std::string& s);

}  // namespace corvane::utf8
