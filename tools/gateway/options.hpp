// What the gateway is told: listening addresses, the tunnel token, limits.
// Flags override the optional JSON configuration file named by -config.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace corvane::gateway {

struct Options {
  // "host:port"; port 0 picks a free port. An empty address turns the door off.
  std::string agentAddr = "127.0.0.1:9000";  // WebSocket endpoint for agents, path "/"
  std::string httpAddr = "127.0.0.1:8080";   // public HTTP/1.1 door (WebSocket upgrades too)
  std::string tcpAddr;                       // public TCP door
  std::string grpcAddr;                      // public h2c door for gRPC clients

  // target_url sent with each session of that door; empty: the agent's own target.
  std::string tcpTarget;
  std::string grpcTarget;
  bool grpcUpstreamH2C = true;  // the gRPC target speaks cleartext HTTP/2

  // wss:// for agents when both are set (PEM files).
  std::string tlsCertFile;
  std::string tlsKeyFile;

  std::string token;  // the tunnel token; never logged

  std::chrono::seconds requestTimeout{60};  // longest wait for the agent's answer to an open or request
  size_t sessionQueueBytes = 16u << 20;      // agent-to-client bytes one session may have queued
  size_t maxRequestBody = 64u << 20;         // largest HTTP request body accepted from a client
  size_t agentReadLimit = 256u << 20;        // largest message accepted from an agent
};

// Parses the command line (-name value, -name=value, with one dash or two).
Result<Options> parseOptions(const std::vector<std::string>& args);
std::string usage();

}  // namespace corvane::gateway
