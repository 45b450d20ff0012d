/*
 * Downloads a URL into a newly created file and hands back the open descriptor. downloadToOpenFile
 * sends a GET through the given client or a default one. It checks the status before any file
 * exists, streams the body in with writeAll, and removes the file if the body fails.
 * DownloadToFile wraps it and keeps only the status.
 */
#include "update/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <functional>
#include <memory>

#include "net/http_client.hpp"
#include "net/url.hpp"
#include "update/file_ops.hpp"

namespace corvane::update {
namespace asio = boost::asio;

asio::awaitable<Result<UniqueFd>> downloadToOpenFile(net::HTTPClient* client, std::string url,
                                                     std::string path) {
  // Set only when the caller passes nullptr. It lives until the coroutine ends, so client stays
  // valid through send and readInto.
  std::unique_ptr<net::HTTPClient> defaultClient;
  if (client == nullptr) {
    net::ClientOptions options;
    options.useEnvironmentProxy = true;
    defaultClient = net::makeHTTP1Client(co_await asio::this_coro::executor, options);
    client = defaultClient.get();
  }
  auto parsed = net::parseURL(url);
  if (!parsed) co_return parsed.error();
  net::Request request;
  request.url = std::move(parsed).value();

  auto head = co_await client->send(std::move(request));
  if (!head) co_return head.error();
  // The status is checked before the file is created, so a reply such as 404 leaves nothing on
  // disk and yields "download failed with status 404".
  if (head->status < 200 || head->status > 299) {
    co_return Error(fmt::format("download failed with status {}", head->status));
  }

  // Blocking writes on the loop thread: downloads happen only in the start-up
  // check, before any connection or session exists.
  auto file = createFresh(path, O_RDWR, 0666);
  if (!file) co_return file.error();
  int fd = file->get();
  // Captures fd and path by reference, which is valid because readInto is awaited inside this
  // frame.
  std::function<Status(std::string_view)> sink = [&](std::string_view piece) {
    return writeAll(fd, piece, path);
  };
  Status copied = co_await client->readInto(sink);
  if (!copied) {
    ::unlink(path.c_str());
    co_return copied.error();
  }
  co_return std::move(file).value();
}

asio::awaitable<Status> DownloadToFile(net::HTTPClient* client, std::string url, std::string path) {
  // The descriptor is dropped here; only success or the error is passed on.
  auto file = co_await downloadToOpenFile(client, std::move(url), std::move(path));
  if (!file) co_return file.error();
  co_return Status{};
}

}  // namespace corvane::update
