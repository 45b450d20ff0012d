/*
 * Splits URL text into a URL's parts and puts them back together. parseURL takes the fragment,
 * then the scheme, then the query off the text, passes any authority to parseAuthority, and keeps
 * what is left as the path. Every failed check returns an Error from parseError, which names the
 * input with its userinfo password masked by maskedURL. toString and redacted re-assemble the
 * stored parts, and requestTarget percent-encodes path and query for a request line.
 */
#include "net/url.hpp"

#include <algorithm>
#include <cstring>

#include "log/log.hpp"

namespace corvane::net {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
// The '\0' test is needed because strchr also finds the set's terminating null, which would make a
// zero byte count as a sub-delimiter.
bool isSubDelim(char c) { return std::strchr("!$&'()*+,;=", c) != nullptr && c != '\0'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

Error parseError(std::string_view text, std::string_view reason) {
  return Error("parse " + log::quote(maskedURL(text)) + ": " + std::string(reason));
}

// Checks that every '%' starts a two-digit escape; returns the bad escape or "".
std::string badEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Fewer than two bytes follow, so the cut-off escape is returned as far as it goes: "a%4"
    // gives "%4".
    if (i + 2 >= s.size()) return std::string(s.substr(i));
    if (!isHex(s[i + 1]) || !isHex(s[i + 2])) return std::string(s.substr(i, 3));
  }
  return {};
}

// An empty port passes, so "host:" and "[::1]:" parse with an empty port.
bool validPortText(std::string_view port) { return std::all_of(port.begin(), port.end(), isDigit); }

bool validHostChar(char c) {
  return isUnreserved(c) || isSubDelim(c) || c == '%' || c == ':' || c == '[' || c == ']' ||
         static_cast<unsigned char>(c) >= 0x80;
}

Status parseAuthority(std::string_view input, std::string_view authority, URL& u) {
  // The last '@' splits, and the userinfo check rejects '@', so "a@b@host" fails as invalid
  // userinfo.
  size_t at = authority.rfind('@');
  std::string_view hostPort = authority;
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    for (char c : userinfo) {
      if (!(isUnreserved(c) || isSubDelim(c) || c == ':' || c == '%')) {
        return parseError(input, "net/url: invalid userinfo");
      }
    }
    u.userinfo = std::string(userinfo);
    u.hasUserinfo = true;
    hostPort = authority.substr(at + 1);
  }

  std::string_view host = hostPort;
  std::string_view port;
  if (!hostPort.empty() && hostPort.front() == '[') {
    size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return parseError(input, "missing ']' in host");
    // The host is what lies between '[' and the first ']': "[::1]:8080" gives host "::1" and port
    // "8080".
    host = hostPort.substr(1, close - 1);
    std::string_view after = hostPort.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':' || !validPortText(after.substr(1))) {
        return parseError(input, "invalid port " + log::quote(after) + " after host");
      }
      port = after.substr(1);
    }
  } else {
    // The last colon starts the port: "svc:80" gives host "svc" and port "80".
    size_t colon = hostPort.rfind(':');
    if (colon != std::string_view::npos) {
      std::string_view after = hostPort.substr(colon);
      if (!validPortText(after.substr(1))) {
        return parseError(input, "invalid port " + log::quote(after) + " after host");
      }
      host = hostPort.substr(0, colon);
      port = after.substr(1);
    }
  }
  for (char c : host) {
    // validHostChar admits '[' and ']', but inside the host they are refused here; bytes of 0x80
    // and above are kept as they are.
    if (!validHostChar(c) || c == '[' || c == ']') {
      return parseError(input, "invalid character " + log::quote(std::string(1, c)) + " in host name");
    }
  }
  if (std::string bad = badEscape(host); !bad.empty()) {
    return parseError(input, "invalid URL escape " + log::quote(bad));
  }
  u.hostPort = std::string(hostPort);
  u.host = std::string(host);
  u.port = std::string(port);
  return Status::success();
}

