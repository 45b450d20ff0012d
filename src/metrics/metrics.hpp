// The agent's counters for the metrics endpoint. Recording is a relaxed atomic
// add on the calling thread (no lock, no allocation), so the data path pays the
// same whether or not anybody scrapes. Every label value comes from a fixed set
// here, never from outside input, so the number of series is bounded.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::metrics {

enum class SessionKind : uint8_t { ws, tcp, grpc };
inline constexpr size_t kSessionKinds = 3;
enum class Direction : uint8_t { toTarget, fromTarget };

// Message types on the control connection, each way; anything else counts as "other".
inline constexpr std::array<std::string_view, 15> kReceivedTypes = {
    "auth_ok",  "auth_err", "heartbeat_ack", "pong",      "http_request",     "ws_open",          "ws_data",
    "ws_close", "tcp_open", "tcp_data",      "tcp_close", "grpc_stream_open", "grpc_stream_data",
    "grpc_stream_close", "other"};
inline constexpr std::array<std::string_view, 18> kSentTypes = {
    "auth",        "heartbeat",   "http_response", "http_error",          "ws_open_ok",       "ws_data",
    "ws_close",    "ws_error",    "tcp_open_ok",   "tcp_data",            "tcp_close",        "tcp_error",
    "grpc_stream_open_ok", "grpc_stream_data", "grpc_stream_trailers", "grpc_stream_close",
    "grpc_stream_error", "other"};
// The index of type in types, or of "other" (the last) when it is not there.
template <size_t N>
constexpr size_t typeIndex(const std::array<std::string_view, N>& types, std::string_view type) {
  for (size_t i = 0; i + 1 < N; ++i) {
    if (types[i] == type) return i;
  }
  return N - 1;
}
// The type of an encoded outgoing message, which always begins {"type":"...".
std::string_view typeOfEncoded(std::string_view encodedLine);

// Results of forwarded HTTP requests: the status class, or the error code sent.
inline constexpr std::array<std::string_view, 10> kHTTPResults = {
    "1xx", "2xx", "3xx", "4xx", "5xx", "INVALID_REQUEST", "INVALID_BODY", "TARGET_UNREACHABLE",
    "READ_RESPONSE_FAILED", "other"};
// Upper bounds of the request duration histogram, in seconds (+Inf implied).
inline constexpr std::array<double, 13> kDurationBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                            1,     2.5,  5,     10,   30,   60};

enum class UpdateOutcome : uint8_t { upToDate, available, failed, applyFailed, applied };
inline constexpr std::array<std::string_view, 5> kUpdateOutcomes = {"up_to_date", "available", "failed",
                                                                    "apply_failed", "applied"};

// Control connection.
void controlConnectionAttempt();  // every dial; each one after the first is a reconnect
void controlConnected();
void controlAuthenticated();
void controlAuthFailed();
void controlDisconnected();
bool authenticated();
void controlMessageReceived(std::string_view type, size_t bytes);
void controlMessageSent(std::string_view encodedLine);

// Relayed payload bytes of a session, after base64 decoding.
void relayBytes(SessionKind kind, Direction direction, size_t bytes);

// Forwarded HTTP requests: a result for each answer sent, and the time from the
// request's arrival to the end of its handler.
void httpRequestResult(int status);
void httpRequestResult(std::string_view errorCode);
class HTTPRequestTimer {
 public:
  HTTPRequestTimer() : started_(std::chrono::steady_clock::now()) {}
  ~HTTPRequestTimer();
  HTTPRequestTimer(const HTTPRequestTimer&) = delete;
  HTTPRequestTimer& operator=(const HTTPRequestTimer&) = delete;

 private:
  std::chrono::steady_clock::time_point started_;
};

void updateCheck(UpdateOutcome outcome);

// Everything at one moment, for the exposition.
struct Snapshot {
  std::string_view version;
  double startTimeSeconds = 0;
  bool connected = false;
  bool authenticated = false;
  uint64_t connectionAttempts = 0, reconnects = 0, authFailures = 0;
  std::array<uint64_t, kReceivedTypes.size()> receivedMessages{}, receivedBytes{};
  std::array<uint64_t, kSentTypes.size()> sentMessages{}, sentBytes{};
  std::array<uint64_t, kSessionKinds> openSessions{};  // read from the registries at scrape
  std::array<uint64_t, kHTTPResults.size()> httpResults{};
  std::array<uint64_t, kDurationBuckets.size() + 1> durationBuckets{};  // per bucket, not cumulative; last is +Inf
  double durationSumSeconds = 0;
  std::array<std::array<uint64_t, 2>, kSessionKinds> relayBytes{};  // [kind][direction]
  std::array<uint64_t, kUpdateOutcomes.size()> updateChecks{};
};
Snapshot snapshot();

// Prometheus text exposition format 0.0.4.
std::string render(const Snapshot& s);

}  // namespace corvane::metrics
