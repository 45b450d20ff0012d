#include "protocol/json_writer.hpp"

#include <emmintrin.h>

#include <array>

#include "common/utf8.hpp"

namespace corvane::protocol::json {
namespace {

// Bytes that cannot be copied as they are: controls, '"', '\\', the HTML
// characters, and every non-ASCII byte (it needs a UTF-8 check).
constexpr std::array<bool, 256> makeSpecial() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  }
  return t;
}
constexpr std::array<bool, 256> kSpecial = makeSpecial();

// Offset of the first special byte at or after i; 16 bytes per step.
size_t plainRunEnd(const char* p, size_t n, size_t i) {
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Signed compare: catches bytes below 0x20 and, as negatives, all >= 0x80.
    __m128i special = _mm_cmplt_epi8(v, space);
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, quote));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, backslash));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, lt));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, gt));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, amp));
    const int mask = _mm_movemask_epi8(special);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
  while (i < n && !kSpecial[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}

constexpr char kHex[] = "0123456789abcdef";

// Walks s, handing plain runs and escapes to out (raw(text) for both), so that
// measuring and writing share one definition of the escaping.
template <class Out>
void escapeInto(std::string_view s, Out&& out) {
  const char* p = s.data();
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const size_t end = plainRunEnd(p, n, i);
    if (end > i) out(std::string_view(p + i, end - i));
    i = end;
    if (i == n) break;
    const auto c = static_cast<unsigned char>(p[i]);
    if (c >= 0x80) {
      const size_t len = utf8::sequenceLength(reinterpret_cast<const unsigned char*>(p + i), n - i);
      if (len == 0) {
        out(std::string_view("\\ufffd"));
        i += 1;
      } else if (len == 3 && c == 0xE2 && static_cast<unsigned char>(p[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(p[i + 2]) & 0xFE) == 0xA8) {
        out(std::string_view(p[i + 2] == '\xA8' ? "\\u2028" : "\\u2029"));
        i += 3;
      } else {
        out(std::string_view(p + i, len));
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"':
        out(std::string_view("\\\""));
        break;
      case '\\':
        out(std::string_view("\\\\"));
        break;
      case '\n':
        out(std::string_view("\\n"));
        break;
      case '\r':
        out(std::string_view("\\r"));
        break;
      case '\t':
        out(std::string_view("\\t"));
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out(std::string_view(esc, 6));
        break;
      }
    }
    ++i;
  }
}

}  // namespace

size_t escapedStringSize(std::string_view s) {
  size_t size = 2;
  escapeInto(s, [&](std::string_view piece) { size += piece.size(); });
  return size;
}

void appendEscapedString(std::string& out, std::string_view s) {
  out.push_back('"');
  escapeInto(s, [&](std::string_view piece) { out.append(piece); });
  out.push_back('"');
}

std::string encodeLine(std::span<const FieldRef> fields) {
  return writeExact([&](auto& sink) {
    ObjectWriter w(sink);
    w.fields(fields);
    w.close();
    sink.raw("\n");
  });
}

}  // namespace corvane::protocol::json