// Bytes a request target may carry as they are; everything else is percent-encoded.
bool allowedInTarget(char c) {
  // '%' passes through, so escapes already in the path are not encoded again as "%25".
  return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@' || c == '/' || c == '%' || c == '?';
}

void appendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : s) {
    if (allowedInTarget(c)) {
      out.push_back(c);
    } else {
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      // High nibble, then low nibble, in upper-case hex: byte 0xE9 becomes "%E9".
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
}

}  // namespace

uint16_t defaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return 0;
}

uint16_t URL::effectivePort() const {
  if (port.empty()) return defaultPort(scheme);
  // Longer digit text is refused before std::stoul, which would throw out_of_range on a value too
  // large for unsigned long; leading zeros count, and "70000" passes this test only to be refused
  // below.
  if (port.size() > 5) return 0;
  unsigned long v = std::stoul(port);
  return v > 65535 ? 0 : static_cast<uint16_t>(v);
}

std::string URL::requestTarget() const {
  std::string out;
  // An empty or relative path gets a leading '/': "" gives "/" and "a b" gives "/a%20b".
  if (path.empty() || path.front() != '/') out.push_back('/');
  appendEscaped(out, path);
  if (hasQuery) {
    out.push_back('?');
    appendEscaped(out, rawQuery);
  }
  return out;
}

std::string URL::toString() const {
  std::string out;
  if (!scheme.empty()) out.append(scheme).append(":");
  if (hasAuthority) {
    out.append("//");
    if (hasUserinfo) out.append(userinfo).append("@");
    out.append(hostPort);
  }
  out.append(path);
  if (hasQuery) out.append("?").append(rawQuery);
  // An empty fragment is dropped, so "x#" comes back as "x"; an empty query survives through
  // hasQuery.
  if (!fragment.empty()) out.append("#").append(fragment);
  return out;
}

std::string URL::redacted() const {
  URL copy = *this;
  size_t colon = copy.userinfo.find(':');
  // Everything after the first ':' is the password; a userinfo without ':' is shown unchanged.
  if (colon != std::string::npos) copy.userinfo = copy.userinfo.substr(0, colon) + ":xxxxx";
  return copy.toString();
}

std::string maskedURL(std::string_view text) {
  std::string s(text);
  size_t start = s.find("://");
  if (start == std::string::npos) return s;
  start += 3;
  size_t end = s.find_first_of("/?#", start);
  std::string_view authority =
      std::string_view(s).substr(start, end == std::string::npos ? s.npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return s;
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return s;
  s.replace(start + colon + 1, at - colon - 1, "xxxxx");
  return s;
}

Result<URL> parseURL(std::string_view text) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    // Control bytes are refused before any splitting, so none reaches a stored part.
    if (b < 0x20 || b == 0x7F) return parseError(text, "net/url: invalid control character in URL");
  }
  URL u;
  std::string_view rest = text;

  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }

  // Scheme: ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      // A digit or sign in first place means there is no scheme, and the whole text is parsed as a
      // relative reference.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return parseError(text, "missing protocol scheme");
      u.scheme.reserve(i);
      for (char s : rest.substr(0, i)) u.scheme.push_back(lower(s));
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    u.hasQuery = true;
    rest = rest.substr(0, q);
  }

  if (rest.starts_with("//") && (!u.scheme.empty() || !rest.starts_with("///"))) {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    u.hasAuthority = true;
    if (Status st = parseAuthority(text, authority, u); !st) return st.error();
  } else if (u.scheme.empty()) {
    size_t colon = rest.find(':');
    // A colon in the first segment of a scheme-less reference is refused, as in "_x:y"; when there
    // is no '/', find returns npos, so any colon counts.
    if (colon != std::string_view::npos && colon < rest.find('/')) {
      return parseError(text, "first path segment in URL cannot contain colon");
    }
  }

  // Escapes in the path are checked but kept as written; the query and the fragment are not
  // checked.
  if (std::string bad = badEscape(rest); !bad.empty()) {
    return parseError(text, "invalid URL escape " + log::quote(bad));
  }
  u.path = std::string(rest);
  return u;
}

}  // namespace corvane::net
