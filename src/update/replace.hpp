// Putting a verified build in place of the running executable, keeping the old
// build as a backup. Every step is a rename within the executable's directory,
// so the executable path always names a complete build, old or new.
#pragma once

#include <functional>
#include <string>

#include "common/result.hpp"

namespace corvane::update {

// Replaces executablePath with the file at downloadedPath; the old build stays at
// BackupPath(executablePath). Fails with "open downloaded binary failed: ...",
// "apply update failed: ..." or, when the executable could not be put back either,
// "apply update failed and rollback failed: ... (rollback: ...)".
Status ApplyReplacement(const std::string& executablePath, const std::string& downloadedPath);

// "." + last path element + ".new" in the same directory: the staged build.
std::string stagedPathFor(const std::string& executablePath);

// Test seam: runs between moving the executable to the backup and moving the
// staged build onto the executable path, to provoke failures of the second move.
struct ReplacementHooks {
  std::function<void()> afterBackup;
};
Status applyReplacementWithHooks(const std::string& executablePath, const std::string& downloadedPath,
                                 const ReplacementHooks& hooks);

}  // namespace corvane::update
