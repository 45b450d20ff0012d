/*
 * Tests config loading by writing JSON text into a fresh temporary directory and calling Load on
 * it. The fixture's SetUp makes the directory, load() overwrites config.json and reads it back,
 * and TearDown removes the file and then the directory. The cases cover reading every key, filling
 * defaults, capping large periods and the exact error messages for bad content and for unreadable
 * paths.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace corvane::config {
namespace {

class ConfigLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array
    // rather than a string literal.
    char tmpl[] = "/tmp/corvane-config-test-XXXXXX";
    // A failed ASSERT in SetUp stops the test before dir_ is set, so no test body runs against an
    // empty directory name.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // The file must go first because rmdir only removes an empty directory; when no config.json was
  // written, the unlink result is ignored.
  void TearDown() override {
    ::unlink(path().c_str());
    ::rmdir(dir_.c_str());
  }
  std::string path() const { return dir_ + "/config.json"; }
  // The temporary ofstream is destroyed at the end of its statement, which flushes and closes the
  // file before Load opens it.
  Result<Config> load(const std::string& text) {
    std::ofstream(path(), std::ios::trunc) << text;
    return Load(path());
  }
  // The `more` text is pasted just before the closing brace, so it must start with a comma; for
  // example required(R"(,"x":1)") ends in ...8080","x":1}.
  static std::string required(const std::string& more = "") {
    return R"({"gateway_ws_url":"wss://gw/ws","tunnel_token":"tok","target_url":"http://127.0.0.1:8080")" +
           more + "}";
  }

  std::string dir_;
};

// The upper-case TUNNEL_TOKEN key is still expected to fill TunnelToken, and the unknown nested
// key must be ignored rather than rejected.
TEST_F(ConfigLoad, ReadsEveryKey) {
  auto c = load(R"({
    "gateway_ws_url": "wss://gw/ws", "TUNNEL_TOKEN": "tok", "target_url": "http://t",
    "heartbeat_seconds": 5, "request_timeout_seconds": 7, "agent_version": "2.0.0", "agent_label": "edge",
    "auto_update_enabled": true, "auto_update_on_start": true, "auto_update_channel": "beta",
    "update_manifest_url": "https://m", "update_check_interval_minutes": 60, "disable_force_update": true,
    "target_keep_alive": true, "unknown": {"nested": [1, 2, null]}
  })");
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_EQ(c->GatewayWSURL, "wss://gw/ws");
  EXPECT_EQ(c->TunnelToken, "tok");
  EXPECT_EQ(c->TargetURL, "http://t");
  EXPECT_EQ(c->HeartbeatSeconds, 5);
  EXPECT_EQ(c->RequestTimeoutSeconds, 7);
  EXPECT_EQ(c->AgentVersion, "2.0.0");
  EXPECT_EQ(c->AgentLabel, "edge");
  EXPECT_TRUE(c->AutoUpdateEnabled);
  EXPECT_TRUE(c->AutoUpdateOnStart);
  EXPECT_EQ(c->AutoUpdateChannel, "beta");
  EXPECT_EQ(c->UpdateManifestURL, "https://m");
  EXPECT_EQ(c->UpdateCheckIntervalMinutes, 60);
  EXPECT_TRUE(c->DisableForceUpdate);
  EXPECT_TRUE(c->TargetKeepAlive);
}

// Each variant must give the same result: absent keys, zero and negative periods, and empty or
// null strings are all replaced by the defaults.
TEST_F(ConfigLoad, FillsDefaults) {
  for (const std::string& more :
       {std::string(), std::string(R"(,"heartbeat_seconds":0,"request_timeout_seconds":0)"),
        std::string(R"(,"heartbeat_seconds":-5,"update_check_interval_minutes":-1)"),
        std::string(R"(,"agent_version":"","agent_label":null)")}) {
    auto c = load(required(more));
    ASSERT_TRUE(c.ok()) << more << ": " << c.error().message;
    EXPECT_EQ(c->HeartbeatSeconds, 20) << more;
    EXPECT_EQ(c->RequestTimeoutSeconds, 30) << more;
    EXPECT_EQ(c->UpdateCheckIntervalMinutes, 10080) << more;
    EXPECT_EQ(c->AgentVersion, "0.1.0") << more;
    EXPECT_EQ(c->AgentLabel, "corvane") << more;
    EXPECT_EQ(c->AutoUpdateChannel, "stable") << more;
    EXPECT_EQ(c->UpdateManifestURL, "") << more;
    EXPECT_FALSE(c->AutoUpdateEnabled || c->AutoUpdateOnStart || c->DisableForceUpdate) << more;
    EXPECT_FALSE(c->TargetKeepAlive) << more;
  }
}

// Each period is capped rather than rejected; request_timeout_seconds one above 2592000 shows the
// cap itself is the largest value kept.
TEST_F(ConfigLoad, ClampsHugePeriods) {
  auto c = load(required(R"(,"heartbeat_seconds":9223372036854775807,"request_timeout_seconds":2592001,)"
                         R"("update_check_interval_minutes":9223372036854775807)"));
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_EQ(c->HeartbeatSeconds, 2592000);
  EXPECT_EQ(c->RequestTimeoutSeconds, 2592000);
  EXPECT_EQ(c->UpdateCheckIntervalMinutes, 5256000);
}

// Required fields are checked in the order gateway, token, target, and empty strings count as
// missing. A top-level null is reported as a missing gateway_ws_url, while an array gets the
// not-an-object message.
TEST_F(ConfigLoad, Rejects) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"gateway_ws_url":"","tunnel_token":"","target_url":""})", "gateway_ws_url is required"},
      {R"({"gateway_ws_url":"x","target_url":"y"})", "tunnel_token is required"},
      {R"({"gateway_ws_url":"x","tunnel_token":"t"})", "target_url is required"},
      {"null", "gateway_ws_url is required"},
      {required(R"(,"heartbeat_seconds":20.5)"),
       R"(field "heartbeat_seconds": expected integer, got number 20.5)"},
      {required(R"(,"heartbeat_seconds":"20")"),
       R"(field "heartbeat_seconds": expected integer, got string)"},
      {required(R"(,"auto_update_enabled":1)"),
       R"(field "auto_update_enabled": expected boolean, got number)"},
      {required(R"(,"target_keep_alive":"yes")"),
       R"(field "target_keep_alive": expected boolean, got string)"},
      {"{\"gateway_ws_url\":", "invalid JSON: incomplete JSON"},
      {"[]", "expected a JSON object, got array"},
  };
  for (const auto& [text, want] : cases) {
    auto c = load(text);
    ASSERT_FALSE(c.ok()) << text;
    EXPECT_EQ(c.error().message, want) << text;
  }
}

// Only emptiness is checked, so a blank-looking URL and text that is not a URL are both accepted
// unchanged.
TEST_F(ConfigLoad, ChecksOnlyEmptiness) {
  auto c = load(R"({"gateway_ws_url":" ","tunnel_token":"t","target_url":"not a url"})");
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_EQ(c->GatewayWSURL, " ");
}

// Opening a missing path fails with the errno text and keeps the error code. A directory opens, so
// its failure is reported at the read step.
TEST_F(ConfigLoad, ReportsFileErrors) {
  auto missing = Load(dir_ + "/absent.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "open " + dir_ + "/absent.json: No such file or directory");
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);

  auto directory = Load(dir_);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().message, "read " + dir_ + ": Is a directory");
}

}  // namespace
}  // namespace corvane::config
