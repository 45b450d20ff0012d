// Where the running executable lies, and the names of the files the update puts
// beside it.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvane::update {

// The real path of the running executable (/proc/self/exe with every symbolic
// link resolved), so that an update through a link replaces the link's target.
Result<std::string> ResolveExecutablePath();

// path with every symbolic link resolved; path itself when that fails.
std::string resolveSymlinksOrKeep(const std::string& path);

// executablePath + ".update.tmp": where a new build is downloaded to.
std::string TempDownloadPath(std::string_view executablePath);
// executablePath + ".bak": where the replaced build is kept.
std::string BackupPath(std::string_view executablePath);

}  // namespace corvane::update
