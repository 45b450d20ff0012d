// HTTP clients for one exchange each: connect, send one request, read one
// response, then the client is dropped. Redirects are never followed: a 3xx is
// the response. One overall time limit covers connecting, TLS, sending, the
// response head and the whole body. The HTTP/1.1 client lives here; the HTTP/2
// client (net/http2_client.hpp) implements the same interface.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "net/url.hpp"

namespace corvane::net {

class AsyncPipe;
class ConnectionPool;

// "content-type" -> "Content-Type": the first letter and every letter after a
// hyphen upper case, the rest lower case. A name with a space or another byte
// that is not allowed in a header name is returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

// Whether `s` is a non-empty RFC 9110 token (valid method or header name).
bool isToken(std::string_view s);

// The standard reason phrase of a status code ("Not Found"), or "" when unknown.
std::string reasonPhrase(int status);

// Header (or trailer) fields in the order they were added, names in canonical form.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  void add(std::string_view name, std::string_view value);
  // Replaces every value of `name` with this one.
  void set(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  bool contains(std::string_view name) const;
  // The first value, or "" when absent.
  std::string_view get(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  // Names in order of first appearance, each with all its values in order.
  std::vector<std::pair<std::string, std::vector<std::string>>> grouped() const;
  // Number of distinct names.
  size_t nameCount() const;

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

struct ClientOptions {
  // Connect, TLS handshake, sending, response head and whole body, together.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  bool skipVerify = false;           // accept any certificate
  bool useEnvironmentProxy = false;  // HTTP_PROXY/HTTPS_PROXY/NO_PROXY; never for forwarding
  bool transparentGzip = true;       // ask for gzip when the caller did not, and decode it
  // Where connections are kept between exchanges (HTTP/1.1: parked; HTTP/2:
  // shared; never through a proxy); null: each client's connection closes with it.
  std::shared_ptr<ConnectionPool> pool;
};

struct Request {
  std::string method = "GET";  // must be a token
  URL url;                     // scheme http or https (see each client)
  Headers headers;
  std::string authority;       // Host / :authority; empty = url's host and port
  std::string body;            // whole body; sent with its length (none when empty,
                               // except Content-Length: 0 for POST, PUT and PATCH)
  // A body produced over time (HTTP/2 only); the client reads it until its end and
  // closes its reading end when the exchange ends. Takes precedence over `body`.
  std::shared_ptr<AsyncPipe> bodyStream;
};

struct ResponseHead {
  int status = 0;
  std::string reason;  // the server's reason phrase, or the standard one when it sent none
  std::string proto;   // "HTTP/1.1" or "HTTP/2.0"
  Headers headers;     // canonical names, all values in order; no Transfer-Encoding
  int64_t contentLength = -1;                 // declared body length; -1 when none (or decoded)
  std::vector<std::string> transferEncoding;  // codings the client undid, e.g. {"chunked"}
  bool close = false;                         // the server asked to close the connection
  bool uncompressed = false;                  // the client decoded a gzip body itself

  // "200 OK"
  std::string statusText() const;
};

// One exchange. Use from one task: send(), then read the body, then trailers().
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;

  // Connects, sends the request and returns once the response head is in. Starts
  // the overall time limit. Fails for a scheme the client does not accept before
  // any connection is made.
  virtual boost::asio::awaitable<Result<ResponseHead>> send(Request request) = 0;

  // Reads the next piece of the (decoded) body into `into`; 0 means the body ended.
  // Fails when the connection breaks, the time limit passes or cancel() was called.
  virtual boost::asio::awaitable<Result<size_t>> readSome(std::span<char> into) = 0;

  // Trailer fields, complete once readSome() returned 0.
  virtual const Headers& trailers() const = 0;

  // Ends the exchange from any thread: pending and later operations fail with
  // "context canceled" (HTTP/2 resets the stream). Idempotent.
  virtual void cancel() = 0;

  // The whole body, or an error naming the limit once it would exceed maxBytes.
  // `expectedBytes` (a declared length, 0 when unknown) sizes the result up front.
  boost::asio::awaitable<Result<std::string>> readAll(size_t maxBytes, int64_t expectedBytes = 0);
  // Feeds every piece of the body to `sink` as it arrives (for downloads to disk);
  // stops at the first error of the sink or of the read.
  boost::asio::awaitable<Status> readInto(const std::function<Status(std::string_view)>& sink);

 protected:
  // Like readSome, but appends at most `room` bytes to `out` as the connection
  // delivers them, with no copy through a buffer of the caller's; nullopt when this
  // client cannot (readAll then reads through readSome).
  virtual boost::asio::awaitable<std::optional<Result<size_t>>> appendSome(std::string& out, size_t room);
};

// The HTTP/1.1 client: "http" over TCP, "https" over TLS (SNI and host name check
// from the URL's host; ALPN offers nothing, so HTTP/2 is never used); other
// schemes are refused. With useEnvironmentProxy, plain http goes through the
// HTTP proxy and https through a CONNECT tunnel; loopback hosts never do.
std::unique_ptr<HTTPClient> makeHTTP1Client(boost::asio::any_io_executor executor, ClientOptions options);

}  // namespace corvane::net
