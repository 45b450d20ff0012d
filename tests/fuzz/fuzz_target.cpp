// Target formation for relayed requests and sessions: the message's target or
// the configured one, trailing slashes removed, the path appended as it came.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/trim_space.hpp"
#include "fuzz_check.hpp"
#include "net/url.hpp"
#include "relay/http_forward_rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string messageTarget = in.ConsumeRandomLengthString(128);
  const std::string configured = in.ConsumeRandomLengthString(128);
  const std::string path = in.ConsumeRemainingBytesAsString();

  const std::string url = corvane::relay::formTargetURL(messageTarget, configured, path);
  FUZZ_CHECK(url.ends_with(path));
  const std::string_view base = std::string_view(url).substr(0, url.size() - path.size());
  FUZZ_CHECK(!base.ends_with('/'));
  const std::string_view chosen =
      corvane::trimSpace(messageTarget).empty() ? std::string_view(configured) : corvane::trimSpace(messageTarget);
  FUZZ_CHECK(chosen.starts_with(base));
  (void)corvane::net::parseURL(url);
  return 0;
}
