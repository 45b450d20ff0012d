// WebSocket framing rules (RFC 6455), without sockets: frame headers, masking,
// and which close frames a peer may send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvane::net::wsframe {

enum Opcode : uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

inline constexpr size_t maxControlPayload = 125;
inline constexpr size_t maxHeaderSize = 14;
inline constexpr int noStatus = 1005;  // a close frame without a payload

// Which end of a connection reads or writes: clients mask every frame they send,
// servers none.
enum class Role { client, server };

struct Header {
  bool fin = false;
  uint8_t rsv = 0;  // the three reserved bits; no extension is negotiated, so they must be 0
  uint8_t opcode = 0;
  bool masked = false;
  uint32_t maskKey = 0;
  uint64_t length = 0;
};

// Parses the frame header at the start of `bytes`, as read by `reader`. Returns its
// size, or 0 when more bytes are needed. Fails on a header the peer may not send:
// reserved bits, an unknown opcode, a fragmented or over-long control frame, a
// masked frame from a server or an unmasked one from a client.
Result<size_t> parseHeader(std::string_view bytes, Header& header, Role reader = Role::client);

// Writes a frame header with FIN set into `out` (maxHeaderSize bytes), masked with
// `maskKey` when one is given (a client's frame); returns its size.
size_t writeHeader(char* out, uint8_t opcode, uint64_t length, std::optional<uint32_t> maskKey);

// XORs `n` bytes with the mask, starting `offset` bytes into the payload.
void applyMask(char* dst, const char* src, size_t n, uint32_t maskKey, uint64_t offset);

// Close codes a peer may put on the wire.
bool closeCodeMayBeReceived(int code);

struct CloseFrame {
  int code = noStatus;
  std::string reason;
};

// Reads a received close frame's payload. The error texts are also the reason of the
// 1002 close frame sent back: "bad close code N", "invalid utf8 payload in close frame".
Result<CloseFrame> parseClosePayload(std::string_view payload);

// The payload of a close frame: empty for noStatus, else the code in network byte
// order followed by the reason.
std::string closePayload(int code, std::string_view reason = {});

}  // namespace corvane::net::wsframe
