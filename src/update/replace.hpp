// Putting a verified build in place of the running executable, keeping the old
// build as a backup. The backup is made first, as a second name for the old
// build, and one rename within the directory swaps the builds, so the
// executable path always names a complete build, old or new.
#pragma once

#include <functional>
#include <string>

#include "common/result.hpp"

namespace corvane::update {

// Replaces executablePath with the file at downloadedPath (never through a
// symbolic link); the old build stays at BackupPath(executablePath). Fails with
// "open downloaded binary failed: ...", "apply update failed: ..." or, when the
// executable could not be put back either, "apply update failed and rollback
// failed: ... (rollback: ...)". Nothing of a failed attempt stays beside the
// executable.
Status ApplyReplacement(const std::string& executablePath, const std::string& downloadedPath);
// The same from the download's open file (read from its start), so that the
// bytes installed are the bytes that were verified; downloadedPath names it in errors.
Status ApplyReplacement(const std::string& executablePath, int newBuild, const std::string& downloadedPath);

// "." + last path element + ".new" in the same directory: the staged build.
std::string stagedPathFor(const std::string& executablePath);

// Test seams between the steps: after the staged build is written and synced,
// and after the backup exists, before the rename that installs the new build.
struct ReplacementHooks {
  std::function<void()> afterStaged;
  std::function<void()> afterBackup;
  bool copyBackup = false;  // as on a file system without hard links
};
Status applyReplacementWithHooks(const std::string& executablePath, const std::string& downloadedPath,
                                 const ReplacementHooks& hooks);

}  // namespace corvane::update
