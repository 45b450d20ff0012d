// The command-line flags shared by every run mode. Parsing never fails and never
// prints: it stops quietly at the first argument it cannot take and keeps what it
// parsed before.
#pragma once

#include <string>
#include <vector>

namespace corvane::cli {

struct ServiceOptions {
  std::string ConfigPath = "config.json";
  std::string ServiceName = "Corvane";
  std::string DisplayName = "Corvane";
  bool Debug = false;  // -d or -debug
};

ServiceOptions parseServiceOptions(const std::vector<std::string>& args);

}  // namespace corvane::cli
