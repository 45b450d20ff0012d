// The Prometheus text exposition (format 0.0.4) of a snapshot.
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "metrics/metrics.hpp"

namespace corvane::metrics {
namespace {

// Indexed by SessionKind, so this order must follow that enum: ws, tcp, grpc.
constexpr std::array<std::string_view, kSessionKinds> kKindNames = {"ws", "tcp", "grpc"};
// Indexed by Direction: toTarget first, then fromTarget.
constexpr std::array<std::string_view, 2> kDirectionNames = {"to_target", "from_target"};
// The answers that open a session of each kind.
constexpr std::array<std::string_view, kSessionKinds> kOpenOKTypes = {"ws_open_ok", "tcp_open_ok",
                                                                      "grpc_stream_open_ok"};

// Appends exposition lines to one string; take() hands that string over once all families are
// written.
class Writer {
 public:
  // Writes the HELP and TYPE lines that must come before a family's samples.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(out(), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  }
  void sample(std::string_view name, uint64_t value) { fmt::format_to(out(), "{} {}\n", name, value); }
  // Used for the start time and the histogram sum, which are not whole numbers.
  void sample(std::string_view name, double value) { fmt::format_to(out(), "{} {}\n", name, value); }
  // Doubled braces are literal braces in fmt: with name x, labels type="auth" and value 3, this
  // writes x{type="auth"} 3.
  void labelled(std::string_view name, std::string_view labels, uint64_t value) {
    fmt::format_to(out(), "{}{{{}}} {}\n", name, labels, value);
  }
  std::string take() { return std::move(text_); }

 private:
  std::back_insert_iterator<std::string> out() { return std::back_inserter(text_); }
  std::string text_;
};

// A label value with \, " and line feeds escaped as the format asks.
std::string escapeLabel(std::string_view value) {
  // For example, a"b becomes a\"b, and a line feed becomes the two characters \n.
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '"') out.push_back('\\');
    if (c == '\n') {
      out.append("\\n");
      continue;
    }
    out.push_back(c);
  }
  return out;
}

// Writes one sample per entry of types, labelled type="name", with the value read at the same
// index; values must have at least N entries.
template <size_t N, class Values>
void byType(Writer& w, std::string_view name, const std::array<std::string_view, N>& types, const Values& values) {
  for (size_t i = 0; i < N; ++i) w.labelled(name, fmt::format("type=\"{}\"", types[i]), values[i]);
}

}  // namespace

