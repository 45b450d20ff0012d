// Update checks and downloads against a local release server.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <mutex>

#include "app/app.hpp"
#include "fixtures/release_server.hpp"
#include "log/log.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"
#include "update/checks.hpp"

namespace corvane::update {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using corvane::testing::CannedResponse;
using corvane::testing::ReleaseServer;
using corvane::testing::runTask;
using corvane::testing::TempDir;

// Log lines without their date and time prefix.
class CapturedLog {
 public:
  // The sink, the lines and the mutex are statics shared by every instance. The destructor removes
  // the sink and clears the list, so the next test starts empty.
  CapturedLog() { log::setSinkForTests(&CapturedLog::sink); }
  ~CapturedLog() {
    log::setSinkForTests(nullptr);
    std::lock_guard lock(mu());
    lines().clear();
  }
  std::vector<std::string> get() const {
    std::lock_guard lock(mu());
    return lines();
  }

 private:
  // The sink can run on the thread that runs io in the periodic test while the test thread calls
  // get, so both sides lock this mutex.
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static void sink(std::string_view full) {
    // Drops the first 20 characters, the 19-character date and time of the sample plus its space.
    std::string line(full.substr(20));  // "2006/01/02 15:04:05 "
    // Trailing newline stripped so tests compare bare text.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    std::lock_guard lock(mu());
    lines().push_back(std::move(line));
  }
};

// The values are pasted into the JSON unescaped, so they must hold no quotes or backslashes;
// minSupported defaults to an empty string.
std::string manifestFor(const std::string& version, const std::string& url,
                        const std::string& minSupported = "") {
  return R"({"stable":{"version":")" + version + R"(","min_supported_version":")" + minSupported +
         R"(","platforms":{"linux-amd64":{"url":")" + url + R"(","sha256":"00"}}}})";
}

// Each test gets its own io_context, release server, captured log and a config with updates on,
// pointed at the server's manifest.
class UpdateChecks : public ::testing::Test {
 protected:
  asio::io_context io;
  ReleaseServer server;
  CapturedLog log;
  config::Config cfg;

  // server is declared before cfg, so server.url is usable here.
  UpdateChecks() {
    cfg.AutoUpdateEnabled = true;
    cfg.AutoUpdateOnStart = true;
    cfg.AutoUpdateChannel = "stable";
    cfg.UpdateManifestURL = server.url("/manifest.json");
    cfg.RequestTimeoutSeconds = 10;
    cfg.AgentVersion = "0.1.0";
  }

  // Runs one check and returns the lines it logged.
  std::vector<std::string> check(const std::string& reason, bool debug = false) {
    // A fresh agent for each check, so changes made to cfg between checks take effect.
    auto agent = app::makeAgent(cfg, debug, io.get_executor());
    size_t before = log.get().size();
    runTask(io, checkForUpdateOnce(*agent, reason));
    auto lines = log.get();
    return std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end());
  }

  // Version taken from a throwaway agent; the expected log lines are built from it.
  std::string runtimeVersion() { return app::makeAgent(cfg, false, io.get_executor())->runtimeVersion(); }
};

using Lines = std::vector<std::string>;

// Three ways to switch checks off, each quiet unless debug is set. The whitespace-only URL counts
// as empty, and the server never sees a request.
TEST_F(UpdateChecks, SwitchedOffChecksFetchNothing) {
  cfg.AutoUpdateEnabled = false;
  EXPECT_EQ(check("startup", true), Lines{"[debug] auto update disabled"});
  cfg.AutoUpdateEnabled = true;
  cfg.AutoUpdateOnStart = false;
  EXPECT_EQ(check("startup", false), Lines{});
  EXPECT_EQ(check("startup", true), Lines{"[debug] auto update on start disabled"});
  cfg.UpdateManifestURL = " \t";
  // Only the last line is checked, since earlier lines are not part of this case.
  EXPECT_EQ(check("periodic").back(), "update check skipped (periodic): update_manifest_url is empty");
  EXPECT_TRUE(server.requests().empty());
}

// Only /manifest.json is requested, so the 302 is reported as a status and never followed.
TEST_F(UpdateChecks, ManifestRedirectIsNotFollowed) {
  server.set("/manifest.json", CannedResponse{302, "", {{"Location", server.url("/elsewhere")}}});
  server.set("/elsewhere", CannedResponse{200, manifestFor("9.0.0", server.url("/build"))});
  EXPECT_EQ(check("startup"), Lines{"update check skipped (startup): manifest status=302"});
  EXPECT_EQ(server.requests(), Lines{"/manifest.json"});
}

