// The URL parser. Whatever parses must survive a round trip through its text
// form unchanged, and the request line built from it must be a clean path.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "net/url.hpp"

namespace {

using corvane::net::URL;

bool sameParts(const URL& a, const URL& b) {
  return a.scheme == b.scheme && a.userinfo == b.userinfo && a.hasUserinfo == b.hasUserinfo &&
         a.hostPort == b.hostPort && a.host == b.host && a.port == b.port && a.path == b.path &&
         a.rawQuery == b.rawQuery && a.hasQuery == b.hasQuery && a.fragment == b.fragment &&
         a.hasAuthority == b.hasAuthority;
}

bool cleanRequestTarget(std::string_view t) {
  if (t.empty() || t.front() != '/') return false;
  for (unsigned char c : t) {
    if (c <= 0x20 || c >= 0x7F || c == '#') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = corvane::net::parseURL(text);
  if (!url) {
    FUZZ_CHECK(url.error().message.starts_with("parse \""));
    return 0;
  }
  auto again = corvane::net::parseURL(url->toString());
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(sameParts(*url, *again));
  FUZZ_CHECK(cleanRequestTarget(url->requestTarget()));
  (void)url->effectivePort();
  auto redacted = corvane::net::parseURL(url->redacted());
  FUZZ_CHECK(redacted.ok() && redacted->hostPort == url->hostPort && redacted->path == url->path);
  return 0;
}
