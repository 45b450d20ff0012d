/*
 * Turns a decoded manifest into a Plan for the one platform and channel this build supports. It
 * rejects a null manifest, any channel other than stable and a release with no entry for
 * kPlatformKey, then copies the stable release's fields with surrounding white space trimmed. Both
 * flags come from CompareVersion on the trimmed texts.
 */
#include "update/plan.hpp"

#include <fmt/format.h>

#include "common/trim_space.hpp"
#include "update/version.hpp"

namespace corvane::update {

Result<Plan> BuildPlan(std::string_view currentVersion, std::string_view channel, bool disableForceUpdate,
                       const Manifest* manifest) {
  if (manifest == nullptr) return Error("manifest is nil");
  // An empty channel counts as stable, but the error quotes the channel as it was given.
  std::string_view effectiveChannel = channel.empty() ? kStableChannel : channel;
  if (effectiveChannel != kStableChannel) return Error(fmt::format("unsupported channel: {}", channel));

  const Release& release = manifest->Stable;
  auto entry = release.Platforms.find(std::string(kPlatformKey));
  if (entry == release.Platforms.end()) return Error(fmt::format("no binary for platform {}", kPlatformKey));

  Plan plan;
  plan.Channel = kStableChannel;
  plan.Platform = kPlatformKey;
  plan.CurrentVersion = trimUnicodeSpace(currentVersion);
  plan.TargetVersion = trimUnicodeSpace(release.Version);
  plan.PublishedAt = trimUnicodeSpace(release.PublishedAt);
  plan.MinSupportedVersion = trimUnicodeSpace(release.MinSupportedVersion);
  plan.URL = trimUnicodeSpace(entry->second.URL);
  plan.SHA256 = trimUnicodeSpace(entry->second.SHA256);

  // These checks run after trimming, so a version, URL or digest of only white space counts as
  // missing.
  if (plan.TargetVersion.empty()) return Error("manifest missing target version");
  if (plan.URL.empty() || plan.SHA256.empty()) {
    return Error(fmt::format("manifest missing url or sha256 for platform {}", kPlatformKey));
  }
  plan.UpdateAvailable = CompareVersion(plan.CurrentVersion, plan.TargetVersion) < 0;
  // For example, current "1.2" against minimum "1.3" compares to -1, so an update is forced unless
  // disableForceUpdate is set. An empty minimum never forces one.
  plan.ForceRequired = !plan.MinSupportedVersion.empty() &&
                       CompareVersion(plan.CurrentVersion, plan.MinSupportedVersion) < 0 &&
                       !disableForceUpdate;
  return plan;
}

}  // namespace corvane::update
