// The WebSocket relay's rules on gateway input: the handshake built from a
// "ws_open" and the close frame built from a "ws_close". Nothing the gateway
// sends may put a line break into the handshake or an invalid header name on
// the wire, nor make a close frame larger than a control frame may be.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "net/http_client.hpp"
#include "protocol/codec.hpp"
#include "relay/ws_policy.hpp"

namespace {

using namespace corvane;

bool oneLine(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

void checkHandshake(const protocol::WSOpen& open) {
  const relay::WSHandshake hs = relay::wsHandshakeFor(open);
  for (const auto& [name, value] : hs.headers) {
    FUZZ_CHECK(net::isToken(name));
    FUZZ_CHECK(oneLine(value));
  }
  for (const auto& p : hs.subprotocols) {
    FUZZ_CHECK(!p.empty() && p.find(',') == std::string::npos);
  }
  FUZZ_CHECK(hs.headers.contains("X-Forwarded-Host") && hs.headers.contains("X-Forwarded-Proto"));
  if (!open.host.empty()) FUZZ_CHECK(hs.headers.contains("Host") && hs.headers.contains("Origin"));
}

void checkCloseFrame(const protocol::WSClose& close) {
  auto frame = relay::wsCloseFrameFor(close.code, close.message);
  if (!frame) return;
  const std::string payload = relay::wsClosePayload(*frame);
  FUZZ_CHECK(payload.size() <= 125);
  FUZZ_CHECK(frame->code != 1005 && (frame->code != 0 || payload.empty()));
  if (frame->code != 0) FUZZ_CHECK(payload.size() == 2 + frame->reason.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto open = protocol::decode<protocol::WSOpen>(text)) checkHandshake(*open);
  if (auto close = protocol::decode<protocol::WSClose>(text)) checkCloseFrame(*close);
  return 0;
}
