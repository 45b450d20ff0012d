// The release manifest: a small JSON document naming the current stable release
// and, per platform, where its build lies and which SHA-256 digest it has.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvane::update {

struct Binary {
  std::string URL;     // "url"
  std::string SHA256;  // "sha256"
  bool operator==(const Binary&) const = default;
};

struct Release {
  std::string Version;                      // "version"
  std::string PublishedAt;                  // "published_at"
  std::string MinSupportedVersion;          // "min_supported_version"
  std::map<std::string, Binary> Platforms;  // "platforms", keyed like "linux-amd64"
};

struct Manifest {
  Release Stable;  // "stable"
};

// A manifest larger than this is refused instead of being held in memory.
inline constexpr size_t kMaxManifestBytes = 4 << 20;

// Reads a manifest from a body that arrives in pieces. Only the first JSON value
// counts: once it is complete, whatever follows is neither read nor validated.
class ManifestDecoder {
 public:
  ManifestDecoder();
  ~ManifestDecoder();
  ManifestDecoder(const ManifestDecoder&) = delete;
  ManifestDecoder& operator=(const ManifestDecoder&) = delete;

  // Feeds the next piece of the body. Fails on malformed JSON or an oversized value.
  Status feed(std::string_view chunk);
  // True once the first JSON value is complete; no more input is needed.
  bool complete() const;
  // The manifest, at the end of the body (or once complete()).
  Result<Manifest> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The manifest in a body held whole in memory.
Result<Manifest> ParseManifest(std::string_view body);

}  // namespace corvane::update
