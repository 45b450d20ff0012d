// The agent's configuration: one JSON file, read once at start.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.hpp"

namespace corvane::config {

struct Config {
  std::string GatewayWSURL;
  std::string TunnelToken;
  std::string TargetURL;
  int64_t HeartbeatSeconds = 0;
  int64_t RequestTimeoutSeconds = 0;
  std::string AgentVersion;
  std::string AgentLabel;
  bool AutoUpdateEnabled = false;
  bool AutoUpdateOnStart = false;
  std::string AutoUpdateChannel;
  std::string UpdateManifestURL;
  int64_t UpdateCheckIntervalMinutes = 0;
  bool DisableForceUpdate = false;
};

// Reads, decodes, validates and completes the configuration at path.
Result<Config> Load(const std::string& path);

}  // namespace corvane::config
