#include "update/replace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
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

// The whole new build, read into memory before anything on disk changes.
Result<std::string> readWhole(int fd, const std::string& path) {
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buffer[64 * 1024];
  for (;;) {
    auto n = readSome(fd, buffer, sizeof buffer, path);
    if (!n) return n.error();
    if (*n == 0) return data;
    data.append(buffer, *n);
  }
}

// Synced before the rename so that a crash cannot leave an empty executable behind.
Status writeStaged(const std::string& stagedPath, std::string_view data) {
  auto file = openFile(stagedPath, O_WRONLY | O_CREAT | O_TRUNC, 0755);
  if (!file) return file.error();
  if (Status s = writeAll(file->get(), data, stagedPath); !s) return s;
  if (::fsync(file->get()) != 0) return systemError("sync", stagedPath);
  if (file->close() != 0) return systemError("close", stagedPath);
  return {};
}

std::optional<SwapFailure> swapIn(int newBuild, const std::string& downloadedPath,
                                  const std::string& targetPath, const std::string& oldSavePath,
                                  const ReplacementHooks& hooks) {
  auto data = readWhole(newBuild, downloadedPath);
  if (!data) return SwapFailure{data.error(), std::nullopt};

  std::string staged = stagedPathFor(targetPath);
  if (Status s = writeStaged(staged, *data); !s) return SwapFailure{s.error(), std::nullopt};

  std::remove(oldSavePath.c_str());  // a leftover backup may or may not exist
  if (Status s = renameFile(targetPath, oldSavePath); !s) return SwapFailure{s.error(), std::nullopt};
  if (hooks.afterBackup) hooks.afterBackup();

  Status installed = renameFile(staged, targetPath);
  if (installed) return std::nullopt;
  Status rolledBack = renameFile(oldSavePath, targetPath);
  if (rolledBack) return SwapFailure{installed.error(), std::nullopt};
  return SwapFailure{installed.error(), rolledBack.error()};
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
  auto newBuild = openFile(downloadedPath, O_RDONLY);
  if (!newBuild) return wrap("open downloaded binary failed", newBuild.error());

  std::string backup = BackupPath(executablePath);
  std::remove(backup.c_str());  // one backup generation: the previous one goes

  auto failure = swapIn(newBuild->get(), downloadedPath, executablePath, backup, hooks);
  if (!failure) return {};
  if (failure->rollbackError) {
    return Error(fmt::format("apply update failed and rollback failed: {} (rollback: {})",
                             failure->error.message, failure->rollbackError->message));
  }
  return wrap("apply update failed", failure->error);
}

Status ApplyReplacement(const std::string& executablePath, const std::string& downloadedPath) {
  return applyReplacementWithHooks(executablePath, downloadedPath, {});
}

}  // namespace corvane::update
