/*
 * Filters gateway headers into an upstream request, and lays a response's headers and trailers out
 * in the gateway's maps.
 */
#include "relay/http_forward_rules.hpp"

#include "net/text.hpp"

namespace corvane::relay {

bool isDroppedRequestHeader(std::string_view name) {
  std::string lower = net::asciiLower(name);
  // Compared after lowering, so "HOST" or "Content-length" are dropped too.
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
    // Removing first makes the list replace the single value that `headers` set for the same name;
    // under the remove rule an empty list leaves the header absent.
    out.remove(name);
    for (const auto& v : values) out.add(name, v);
  }
}

void fillResponseMaps(const net::Headers& headers, const net::Headers& trailers,
                      protocol::HTTPResponse& out) {
  for (const auto& field : headers.fields()) {
    out.headers.try_emplace(field.name, field.value);  // the first value of each name
    out.headers_multi[field.name].push_back(field.value);
  }
  for (const auto& field : trailers.fields()) out.trailers[field.name].push_back(field.value);
}

}  // namespace corvane::relay
