#include "update/replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "update/executable_path.hpp"
#include "update/file_ops.hpp"

// Blocking file calls throughout: only the start-up check replaces the executable,
// and it runs before any connection or session exists.

namespace corvane::update {
namespace {

struct SwapFailure {
  Error error;                         // what went wrong
  std::optional<Error> rollbackError;  // set when the old build could not be put back either
};

// Synced before the rename so that a crash cannot leave an empty executable behind.
Status writeStaged(int newBuild, const std::string& downloadedPath, const std::string& stagedPath) {
  auto file = createFresh(stagedPath, O_WRONLY, 0755);
  if (!file) return file.error();
  if (Status s = copyContents(newBuild, downloadedPath, file->get(), stagedPath); !s) return s;
  return syncAndClose(*file, stagedPath);
}

// A copy with the same mode, for file systems without hard links.
Status copyExecutable(const std::string& exe, const std::string& backup) {
  auto from = openFile(exe, O_RDONLY | O_NOFOLLOW);
  if (!from) return from.error();
  struct stat st {};
  if (::fstat(from->get(), &st) != 0) return systemError("stat", exe);
  auto to = createFresh(backup, O_WRONLY, st.st_mode & 07777);
  if (!to) return to.error();
  Status s = copyContents(from->get(), exe, to->get(), backup);
  if (s && ::fchmod(to->get(), st.st_mode & 07777) != 0) s = systemError("chmod", backup);  // past the umask
  if (s) s = syncAndClose(*to, backup);
  if (!s) ::unlink(backup.c_str());
  return s;
}

// The backup is a second name for the running build (or a copy of it), made
// before anything moves: the executable path never stands empty.
Status makeBackup(const std::string& exe, const std::string& backup, bool copyOnly) {
  if (copyOnly) return copyExecutable(exe, backup);
  if (::link(exe.c_str(), backup.c_str()) == 0) return {};
  // Something that could not be removed holds the name: a copy would not get it either.
  if (errno == EEXIST) return systemError("link", fmt::format("{} {}", exe, backup));
  return copyExecutable(exe, backup);
}

// After a failed install the executable path normally still names the old
// build, and this attempt's backup is dropped; should it name something else,
// the backup is moved back onto it.
Status restoreOldBuild(const std::string& exe, const std::string& backup, const struct stat& old) {
  struct stat now {};
  if (::lstat(exe.c_str(), &now) == 0 && now.st_dev == old.st_dev && now.st_ino == old.st_ino) {
    ::unlink(backup.c_str());
    return {};
  }
  return renameFile(backup, exe);
}

std::optional<SwapFailure> swapIn(int newBuild, const std::string& downloadedPath,
                                  const std::string& targetPath, const std::string& oldSavePath,
                                  const ReplacementHooks& hooks) {
  const std::string staged = stagedPathFor(targetPath);
  if (Status s = writeStaged(newBuild, downloadedPath, staged); !s) {
    ::unlink(staged.c_str());
    return SwapFailure{s.error(), std::nullopt};
  }
  if (hooks.afterStaged) hooks.afterStaged();

  ::unlink(oldSavePath.c_str());  // a leftover backup may or may not exist
  struct stat old {};
  bool haveOld = ::lstat(targetPath.c_str(), &old) == 0;
  if (Status s = makeBackup(targetPath, oldSavePath, hooks.copyBackup); !s) {
    ::unlink(staged.c_str());
    return SwapFailure{s.error(), std::nullopt};
  }
  syncDirectoryOf(targetPath);
  if (hooks.afterBackup) hooks.afterBackup();

  // One rename swaps the builds: the path names the old one until it names the new one.
  Status installed = renameFile(staged, targetPath);
  if (installed) {
    syncDirectoryOf(targetPath);
    return std::nullopt;
  }
  ::unlink(staged.c_str());
  Status rolledBack = haveOld ? restoreOldBuild(targetPath, oldSavePath, old) : renameFile(oldSavePath, targetPath);
  if (rolledBack) return SwapFailure{installed.error(), std::nullopt};
  return SwapFailure{installed.error(), rolledBack.error()};
}

Status replaceFrom(const std::string& executablePath, int newBuild, const std::string& downloadedPath,
                   const ReplacementHooks& hooks) {
  std::string backup = BackupPath(executablePath);
  ::unlink(backup.c_str());  // one backup generation: the previous one goes

  auto failure = swapIn(newBuild, downloadedPath, executablePath, backup, hooks);
  if (!failure) return {};
  if (failure->rollbackError) {
    return Error(fmt::format("apply update failed and rollback failed: {} (rollback: {})",
                             failure->error.message, failure->rollbackError->message));
  }
  return wrap("apply update failed", failure->error);
}

}  // namespace

std::string stagedPathFor(const std::string& executablePath) {
  size_t slash = executablePath.rfind('/');
  std::string dir = slash == std::string::npos ? "" : executablePath.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? executablePath : executablePath.substr(slash + 1);
  return dir + "." + name + ".new";
}

Status applyReplacementWithHooks(const std::string& executablePath, const std::string& downloadedPath,
                                 const ReplacementHooks& hooks) {
  // Not through a link: the file installed is the one the download wrote.
  auto newBuild = openFile(downloadedPath, O_RDONLY | O_NOFOLLOW);
  if (!newBuild) return wrap("open downloaded binary failed", newBuild.error());
  return replaceFrom(executablePath, newBuild->get(), downloadedPath, hooks);
}

Status ApplyReplacement(const std::string& executablePath, const std::string& downloadedPath) {
  return applyReplacementWithHooks(executablePath, downloadedPath, {});
}

Status ApplyReplacement(const std::string& executablePath, int newBuild, const std::string& downloadedPath) {
  return replaceFrom(executablePath, newBuild, downloadedPath, {});
}

}  // namespace corvane::update
