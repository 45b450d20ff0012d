// Base64 with the standard alphabet and '=' padding. Decoding is strict about
// padding and the alphabet but skips CR and LF anywhere, so wrapped text decodes.
// An AVX2 path is picked at run time; the scalar path is the reference.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/cpu_features.hpp"
#include "common/result.hpp"

namespace corvane::protocol::base64 {

// Length of the encoding of n bytes (with padding).
size_t encodedSize(size_t n);

// Writes exactly encodedSize(n) characters to out.
void encode(const void* data, size_t n, char* out);
std::string encode(std::string_view bytes);

// Most bytes that text of this length can decode to; size decodeInto's buffer with it.
size_t maxDecodedSize(size_t textLength);

// Decodes into out (room for maxDecodedSize(text.size()) bytes) and returns the
// number of bytes written. Error: "illegal base64 data at input byte N".
Result<size_t> decodeInto(std::string_view text, char* out);
Result<std::string> decode(std::string_view text);

// The two implementations behind encode/decodeInto, exposed so that tests and
// benchmarks can compare them. The AVX2 ones may only be called when hasAVX2().
using corvane::hasAVX2;
void encodeScalar(const void* data, size_t n, char* out);
void encodeAVX2(const void* data, size_t n, char* out);
Result<size_t> decodeIntoScalar(std::string_view text, char* out);
Result<size_t> decodeIntoAVX2(std::string_view text, char* out);

}  // namespace corvane::protocol::base64
