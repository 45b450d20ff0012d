#include "net/http_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "net/text.hpp"

namespace corvane::net {
namespace {

// tchar of RFC 9110, as a table: header names are checked a byte at a time on every request.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool isTokenChar(unsigned char c) { return kTokenChars[c]; }

// Reason phrases for the codes a target is likely to send.
std::string_view standardReason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

// Whether canonicalHeaderKey(name) == stored, for a stored name already in
// canonical form, without building the key: a token compares ignoring case, any
// other name exactly (canonical form leaves it as it is).
bool sameName(std::string_view stored, std::string_view name) {
  if (!equalsIgnoreCase(stored, name)) return false;
  return stored == name || isToken(name);
}

}  // namespace

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (!isTokenChar(static_cast<unsigned char>(c))) return std::string(name);
    if (upper && c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

bool isToken(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

std::string reasonPhrase(int status) { return std::string(standardReason(status)); }

void Headers::add(std::string_view name, std::string_view value) {
  // Most messages carry a handful of fields: room for them at once instead of
  // growing through 1, 2, 4 and 8.
  if (fields_.capacity() == 0) fields_.reserve(8);
  fields_.push_back({canonicalHeaderKey(name), std::string(value)});
}

void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return sameName(f.name, name); });
}

bool Headers::contains(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return sameName(f.name, name); });
}

std::string_view Headers::get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (sameName(f.name, name)) return f.value;
  }
  return {};
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Field& f : fields_) {
    if (sameName(f.name, name)) out.push_back(f.value);
  }
  return out;
}

std::vector<std::pair<std::string, std::vector<std::string>>> Headers::grouped() const {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const Field& f : fields_) {
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& g) { return g.first == f.name; });
    if (it == out.end()) {
      out.push_back({f.name, {f.value}});
    } else {
      it->second.push_back(f.value);
    }
  }
  return out;
}

size_t Headers::nameCount() const { return grouped().size(); }

std::string ResponseHead::statusText() const {
  std::string_view r = reason.empty() ? standardReason(status) : std::string_view(reason);
  return r.empty() ? std::to_string(status) : fmt::format("{} {}", status, r);
}

boost::asio::awaitable<Result<std::string>> HTTPClient::readAll(size_t maxBytes, int64_t expectedBytes) {
  // A declared length is the target's word: reserve at most 8 MiB on it. One byte
  // more leaves room for the read that sees the end; maxBytes + 1 is the most the
  // body ever holds, enough to tell that it is too large.
  constexpr int64_t kMaxReserve = 8 << 20;
  constexpr size_t kFirstGrowth = 16 * 1024;
  constexpr size_t kMaxRead = 64 * 1024;
  std::string body;
  if (expectedBytes >= 0) body.reserve(std::min<size_t>(std::min(expectedBytes, kMaxReserve), maxBytes) + 1);
  auto makeRoom = [&] {
    if (body.size() == body.capacity())
      body.reserve(std::min(body.size() + std::max(body.size(), kFirstGrowth), maxBytes + 1));
  };
  auto tooLarge = [&] {
    cancel();
    std::string limit = fmt::format("{} bytes", maxBytes);
    if (maxBytes % (1u << 20) == 0) limit += fmt::format(" ({} MiB)", maxBytes >> 20);
    return Error("response body exceeds the limit of " + limit);
  };

  // Best: the client appends what it receives.
  for (;;) {
    makeRoom();
    std::optional<Result<size_t>> appended = co_await appendSome(body, body.capacity() - body.size());
    if (!appended) break;
    if (!*appended) co_return appended->error();
    if (**appended == 0) co_return body;
    if (body.size() > maxBytes) co_return tooLarge();
  }

  // Otherwise reads go straight into the body's spare room. std::string zero-fills
  // what resize adds, so room is added one read's worth at a time, and only when
  // the last is used up.
  size_t filled = body.size();  // body[filled, size) is room already zeroed, offered to the next read
  for (;;) {
    if (filled == body.size()) {
      makeRoom();
      body.resize(std::min(body.capacity(), filled + kMaxRead));
    }
    Result<size_t> n = co_await readSome(std::span(body).subspan(filled));
    if (!n) co_return n.error();
    if (*n == 0) {
      body.resize(filled);
      co_return body;
    }
    filled += *n;
    if (filled > maxBytes) co_return tooLarge();
  }
}

boost::asio::awaitable<std::optional<Result<size_t>>> HTTPClient::appendSome(std::string&, size_t) {
  co_return std::nullopt;
}

boost::asio::awaitable<Status> HTTPClient::readInto(const std::function<Status(std::string_view)>& sink) {
  std::array<char, 32 * 1024> buf;
  for (;;) {
    Result<size_t> n = co_await readSome(buf);
    if (!n) co_return n.error();
    if (*n == 0) co_return Status::success();
    if (Status st = sink(std::string_view(buf.data(), *n)); !st) {
      cancel();
      co_return st;
    }
  }
}

}  // namespace corvane::net
