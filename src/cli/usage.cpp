/*
 * Holds the text that `corvane help` prints: the commands, the flags with their defaults, and
 * every configuration key with its default in parentheses. usageText hands out that text as one
 * raw string literal. The configuration defaults shown here (20, 30, "0.1.0", "corvane", false,
 * "stable", 10080) are written out by hand. They must change together with the constants and
 * fillDefaults in config.cpp.
 */
#include "cli/usage.hpp"

namespace corvane::cli {

// The view points into a string literal, so it stays valid for the whole run and callers may keep
// it. Nothing is built or allocated on each call.
std::string_view usageText() {
  return R"(corvane: makes a private service reachable through a gateway over one outbound WebSocket.

Usage:
  corvane [run] [flags]            run the agent in the foreground (run may be left out)
  corvane service ACTION [flags]   install, uninstall, start, stop or restart the system service
  corvane version [-config FILE]   print the version the agent reports, and exit
  corvane help                     print this text, and exit

Started by a service manager, corvane runs as that service.

Flags (one or two dashes; a value follows as the next argument or after "="):
  -config FILE          path to config json (default "config.json")
  -d, -debug            enable debug logs
  -service-name NAME    service name (default "Corvane")
  -display-name NAME    service display name (default "Corvane")
Parsing stops quietly at the first argument it cannot take; -h is not a flag.

Configuration: one JSON object, read once at start.
  gateway_ws_url                  the gateway's ws:// or wss:// URL (required)
  tunnel_token                    the token the gateway expects (required)
  target_url                      the service that requests go to (required)
  heartbeat_seconds               heartbeat period (20)
  request_timeout_seconds         time limit for requests and dials to the target (30)
  agent_version                   version reported when the build carries none ("0.1.0")
  agent_label                     label sent when authenticating ("corvane")
  auto_update_enabled             check for new releases (false)
  auto_update_on_start            apply a new release at start-up (false)
  auto_update_channel             release channel ("stable")
  update_manifest_url             where the release manifest is fetched (none)
  update_check_interval_minutes   period of the update checks (10080)
  disable_force_update            never flag the running version as unsupported (false)
  target_keep_alive               keep connections to targets open for later requests (false)
  metrics_address                 listen address of the metrics endpoint, e.g. "127.0.0.1:9464" (off)

More in the README (/usr/share/doc/corvane/README.md when installed from the package).
)";
}

}  // namespace corvane::cli
