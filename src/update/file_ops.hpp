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
Status writeAll(int fd, std::string_view bytes, const std::string& path);
// Reads up to size bytes; 0 at the end of the file.
Result<size_t> readSome(int fd, char* into, size_t size, const std::string& path);
Status renameFile(const std::string& from, const std::string& to);

}  // namespace corvane::update
