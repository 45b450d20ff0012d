// The version this build of the agent carries and the version it runs as.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// Fixed when the program is built ("1.0.0" unless the build names another); may be blank.
std::string_view buildVersion();

// What the agent reports (auth message, update checks, `corvane version`): the
// build's version, trimmed, else the configured agent_version, trimmed.
std::string runtimeVersion(std::string_view build, std::string_view configuredAgentVersion);

}  // namespace corvane
