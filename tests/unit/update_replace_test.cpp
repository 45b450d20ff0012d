#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "support/temp_dir.hpp"
#include "update/executable_path.hpp"
#include "update/replace.hpp"
#include "update/verify.hpp"

namespace corvane::update {
namespace {
namespace fs = std::filesystem;
using corvane::testing::fileMode;
using corvane::testing::readFile;
using corvane::testing::TempDir;
using corvane::testing::writeFile;

// A directory holding an "executable" with the old build and a verified download.
struct InstalledBuild {
  TempDir dir;
  std::string exe = dir.file("corvane");
  std::string download = TempDownloadPath(exe);
  std::string backup = BackupPath(exe);
  std::string staged = dir.file(".corvane.new");

  InstalledBuild() {
    writeFile(exe, "old build", 0700);
    writeFile(download, "new build", 0600);
  }
};

TEST(UpdatePaths, AppendSuffixesAndStageBesideTheExecutable) {
  EXPECT_EQ(TempDownloadPath("/opt/c/corvane"), "/opt/c/corvane.update.tmp");
  EXPECT_EQ(BackupPath("/opt/c/corvane"), "/opt/c/corvane.bak");
  EXPECT_EQ(stagedPathFor("/opt/c/corvane"), "/opt/c/.corvane.new");
}

TEST(ResolveExecutablePath, ReportsTheRealPathOfThisProcess) {
  auto path = ResolveExecutablePath();
  ASSERT_TRUE(path.ok()) << path.error().message;
  EXPECT_EQ(*path, fs::canonical("/proc/self/exe").string());
  EXPECT_EQ(resolveSymlinksOrKeep("/nonexistent/dir/corvane"), "/nonexistent/dir/corvane");
}

TEST(ApplyReplacement, SwapsInTheNewBuildAndReplacesALeftoverBackup) {
  InstalledBuild b;
  writeFile(b.backup, "build from an earlier update");
  ASSERT_TRUE(ApplyReplacement(b.exe, b.download).ok());
  EXPECT_EQ(readFile(b.exe), "new build");
  EXPECT_EQ(fileMode(b.exe), 0755u & ~corvane::testing::currentUmask());
  EXPECT_EQ(readFile(b.backup), "old build");
  EXPECT_EQ(fileMode(b.backup), 0700u);
  EXPECT_FALSE(fs::exists(b.staged));
  EXPECT_TRUE(fs::exists(b.download)) << "the caller removes the download";
}

TEST(ApplyReplacement, ThroughASymlinkReplacesTheTargetAndKeepsTheLink) {
  TempDir dir;
  fs::create_directories(dir.file("real"));
  fs::create_directories(dir.file("bin"));
  std::string real = dir.file("real/corvane");
  std::string link = dir.file("bin/corvane");
  writeFile(real, "old build", 0755);
  fs::create_symlink("../real/corvane", link);

  std::string exe = resolveSymlinksOrKeep(link);
  ASSERT_EQ(exe, fs::canonical(real).string());
  writeFile(TempDownloadPath(exe), "new build");
  ASSERT_TRUE(ApplyReplacement(exe, TempDownloadPath(exe)).ok());

  EXPECT_EQ(fs::read_symlink(link), "../real/corvane");
  EXPECT_EQ(readFile(link), "new build");
  EXPECT_EQ(readFile(dir.file("real/corvane.bak")), "old build");
  EXPECT_FALSE(fs::exists(dir.file("bin/corvane.bak")));
}

TEST(ApplyReplacement, MissingDownloadFailsBeforeTouchingAnything) {
  InstalledBuild b;
  writeFile(b.backup, "previous backup");
  fs::remove(b.download);
  Status s = ApplyReplacement(b.exe, b.download);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message,
            "open downloaded binary failed: open " + b.download + ": No such file or directory");
  EXPECT_EQ(s.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(readFile(b.backup), "previous backup");
  EXPECT_EQ(readFile(b.exe), "old build");
}

TEST(ApplyReplacement, BackupThatCannotBeMadeLeavesTheExecutable) {
  InstalledBuild b;
  fs::create_directories(b.backup + "/occupied");  // cannot be removed, cannot be renamed over
  Status s = ApplyReplacement(b.exe, b.download);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "apply update failed: rename " + b.exe + " " + b.backup + ": Is a directory");
  EXPECT_EQ(s.error().code, std::errc::is_a_directory);
  EXPECT_EQ(readFile(b.exe), "old build");
  EXPECT_EQ(readFile(b.staged), "new build");
}

TEST(ApplyReplacement, FailedInstallRollsBack) {
  InstalledBuild b;
  ReplacementHooks hooks{[&] { fs::remove(b.staged); }};
  Status s = applyReplacementWithHooks(b.exe, b.download, hooks);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message,
            "apply update failed: rename " + b.staged + " " + b.exe + ": No such file or directory");
  EXPECT_EQ(readFile(b.exe), "old build");
  EXPECT_FALSE(fs::exists(b.backup));
}

TEST(ApplyReplacement, FailedRollbackNamesBothErrors) {
  InstalledBuild b;
  // A directory appears where the executable must go back: both renames onto it fail.
  ReplacementHooks hooks{[&] { fs::create_directories(b.exe + "/occupied"); }};
  Status s = applyReplacementWithHooks(b.exe, b.download, hooks);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "apply update failed and rollback failed: rename " + b.staged + " " + b.exe +
                                   ": Is a directory (rollback: rename " + b.backup + " " + b.exe +
                                   ": Is a directory)");
  EXPECT_EQ(readFile(b.backup), "old build");
  EXPECT_EQ(readFile(b.staged), "new build");
}

TEST(VerifySHA256, ComparesTrimmedAndIgnoringCase) {
  TempDir dir;
  std::string path = dir.file("build");
  writeFile(path, "abc");
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  for (const std::string& expected : {digest, upper, " \t" + upper + "\n", "\u00a0" + digest}) {
    EXPECT_TRUE(VerifySHA256(path, expected).ok()) << expected;
  }
  for (const std::string& expected :
       {std::string("ba7816bf"), digest + "0", std::string(64, 'z'), std::string()}) {
    Status s = VerifySHA256(path, expected);
    ASSERT_FALSE(s.ok()) << expected;
    EXPECT_EQ(s.error().message, "sha256 mismatch: expected " + expected + " got " + digest);
  }
}

TEST(VerifySHA256, EmptyAndMissingFiles) {
  TempDir dir;
  writeFile(dir.file("empty"), "");
  EXPECT_TRUE(
      VerifySHA256(dir.file("empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")
          .ok());
  Status s = VerifySHA256(dir.file("missing"), "00");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "open " + dir.file("missing") + ": No such file or directory");
}

}  // namespace
}  // namespace corvane::update
