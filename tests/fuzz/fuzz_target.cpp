// Target formation for relayed requests and sessions: the message's target or
// the configured one, trailing slashes removed, the path appended as it came
// unless it could lead elsewhere;
// WebSocket targets with http(s) mapped to ws(s); TCP targets parsed into the
// host and port to connect to.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/trim_space.hpp"
#include "fuzz_check.hpp"
#include "net/url.hpp"
#include "relay/target_policy.hpp"
#include "relay/tcp_policy.hpp"
#include "relay/ws_policy.hpp"

namespace {

using namespace corvane;

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void checkHTTPTarget(const std::string& messageTarget, const std::string& configured, const std::string& path) {
  const Result<std::string> formed = relay::formTargetURL(messageTarget, configured, path);
  const Result<std::string> ws = relay::wsTargetURL(messageTarget, configured, path);
  FUZZ_CHECK(formed.ok() == ws.ok());
  if (!formed) {
    FUZZ_CHECK(!path.empty());
    return;
  }
  const std::string& url = formed.value();
  FUZZ_CHECK(path.empty() || path.starts_with('/') || path.starts_with('?'));
  FUZZ_CHECK(url.ends_with(path));
  const std::string_view base = std::string_view(url).substr(0, url.size() - path.size());
  FUZZ_CHECK(!base.ends_with('/'));
  const std::string_view chosen =
      trimUnicodeSpace(messageTarget).empty() ? std::string_view(configured) : trimUnicodeSpace(messageTarget);
  FUZZ_CHECK(chosen.starts_with(base));
  // A path never takes the request to another host, port or scheme.
  auto parsed = net::parseURL(url);
  auto parsedBase = net::parseURL(base);
  if (parsed && !path.empty()) {
    FUZZ_CHECK(parsedBase.ok());
    FUZZ_CHECK(parsed->scheme == parsedBase->scheme && parsed->hostPort == parsedBase->hostPort);
    FUZZ_CHECK(parsed->userinfo == parsedBase->userinfo);
  }

  FUZZ_CHECK(ws.value() == relay::mapWSScheme(url));
  FUZZ_CHECK(!ws->starts_with("http://") && !ws->starts_with("https://"));
  (void)net::parseURL(ws.value());
}

void checkTCPTarget(const std::string& messageTarget, const std::string& configured) {
  const std::string text = relay::tcpTargetText(messageTarget, configured);
  auto url = net::parseURL(text);
  if (!url) return;
  const relay::TCPAddress address = relay::tcpAddressFor(url->scheme, url->hostPort);
  FUZZ_CHECK(allDigits(address.port));
  FUZZ_CHECK(address.host.find('[') == std::string::npos || !url->hostPort.starts_with('['));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string messageTarget = in.ConsumeRandomLengthString(128);
  const std::string configured = in.ConsumeRandomLengthString(128);
  const std::string path = in.ConsumeRemainingBytesAsString();
  checkHTTPTarget(messageTarget, configured, path);
  checkTCPTarget(messageTarget, configured);
  checkTCPTarget(path, configured);
  return 0;
}
