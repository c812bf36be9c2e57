/*
 * Two tasks, one per role, each open an echo engine, sample through it and open a new one after a
 * pause when it fails. The sampling loop sends echoes at the configured rate, waits on the engine
 * until its next step is due, and hands the answers to a lane. The lane pairs them with the echoes
 * it holds, and once a window's grace is over the loop takes the figures out and passes them to
 * LineQuality. A lane lives inside one sampling call, so a single task touches it and it needs no
 * lock.
 */
#include "app/quality_sampler.h"

#include "base/errors.h"
#include "base/random.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

namespace corvane::app {
namespace {

constexpr size_t kPayloadSize = 16;
// How long the task waits before opening an engine again after a failure that may pass.
constexpr Duration kReopenWait = std::chrono::seconds(60);

std::string_view roleText(QualitySampler::Role role) {
  return role == QualitySampler::Role::kGateway ? "gateway" : "public target";
}

}  // namespace

QualityLane::QualityLane(checks::EchoEngine& engine, std::vector<uint8_t> payload,
                         Duration answer_limit)
    : engine_(engine), payload_(std::move(payload)), answer_limit_(answer_limit) {}

Expected<void> QualityLane::send(const IpAddr& target, MonoTime now) {
  // Unmapped here and again in take, so that an IPv4 address and its IPv6-mapped form compare
  // equal when the answer comes.
  target_ = target.Unmap();
  const uint16_t seq = next_seq_++;
  // Zero is skipped when the counter wraps: 65535 is followed by 1.
  if (next_seq_ == 0) next_seq_ = 1;
  auto at = engine_.Send(checks::EchoRequest{
      .target = target_, .seq = seq, .data = payload_, .timeout = answer_limit_});
  if (!at) {
    // Nothing is held for a refused echo, so a refusal never counts as loss; its sequence number
    // is used up all the same.
    if (Is(at.error(), ErrUnsupported)) return Unexpected(at.error());
    // Never on the wire, so never answered: lost, with a deadline that has passed.
    echoes_.push_back(Echo{.seq = seq, .trace = {.sent = now, .deadline = now}});
    return {};
  }
  // The deadline runs from the engine's own send time, not from `now`, so time spent before the
  // echo left does not shorten the wait for its answer.
  echoes_.push_back(
      Echo{.seq = seq, .trace = {.sent = *at, .deadline = DeadlineAfter(*at, answer_limit_)}});
  return {};
}

void QualityLane::take(const checks::EchoEvent& e) {
  if (e.kind != checks::EchoAnswer::kReply || e.target.Unmap() != target_ ||
      !std::ranges::equal(e.data, payload_)) {
    ++foreign_;
    return;
  }
  // The newest echo with that number: sequence numbers wrap only after 65535 echoes, far
  // more than a lane holds.
  auto it = std::find_if(echoes_.rbegin(), echoes_.rend(),
                         [&](const Echo& echo) { return echo.seq == e.seq; });
  if (it == echoes_.rend()) {
    ++foreign_;
    return;
  }
  // The echo stays held after its first answer, so a second one still finds it and can be counted
  // as a duplicate. Lateness is not judged here; the trace keeps both the deadline and the arrival
  // times.
  it->trace.arrivals.push_back(e.received);
}

checks::EchoFigures QualityLane::close(MonoTime end) {
  std::vector<checks::EchoTrace> train;
  // The deque is in send order, so the first echo at or after `end` stops the loop. With `end` at
  // 60 s, echoes sent at 60 s and 61 s stay for the next window.
  while (!echoes_.empty() && echoes_.front().trace.sent < end) {
    train.push_back(std::move(echoes_.front().trace));
    echoes_.pop_front();
  }
  checks::EchoWindow window;
  window.Add(train);
  return window.Figures();
}

void QualityLane::reset() { echoes_.clear(); }

QualitySampler::QualitySampler(const ManagedConfig& managed,
                               std::shared_ptr<const platform::NetworkInspector> inspector,
                               LineQuality& line, Logger log, Options options)
    : managed_(managed),
      inspector_(std::move(inspector)),
      line_(line),
      log_(std::move(log)),
      opts_(std::move(options)) {}

void QualitySampler::start(const Spawn& spawn) {
  // Both tasks keep `this`, so the sampler must outlive them.
  spawn([this](const Token& t) { loop(t, Role::kGateway); });
  spawn([this](const Token& t) { loop(t, Role::kPublic); });
}

std::optional<IpAddr> QualitySampler::target(const Token& token, Role role) const {
  if (role == Role::kGateway) {
    auto route = inspector_->DefaultRoute(token);
    // A failed lookup and a route without a gateway address both give no target; the sampling loop
    // then idles and asks again at the end of the window.
    if (!route || route->gateway == IpAddr()) return std::nullopt;
    return route->gateway;
  }
  const auto& targets = managed_.runner()->cfg().ping_targets;
  if (targets.empty()) return std::nullopt;
  return targets.front();
}

void QualitySampler::loop(const Token& token, Role role) {
  while (!token.Done()) {
    auto engine = opts_.open_engine ? opts_.open_engine() : checks::OpenEchoEngine();
    if (!engine) {
      if (Is(engine.error(), ErrUnsupported)) {
        log_.Warn()
            .Str("target", roleText(role))
            .Err(engine.error())
            .Msg("line-quality sampler unsupported on this host; not sampling");
        return;
      }
      log_.Error().Str("target", roleText(role)).Err(engine.error()).Msg("line-quality sampler");
      if (!token.SleepFor(kReopenWait)) return;
      continue;
    }
    // False comes back only once the token has ended. True means that the payload or the engine
    // failed, and the next pass opens a new engine after the wait.
    if (!sample(token, role, **engine)) return;
    if (!token.SleepFor(kReopenWait)) return;
  }
}

bool QualitySampler::sample(const Token& token, Role role, checks::EchoEngine& engine) {
  std::vector<uint8_t> payload(kPayloadSize);
  if (auto ok = SecureRandom(payload); !ok) {
    log_.Error().Err(ok.error()).Msg("line-quality sampler");
    return true;
  }
  // Lane and windows belong to this call, so when the engine fails the unfinished window is
  // dropped, not reported from a part of its echoes.
  QualityLane lane(engine, std::move(payload), opts_.answer_limit);
  const Clock& clock = token.clock();
  const checks::Type type = role == Role::kGateway ? checks::Type::kGateway : checks::Type::kICMP;
  // A window closes this long after its end, so that its last echoes have had their time
  // and a late answer (up to twice the limit) can still be told from a lost one.
  const Duration grace = 2 * opts_.answer_limit;

  std::optional<IpAddr> target = this->target(token, role);
  bool refused = false;  // the host refused echoes to `target`
  MonoTime window_end = DeadlineAfter(clock.Now(), opts_.window);
  MonoTime next_send = clock.Now();
  // The window that ended and is waiting for its last answers.
  std::optional<MonoTime> closing_end;
  std::string closing_target;

  while (!token.Done()) {
    const QualitySettings settings = managed_.quality();
    MonoTime now = clock.Now();
    // This comes before the window roll below, which overwrites `closing_end`. If a long pause
    // makes both due in one pass, the older window is still reported first.
    if (closing_end && now >= DeadlineAfter(*closing_end, grace)) {
      const checks::EchoFigures figures = lane.close(*closing_end);
      log_.Debug()
          .Str("target", closing_target)
          .Int64("echo_sent", figures.sent)
          .Int64("late", figures.late)
          .Int64("duplicate", figures.duplicate)
          .Int64("reordered", figures.reordered)
          .Str("loss_pct", checks::FormatLossPct(figures.loss_pct))
          .Str("rtt_p50_ms", checks::FormatQualityMs(figures.rtt_p50))
          .Str("rtt_p95_ms", checks::FormatQualityMs(figures.rtt_p95))
          .Str("jitter_ms", checks::FormatQualityMs(figures.jitter))
          .Msg("line quality window");
      line_.closed(closing_target, type, figures, settings.thresholds, clock.WallNow());
      closing_end.reset();
    }
    if (now >= window_end) {
      // Without a target, or with one that refuses echoes, no window is reported, so neither looks
      // like total loss. At a rate of zero windows still close, with no echoes in them.
      if (target && !refused) {
        closing_end = window_end;
        closing_target = target->ToString();
      }
      // After a stall (a suspended host) the next window starts now, not in the past.
      window_end = DeadlineAfter(std::max(window_end, now - opts_.window), opts_.window);
      // The lane accepts answers from one target only, so the old target's echoes would all turn
      // into losses. They are dropped, along with the window that has just ended. A refusal is
      // forgotten only here, so a refusing target is not tried again through this engine until the
      // target changes.
      if (auto next = this->target(token, role); next != target) {
        lane.reset();
        closing_end.reset();
        target = next;
        refused = false;
      }
    }
    const bool sending = target && !refused && settings.rate_per_second > 0;
    if (sending && now >= next_send) {
      if (auto sent = lane.send(*target, now); !sent) {
        refused = true;
        lane.reset();
        log_.Warn()
            .Str("target", target->ToString())
            .Err(sent.error())
            .Msg("line-quality sampler: echoes to this target unsupported; not sampling it");
      }
      const Duration interval = std::chrono::duration_cast<Duration>(
          std::chrono::duration<double>(1.0 / settings.rate_per_second));
      // Counting from the planned time keeps the beat: at one a second, an echo due at 10 s but
      // sent at 10.3 s is followed by one at 11 s. The lower bound limits catching up: if the echo
      // due at 10 s leaves at 50 s, one more is due at once and the next at 51 s, instead of a
      // burst of forty.
      next_send = DeadlineAfter(std::max(next_send, now - interval), interval);
    }
    // While nothing is sent the schedule moves along with the clock, so sending resumes without a
    // backlog.
    if (!sending) next_send = now;

    // Sleep until the earliest thing due. With sending off that can be the window's end, so a rate
    // raised from zero may take up to a window to be noticed.
    MonoTime wake = window_end;
    if (sending) wake = std::min(wake, next_send);
    if (closing_end) wake = std::min(wake, DeadlineAfter(*closing_end, grace));
    auto events = engine.Receive(token, wake);
    if (!events) {
      // The end of the token can surface as a receive error, so it is checked first; an ordinary
      // stop is then neither logged as a failure nor retried.
      if (token.Done()) return false;
      log_.Error().Err(events.error()).Msg("line-quality sampler: receive");
      return true;
    }
    for (const checks::EchoEvent& e : *events) lane.take(e);
  }
  return false;
}

}  // namespace corvane::app
