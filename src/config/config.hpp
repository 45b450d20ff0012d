// The agent's configuration: one JSON file, read once at start.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
  // Keep connections to targets open for later requests and gRPC streams.
  bool TargetKeepAlive = false;
  std::string MetricsAddress;  // where the metrics endpoint listens; empty: no endpoint
};

// Reads, decodes, validates and completes the configuration at path.
Result<Config> Load(const std::string& path);

// Load without the file: decodes, validates and completes the file's text.
Result<Config> LoadFromText(std::string_view text);

}  // namespace corvane::config
