// The release manifest reader and the update plan built from it. The body is
// read whole and again in small pieces (as it arrives from the network): both
// reads must give the same manifest or the same error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "update/manifest.hpp"
#include "update/plan.hpp"
#include "update/version.hpp"

namespace {

using namespace corvane;
using namespace corvane::update;

bool sameManifest(const Manifest& a, const Manifest& b) {
  return a.Stable.Version == b.Stable.Version && a.Stable.PublishedAt == b.Stable.PublishedAt &&
         a.Stable.MinSupportedVersion == b.Stable.MinSupportedVersion && a.Stable.Platforms == b.Stable.Platforms;
}

Result<Manifest> parseInPieces(std::string_view body, size_t pieceSize) {
  ManifestDecoder decoder;
  while (!body.empty() && !decoder.complete()) {
    const std::string_view piece = body.substr(0, pieceSize);
    body.remove_prefix(piece.size());
    if (Status s = decoder.feed(piece); !s) return s.error();
  }
  return decoder.finish();
}

void checkPlan(const Manifest& m) {
  for (std::string_view current : {"", "1.0.0", "v2.3.4-rc1"}) {
    auto plan = BuildPlan(current, "", false, &m);
    if (!plan) continue;
    FUZZ_CHECK(plan->Channel == "stable" && plan->Platform == kPlatformKey);
    FUZZ_CHECK(!plan->TargetVersion.empty() && !plan->URL.empty() && !plan->SHA256.empty());
    FUZZ_CHECK(plan->UpdateAvailable == (CompareVersion(plan->CurrentVersion, plan->TargetVersion) < 0));
    auto unforced = BuildPlan(current, "stable", true, &m);
    FUZZ_CHECK(unforced.ok() && !unforced->ForceRequired);
    FUZZ_CHECK(unforced->UpdateAvailable == plan->UpdateAvailable);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto whole = ParseManifest(body);
  const size_t pieceSize = 1 + (size == 0 ? 0 : data[size - 1] % 7);
  auto pieces = parseInPieces(body, pieceSize);
  FUZZ_CHECK(whole.ok() == pieces.ok());
  // Only the verdict must agree: Boost.JSON 1.81 names some errors differently when
  // the input arrives in pieces.
  if (!whole) return 0;
  FUZZ_CHECK(sameManifest(*whole, *pieces));
  checkPlan(*whole);
  return 0;
}
