#include "update/checks.hpp"

#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>

#include "common/serial_executor.hpp"
#include "common/trim_space.hpp"
#include "log/log.hpp"
#include "metrics/metrics.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "tunnel/context.hpp"
#include "update/download.hpp"
#include "update/executable_path.hpp"
#include "update/manifest.hpp"
#include "update/plan.hpp"
#include "update/replace.hpp"
#include "update/verify.hpp"

namespace corvane::update {
namespace asio = boost::asio;
namespace {

constexpr std::chrono::nanoseconds kDefaultPeriod = std::chrono::hours(24 * 7);
// Far beyond any sensible period, yet steady_clock::now() + it cannot overflow.
constexpr int64_t kMaxPeriodMinutes = int64_t{100} * 365 * 24 * 60;

// The agent's own HTTP client, one per exchange: an overall time limit of
// request_timeout_seconds, no redirects, the proxy from the environment.
std::unique_ptr<net::HTTPClient> agentHTTPClient(const tunnel::AgentContext& agent,
                                                 asio::any_io_executor executor) {
  net::ClientOptions options;
  options.timeout = std::chrono::seconds(agent.cfg().RequestTimeoutSeconds);
  options.useEnvironmentProxy = true;
  return net::makeHTTP1Client(std::move(executor), options);
}

// Registers a client as the request in flight for as long as it lives.
class ActiveClient {
 public:
  ActiveClient(CheckContext& ctx, std::unique_ptr<net::HTTPClient> client)
      : ctx_(ctx), client_(std::move(client)) {
    ctx_.setActiveClient(client_.get());
  }
  ~ActiveClient() { ctx_.setActiveClient(nullptr); }
  ActiveClient(const ActiveClient&) = delete;
  ActiveClient& operator=(const ActiveClient&) = delete;
  net::HTTPClient& operator*() { return *client_; }
  net::HTTPClient* operator->() { return client_.get(); }

 private:
  CheckContext& ctx_;
  std::unique_ptr<net::HTTPClient> client_;
};

// The temporary download goes on every way out of the check, once it exists.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  ~RemoveOnExit() { removeNow(); }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  void removeNow() {
    if (!path_.empty()) ::unlink(path_.c_str());  // a failure to remove is of no consequence
    path_.clear();
  }

 private:
  std::string path_;
};

// Counts the check once it ends: as failed unless it says otherwise.
struct CheckOutcome {
  metrics::UpdateOutcome value = metrics::UpdateOutcome::failed;
  ~CheckOutcome() { metrics::updateCheck(value); }
};

// Reads the manifest from the body, stopping once its first JSON value is complete.
asio::awaitable<Result<Manifest>> readManifest(net::HTTPClient& client) {
  ManifestDecoder decoder;
  std::array<char, 16 * 1024> buffer;
  while (!decoder.complete()) {
    Result<size_t> n = co_await client.readSome(buffer);
    if (!n) co_return n.error();
    if (*n == 0) break;
    if (Status s = decoder.feed(std::string_view(buffer.data(), *n)); !s) co_return s.error();
  }
  co_return decoder.finish();
}

// The download address for a log line, with any password masked.
std::string redactedURL(const std::string& url) {
  auto parsed = net::parseURL(url);
  return parsed ? parsed->redacted() : url;
}

// Fetches the build beside the executable, verifies it and swaps it
// in, then exits for the service manager to start it. Blocking file calls are
// fine: only the start-up check gets here, before any connection exists.
asio::awaitable<void> applyUpdate(tunnel::AgentContext& agent, const std::string& reason, const Plan& plan,
                                  const std::string& currentVersion, CheckContext& ctx,
                                  CheckOutcome& outcome) {
  outcome.value = metrics::UpdateOutcome::applyFailed;
  auto exe = ResolveExecutablePath();
  if (!exe) {
    log::logf("update apply skipped ({}): resolve executable failed: {}", reason, exe.error().message);
    co_return;
  }
  std::string tempPath = TempDownloadPath(*exe);
  // The download stays open from here on: the bytes verified are the bytes
  // installed, whatever happens to the path meanwhile.
  Result<UniqueFd> download = Error("");
  {
    ActiveClient client(ctx, agentHTTPClient(agent, co_await asio::this_coro::executor));
    download = co_await downloadToOpenFile(&*client, plan.URL, tempPath);
  }
  if (!download) {
    log::logf("update apply skipped ({}): download failed: {}", reason, download.error().message);
    co_return;
  }
  RemoveOnExit temp(tempPath);
  if (Status s = VerifySHA256(download->get(), tempPath, plan.SHA256); !s) {
    log::logf("update apply skipped ({}): sha256 verify failed: {}", reason, s.error().message);
    co_return;
  }
  if (Status s = ApplyReplacement(*exe, download->get(), tempPath); !s) {
    log::logf("update apply skipped ({}): replacement failed: {}", reason, s.error().message);
    co_return;
  }
  log::logf("update applied ({}): current={} target={}; exiting for service restart", reason, currentVersion,
            plan.TargetVersion);
  temp.removeNow();
  metrics::updateCheck(metrics::UpdateOutcome::applied);
  // No connection exists yet and nothing needs flushing: log lines are written at once.
  std::_Exit(0);
}

class PeriodicTask final : public PeriodicUpdateChecks, public std::enable_shared_from_this<PeriodicTask> {
 public:
  PeriodicTask(std::shared_ptr<tunnel::AgentContext> agent, std::chrono::nanoseconds period)
      : agent_(std::move(agent)),
        period_(period),
        strand_(serialExecutor(agent_->executor())),
        timer_(strand_) {}

  void start() {
    asio::co_spawn(
        strand_, [self = shared_from_this()] { return self->loop(); }, asio::detached);
  }

  void stop() override {
    ctx_.cancel();
    asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
  }

