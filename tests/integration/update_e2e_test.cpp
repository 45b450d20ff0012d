// The built agent updating itself: a copy of the binary runs from a temporary
// directory against a local release server.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>

#include "fixtures/release_server.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace corvane::testing {
namespace {
namespace fs = std::filesystem;
using std::chrono::seconds;

// EVP_Digest writes the raw digest, 32 bytes for SHA-256. Each byte becomes two lowercase hex
// digits, high nibble first, so 0xa3 becomes "a3".
std::string sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < length; ++i) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 15];
  }
  return hex;
}

// A copy of the agent in its own directory, configured to check for updates at
// start-up against the release server, and a gateway address nobody listens on.
class SelfUpdate : public ::testing::Test {
 protected:
  // The served build is a short shell script, so after an update the executable's bytes can be
  // compared with it directly.
  const std::string newBuild = "#!/bin/sh\necho a newer corvane\n";
  // The version the copy runs as: the build's, else the loader's default agent_version.
  const std::string current = std::string(CORVANE_BUILD_VERSION).empty() ? "0.1.0" : CORVANE_BUILD_VERSION;
  TempDir dir;
  ReleaseServer server;
  std::string exe = dir.file("corvane");
  std::string config = dir.file("config.json");

  // The built binary is copied into the temporary directory and made executable. The config turns
  // on the update check at start-up, and /build is served for every test.
  void SetUp() override {
    fs::copy_file(CORVANE_BINARY, exe);
    fs::permissions(exe, fs::perms(0755));
    writeFile(config, R"({"gateway_ws_url":"ws://127.0.0.1:9/tunnel","tunnel_token":"secret",)"
                      R"("target_url":"http://127.0.0.1:9","auto_update_enabled":true,)"
                      R"("auto_update_on_start":true,"request_timeout_seconds":10,)"
                      R"("update_manifest_url":")" +
                          server.url("/manifest.json") + "\"}");
    server.set("/build", {200, newBuild, {}});
  }

  // Publishes version 999999.0.0 for linux-amd64 with the given digest pasted in as is.
  void publish(const std::string& sha256) {
    server.set("/manifest.json", {200,
                                  R"({"stable":{"version":"999999.0.0","platforms":{"linux-amd64":{"url":")" +
                                      server.url("/build") + R"(","sha256":")" + sha256 + R"("}}}})",
                                  {}});
  }

  // Sorted names of everything in the directory, so stray temporary files fail the comparisons.
  std::vector<std::string> filesBesideTheExecutable() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// The digest is padded with spaces, which the agent must accept. The update happens before the
// agent reaches the gateway, the process exits with status 0, the old binary is kept as
// corvane.bak, and nothing else is left behind.
TEST_F(SelfUpdate, ReplacesItselfKeepsABackupAndExits) {
  publish(" " + sha256Hex(newBuild) + " ");
  const std::string oldBuild = readFile(exe);
  ChildProcess agent({exe, "run", "-config", config});
  auto status = agent.waitForExit(seconds(30));
  ASSERT_EQ(status, 0) << agent.output();

  EXPECT_NE(agent.output().find("update available (startup): current=" + current +
                                " latest=999999.0.0 channel=stable "
                                "platform=linux-amd64 url=" +
                                server.url("/build")),
            std::string::npos)
      << agent.output();
  EXPECT_NE(agent.output().find("update applied (startup): current=" + current +
                                " target=999999.0.0; exiting for service restart\n"),
            std::string::npos)
      << agent.output();
  EXPECT_EQ(agent.output().find("connecting to gateway"), std::string::npos) << agent.output();
  EXPECT_EQ(readFile(exe), newBuild);
  EXPECT_EQ(readFile(exe + ".bak"), oldBuild);
  EXPECT_EQ(filesBesideTheExecutable(), (std::vector<std::string>{"config.json", "corvane", "corvane.bak"}));
}

// With -d the agent reports the update but does not apply it: it goes on to the gateway, fetches
// only the manifest and leaves no backup.
TEST_F(SelfUpdate, DebugRunOnlyReports) {
  publish(sha256Hex(newBuild));
  ChildProcess agent({exe, "run", "-config", config, "-d"});
  ASSERT_TRUE(agent.waitForOutput("connecting to gateway", seconds(30))) << agent.output();
  EXPECT_NE(agent.output().find("update available (startup): current=" + current + " latest=999999.0.0"),
            std::string::npos)
      << agent.output();
  EXPECT_NE(agent.output().find("update apply skipped (startup): auto apply disabled for current run mode\n"),
            std::string::npos)
      << agent.output();
  EXPECT_EQ(server.requests(), std::vector<std::string>{"/manifest.json"});
  EXPECT_EQ(filesBesideTheExecutable(), (std::vector<std::string>{"config.json", "corvane"}));
}

// A digest of 64 zeros cannot match. The message shows the real digest of the served build, the
// downloaded file is gone, the binary is unchanged, and the agent carries on to the gateway.
TEST_F(SelfUpdate, WrongDigestRemovesTheDownloadAndConnects) {
  const std::string wrong(64, '0');
  publish(wrong);
  const std::string oldBuild = readFile(exe);
  ChildProcess agent({exe, "run", "-config", config});
  ASSERT_TRUE(agent.waitForOutput("connecting to gateway", seconds(30))) << agent.output();
  EXPECT_NE(
      agent.output().find("update apply skipped (startup): sha256 verify failed: sha256 mismatch: expected " +
                          wrong + " got " + sha256Hex(newBuild) + "\n"),
      std::string::npos)
      << agent.output();
  EXPECT_EQ(readFile(exe), oldBuild);
  EXPECT_EQ(filesBesideTheExecutable(), (std::vector<std::string>{"config.json", "corvane"}));
}

}  // namespace
}  // namespace corvane::testing
