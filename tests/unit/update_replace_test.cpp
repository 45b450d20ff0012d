#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "common/unique_fd.hpp"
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
  fs::create_directories(b.backup + "/occupied");  // cannot be removed, cannot be linked or copied over
  Status s = ApplyReplacement(b.exe, b.download);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "apply update failed: link " + b.exe + " " + b.backup + ": File exists");
  EXPECT_EQ(s.error().code, std::errc::file_exists);
  EXPECT_EQ(readFile(b.exe), "old build");
  EXPECT_FALSE(fs::exists(b.staged));
}

// At each point a crash could stop the swap, the executable path names a
// complete build that can be started.
TEST(ApplyReplacement, ExecutableIsCompleteBetweenSteps) {
  for (bool copyBackup : {false, true}) {
    SCOPED_TRACE(copyBackup ? "backup copied" : "backup linked");
    InstalledBuild b;
    auto executableOldBuild = [&](const char* step) {
      EXPECT_EQ(readFile(b.exe), "old build") << step;
      EXPECT_EQ(fileMode(b.exe), 0700u) << step;
    };
    ReplacementHooks hooks{[&] { executableOldBuild("staged"); },
                           [&] {
                             executableOldBuild("backed up");
                             EXPECT_EQ(readFile(b.backup), "old build");
                             EXPECT_EQ(fileMode(b.backup), 0700u);
                           },
                           copyBackup};
    ASSERT_TRUE(applyReplacementWithHooks(b.exe, b.download, hooks).ok());
    EXPECT_EQ(readFile(b.exe), "new build");
    EXPECT_EQ(readFile(b.backup), "old build");
    EXPECT_EQ(fileMode(b.backup), 0700u);
    EXPECT_FALSE(fs::exists(b.staged));
  }
}

TEST(ApplyReplacement, LinksPlantedBesideTheExecutableAreNotFollowed) {
  InstalledBuild b;
  std::string victim = b.dir.file("victim");
  writeFile(victim, "keep me");
  fs::create_symlink(victim, b.staged);
  ASSERT_TRUE(ApplyReplacement(b.exe, b.download).ok());
  EXPECT_EQ(readFile(victim), "keep me");
  EXPECT_EQ(readFile(b.exe), "new build");
  EXPECT_FALSE(fs::is_symlink(b.exe));

  // A download path that is a link is refused rather than installed.
  std::string planted = b.dir.file("planted.update.tmp");
  fs::create_symlink(victim, planted);
  Status s = ApplyReplacement(b.exe, planted);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message,
            "open downloaded binary failed: open " + planted + ": Too many levels of symbolic links");
  EXPECT_EQ(readFile(b.exe), "new build");
}

TEST(ApplyReplacement, InstallsFromTheOpenFileNotThePath) {
  InstalledBuild b;
  UniqueFd file(::open(b.download.c_str(), O_RDONLY));
  ASSERT_TRUE(file.valid());
  ASSERT_TRUE(VerifySHA256(file.get(), b.download, "9893f46b04f2b89047dac4860978f401114b41f20aedf9abac1a7bb218496321").ok());
  fs::remove(b.download);
  writeFile(b.download, "swapped after the check");
  char skip[4];
  ASSERT_EQ(::read(file.get(), skip, sizeof skip), 4);  // the file position does not matter
  ASSERT_TRUE(ApplyReplacement(b.exe, file.get(), b.download).ok());
  EXPECT_EQ(readFile(b.exe), "new build");
}

TEST(ApplyReplacement, FailedInstallRollsBack) {
  InstalledBuild b;
  ReplacementHooks hooks{{}, [&] { fs::remove(b.staged); }};
  Status s = applyReplacementWithHooks(b.exe, b.download, hooks);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message,
            "apply update failed: rename " + b.staged + " " + b.exe + ": No such file or directory");
  EXPECT_EQ(readFile(b.exe), "old build");
  EXPECT_FALSE(fs::exists(b.backup));
}

TEST(ApplyReplacement, FailedRollbackNamesBothErrors) {
  InstalledBuild b;
  // The executable is replaced by a directory meanwhile: both renames onto it fail.
  ReplacementHooks hooks{{}, [&] {
                           fs::remove(b.exe);
                           fs::create_directories(b.exe + "/occupied");
                         }};
  Status s = applyReplacementWithHooks(b.exe, b.download, hooks);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "apply update failed and rollback failed: rename " + b.staged + " " + b.exe +
                                   ": Is a directory (rollback: rename " + b.backup + " " + b.exe +
                                   ": Is a directory)");
  EXPECT_EQ(readFile(b.backup), "old build");
  EXPECT_FALSE(fs::exists(b.staged));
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
