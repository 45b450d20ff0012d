/*
 * Loads the agent's configuration. Load reads the whole file, and LoadFromText decodes the JSON
 * object into Config through a table that binds key names to members, validates, then fills
 * defaults. validate runs before fillDefaults, so no default can hide a missing required key.
 * fillDefaults clamps the numeric settings so the periods and timeouts built from them stay within
 * clock range.
 */
#include "config/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "metrics/endpoint_rules.hpp"
#include "protocol/json_reader.hpp"

namespace corvane::config {
namespace {

using protocol::json::field;

constexpr int64_t kDefaultHeartbeatSeconds = 20;
constexpr int64_t kDefaultRequestTimeoutSeconds = 30;
constexpr int64_t kDefaultUpdateCheckIntervalMinutes = 10080;  // seven days

// Upper bounds so that no period or timeout built from these overflows a clock
// duration: 30 days for the second counts, 10 years for the check interval.
constexpr int64_t kMaxSeconds = 30LL * 24 * 3600;              // 2,592,000
constexpr int64_t kMaxIntervalMinutes = 10LL * 365 * 24 * 60;  // 5,256,000

Error systemError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)),
               std::error_code(err, std::system_category()));
}

// The file is read in 16 KiB chunks until read returns 0, and an interrupted read is simply
// retried. The descriptor is closed on both the error path and the normal path.
Result<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return systemError("open", path, errno);
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // errno is saved first because close may overwrite it before the message is built.
      const int err = errno;
      ::close(fd);
      return systemError("read", path, err);
    }
  }
  ::close(fd);
  return data;
}

// Each field binds a key to the member it fills, so adding a setting means adding a Config member
// and a row here.
Status decodeInto(std::string_view text, Config& c) {
  const std::array fields{
      field("gateway_ws_url", c.GatewayWSURL),
      field("tunnel_token", c.TunnelToken),
      field("target_url", c.TargetURL),
      field("heartbeat_seconds", c.HeartbeatSeconds),
      field("request_timeout_seconds", c.RequestTimeoutSeconds),
      field("agent_version", c.AgentVersion),
      field("agent_label", c.AgentLabel),
      field("auto_update_enabled", c.AutoUpdateEnabled),
      field("auto_update_on_start", c.AutoUpdateOnStart),
      field("auto_update_channel", c.AutoUpdateChannel),
      field("update_manifest_url", c.UpdateManifestURL),
      field("update_check_interval_minutes", c.UpdateCheckIntervalMinutes),
      field("disable_force_update", c.DisableForceUpdate),
      field("target_keep_alive", c.TargetKeepAlive),
      field("metrics_address", c.MetricsAddress),
  };
  return protocol::json::readObject(text, fields);
}

// Only emptiness is checked, so a required value made only of spaces passes. The metrics address
// is parsed here so that a malformed one fails at start; its parse error is returned as is.
Status validate(const Config& c) {
  if (c.GatewayWSURL.empty()) return Error("gateway_ws_url is required");
  if (c.TunnelToken.empty()) return Error("tunnel_token is required");
  if (c.TargetURL.empty()) return Error("target_url is required");
  if (!c.MetricsAddress.empty()) {
    if (auto address = metrics::parseListenAddress(c.MetricsAddress); !address) return address.error();
  }
  return Status::success();
}

// Values below 1 fall back, and large values are capped. Example: 0 or -5 gives the fallback (20
// for heartbeat), 45 stays 45, and 10^9 seconds becomes 2,592,000.
int64_t positiveOr(int64_t value, int64_t fallback, int64_t max) {
  return value < 1 ? fallback : std::min(value, max);
}

void fillDefaults(Config& c) {
  c.HeartbeatSeconds = positiveOr(c.HeartbeatSeconds, kDefaultHeartbeatSeconds, kMaxSeconds);
  c.RequestTimeoutSeconds = positiveOr(c.RequestTimeoutSeconds, kDefaultRequestTimeoutSeconds, kMaxSeconds);
  c.UpdateCheckIntervalMinutes =
      positiveOr(c.UpdateCheckIntervalMinutes, kDefaultUpdateCheckIntervalMinutes, kMaxIntervalMinutes);
  // Only empty strings get defaults; a value of spaces is kept as it is.
  if (c.AgentVersion.empty()) c.AgentVersion = "0.1.0";
  if (c.AgentLabel.empty()) c.AgentLabel = "corvane";
  if (c.AutoUpdateChannel.empty()) c.AutoUpdateChannel = "stable";
}

}  // namespace

// A read failure returns an error whose text is like "open <path>: <strerror>" and whose
// error_code carries errno.
Result<Config> Load(const std::string& path) {
  auto text = readFile(path);
  if (!text) return text.error();
  return LoadFromText(*text);
}

// The order matters: decode, then validate the raw values, then fill defaults. The first failure
// is returned without touching the rest.
Result<Config> LoadFromText(std::string_view text) {
  Config c;
  if (auto st = decodeInto(text, c); !st) return st.error();
  if (auto st = validate(c); !st) return st.error();
  fillDefaults(c);
  return c;
}

}  // namespace corvane::config
