#include "protocol/base64.hpp"

#include <immintrin.h>

#include <array>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace corvane::protocol::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kNotInAlphabet = 0xFF;
// Set in a decoded quad when one of its four characters is not in the alphabet.
constexpr uint32_t kBadQuad = 0x01000000;

struct Tables {
  uint8_t value[256];     // 6-bit value of a character, or kNotInAlphabet
  uint32_t quad[4][256];  // value pre-shifted into its place in a 24-bit group
  uint16_t pair[4096];    // two output characters for 12 input bits
};

constexpr Tables makeTables() {
  Tables t{};
  for (int c = 0; c < 256; ++c) t.value[c] = kNotInAlphabet;
  for (int v = 0; v < 64; ++v) t.value[static_cast<uint8_t>(kAlphabet[v])] = static_cast<uint8_t>(v);
  for (int c = 0; c < 256; ++c) {
    const uint8_t v = t.value[c];
    for (int k = 0; k < 4; ++k) {
      t.quad[k][c] = v == kNotInAlphabet ? kBadQuad : static_cast<uint32_t>(v) << (18 - 6 * k);
    }
  }
  for (int i = 0; i < 4096; ++i) {
    // Little-endian: the first character is the low byte.
    t.pair[i] = static_cast<uint16_t>(static_cast<uint8_t>(kAlphabet[i >> 6]) |
                                      (static_cast<uint8_t>(kAlphabet[i & 63]) << 8));
  }
  return t;
}

constexpr Tables kTables = makeTables();

inline bool isLineBreak(uint8_t c) { return c == '\n' || c == '\r'; }

Error illegalAt(size_t offset) { return Error(fmt::format("illegal base64 data at input byte {}", offset)); }

// ---- encoding ----

inline void encodeTail(const uint8_t* in, size_t rest, char* out) {
  if (rest == 0) return;
  const uint32_t v =
      (static_cast<uint32_t>(in[0]) << 16) | (rest == 2 ? static_cast<uint32_t>(in[1]) << 8 : 0);
  out[0] = kAlphabet[(v >> 18) & 63];
  out[1] = kAlphabet[(v >> 12) & 63];
  out[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  out[3] = '=';
}

// Encodes whole 3-byte groups; returns the number of input bytes consumed.
inline size_t encodeGroupsScalar(const uint8_t* in, size_t n, char* out) {
  size_t i = 0;
  for (; n - i >= 3; i += 3, out += 4) {
    const uint32_t v =
        (static_cast<uint32_t>(in[i]) << 16) | (static_cast<uint32_t>(in[i + 1]) << 8) | in[i + 2];
    const uint16_t hi = kTables.pair[v >> 12];
    const uint16_t lo = kTables.pair[v & 0xFFF];
    std::memcpy(out, &hi, 2);
    std::memcpy(out + 2, &lo, 2);
  }
  return i;
}

// 24 input bytes -> 32 characters per step (Muła's method).
__attribute__((target("avx2"))) size_t encodeGroupsAVX2(const uint8_t* in, size_t n, char* out) {
  const __m256i shuffle = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                           1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0,  //
                                           65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  size_t i = 0;
  // Each step reads 16 bytes at in+i+12, so keep 28 bytes of input in reach.
  for (; n - i >= 28; i += 24, out += 32) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12));
    __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    v = _mm256_shuffle_epi8(v, shuffle);
    const __m256i t0 = _mm256_and_si256(v, _mm256_set1_epi32(0x0FC0FC00));
    const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
    const __m256i t2 = _mm256_and_si256(v, _mm256_set1_epi32(0x003F03F0));
    const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
    const __m256i sextets = _mm256_or_si256(t1, t3);
    // Map 0..63 to the alphabet by adding a per-range offset.
    __m256i idx = _mm256_subs_epu8(sextets, _mm256_set1_epi8(51));
    idx = _mm256_sub_epi8(idx, _mm256_cmpgt_epi8(sextets, _mm256_set1_epi8(25)));
    const __m256i chars = _mm256_add_epi8(sextets, _mm256_shuffle_epi8(offsets, idx));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
  }
  return i;
}

// ---- decoding ----

struct Quantum {
  size_t next;     // input offset after the quantum
  size_t written;  // bytes written
  bool failed;
  size_t errorAt;
};

