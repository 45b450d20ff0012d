// Small blocking file helpers of the self-update, with errors that name the
// operation and the path ("open /usr/bin/corvane.bak: Permission denied").
// Blocking is fine here: files are only touched by the start-up check, before
// the first connection exists.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/unique_fd.hpp"

namespace corvane::update {

// The error of a system call that just failed (errno), as "<op> <path>: <reason>".
Error systemError(std::string_view op, std::string_view path);

Result<UniqueFd> openFile(const std::string& path, int flags, unsigned mode = 0);
// A new file of our own at path: a leftover there (file or symbolic link) is
// removed first, and the file is then created exclusively without following
// links, so nothing planted at the path can redirect the write.
Result<UniqueFd> createFresh(const std::string& path, int flags, unsigned mode);
Status writeAll(int fd, std::string_view bytes, const std::string& path);
// Reads up to size bytes; 0 at the end of the file.
Result<size_t> readSome(int fd, char* into, size_t size, const std::string& path);
// The same at a given offset, leaving the file position alone.
Result<size_t> readAt(int fd, char* into, size_t size, off_t offset, const std::string& path);
// Copies the whole file behind `from` (from its start) to the end of `to`.
Status copyContents(int from, const std::string& fromPath, int to, const std::string& toPath);
// fsync, then close: the data is on disk when this succeeds.
Status syncAndClose(UniqueFd& file, const std::string& path);
Status renameFile(const std::string& from, const std::string& to);
// Best effort: the directory entry of a rename or link survives a power loss.
void syncDirectoryOf(const std::string& path);

}  // namespace corvane::update