 private:
  asio::awaitable<void> loop() {
    auto tick = std::chrono::steady_clock::now() + period_;
    while (!ctx_.cancelled()) {
      timer_.expires_at(tick);
      boost::system::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ctx_.cancelled()) break;
      co_await checkForUpdateOnce(*agent_, std::string(kPeriodicReason), ctx_);
      tick = nextPeriodicTick(tick, std::chrono::steady_clock::now(), period_);
    }
  }

  std::shared_ptr<tunnel::AgentContext> agent_;
  const std::chrono::nanoseconds period_;
  asio::any_io_executor strand_;  // a serialExecutor()
  asio::steady_timer timer_;  // touched only on strand_
  CheckContext ctx_;
};

// Returned when updates are disabled: there is nothing to stop.
struct NoPeriodicChecks final : PeriodicUpdateChecks {
  void stop() override {}
};

}  // namespace

void CheckContext::cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  if (active_ != nullptr) active_->cancel();
}

bool CheckContext::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

void CheckContext::setActiveClient(net::HTTPClient* client) {
  std::lock_guard lock(mu_);
  active_ = client;
  if (cancelled_ && active_ != nullptr) active_->cancel();
}

asio::awaitable<void> checkForUpdateOnce(tunnel::AgentContext& agent, std::string reason) {
  CheckContext never;
  co_await checkForUpdateOnce(agent, std::move(reason), never);
}

asio::awaitable<void> checkForUpdateOnce(tunnel::AgentContext& agent, std::string reason, CheckContext& ctx) {
  const auto& cfg = agent.cfg();
  const bool startup = reason == kStartupReason;
  if (!cfg.AutoUpdateEnabled) {
    agent.debugf("auto update disabled");
    co_return;
  }
  if (startup && !cfg.AutoUpdateOnStart) {
    agent.debugf("auto update on start disabled");
    co_return;
  }
  CheckOutcome outcome;
  if (trimUnicodeSpace(cfg.UpdateManifestURL).empty()) {
    log::logf("update check skipped ({}): update_manifest_url is empty", reason);
    co_return;
  }
  auto url = net::parseURL(cfg.UpdateManifestURL);
  if (!url) {
    log::logf("update check skipped ({}): build request failed: {}", reason, url.error().message);
    co_return;
  }
  net::Request request;
  request.url = std::move(url).value();

  Result<Manifest> manifest = Error("");
  {
    // The response, and its connection, go when this block ends.
    ActiveClient client(ctx, agentHTTPClient(agent, co_await asio::this_coro::executor));
    auto head = co_await client->send(std::move(request));
    if (!head) {
      log::logf("update check skipped ({}): fetch manifest failed: {}", reason, head.error().message);
      co_return;
    }
    if (head->status < 200 || head->status > 299) {
      log::logf("update check skipped ({}): manifest status={}", reason, head->status);
      co_return;
    }
    manifest = co_await readManifest(*client);
  }
  if (!manifest) {
    log::logf("update check skipped ({}): decode manifest failed: {}", reason, manifest.error().message);
    co_return;
  }

  const std::string current = agent.runtimeVersion();
  auto plan = BuildPlan(current, cfg.AutoUpdateChannel, cfg.DisableForceUpdate, &*manifest);
  if (!plan) {
    log::logf("update check skipped ({}): build plan failed: {}", reason, plan.error().message);
    co_return;
  }
  if (!plan->UpdateAvailable) {
    outcome.value = metrics::UpdateOutcome::upToDate;
    log::logf("update check ({}): current={} latest={} status=up_to_date", reason, current,
              plan->TargetVersion);
    co_return;
  }
  log::logf("update available ({}): current={} latest={} channel={} platform={} url={}", reason, current,
            plan->TargetVersion, cfg.AutoUpdateChannel, plan->Platform, redactedURL(plan->URL));
  if (plan->ForceRequired) {
    log::logf("update notice ({}): current version {} is below min_supported_version {}", reason, current,
              plan->MinSupportedVersion);
  }
  outcome.value = metrics::UpdateOutcome::available;
  if (!startup) {
    log::logf("update apply skipped ({}): periodic checks stay in notify-only mode", reason);
    co_return;
  }
  if (!agent.allowAutoUpdateApply()) {
    log::logf("update apply skipped ({}): auto apply disabled for current run mode", reason);
    co_return;
  }
  co_await applyUpdate(agent, reason, *plan, current, ctx, outcome);
}

std::shared_ptr<PeriodicUpdateChecks> startPeriodicUpdateChecks(tunnel::AgentContext& agent) {
  return startPeriodicUpdateChecks(agent, periodicCheckPeriod(agent.cfg().UpdateCheckIntervalMinutes));
}

std::shared_ptr<PeriodicUpdateChecks> startPeriodicUpdateChecks(tunnel::AgentContext& agent,
                                                                std::chrono::nanoseconds period) {
  if (!agent.cfg().AutoUpdateEnabled) return std::make_shared<NoPeriodicChecks>();
  auto task = std::make_shared<PeriodicTask>(agent.share(), period);
  task->start();
  return task;
}

std::chrono::nanoseconds periodicCheckPeriod(int64_t minutes) {
  if (minutes <= 0) return kDefaultPeriod;
  return std::chrono::minutes(std::min(minutes, kMaxPeriodMinutes));
}

std::chrono::steady_clock::time_point nextPeriodicTick(std::chrono::steady_clock::time_point tick,
                                                       std::chrono::steady_clock::time_point now,
                                                       std::chrono::nanoseconds period) {
  auto next = tick + period;
  if (next > now) return next;
  // One check is due at once; the other periods that passed meanwhile are dropped.
  auto missed = (now - next) / period;
  return next + missed * period;
}

}  // namespace corvane::update
