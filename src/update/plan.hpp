// The update plan: what the manifest offers this platform, compared with the
// running version. Pure computation; the update check acts on it.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "update/manifest.hpp"

namespace corvane::update {

// The one platform this agent is built for: operating system and architecture,
// the same pair it reports to the gateway.
inline constexpr std::string_view kPlatformKey = "linux-amd64";
inline constexpr std::string_view kStableChannel = "stable";

struct Plan {
  std::string Channel;
  std::string Platform;
  std::string CurrentVersion;
  std::string TargetVersion;
  std::string PublishedAt;
  std::string MinSupportedVersion;  // empty: no minimum
  std::string URL;
  std::string SHA256;
  bool UpdateAvailable = false;  // the release is newer than the running version
  bool ForceRequired = false;    // the running version is below the supported minimum
  bool operator==(const Plan&) const = default;
};

// manifest may be nullptr (no manifest). An empty channel means "stable".
Result<Plan> BuildPlan(std::string_view currentVersion, std::string_view channel, bool disableForceUpdate,
                       const Manifest* manifest);

}  // namespace corvane::update
