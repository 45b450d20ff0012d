// Fetching a build to a file beside the executable.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "common/result.hpp"

namespace corvane::net {
class HTTPClient;
}

namespace corvane::update {

// GETs url and streams the body into path (created with mode 0666 less the
// umask, or emptied). A status outside 2xx fails with "download failed with
// status N" before anything is written; redirects are not followed. client is a
// fresh client for this one exchange, owned by the caller; nullptr uses a default
// one. Errors of the client and of the file system come back unchanged; a
// partial file stays.
boost::asio::awaitable<Status> DownloadToFile(net::HTTPClient* client, std::string url, std::string path);

}  // namespace corvane::update
