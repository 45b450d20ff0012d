// Open-file limits: the agent takes the hard limit at start, and running out of
// descriptors fails only the request or session that needed one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "fixtures/agent_harness.hpp"
#include "fixtures/fake_gateway.hpp"
#include "fixtures/gateway_inbox.hpp"
#include "fixtures/tcp_target.hpp"
#include "protocol/base64.hpp"

namespace corvane::testing {
namespace {

using ::testing::HasSubstr;

// prlimit(1) sets the limits and then executes the agent in the same process.
constexpr const char* kPrlimit = "/usr/bin/prlimit";

// Soft and hard "Max open files" of a process, from /proc.
std::optional<std::pair<std::string, std::string>> openFileLimits(int pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(sizeof("Max open files") - 1));
    std::string soft, hard;
    fields >> soft >> hard;
    return std::pair{soft, hard};
  }
  return std::nullopt;
}

TEST(OpenFileLimit, SoftLimitIsRaisedToTheHardLimitAtStart) {
  FakeGateway gateway;
  TempDir dir;
  dir.write("config.json", configJSON(gateway.url()));
  AgentProcess p(kPrlimit, {"--nofile=64:512", CORVANE_BINARY, "run"}, dir.path());
  ASSERT_TRUE(gateway.nextOfType("auth")) << p.output();
  auto limits = openFileLimits(p.pid());
  ASSERT_TRUE(limits);
  EXPECT_EQ(limits->first, "512");
  EXPECT_EQ(limits->second, "512");
  EXPECT_EQ(p.output().find("open file limit"), std::string::npos) << p.output();
}

// With 32 descriptors the agent runs out after some twenty TCP sessions. Each
// request or session that then needs a socket gets its own error; the control
// connection, the open sessions and the process carry on, and closing sessions
// makes room again.
TEST(OpenFileLimit, RunningOutOfDescriptorsFailsOnlyTheRequestsThatNeedOne) {
  FakeGateway gateway;
  TCPTargetServer echo;
  GatewayInbox inbox(gateway);
  TempDir dir;
  dir.write("config.json", configJSON(gateway.url(), echo.url(), "\"heartbeat_seconds\":1"));
  AgentProcess p(kPrlimit, {"--nofile=32:32", CORVANE_BINARY, "run"}, dir.path());
  ASSERT_TRUE(gateway.nextOfType("auth")) << p.output();

  constexpr int kSessions = 40;
  for (int i = 0; i < kSessions; ++i) {
    protocol::TCPOpen open;
    open.request_id = "s" + std::to_string(i);
    gateway.sendText(protocol::encode(open));
  }
  std::vector<std::string> opened;
  int refused = 0;
  for (int i = 0; i < kSessions; ++i) {
    const std::string id = "s" + std::to_string(i);
    auto answer = inbox.next(id);
    ASSERT_TRUE(answer) << id << "\n" << p.output();
    if (answer->type == "tcp_open_ok") {
      opened.push_back(id);
      continue;
    }
    ASSERT_EQ(answer->type, "tcp_error") << answer->payload;
    auto error = protocol::decode<protocol::ErrorMessage>(answer->payload).value();
    EXPECT_EQ(error.error_code, "TARGET_TCP_UNREACHABLE");
    EXPECT_THAT(error.message, HasSubstr("Too many open files"));
    ++refused;
  }
  ASSERT_GT(refused, 0) << "the limit was never reached";
  ASSERT_GT(opened.size(), 10u);

  // Requests and sessions of the other kinds fail alike, each with its own code.
  auto expectRefused = [&](const std::string& id, const std::string& type, const std::string& code) {
    auto error = inbox.expect<protocol::ErrorMessage>(id, type);
    ASSERT_TRUE(error) << inbox.lastUnexpected();
    EXPECT_EQ(error->error_code, code);
    EXPECT_THAT(error->message, HasSubstr("Too many open files"));
  };
  protocol::HTTPRequest request;
  request.request_id = "http-1";
  request.method = "GET";
  request.path = "/";
  request.target_url = echo.url("http");
  gateway.sendText(protocol::encode(request));
  expectRefused("http-1", "http_error", "TARGET_UNREACHABLE");

  protocol::WSOpen wsOpen;
  wsOpen.request_id = "ws-1";
  wsOpen.target_url = echo.url("http");
  gateway.sendText(protocol::encode(wsOpen));
  expectRefused("ws-1", "ws_error", "TARGET_WS_UNREACHABLE");

  // The sessions that opened still relay, and heartbeats still flow.
  protocol::TCPData ping;
  ping.request_id = opened.front();
  ping.data_base64 = protocol::base64::encode("ping");
  gateway.sendText(protocol::encode(ping));
  auto echoed = inbox.expect<protocol::TCPData>(opened.front(), "tcp_data");
  ASSERT_TRUE(echoed) << inbox.lastUnexpected();
  EXPECT_EQ(protocol::base64::decode(echoed->data_base64).value(), "ping");
  EXPECT_TRUE(gateway.nextOfType("heartbeat", 5s));

  // Closing sessions gives their descriptors back.
  for (const auto& id : opened) {
    protocol::TCPClose close;
    close.request_id = id;
    gateway.sendText(protocol::encode(close));
  }
  bool reopened = false;
  for (int attempt = 0; attempt < 50 && !reopened; ++attempt) {
    protocol::TCPOpen again;
    again.request_id = "again-" + std::to_string(attempt);
    gateway.sendText(protocol::encode(again));
    auto answer = inbox.next(again.request_id);
    ASSERT_TRUE(answer);
    reopened = answer->type == "tcp_open_ok";
  }
  EXPECT_TRUE(reopened);
  EXPECT_EQ(gateway.connections(), 1) << p.output();
  EXPECT_FALSE(p.waitExit(0ms)) << p.output();
}

}  // namespace
}  // namespace corvane::testing
