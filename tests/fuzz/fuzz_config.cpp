// The configuration loader on the file's text. A configuration that loads has
// its three required keys and a usable value for every period and default.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = corvane::config::LoadFromText(text);
  if (!cfg) {
    FUZZ_CHECK(!cfg.error().message.empty());
    return 0;
  }
  FUZZ_CHECK(!cfg->GatewayWSURL.empty() && !cfg->TunnelToken.empty() && !cfg->TargetURL.empty());
  FUZZ_CHECK(cfg->HeartbeatSeconds >= 1 && cfg->RequestTimeoutSeconds >= 1);
  FUZZ_CHECK(cfg->UpdateCheckIntervalMinutes >= 1);
  FUZZ_CHECK(!cfg->AgentVersion.empty() && !cfg->AgentLabel.empty() && !cfg->AutoUpdateChannel.empty());
  return 0;
}