// Decodes one quantum starting at si, skipping line breaks and handling padding
// and the end of input; the general (slow) path.
Quantum decodeQuantum(const uint8_t* src, size_t len, size_t si, uint8_t* dst) {
  uint8_t dbuf[4] = {0, 0, 0, 0};
  int dlen = 4;
  bool trailingGarbage = false;
  for (int j = 0; j < 4; ++j) {
    if (si == len) {
      if (j == 0) return {si, 0, false, 0};
      return {si, 0, true, si - static_cast<size_t>(j)};  // padding is mandatory
    }
    const uint8_t in = src[si++];
    const uint8_t v = kTables.value[in];
    if (v != kNotInAlphabet) {
      dbuf[j] = v;
      continue;
    }
    if (isLineBreak(in)) {
      --j;
      continue;
    }
    if (in != '=') return {si, 0, true, si - 1};
    // Padding ends the input.
    switch (j) {
      case 0:
      case 1:
        return {si, 0, true, si - 1};
      case 2:  // a second '=' must follow
        while (si < len && isLineBreak(src[si])) ++si;
        if (si == len) return {si, 0, true, len};
        if (src[si] != '=') return {si, 0, true, si - 1};
        ++si;
        break;
      default:
        break;
    }
    while (si < len && isLineBreak(src[si])) ++si;
    trailingGarbage = si < len;
    dlen = j;
    break;
  }
  const uint32_t val = (static_cast<uint32_t>(dbuf[0]) << 18) | (static_cast<uint32_t>(dbuf[1]) << 12) |
                       (static_cast<uint32_t>(dbuf[2]) << 6) | dbuf[3];
  switch (dlen) {
    case 4:
      dst[2] = static_cast<uint8_t>(val);
      [[fallthrough]];
    case 3:
      dst[1] = static_cast<uint8_t>(val >> 8);
      [[fallthrough]];
    case 2:
      dst[0] = static_cast<uint8_t>(val >> 16);
      break;
    default:
      break;
  }
  return {si, static_cast<size_t>(dlen - 1), trailingGarbage, si};
}

// Decodes whole quads of alphabet characters until one is not; advances si and n.
inline void decodeQuadsScalar(const uint8_t* src, size_t len, size_t& si, uint8_t* dst, size_t& n) {
  while (len - si >= 4) {
    const uint32_t v = kTables.quad[0][src[si]] | kTables.quad[1][src[si + 1]] |
                       kTables.quad[2][src[si + 2]] | kTables.quad[3][src[si + 3]];
    if (v & kBadQuad) return;
    dst[n] = static_cast<uint8_t>(v >> 16);
    dst[n + 1] = static_cast<uint8_t>(v >> 8);
    dst[n + 2] = static_cast<uint8_t>(v);
    si += 4;
    n += 3;
  }
}

// 32 characters -> 24 bytes per step; stops at the first block holding anything
// but alphabet characters (line breaks, padding, errors are left to the scalar path).
__attribute__((target("avx2"))) void decodeBlocksAVX2(const uint8_t* src, size_t len, size_t& si,
                                                      uint8_t* dst, size_t& n) {
  const __m256i lutLo = _mm256_setr_epi8(
      0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A,  //
      0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lutHi = _mm256_setr_epi8(
      0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  //
      0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lutRoll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                           0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask2F = _mm256_set1_epi8(0x2F);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                        2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);
  // A step stores 32 bytes of which 24 count. With 44 characters left the buffer
  // (maxDecodedSize of the whole text) still has room for all 32.
  while (len - si >= 44) {
    __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + si));
    const __m256i hiNibbles = _mm256_and_si256(_mm256_srli_epi32(s, 4), mask2F);
    const __m256i loNibbles = _mm256_and_si256(s, mask2F);
    const __m256i hi = _mm256_shuffle_epi8(lutHi, hiNibbles);
    const __m256i lo = _mm256_shuffle_epi8(lutLo, loNibbles);
    if (!_mm256_testz_si256(lo, hi)) return;
    const __m256i eq2F = _mm256_cmpeq_epi8(s, mask2F);
    const __m256i roll = _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(eq2F, hiNibbles));
    s = _mm256_add_epi8(s, roll);
    const __m256i mergedPairs = _mm256_maddubs_epi16(s, _mm256_set1_epi32(0x01400140));
    __m256i out = _mm256_madd_epi16(mergedPairs, _mm256_set1_epi32(0x00011000));
    out = _mm256_shuffle_epi8(out, pack);
    out = _mm256_permutevar8x32_epi32(out, lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + n), out);
    si += 32;
    n += 24;
  }
}

