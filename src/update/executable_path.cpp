/*
 * Finds the running executable's real path from /proc/self/exe and names the temporary and backup
 * files placed beside it.
 */
#include "update/executable_path.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

namespace corvane::update {
namespace fs = std::filesystem;

Result<std::string> ResolveExecutablePath() {
  constexpr const char* kSelf = "/proc/self/exe";
  std::error_code ec;
  fs::path reported = fs::read_symlink(kSelf, ec);
  if (ec) return Error(fmt::format("readlink {}: {}", kSelf, ec.message()), ec);
  // The link target may itself pass through symbolic links; those are resolved too, falling back
  // to the reported path.
  return resolveSymlinksOrKeep(reported.string());
}

std::string resolveSymlinksOrKeep(const std::string& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  // An empty result is treated like a failure and the input is returned unchanged.
  if (ec || resolved.empty()) return path;
  return resolved.string();
}

std::string TempDownloadPath(std::string_view executablePath) {
  // For example, "/opt/x/agent" gives "/opt/x/agent.update.tmp".
  return std::string(executablePath) + ".update.tmp";
}

std::string BackupPath(std::string_view executablePath) { return std::string(executablePath) + ".bak"; }

}  // namespace corvane::update