// Writes every family in a fixed order, HELP and TYPE first, then its samples. Only the version
// label can hold text outside the fixed name sets, so it alone is escaped.
std::string render(const Snapshot& s) {
  Writer w;
  w.family("corvane_build_info", "gauge", "Version of the running agent; the value is always 1.");
  w.labelled("corvane_build_info", fmt::format("version=\"{}\"", escapeLabel(s.version)), 1);
  w.family("corvane_process_start_time_seconds", "gauge", "Start time of the process since the Unix epoch.");
  w.sample("corvane_process_start_time_seconds", s.startTimeSeconds);

  w.family("corvane_control_connected", "gauge", "1 while the control connection to the gateway is open.");
  // A bool matches both sample overloads equally and would be ambiguous; uint64_t{} picks the
  // integer overload and writes 0 or 1.
  w.sample("corvane_control_connected", uint64_t{s.connected});
  w.family("corvane_control_authenticated", "gauge", "1 while the gateway has accepted the agent's token.");
  w.sample("corvane_control_authenticated", uint64_t{s.authenticated});
  w.family("corvane_control_connection_attempts_total", "counter", "Dials of the gateway.");
  w.sample("corvane_control_connection_attempts_total", s.connectionAttempts);
  w.family("corvane_control_reconnects_total", "counter", "Dials of the gateway after the first one.");
  w.sample("corvane_control_reconnects_total", s.reconnects);
  w.family("corvane_control_auth_failures_total", "counter", "Authentications the gateway rejected.");
  w.sample("corvane_control_auth_failures_total", s.authFailures);

  w.family("corvane_control_messages_received_total", "counter", "Messages read from the gateway, by type.");
  byType(w, "corvane_control_messages_received_total", kReceivedTypes, s.receivedMessages);
  w.family("corvane_control_received_bytes_total", "counter", "Bytes of the messages read from the gateway, by type.");
  byType(w, "corvane_control_received_bytes_total", kReceivedTypes, s.receivedBytes);
  w.family("corvane_control_messages_sent_total", "counter", "Messages written to the gateway, by type.");
  byType(w, "corvane_control_messages_sent_total", kSentTypes, s.sentMessages);
  w.family("corvane_control_sent_bytes_total", "counter", "Bytes of the messages written to the gateway, by type.");
  byType(w, "corvane_control_sent_bytes_total", kSentTypes, s.sentBytes);

  w.family("corvane_sessions_open", "gauge", "Relay sessions open now, by kind.");
  for (size_t k = 0; k < kSessionKinds; ++k) {
    w.labelled("corvane_sessions_open", fmt::format("kind=\"{}\"", kKindNames[k]), s.openSessions[k]);
  }
  w.family("corvane_sessions_opened_total", "counter", "Relay sessions opened, by kind.");
  for (size_t k = 0; k < kSessionKinds; ++k) {
    // Opened sessions are counted as the open_ok answers sent: for tcp, kOpenOKTypes[1] is
    // "tcp_open_ok", which sits at index 8 of kSentTypes.
    w.labelled("corvane_sessions_opened_total", fmt::format("kind=\"{}\"", kKindNames[k]),
               s.sentMessages[typeIndex(kSentTypes, kOpenOKTypes[k])]);
  }

  w.family("corvane_http_requests_total", "counter",
           "Forwarded HTTP requests, by result: the status class or the error code answered.");
  // Results are indexed in the order kHTTPResults lists them, status classes first.
  for (size_t i = 0; i < kHTTPResults.size(); ++i) {
    w.labelled("corvane_http_requests_total", fmt::format("result=\"{}\"", kHTTPResults[i]), s.httpResults[i]);
  }
  w.family("corvane_http_request_duration_seconds", "histogram",
           "Time from a forwarded HTTP request's arrival to its answer.");
  // The snapshot holds per-bucket counts, but the format wants cumulative ones: per-bucket counts
  // 2, 1, 0 give le="0.005" 2, le="0.01" 3 and le="0.025" 3.
  uint64_t cumulative = 0;
  for (size_t b = 0; b < kDurationBuckets.size(); ++b) {
    cumulative += s.durationBuckets[b];
    w.labelled("corvane_http_request_duration_seconds_bucket", fmt::format("le=\"{}\"", kDurationBuckets[b]),
               cumulative);
  }
  // The loop stopped before the last slot, which holds requests over 60 seconds. Adding it makes
  // cumulative equal every timed request, so +Inf and _count agree.
  cumulative += s.durationBuckets.back();
  w.labelled("corvane_http_request_duration_seconds_bucket", "le=\"+Inf\"", cumulative);
  w.sample("corvane_http_request_duration_seconds_sum", s.durationSumSeconds);
  w.sample("corvane_http_request_duration_seconds_count", cumulative);

  // Six series: each of the three kinds in both directions.
  w.family("corvane_relay_bytes_total", "counter", "Payload bytes relayed in sessions, by kind and direction.");
  for (size_t k = 0; k < kSessionKinds; ++k) {
    for (size_t d = 0; d < 2; ++d) {
      w.labelled("corvane_relay_bytes_total",
                 fmt::format("kind=\"{}\",direction=\"{}\"", kKindNames[k], kDirectionNames[d]), s.relayBytes[k][d]);
    }
  }
  // One series per UpdateOutcome, in the order of kUpdateOutcomes.
  w.family("corvane_update_checks_total", "counter", "Update checks, by outcome.");
  for (size_t i = 0; i < kUpdateOutcomes.size(); ++i) {
    w.labelled("corvane_update_checks_total", fmt::format("outcome=\"{}\"", kUpdateOutcomes[i]), s.updateChecks[i]);
  }
  return w.take();
}

}  // namespace corvane::metrics
