/*
 * Chooses the version the agent reports. The build-time CORVANE_BUILD_VERSION macro wins unless it
 * is blank after Unicode trimming; otherwise the configured agent_version is used, also trimmed.
 */
#include "common/build_version.hpp"

#include "common/trim_space.hpp"

namespace corvane {

std::string_view buildVersion() { return CORVANE_BUILD_VERSION; }

// Example: a build version of "  " trims to empty, so a configured " 1.2.3 " yields "1.2.3". When
// both are blank the result is empty.
std::string runtimeVersion(std::string_view build, std::string_view configuredAgentVersion) {
  std::string_view trimmed = trimUnicodeSpace(build);
  if (!trimmed.empty()) return std::string(trimmed);
  return std::string(trimUnicodeSpace(configuredAgentVersion));
}

}  // namespace corvane
