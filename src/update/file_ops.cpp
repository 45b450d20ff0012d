/*
 * POSIX file helpers for the update. The open, read and write helpers retry on EINTR, and failures
 * become an Error with "op path: message" and errno as an error_code. openFile always adds
 * O_CLOEXEC, and createFresh unlinks and then creates exclusively without following a link.
 * Further helpers copy contents, sync and close a file, rename, and sync the containing directory.
 */
#include "update/file_ops.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

namespace corvane::update {

Error systemError(std::string_view op, std::string_view path) {
  // Reads errno at once, so it must be called right after the failing call, before anything else
  // can change errno.
  std::error_code ec(errno, std::system_category());
  return Error(fmt::format("{} {}: {}", op, path, ec.message()), ec);
}

Result<UniqueFd> openFile(const std::string& path, int flags, unsigned mode) {
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor from being inherited by processes started through exec.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return systemError("open", path);
  return UniqueFd(fd);
}

Result<UniqueFd> createFresh(const std::string& path, int flags, unsigned mode) {
  ::unlink(path.c_str());  // a leftover may or may not exist; O_EXCL below catches one that stays
  // O_NOFOLLOW fails if path is a symbolic link, and O_EXCL fails if a file reappeared between the
  // unlink and the open.
  return openFile(path, flags | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
}

Status writeAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("write", path);
    }
    // write may be partial. For example, with 10 bytes, a return of 4 leaves 6 for the next pass.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<size_t> readSome(int fd, char* into, size_t size, const std::string& path) {
  for (;;) {
    ssize_t n = ::read(fd, into, size);
    // 0 means end of file, and the caller stops on it.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return systemError("read", path);
  }
}

Result<size_t> readAt(int fd, char* into, size_t size, off_t offset, const std::string& path) {
  for (;;) {
    ssize_t n = ::pread(fd, into, size, offset);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return systemError("read", path);
  }
}

Status copyContents(int from, const std::string& fromPath, int to, const std::string& toPath) {
  char buffer[64 * 1024];
  for (off_t offset = 0;;) {
    // pread at an explicit offset neither uses nor moves the descriptor's file position, so the
    // copy starts at byte 0 even after the file was just written.
    auto n = readAt(from, buffer, sizeof buffer, offset, fromPath);
    if (!n) return n.error();
    if (*n == 0) return {};
    if (Status s = writeAll(to, std::string_view(buffer, *n), toPath); !s) return s;
    offset += static_cast<off_t>(*n);
  }
}

Status syncAndClose(UniqueFd& file, const std::string& path) {
  // fsync comes first so the data reach storage before the caller relies on them; a failing close
  // is reported as well.
  if (::fsync(file.get()) != 0) return systemError("sync", path);
  if (file.close() != 0) return systemError("close", path);
  return {};
}

Status renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return systemError("rename", fmt::format("{} {}", from, to));
  return {};
}

void syncDirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  // For example, "/a/b" gives "/a", "/b" gives "/", and "b" gives ".".
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  auto fd = openFile(dir, O_RDONLY | O_DIRECTORY);
  // An open or fsync failure is ignored; the function reports nothing.
  if (fd) ::fsync(fd->get());
}

}  // namespace corvane::update
