// Fetching a build to a file beside the executable.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "common/result.hpp"
#include "common/unique_fd.hpp"

namespace corvane::net {
class HTTPClient;
}

namespace corvane::update {

// GETs url and streams the body into a new file at path (mode 0666 less the
// umask). A leftover file or symbolic link at path is removed first and the file
// is created exclusively, never through a link. A status outside 2xx fails with
// "download failed with status N" before the file is touched; redirects are not
// followed. client is a fresh client for this one exchange, owned by the caller;
// nullptr uses a default one. Errors of the client and of the file system come
// back unchanged, and a partly written file is removed.
boost::asio::awaitable<Status> DownloadToFile(net::HTTPClient* client, std::string url, std::string path);

// The same, handing back the file open for reading and writing, so that it can
// be verified and installed without opening the path again.
boost::asio::awaitable<Result<UniqueFd>> downloadToOpenFile(net::HTTPClient* client, std::string url,
                                                            std::string path);

}  // namespace corvane::update
