/*
 * Builds the URL of a relayed request from a base and a path, and refuses a path that moves it off
 * the base's origin. targetBase picks and trims the base. parseTargetURL appends the path and
 * compares the parsed base with the parsed result. formTargetURL keeps only the text.
 */
#include "relay/target_policy.hpp"

#include "common/trim_space.hpp"
#include "log/log.hpp"
#include "net/url.hpp"

namespace corvane::relay {
namespace {

// Origin here means scheme, user information, and host with port; path, query and fragment may
// differ.
bool sameOrigin(const net::URL& a, const net::URL& b) {
  return a.scheme == b.scheme && a.hasAuthority == b.hasAuthority && a.hasUserinfo == b.hasUserinfo &&
         a.userinfo == b.userinfo && a.hostPort == b.hostPort;
}

Error refused(std::string_view path, std::string_view why) {
  return Error("invalid path " + log::quote(path) + ": " + std::string(why));
}

}  // namespace

std::string_view targetBase(std::string_view messageTargetURL, std::string_view configuredTargetURL) {
  std::string_view base = corvane::trimUnicodeSpace(messageTargetURL);
  if (base.empty()) base = configuredTargetURL;
  while (base.ends_with('/')) base.remove_suffix(1);
  return base;
}

Result<TargetURL> parseTargetURL(std::string_view messageTargetURL, std::string_view configuredTargetURL,
                                 std::string_view path) {
  const std::string_view base = targetBase(messageTargetURL, configuredTargetURL);
  // Example: "?q=1" and "/v1" pass, while "x" or "@evil" is refused before any parsing.
  if (!path.empty() && !path.starts_with('/') && !path.starts_with('?'))
    return refused(path, "it must begin with \"/\" or \"?\"");
  std::string url(base);
  url.append(path);
  Result<net::URL> after = net::parseURL(url);
  // A URL that does not parse is the caller's to report, as for any bad target.
  if (!path.empty() && after) {
    Result<net::URL> before = net::parseURL(base);
    // A base that fails to parse while base plus path parses is refused with the base's own error.
    if (!before) return before.error();
    if (!sameOrigin(*before, *after)) return refused(path, "it changes the target's host, port or scheme");
  }
  return TargetURL{std::move(url), std::move(after)};
}

Result<std::string> formTargetURL(std::string_view messageTargetURL, std::string_view configuredTargetURL,
                                  std::string_view path) {
  Result<TargetURL> target = parseTargetURL(messageTargetURL, configuredTargetURL, path);
  if (!target) return target.error();
  return std::move(target->text);
}

}  // namespace corvane::relay
