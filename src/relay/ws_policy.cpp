/*
 * Turns "ws_open" and "ws_close" messages into what the WebSocket client sends the target: the
 * dial URL, the handshake headers and subprotocols, and the close frame. wsHandshakeFor copies the
 * gateway's headers, dropping names that are not tokens or that the client writes itself and
 * replacing line breaks. It then sets Host, X-Forwarded-* and Origin over them. checkSubprotocols
 * separately validates the parsed subprotocol list. wsCloseFrameFor maps a code and reason to a
 * WSCloseFrame, and wsClosePayload turns a zero code into an empty payload.
 */
#include "relay/ws_policy.hpp"

#include <algorithm>

#include "log/log.hpp"
#include "net/http_client.hpp"
#include "net/text.hpp"
#include "net/ws_frames.hpp"
#include "relay/target_policy.hpp"

namespace corvane::relay {
namespace {

// A control frame's payload holds at most 125 bytes; two go to the status code, leaving 123 for a
// reason.
constexpr size_t kMaxControlPayload = 125;
constexpr uint16_t kNoStatus = 1005;
constexpr uint16_t kNormalClosure = 1000;

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// A value must not end the header line early.
std::string headerValueOnOneLine(std::string_view value) {
  std::string out(value);
  // Example: "a\r\nX-Evil: 1" becomes "a  X-Evil: 1", which stays one value on one line.
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return out;
}

// Names the WebSocket client writes itself.
bool isClientOwnedHeader(std::string_view lowerName) {
  return lowerName == "connection" || lowerName == "upgrade" || lowerName == "sec-websocket-key" ||
         lowerName == "sec-websocket-version" || lowerName == "sec-websocket-extensions";
}

std::string_view lookup(const protocol::StringMap& headers, const std::string& exactKey) {
  auto it = headers.find(exactKey);
  return it == headers.end() ? std::string_view{} : std::string_view(it->second);
}

}  // namespace

std::string mapWSScheme(std::string_view url) {
  if (startsWith(url, "https://")) return "wss://" + std::string(url.substr(8));
  if (startsWith(url, "http://")) return "ws://" + std::string(url.substr(7));
  return std::string(url);
}

Result<std::string> wsTargetURL(std::string_view messageTargetURL, std::string_view configuredTargetURL,
                                std::string_view path) {
  Result<std::string> url = formTargetURL(messageTargetURL, configuredTargetURL, path);
  if (!url) return url;
  return mapWSScheme(*url);
}

std::vector<std::string> parseSubprotocols(std::string_view headerValue) {
  std::vector<std::string> out;
  std::string_view rest = net::trimASCIISpace(headerValue);
  // Example: " chat , ,v2 " gives "chat" and "v2"; an empty or all-blank value gives an empty
  // list.
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = net::trimASCIISpace(rest.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

std::string_view WSHandshake::header(std::string_view canonicalName) const {
  auto it = headers.find(std::string(canonicalName));
  return it == headers.end() ? std::string_view{} : std::string_view(it->second);
}

WSHandshake wsHandshakeFor(const protocol::WSOpen& open) {
  WSHandshake hs;
  // The lookup uses the exact lowercase key, so a header sent as "Sec-WebSocket-Protocol" is not
  // parsed here and is copied like any other header.
  hs.subprotocols = parseSubprotocols(lookup(open.headers, "sec-websocket-protocol"));

  for (const auto& [name, value] : open.headers) {
    if (!net::isToken(name)) continue;
    std::string lower = net::asciiLower(name);
    if (isClientOwnedHeader(lower)) continue;
    // Parsed subprotocols travel separately, so the raw header is dropped; when the list is empty,
    // the header is copied as it came.
    if (lower == "sec-websocket-protocol" && !hs.subprotocols.empty()) continue;
    // Names that differ only in case share one canonical key, and the one iterated last wins.
    hs.headers[net::canonicalHeaderKey(name)] = headerValueOnOneLine(value);
  }

  if (!open.host.empty()) hs.headers["Host"] = headerValueOnOneLine(open.host);
  // Unlike Host, the forwarded headers are set even when the host or scheme is empty.
  hs.headers["X-Forwarded-Host"] = headerValueOnOneLine(open.host);
  hs.headers["X-Forwarded-Proto"] = headerValueOnOneLine(open.scheme);

  std::string origin = headerValueOnOneLine(net::trimASCIISpace(lookup(open.headers, "origin")));
  if (!origin.empty()) {
    hs.headers["Origin"] = origin;
    hs.headers["X-Forwarded-Origin"] = origin;
  } else if (!open.host.empty()) {
    bool secure = net::equalsIgnoreCase(open.scheme, "https") || net::equalsIgnoreCase(open.scheme, "wss");
    hs.headers["Origin"] = (secure ? "https://" : "http://") + headerValueOnOneLine(open.host);
  }
  return hs;
}

Status checkSubprotocols(const std::vector<std::string>& subprotocols) {
  for (const auto& name : subprotocols)
    if (!net::isToken(name)) return Error("bad handshake: subprotocol " + log::quote(name) + " is not an HTTP token");
  return Status{};
}

Result<WSCloseFrame> wsCloseFrameFor(int64_t code, std::string_view message) {
  // This test runs before the truncation below, so only a code of exactly 1005 means "no status".
  if (code == kNoStatus) return WSCloseFrame{};
  // Codes travel in two bytes; larger values keep their low 16 bits.
  auto wire = static_cast<uint16_t>(code);
  if (wire == 0) {
    // Status 0 may not appear on the wire: "no status", or a normal closure with a reason.
    if (message.empty()) return WSCloseFrame{};
    wire = kNormalClosure;
  }
  // Example: a 124-byte reason needs 126 bytes and fails, even when the code came from the zero
  // case.
  if (2 + message.size() > kMaxControlPayload)
    return Error("close reason too long for a control frame (" + std::to_string(message.size()) +
                 " bytes, at most 123)");
  return WSCloseFrame{wire, std::string(message)};
}

std::string wsClosePayload(const WSCloseFrame& frame) {
  // Code 0 marks an empty payload, so the reason is dropped here.
  if (frame.code == 0) return {};
  return net::wsframe::closePayload(frame.code, frame.reason);
}

// substr clips to the payload's length, so a shorter payload comes back whole.
std::string_view payloadPreview(std::string_view payload) { return payload.substr(0, 160); }

}  // namespace corvane::relay