TEST_F(UpdateChecks, ReportsWhatTheManifestSays) {
  const std::string build = server.url("/build");
  const std::string current = runtimeVersion();
  struct Case {
    const char* name;
    CannedResponse manifest;
    Lines want;
  } cases[] = {
      {"older release despite a minimum",
       {200, manifestFor("0.0.1-hotfix", build, "999999")},
       {"update check (periodic): current=" + current + " latest=0.0.1-hotfix status=up_to_date"}},
      {"newer release, notify only",
       {200, manifestFor(" v999999.0.0 ", build)},
       {"update available (periodic): current=" + current +
            " latest=v999999.0.0 channel=stable platform=linux-amd64 url=" + build,
        "update apply skipped (periodic): periodic checks stay in notify-only mode"}},
      {"below the minimum",
       {200, manifestFor("999999.1", build, "999999")},
       {"update available (periodic): current=" + current +
            " latest=999999.1 channel=stable platform=linux-amd64 url=" + build,
        "update notice (periodic): current version " + current + " is below min_supported_version 999999",
        "update apply skipped (periodic): periodic checks stay in notify-only mode"}},
      {"not a manifest",
       {200, "[1,2]"},
       {"update check skipped (periodic): decode manifest failed: json: manifest must be an object (got "
        "array)"}},
      {"no build for us",
       {200, "null"},
       {"update check skipped (periodic): build plan failed: no binary for platform linux-amd64"}},
      {"server error", {503, "busy"}, {"update check skipped (periodic): manifest status=503"}},
  };
  // The same fixture serves each case in turn, with the manifest response replaced; the cases show
  // that the minimum is reported only when an update is available and that periodic checks never
  // apply.
  for (auto& c : cases) {
    server.set("/manifest.json", c.manifest);
    EXPECT_EQ(check("periodic"), c.want) << c.name;
  }
  // Every request in every case was for the manifest; the build URL was never fetched.
  for (const auto& path : server.requests()) EXPECT_EQ(path, "/manifest.json");
}

// Exactly two lines, the second a skipped apply; the build is never fetched.
TEST_F(UpdateChecks, DebugStartupCheckOnlyReports) {
  server.set("/manifest.json", CannedResponse{200, manifestFor("999999", server.url("/build"), "999998")});
  cfg.DisableForceUpdate = true;
  Lines lines = check("startup", true);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "update apply skipped (startup): auto apply disabled for current run mode");
  EXPECT_EQ(server.requests(), Lines{"/manifest.json"});
}

// An unparseable URL fails while the request is built; rfind with position 0 is a starts-with
// test.
TEST_F(UpdateChecks, UnreachableManifestAndBadAddress) {
  cfg.UpdateManifestURL = "http://[::1";
  Lines lines = check("periodic");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("update check skipped (periodic): build request failed: ", 0), 0u) << lines[0];

  // An acceptor on a separate io_context reserves a free port and is then closed, so the check
  // connects to a port with no listener.
  asio::io_context other;
  auto closed = std::make_unique<asio::ip::tcp::acceptor>(
      other, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  cfg.UpdateManifestURL = "http://127.0.0.1:" + std::to_string(closed->local_endpoint().port()) + "/m";
  closed.reset();
  lines = check("periodic");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("update check skipped (periodic): fetch manifest failed: ", 0), 0u) << lines[0];
}

TEST_F(UpdateChecks, PeriodicChecksStartOnePeriodLater) {
  server.set("/manifest.json", CannedResponse{200, manifestFor("0.0.1", server.url("/build"))});
  auto agent = app::makeAgent(cfg, false, io.get_executor());
  const auto period = std::chrono::milliseconds(200);
  const auto started = std::chrono::steady_clock::now();
  // Two requests cannot arrive before 2 * period, because the first check waits one period after
  // start and the second one more.
  auto task = startPeriodicUpdateChecks(*agent, period);
  std::thread runner([&] { io.run_for(std::chrono::seconds(20)); });
  bool twoChecks = server.waitForRequests(2, 10000);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  task->stop();
  runner.join();  // ends once the stopped task left nothing to run
  ASSERT_TRUE(twoChecks);
  EXPECT_GE(elapsed, 2 * period);
  Lines lines = log.get();
  ASSERT_GE(lines.size(), 2u);
  // The first logged line comes from the first periodic check.
  EXPECT_EQ(lines[0], "update check (periodic): current=" + agent->runtimeVersion() +
                          " latest=0.0.1 status=up_to_date");
}

}  // namespace
}  // namespace corvane::update
