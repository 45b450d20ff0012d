// Rules of the WebSocket relay that need no sockets: which URL a "ws_open" dials,
// which handshake headers and subprotocols go to the target, and what close frame
// a "ws_close" becomes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "protocol/messages.hpp"

namespace corvane::relay {

// The URL a "ws_open" dials: the target of formTargetURL (relay/target_policy.hpp),
// with http(s):// mapped to ws(s)://.
Result<std::string> wsTargetURL(std::string_view messageTargetURL, std::string_view configuredTargetURL,
                        std::string_view path);

// "https://" -> "wss://", "http://" -> "ws://" (case-sensitive); anything else unchanged.
std::string mapWSScheme(std::string_view url);

// The subprotocols asked for in a "sec-websocket-protocol" value: comma-separated,
// blanks trimmed, empty items dropped.
std::vector<std::string> parseSubprotocols(std::string_view headerValue);

struct WSHandshake {
  // Canonical header name -> value; a "Host" entry replaces the request's Host.
  std::map<std::string, std::string> headers;
  std::vector<std::string> subprotocols;

  // The value stored under a canonical name, or "" when absent.
  std::string_view header(std::string_view canonicalName) const;
};

// The handshake the agent sends to the target for a "ws_open": the gateway's headers
// minus the ones the client writes itself, plus Host, X-Forwarded-*, Origin rules.
// Entries whose name is not an HTTP token are dropped and line breaks in values become
// blanks, so that no header can be smuggled into the request.
WSHandshake wsHandshakeFor(const protocol::WSOpen& open);

// Each subprotocol goes into the request's Sec-WebSocket-Protocol line, so each must
// be an HTTP token; the error names the first that is not.
Status checkSubprotocols(const std::vector<std::string>& subprotocols);

struct WSCloseFrame {
  uint16_t code = 0;  // 0: a close frame with an empty payload
  std::string reason;
};

// The close frame for a "ws_close" with `code` and `message`. 1005 means "no status"
// and gives an empty payload; a missing code (0) is never put on the wire: empty payload,
// or 1000 when there is a reason. Fails when code plus reason exceed a control frame's
// 125 bytes.
Result<WSCloseFrame> wsCloseFrameFor(int64_t code, std::string_view message);

// The bytes of a close frame's payload: the code in network byte order, then the reason.
std::string wsClosePayload(const WSCloseFrame& frame);

// The first 160 bytes of a payload, for debug lines.
std::string_view payloadPreview(std::string_view payload);

}  // namespace corvane::relay
