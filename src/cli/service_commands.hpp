// The service commands without the process exit around them, for tests.
#pragma once

#include "common/result.hpp"
#include "service/manager.hpp"

#include <string>
#include <vector>

namespace corvane::cli {

// "service <action> [flags]": builds the definition from the flags and carries
// out the action on the host's service manager.
Status runServiceAction(const std::vector<std::string>& args, const service::Host& host);

// path made absolute against the working directory and cleaned: no "." or ".."
// elements, no repeated or trailing separators.
Result<std::string> absoluteConfigPath(const std::string& path);

}  // namespace corvane::cli
