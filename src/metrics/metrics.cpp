/*
 * Keeps the agent's counters in one process-wide Registry of atomics; each recording call is a
 * relaxed add or a store on it. The Registry is built while this file's globals are initialized,
 * so its start time is taken at start-up. snapshot() copies each counter with its own relaxed
 * load, so values read under traffic may come from slightly different moments. Message and result
 * names map to slots through the header's fixed lists, and unknown names go to the last slot.
 */
#include "metrics/metrics.hpp"

#include <atomic>

#include <fmt/format.h>

#include "common/build_version.hpp"

namespace corvane::metrics {
namespace {

using Counter = std::atomic<uint64_t>;

// Counters written by different threads sit on their own cache lines.
struct alignas(64) PaddedCounter {
  Counter value{0};
};

struct Registry {
  const double startTimeSeconds =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::atomic<bool> connected{false}, authenticated{false};
  Counter connectionAttempts{0}, authFailures{0};
  // The per-type control message counters are padded; the HTTP, duration and update arrays below
  // are not.
  std::array<PaddedCounter, kReceivedTypes.size()> receivedMessages, receivedBytes;
  std::array<PaddedCounter, kSentTypes.size()> sentMessages, sentBytes;
  std::array<Counter, kHTTPResults.size()> httpResults{};
  // Has one slot past kDurationBuckets for requests slower than the last bound.
  std::array<Counter, kDurationBuckets.size() + 1> durationBuckets{};
  // Kept in whole microseconds; snapshot() converts it to seconds.
  Counter durationSumMicros{0};
  std::array<std::array<PaddedCounter, 2>, kSessionKinds> relayBytes;
  std::array<Counter, kUpdateOutcomes.size()> updateChecks{};
};

Registry& registry() {
  static Registry r;
  return r;
}
// Taken at start-up, not at the first scrape.
[[maybe_unused]] const Registry& startedAtLoad = registry();

// Relaxed order suffices because each counter stands alone and nothing else is read or published
// through it.
void add(Counter& c, uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }
uint64_t load(const Counter& c) { return c.load(std::memory_order_relaxed); }

size_t httpResultIndex(std::string_view result) {
  for (size_t i = 0; i < kHTTPResults.size(); ++i) {
    if (kHTTPResults[i] == result) return i;
  }
  return kHTTPResults.size() - 1;
}

}  // namespace

// Matches the exact bytes {"type":" with no spaces, so {"type":"auth",... yields auth. Any other
// line yields an empty view, which typeIndex counts as other.
std::string_view typeOfEncoded(std::string_view line) {
  constexpr std::string_view kPrefix = R"({"type":")";
  if (!line.starts_with(kPrefix)) return {};
  line.remove_prefix(kPrefix.size());
  return line.substr(0, line.find('"'));
}

void controlConnectionAttempt() { add(registry().connectionAttempts); }
void controlConnected() { registry().connected = true; }
void controlAuthenticated() { registry().authenticated = true; }
void controlAuthFailed() { add(registry().authFailures); }
// Clears authenticated too, so /ready turns to 503 as soon as the connection drops.
void controlDisconnected() {
  registry().authenticated = false;
  registry().connected = false;
}
bool authenticated() { return registry().authenticated.load(); }

void controlMessageReceived(std::string_view type, size_t bytes) {
  size_t i = typeIndex(kReceivedTypes, type);
  add(registry().receivedMessages[i].value);
  add(registry().receivedBytes[i].value, bytes);
}

// The byte count is the length of the whole encoded line.
void controlMessageSent(std::string_view encodedLine) {
  size_t i = typeIndex(kSentTypes, typeOfEncoded(encodedLine));
  add(registry().sentMessages[i].value);
  add(registry().sentBytes[i].value, encodedLine.size());
}

void relayBytes(SessionKind kind, Direction direction, size_t bytes) {
  add(registry().relayBytes[static_cast<size_t>(kind)][static_cast<size_t>(direction)].value, bytes);
}

void httpRequestResult(int status) {
  if (status < 100 || status > 599) {
    add(registry().httpResults.back());
    return;
  }
  // Maps a status to its class: 404 gives index 3, "4xx"; codes outside 100..599 count as other.
  add(registry().httpResults[static_cast<size_t>(status / 100 - 1)]);
}

void httpRequestResult(std::string_view errorCode) { add(registry().httpResults[httpResultIndex(errorCode)]); }

HTTPRequestTimer::~HTTPRequestTimer() {
  auto elapsed = std::chrono::steady_clock::now() - started_;
  double seconds = std::chrono::duration<double>(elapsed).count();
  size_t bucket = 0;
  while (bucket < kDurationBuckets.size() && seconds > kDurationBuckets[bucket]) ++bucket;
  Registry& r = registry();
  add(r.durationBuckets[bucket]);
  add(r.durationSumMicros,
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()));
}

void updateCheck(UpdateOutcome outcome) { add(registry().updateChecks[static_cast<size_t>(outcome)]); }

Snapshot snapshot() {
  const Registry& r = registry();
  Snapshot s;
  s.version = buildVersion();
  s.startTimeSeconds = r.startTimeSeconds;
  s.connected = r.connected.load();
  s.authenticated = r.authenticated.load();
  s.connectionAttempts = load(r.connectionAttempts);
  // Every dial but the first is a reconnect; zero attempts give zero reconnects instead of an
  // unsigned wrap.
  s.reconnects = s.connectionAttempts > 0 ? s.connectionAttempts - 1 : 0;
  s.authFailures = load(r.authFailures);
  for (size_t i = 0; i < kReceivedTypes.size(); ++i) {
    s.receivedMessages[i] = load(r.receivedMessages[i].value);
    s.receivedBytes[i] = load(r.receivedBytes[i].value);
  }
  for (size_t i = 0; i < kSentTypes.size(); ++i) {
    s.sentMessages[i] = load(r.sentMessages[i].value);
    s.sentBytes[i] = load(r.sentBytes[i].value);
  }
  for (size_t i = 0; i < kHTTPResults.size(); ++i) s.httpResults[i] = load(r.httpResults[i]);
  for (size_t i = 0; i < s.durationBuckets.size(); ++i) s.durationBuckets[i] = load(r.durationBuckets[i]);
  s.durationSumSeconds = static_cast<double>(load(r.durationSumMicros)) / 1e6;
  for (size_t k = 0; k < kSessionKinds; ++k) {
    for (size_t d = 0; d < 2; ++d) s.relayBytes[k][d] = load(r.relayBytes[k][d].value);
  }
  for (size_t i = 0; i < kUpdateOutcomes.size(); ++i) s.updateChecks[i] = load(r.updateChecks[i]);
  return s;
}

}  // namespace corvane::metrics
