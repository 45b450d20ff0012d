/*
 * Parses and writes WebSocket frame headers, masks payloads and checks close-frame payloads, all
 * on byte buffers with no socket. parseHeader reads the lengths and mask key first and only then
 * applies the protocol rules, so a short buffer yields 0 (read more) before any error can be
 * reported. writeHeader produces headers that parseHeader accepts. applyMask takes a payload
 * offset, so a payload that arrives in pieces can be masked or unmasked piece by piece with the
 * same key.
 */
#include "net/ws_frames.hpp"

#include <immintrin.h>

#include <cstring>

#include "common/cpu_features.hpp"
#include "common/utf8.hpp"

namespace corvane::net::wsframe {

namespace {

// Masks whole 32-byte blocks with the 8-byte-periodic key; returns the bytes done.
__attribute__((target("avx2"))) size_t maskBlocksAVX2(char* dst, const char* src, size_t n, uint64_t wide) {
  // The same 8-byte pattern goes into all four 64-bit lanes; the mask repeats every 4 bytes, so
  // every 32-byte block starting at a multiple of 8 needs exactly this key.
  const __m256i key = _mm256_set1_epi64x(static_cast<long long>(wide));
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), _mm256_xor_si256(block, key));
  }
  // Always a multiple of 32, and 32 is a multiple of 8, so the caller's 8-byte loop carries on
  // with the same key pattern.
  return i;
}

bool knownOpcode(uint8_t op) {
  return op == continuation || op == text || op == binary || op == close || op == ping || op == pong;
}

}  // namespace

Result<size_t> parseHeader(std::string_view bytes, Header& header, Role reader) {
  // Returning 0 means "incomplete", not an error; one byte is never enough.
  if (bytes.size() < 2) return size_t{0};
  auto b0 = static_cast<uint8_t>(bytes[0]);
  auto b1 = static_cast<uint8_t>(bytes[1]);
  header.fin = (b0 & 0x80) != 0;
  header.rsv = (b0 >> 4) & 0x07;
  header.opcode = b0 & 0x0F;
  header.masked = (b1 & 0x80) != 0;
  uint64_t length = b1 & 0x7F;
  size_t size = 2;
  // Size counts all header bytes, e.g. a masked frame of 300 bytes: 2 + 2 (16-bit length) + 4
  // (key) = 8.
  if (length == 126) {
    size = 4;
  } else if (length == 127) {
    size = 10;
  }
  if (header.masked) size += 4;
  if (bytes.size() < size) return size_t{0};

  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + 2;
  if (length == 126) {
    // Extended lengths are big-endian.
    length = (uint64_t{p[0]} << 8) | p[1];
    p += 2;
  } else if (length == 127) {
    length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | p[i];
    p += 8;
    // A 64-bit length must have its top bit clear.
    if (length >> 63) return Error("invalid frame length");
  }
  header.length = length;
  header.maskKey = 0;
  // The key bytes are kept in wire order in memory; applyMask copies them back out the same way,
  // so host byte order never matters.
  if (header.masked) std::memcpy(&header.maskKey, p, 4);

  if (header.rsv != 0) return Error("unexpected reserved bits");
  if (!knownOpcode(header.opcode)) return Error("unknown opcode " + std::to_string(header.opcode));
  // A client reads frames from the server, and a server reads them from a client.
  if (reader == Role::client && header.masked) return Error("masked frame from the server");
  if (reader == Role::server && !header.masked) return Error("unmasked frame from the client");
  // Opcodes 8 and up are control frames (close, ping, pong).
  if (header.opcode >= close) {
    if (!header.fin) return Error("fragmented control frame");
    if (header.length > maxControlPayload) return Error("invalid control frame");
  }
  return size;
}

size_t writeHeader(char* out, uint8_t opcode, uint64_t length, std::optional<uint32_t> maskKey) {
  auto* p = reinterpret_cast<unsigned char*>(out);
  const unsigned char maskBit = maskKey ? 0x80 : 0;
  // FIN is always set; opcode must fit in the low four bits.
  p[0] = static_cast<unsigned char>(0x80 | opcode);
  size_t size;
  // E.g. 125 fits in the 7-bit field, 126..65535 use marker 126, anything larger uses 127; masked
  // and large, this is 2 + 8 + 4 = 14 = maxHeaderSize.
  if (length < 126) {
    p[1] = static_cast<unsigned char>(maskBit | length);
    size = 2;
  } else if (length <= 0xFFFF) {
    p[1] = maskBit | 126;
    p[2] = static_cast<unsigned char>(length >> 8);
    p[3] = static_cast<unsigned char>(length);
    size = 4;
  } else {
    p[1] = maskBit | 127;
    for (int i = 0; i < 8; ++i) p[2 + i] = static_cast<unsigned char>(length >> (8 * (7 - i)));
    size = 10;
  }
  if (!maskKey) return size;
  std::memcpy(p + size, &*maskKey, 4);
  return size + 4;
}

void applyMask(char* dst, const char* src, size_t n, uint32_t maskKey, uint64_t offset) {
  // The key as it lies in the header, rotated to this offset and widened to 8 bytes.
  unsigned char key[4];
  std::memcpy(key, &maskKey, 4);
  unsigned char rotated[8];
  // E.g. offset 5 gives key[1], key[2], key[3], key[0], key[1]..., so the first byte here gets the
  // key byte for payload position 5.
  for (size_t i = 0; i < 8; ++i) rotated[i] = key[(offset + i) % 4];
  uint64_t wide;
  std::memcpy(&wide, rotated, 8);
  // Every outgoing byte is masked: the wide loop keeps it off the profile.
  size_t i = hasAVX2() ? maskBlocksAVX2(dst, src, n, wide) : 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, src + i, 8);
    word ^= wide;
    std::memcpy(dst + i, &word, 8);
  }
  // rotated[i % 8] equals key[(offset + i) % 4], the same byte the wide loops used.
  for (; i < n; ++i) dst[i] = static_cast<char>(src[i] ^ rotated[i % 8]);
}

bool closeCodeMayBeReceived(int code) {
  if (code < 1000 || code >= 5000) return false;
  if (code >= 3000) return true;
  // Accepts 1000..1013 except 1004, 1005 and 1006, plus 3000..4999; e.g. 1014 or 2000 are
  // rejected.
  return code <= 1013 && code != 1004 && code != 1005 && code != 1006;
}

Result<CloseFrame> parseClosePayload(std::string_view payload) {
  CloseFrame frame;
  // An empty payload means no status: code stays noStatus and the reason is empty.
  if (payload.empty()) return frame;
  // One byte cannot hold the two-byte code.
  if (payload.size() == 1) return Error("invalid close frame size");
  frame.code = (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
  if (!closeCodeMayBeReceived(frame.code)) return Error("bad close code " + std::to_string(frame.code));
  std::string_view reason = payload.substr(2);
  // firstInvalid returning the full size means all of the reason is valid UTF-8.
  if (utf8::firstInvalid(reason) != reason.size()) return Error("invalid utf8 payload in close frame");
  frame.reason = std::string(reason);
  return frame;
}

std::string closePayload(int code, std::string_view reason) {
  // noStatus has no payload at all, so any reason is dropped.
  if (code == noStatus) return {};
  std::string out;
  out.reserve(2 + reason.size());
  out.push_back(static_cast<char>((code >> 8) & 0xFF));
  out.push_back(static_cast<char>(code & 0xFF));
  out.append(reason);
  return out;
}

}  // namespace corvane::net::wsframe
