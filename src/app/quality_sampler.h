// The quality sampler: a steady trickle of echoes (one a second by default) to the gateway
// and to the first public ping target, gathered into windows of a minute per target that
// go to LineQuality when they close. Each target has a task and an echo engine of its own,
// so its own identifier (on Linux the socket's) and its own sequence numbers; answers are
// paired with requests by sequence number and data, so a late, duplicate or reordered
// answer is counted as such and never taken for another echo's.
#pragma once

#include "app/internal/task_group.h"
#include "app/line_quality.h"
#include "app/managed.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/log.h"
#include "base/time.h"
#include "base/token.h"
#include "checks/echo.h"
#include "checks/echo_window.h"
#include "platform/network_inspector.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace corvane::app {

// One target's echoes: what was sent, what came back for it, and the figures of the echoes
// sent before a time. No clock or thread of its own.
class QualityLane {
 public:
  // Echoes go through `engine` and carry `payload`; an answer later than `answer_limit`
  // after its request is late, and so counts as lost.
  QualityLane(checks::EchoEngine& engine, std::vector<uint8_t> payload, Duration answer_limit);

  // Sends the next echo to `target`, which must be the target of every echo since the last
  // reset. Fails only when the host refuses echoes to it (ErrUnsupported in the chain); an
  // echo that could not leave otherwise counts as lost, as sent at `now`.
  [[nodiscard]] Expected<void> send(const IpAddr& target, MonoTime now);
  // Takes an answer: an echo reply from the target with the lane's data and the sequence
  // number of an echo it still holds. Everything else is foreign.
  void take(const checks::EchoEvent& event);
  // Removes the echoes sent before `end`, with everything that came back for them, and
  // returns their figures.
  [[nodiscard]] checks::EchoFigures close(MonoTime end);
  // Forgets every echo (the target changed); sequence numbers go on.
  void reset();

  // Echoes held: sent, and not yet closed into a window.
  size_t held() const { return echoes_.size(); }
  int64_t foreign() const { return foreign_; }

 private:
  struct Echo {
    uint16_t seq = 0;
    checks::EchoTrace trace{};
  };

  checks::EchoEngine& engine_;
  const std::vector<uint8_t> payload_;
  const Duration answer_limit_;
  IpAddr target_{};
  uint16_t next_seq_ = 1;
  std::deque<Echo> echoes_;  // in the order sent
  int64_t foreign_ = 0;
};

class QualitySampler {
 public:
  using OpenEngine = std::function<Expected<std::unique_ptr<checks::EchoEngine>>()>;

  struct Options {
    // How long a window lasts.
    Duration window{std::chrono::minutes(1)};
    // An answer later than this counts as lost (and late, when it comes at all).
    Duration answer_limit{std::chrono::seconds(1)};
    // checks::OpenEchoEngine when unset.
    OpenEngine open_engine{};
  };

  // The rate and thresholds come from `managed`, read afresh for every echo and window; the
  // gateway from `inspector` and the public target from `managed`'s runner, both at the
  // start of each window.
  QualitySampler(const ManagedConfig& managed,
                 std::shared_ptr<const platform::NetworkInspector> inspector, LineQuality& line,
                 Logger log, Options options);

  // Starts one task for the gateway and one for the public target.
  void start(const Spawn& spawn);

  enum class Role { kGateway, kPublic };
  // One target's task: sends, reads answers and closes windows until `token` ends, or for
  // good when the host refuses unprivileged echoes. Runs on `token`'s clock.
  void loop(const Token& token, Role role);

 private:
  // The target of `role` now; unset when there is none.
  std::optional<IpAddr> target(const Token& token, Role role) const;
  // Samples through `engine` until the token ends or the engine fails; false when the
  // failure is for good.
  bool sample(const Token& token, Role role, checks::EchoEngine& engine);

  const ManagedConfig& managed_;
  const std::shared_ptr<const platform::NetworkInspector> inspector_;
  LineQuality& line_;
  const Logger log_;
  const Options opts_;
};

}  // namespace corvane::app
