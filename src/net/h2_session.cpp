/*
 * Wraps an nghttp2 session in memory mode. create registers five C callbacks, each casting the
 * user pointer back to the H2Handler and forwarding the event. receive feeds incoming bytes,
 * collect drains outgoing frames into a string, and finished reports when neither direction wants
 * more. Only the handler's address is stored, so the handler must outlive the session. Failures
 * become an Error prefixed with "http2: ".
 */
#include "net/h2_session.hpp"

namespace corvane::net {
namespace {

// user is the handler address passed to create.
H2Handler& handlerOf(void* user) { return *static_cast<H2Handler*>(user); }

int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  return handlerOf(user).onBeginHeaders(*frame);
}

int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
             const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  return handlerOf(user).onHeader(*frame, std::string_view(reinterpret_cast<const char*>(name), namelen),
                                  std::string_view(reinterpret_cast<const char*>(value), valuelen));
}

int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  return handlerOf(user).onFrameRecv(*frame);
}

int onDataChunk(nghttp2_session*, uint8_t, int32_t streamID, const uint8_t* data, size_t len, void* user) {
  return handlerOf(user).onDataChunk(streamID, std::string_view(reinterpret_cast<const char*>(data), len));
}

int onStreamClose(nghttp2_session*, int32_t streamID, uint32_t errorCode, void* user) {
  return handlerOf(user).onStreamClose(streamID, errorCode);
}

Error nghttp2Error(int code) { return Error(std::string("http2: ") + nghttp2_strerror(code)); }

}  // namespace

// Each entry points into the strings of fields_ without copying them, so adding to the list or
// destroying it leaves the view dangling.
std::vector<nghttp2_nv> H2HeaderList::view() const {
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields_.size());
  for (const auto& [n, v] : fields_) {
    nva.push_back({const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(n.data())),
                   const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(v.data())), n.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  return nva;
}

Result<std::unique_ptr<H2Session>> H2Session::create(Role role, H2Handler& handler, const Settings& settings) {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (int rv = nghttp2_session_callbacks_new(&callbacks); rv != 0) return nghttp2Error(rv);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, corvane::net::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, corvane::net::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, corvane::net::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, corvane::net::onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, corvane::net::onStreamClose);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // Without this option, nghttp2 would acknowledge received DATA on its own, as soon as it
  // arrives.
  nghttp2_option_set_no_auto_window_update(option, 1);
  // The constructor is private, so make_unique cannot be used here.
  std::unique_ptr<H2Session> session(new H2Session());
  void* user = &handler;
  int rv = role == Role::client ? nghttp2_session_client_new2(&session->session_, callbacks, user, option)
                                : nghttp2_session_server_new2(&session->session_, callbacks, user, option);
  // Both are freed before rv is checked, so neither leaks when creation fails.
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) return nghttp2Error(rv);
  // The settings are only queued; they leave on the first collect. The return values of both calls
  // are not checked.
  nghttp2_submit_settings(session->session_, NGHTTP2_FLAG_NONE, settings.entries.data(), settings.entries.size());
  if (settings.connectionWindow > 0)
    nghttp2_session_set_local_window_size(session->session_, NGHTTP2_FLAG_NONE, 0, settings.connectionWindow);
  return session;
}

H2Session::~H2Session() {
  if (session_) nghttp2_session_del(session_);
}

Status H2Session::receive(const uint8_t* data, size_t size) {
  ssize_t rv = nghttp2_session_mem_recv(session_, data, size);
  // A negative result is an nghttp2 error code.
  if (rv < 0) return nghttp2Error(static_cast<int>(rv));
  return Status::success();
}

Status H2Session::collect(std::string& out, size_t limit) {
  // The limit is checked before each call, so one piece can overshoot it. For example, with 60 KiB
  // already in out and a 16 KiB piece, out ends at 76 KiB.
  while (out.size() < limit) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return nghttp2Error(static_cast<int>(n));
    if (n == 0) break;
    // The data pointer is valid only until the next mem_send call, so each piece is copied right
    // away.
    out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));  // valid until the next call
  }
  return Status::success();
}

bool H2Session::finished() const {
  return !nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_);
}

}  // namespace corvane::net
