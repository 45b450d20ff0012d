/*
 * Validates a request before sending and shapes how errors name it. checkRequest stops at the
 * first fault it finds, in order: method, host, each header field, then authority.
 */
#include "net/request_checks.hpp"

#include "log/log.hpp"

namespace corvane::net {
namespace {

// Rejects control bytes other than tab, and DEL; bytes from 0x80 up pass.
bool validHeaderValue(std::string_view v) {
  for (char c : v) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

}  // namespace

// Lower-cases all but the first letter: "POST" gives "Post", an empty method "Get".
std::string requestErrorPrefix(std::string_view method, const URL& url) {
  std::string op = method.empty() ? std::string("Get") : std::string(method);
  for (size_t i = 1; i < op.size(); ++i) {
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] - 'A' + 'a');
  }
  return op + " " + log::quote(url.redacted());
}

Status checkRequest(const Request& request) {
  if (!isToken(request.method)) return Error("net/http: invalid method " + log::quote(request.method));
  // An explicit authority stands in for a URL without a host.
  if (request.url.host.empty() && request.authority.empty()) return Error("http: no Host in request URL");
  for (const auto& f : request.headers.fields()) {
    if (!isToken(f.name)) return Error("net/http: invalid header field name " + log::quote(f.name));
    if (!validHeaderValue(f.value))
      return Error("net/http: invalid header field value for " + log::quote(f.name));
  }
  if (!validHeaderValue(request.authority)) return Error("http: invalid Host header");
  return Status::success();
}

bool wantsTransparentGzip(const Request& request) {
  // get returns "" for a missing field, so a field present with an empty value also counts as
  // absent.
  return request.headers.get("Accept-Encoding").empty() && request.headers.get("Range").empty() &&
         request.method != "HEAD";
}

bool isClientManagedHeader(std::string_view name) {
  // Compared exactly, so names must already be in canonical form, as Headers stores them.
  return name == "Host" || name == "Content-Length" || name == "Transfer-Encoding" || name == "Trailer";
}

}  // namespace corvane::net
