// UTF-8 checks shared by the JSON reader and writer. A byte that does not start
// a valid sequence counts as one invalid byte and becomes one U+FFFD, so bad
// input is replaced byte by byte rather than dropped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::protocol::utf8 {

// Length (1..4) of the valid sequence at p, or 0 if p[0] starts none.
// Surrogates, overlong forms and code points above U+10FFFF are invalid.
size_t sequenceLength(const unsigned char* p, size_t available);

// Offset of the first byte that starts no valid sequence, or s.size().
size_t firstInvalid(std::string_view s);

// Replaces every invalid byte with U+FFFD; leaves valid text untouched.
void repair(std::string& s);

}  // namespace corvane::protocol::utf8
