#include "relay/http_forward_rules.hpp"

#include "net/text.hpp"

namespace corvane::relay {

bool isDroppedRequestHeader(std::string_view name) {
  std::string lower = net::asciiLower(name);
  return lower == "host" || lower == "connection" || lower == "content-length";
}

void copyGatewayHeaders(const protocol::StringMap& headers, const protocol::ListMap& multi,
                        EmptyListRule rule, net::Headers& out) {
  for (const auto& [name, value] : headers) {
    if (isDroppedRequestHeader(name)) continue;
    out.set(name, value);
  }
  for (const auto& [name, values] : multi) {
    if (isDroppedRequestHeader(name)) continue;
    if (values.empty() && rule == EmptyListRule::skip) continue;
    out.remove(name);
    for (const auto& v : values) out.add(name, v);
  }
}

void fillResponseMaps(const net::Headers& headers, const net::Headers& trailers,
                      protocol::HTTPResponse& out) {
  for (auto& [name, values] : headers.grouped()) {
    out.headers[name] = values.front();
    out.headers_multi[name] = std::move(values);
  }
  for (auto& [name, values] : trailers.grouped()) out.trailers[name] = std::move(values);
}

}  // namespace corvane::relay
