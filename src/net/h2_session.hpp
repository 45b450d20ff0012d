// The nghttp2 session, written once for every HTTP/2 peer of the program (the
// HTTP/2 client and the development gateway's gRPC door): its lifetime with the
// callbacks routed to one handler object, feeding it received bytes and taking
// the frames it has to send, and header lists kept alive for a submit call. The
// loops that drive it over a socket are in net/h2_io.hpp.
#pragma once

#include <nghttp2/nghttp2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace corvane::net {

// Name/value pairs (names in lower case) for nghttp2_submit_*.
class H2HeaderList {
 public:
  void add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  size_t size() const { return fields_.size(); }
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  // Valid while the list lives unchanged.
  std::vector<nghttp2_nv> view() const;

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// What a session tells its owner; each returns 0 or an nghttp2 error code.
class H2Handler {
 public:
  virtual int onBeginHeaders(const nghttp2_frame&) { return 0; }
  virtual int onHeader(const nghttp2_frame&, std::string_view /*name*/, std::string_view /*value*/) { return 0; }
  virtual int onFrameRecv(const nghttp2_frame&) { return 0; }
  virtual int onDataChunk(int32_t /*streamID*/, std::string_view /*data*/) { return 0; }
  virtual int onStreamClose(int32_t /*streamID*/, uint32_t /*errorCode*/) { return 0; }

 protected:
  ~H2Handler() = default;
};

class H2Session {
 public:
  enum class Role { client, server };
  struct Settings {
    std::vector<nghttp2_settings_entry> entries;  // sent first
    int32_t connectionWindow = 0;                 // the local connection window, when not 0
  };

  // Received DATA is acknowledged to the peer only as the owner calls
  // nghttp2_session_consume: the reader's pace is the flow control.
  static Result<std::unique_ptr<H2Session>> create(Role role, H2Handler& handler, const Settings& settings);
  ~H2Session();
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  nghttp2_session* get() const { return session_; }
  // Feeds bytes read from the peer; fails on a protocol error.
  Status receive(const uint8_t* data, size_t size);
  // Appends frames to send to `out` until it holds `limit` bytes or nothing is left.
  Status collect(std::string& out, size_t limit);
  // Neither side wants anything more (after GOAWAY both ways, or a fatal error).
  bool finished() const;

 private:
  H2Session() = default;
  nghttp2_session* session_ = nullptr;
};

}  // namespace corvane::net