template <bool UseAVX2>
Result<size_t> decodeWith(std::string_view text, char* out) {
  const auto* src = reinterpret_cast<const uint8_t*>(text.data());
  auto* dst = reinterpret_cast<uint8_t*>(out);
  const size_t len = text.size();
  size_t si = 0;
  size_t n = 0;
  while (si < len) {
    if constexpr (UseAVX2) decodeBlocksAVX2(src, len, si, dst, n);
    decodeQuadsScalar(src, len, si, dst, n);
    if (si == len) break;
    const Quantum q = decodeQuantum(src, len, si, dst + n);
    n += q.written;
    si = q.next;
    if (q.failed) return illegalAt(q.errorAt);
  }
  return n;
}

}  // namespace

size_t encodedSize(size_t n) { return (n + 2) / 3 * 4; }

size_t maxDecodedSize(size_t textLength) { return textLength / 4 * 3; }

void encodeScalar(const void* data, size_t n, char* out) {
  const auto* in = static_cast<const uint8_t*>(data);
  const size_t done = encodeGroupsScalar(in, n, out);
  encodeTail(in + done, n - done, out + done / 3 * 4);
}

void encodeAVX2(const void* data, size_t n, char* out) {
  const auto* in = static_cast<const uint8_t*>(data);
  size_t done = encodeGroupsAVX2(in, n, out);
  done += encodeGroupsScalar(in + done, n - done, out + done / 3 * 4);
  encodeTail(in + done, n - done, out + done / 3 * 4);
}

void encode(const void* data, size_t n, char* out) {
  if (hasAVX2()) {
    encodeAVX2(data, n, out);
  } else {
    encodeScalar(data, n, out);
  }
}

std::string encode(std::string_view bytes) {
  std::string out(encodedSize(bytes.size()), '\0');
  encode(bytes.data(), bytes.size(), out.data());
  return out;
}

Result<size_t> decodeIntoScalar(std::string_view text, char* out) { return decodeWith<false>(text, out); }

Result<size_t> decodeIntoAVX2(std::string_view text, char* out) { return decodeWith<true>(text, out); }

Result<size_t> decodeInto(std::string_view text, char* out) {
  return hasAVX2() ? decodeIntoAVX2(text, out) : decodeIntoScalar(text, out);
}

Result<std::string> decode(std::string_view text) {
  // A large text decodes a piece at a time, so that each piece's zero fill (resize)
  // is still in cache when the decoder overwrites it. Plain quads decode the same
  // alone as within the whole; a piece that is anything else (a line break, padding,
  // a bad byte) sends the whole text through in one go, which also numbers an
  // error's input byte within the whole text.
  constexpr size_t kPieceText = 64 * 1024;  // a multiple of 4
  constexpr size_t kPieceBytes = kPieceText / 4 * 3;
  std::string out;
  out.reserve(maxDecodedSize(text.size()));
  auto whole = [&]() -> Result<std::string> {
    out.assign(maxDecodedSize(text.size()), '\0');  // in the room already reserved
    auto n = decodeInto(text, out.data());
    if (!n) return n.error();
    out.resize(*n);
    return std::move(out);
  };
  size_t at = 0;
  for (; text.size() - at > kPieceText; at += kPieceText) {
    const size_t start = out.size();
    out.resize(start + kPieceBytes);
    auto n = decodeInto(text.substr(at, kPieceText), out.data() + start);
    if (!n || *n != kPieceBytes) return whole();
  }
  const size_t start = out.size();
  out.resize(start + maxDecodedSize(text.size() - at));
  auto n = decodeInto(text.substr(at), out.data() + start);
  if (!n) return at == 0 ? n.error() : whole();
  out.resize(start + *n);
  return out;
}

}  // namespace corvane::protocol::base64
