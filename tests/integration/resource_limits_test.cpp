// Open-file limits: the agent takes the hard limit at start, and running out of
// descriptors fails only the request or session that needed one.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "fixtures/agent_harness.hpp"
#include "fixtures/fake_gateway.hpp"

namespace corvane::testing {
namespace {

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

}  // namespace
}  // namespace corvane::testing
