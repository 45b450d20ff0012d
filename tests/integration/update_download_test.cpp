// Downloads of a build against a local release server.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>

#include "fixtures/release_server.hpp"
#include "net/http_client.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"
#include "update/download.hpp"

namespace corvane::update {
namespace {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using corvane::testing::CannedResponse;
using corvane::testing::ReleaseServer;
using corvane::testing::runTask;
using corvane::testing::TempDir;
using Lines = std::vector<std::string>;

// Downloads, with a client like the agent's.
class Download : public ::testing::Test {
 protected:
  // A fresh io_context, server and temporary directory per test; path is a file inside that
  // directory.
  asio::io_context io;
  ReleaseServer server;
  TempDir dir;
  std::string path = dir.file("corvane.update.tmp");

  // A fresh client per download with a 10 second timeout; the result is DownloadToFile's status,
  // run on io.
  Status download(const std::string& p) {
    net::ClientOptions options;
    options.timeout = std::chrono::seconds(10);
    auto client = net::makeHTTP1Client(io.get_executor(), options);
    return runTask(io, DownloadToFile(client.get(), server.url(p), path));
  }
};

TEST_F(Download, StreamsTheBodyOverALeftoverFile) {
  // 3 MiB plus 17 is 3,145,745 bytes, and byte i is i * 131 mod 251: i=2 gives 11. Shifted or
  // repeated chunks therefore fail the comparison.
  std::string body(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 % 251);
  server.set("/build", {200, body});
  // The leftover is longer than the body, so the equality below holds only if the file is
  // truncated.
  corvane::testing::writeFile(path, std::string(5 * 1024 * 1024, 'x'), 0600);  // an earlier, longer attempt
  Status s = download("/build");
  ASSERT_TRUE(s.ok()) << s.error().message;
  EXPECT_EQ(corvane::testing::readFile(path), body);
}

TEST_F(Download, NewFileHasDefaultPermissions) {
  server.set("/build", {200, "bytes"});
  ASSERT_TRUE(download("/build").ok());
  // The new file gets 0666 masked by the current umask; a umask of 022 gives 0644.
  EXPECT_EQ(corvane::testing::fileMode(path), 0666u & ~corvane::testing::currentUmask());
}

TEST_F(Download, StatusOutside2xxFailsWithoutTouchingTheFile) {
  server.set("/moved", {302, "", {{"Location", server.url("/build")}}});
  server.set("/build", {200, "bytes"});
  Status s = download("/moved");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "download failed with status 302");
  s = download("/missing");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "download failed with status 404");
  // Only these two requests reached the server, so the 302 was not followed.
  EXPECT_EQ(server.requests(), (Lines{"/moved", "/missing"}));
  EXPECT_FALSE(fs::exists(path));
}

// A response that ends before its body is complete fails the download, and no partial file may
// remain.
TEST_F(Download, BodyCutShortRemovesThePartialFile) {
  server.set("/build", {200, std::string(1000, 'b'), {}, 100000});
  Status s = download("/build");
  ASSERT_FALSE(s.ok());
  EXPECT_FALSE(fs::exists(path));
}

// After the download the link's target keeps its content, and path is a regular file holding the
// build.
TEST_F(Download, LinkPlantedAtTheTemporaryPathIsNotFollowed) {
  server.set("/build", {200, "new build"});
  std::string victim = dir.file("victim");
  corvane::testing::writeFile(victim, "keep me");
  fs::create_symlink(victim, path);
  ASSERT_TRUE(download("/build").ok());
  EXPECT_EQ(corvane::testing::readFile(victim), "keep me");
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(corvane::testing::readFile(path), "new build");
}

// A 204 still succeeds; the leftover is replaced by an empty file.
TEST_F(Download, NoContentLeavesAnEmptyFile) {
  server.set("/empty", {204, ""});
  corvane::testing::writeFile(path, "leftover");
  ASSERT_TRUE(download("/empty").ok());
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::file_size(path), 0u);
}

}  // namespace
}  // namespace corvane::update
