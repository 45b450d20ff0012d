/*
 * Filters headers that cross the tunnel. connectionOptions collects the names listed in Connection
 * headers. splitRequestHeaders drops those names, the fixed hop-by-hop set, Host and
 * Content-Length, then groups the remaining headers by name regardless of letter case.
 * responseHeaders filters an agent's answer in the other direction.
 */
#include "gateway/header_rules.hpp"

#include <set>

#include "net/text.hpp"

namespace corvane::gateway {
namespace {

// Lower-cased tokens of every Connection header: those headers are hop-by-hop too.
std::set<std::string> connectionOptions(const HeaderList& fields) {
  std::set<std::string> named;
  for (const auto& [name, value] : fields) {
    if (!net::equalsIgnoreCase(name, "connection")) continue;
    std::string_view rest = value;
    // Splits on commas and trims each token. For example, "Keep-Alive, X-Foo ," yields keep-alive
    // and x-foo, and the empty token after the last comma is skipped.
    while (!rest.empty()) {
      auto comma = rest.find(',');
      auto token = net::trimASCIISpace(rest.substr(0, comma));
      if (!token.empty()) named.insert(net::asciiLower(token));
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
  }
  return named;
}

}  // namespace

bool isHopByHop(std::string_view name) {
  for (std::string_view h : {"connection", "keep-alive", "proxy-connection", "te", "trailer", "transfer-encoding",
                             "upgrade"})
    if (net::equalsIgnoreCase(name, h)) return true;
  return false;
}

void splitRequestHeaders(const HeaderList& fields, protocol::StringMap& headers, protocol::ListMap& multi) {
  const auto named = connectionOptions(fields);
  // Keyed by lower-case name; the first spelling seen is the one sent.
  std::vector<std::pair<std::string, std::vector<std::string>>> grouped;
  std::vector<std::string> lowerNames;
  for (const auto& [name, value] : fields) {
    std::string lower = net::asciiLower(name);
    if (isHopByHop(lower) || lower == "host" || lower == "content-length" || named.count(lower)) continue;
    // A linear search keeps first-seen order. For example, X-A: 1, x-a: 2, Y: 3 gives headers
    // {X-A: 1, Y: 3} and multi {X-A: [1, 2]}.
    size_t i = 0;
    while (i < lowerNames.size() && lowerNames[i] != lower) ++i;
    if (i == lowerNames.size()) {
      lowerNames.push_back(lower);
      grouped.push_back({name, {}});
    }
    grouped[i].second.push_back(value);
  }
  for (auto& [name, values] : grouped) {
    headers[name] = values.front();
    if (values.size() > 1) multi[name] = std::move(values);
  }
}

HeaderList responseHeaders(const protocol::StringMap& headers, const protocol::ListMap& multi) {
  HeaderList out;
  // Both checks ignore letter case, whatever spelling the map keys use.
  auto keep = [](const std::string& name) { return !isHopByHop(name) && !net::equalsIgnoreCase(name, "content-length"); };
  for (const auto& [name, values] : multi)
    if (keep(name))
      for (const auto& v : values) out.emplace_back(name, v);
  // A name already written from multi with all its values is skipped here. The lookup uses the
  // exact spelling.
  for (const auto& [name, value] : headers)
    if (keep(name) && !multi.count(name)) out.emplace_back(name, value);
  return out;
}

}  // namespace corvane::gateway
