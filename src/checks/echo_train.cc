/*
 * Sends a numbered series of echo requests to one target and gathers the arrival times of the
 * replies to each. RunEchoTrain alternates Train::send, which appends one trace per request, with
 * Train::read, which waits and files replies through the private take. The two meet in traces_,
 * where request n sits at index n - 1. A last read then waits for missing replies before the
 * traces are moved out.
 */
#include "checks/echo_train.h"

#include "base/errors.h"
#include "base/random.h"

#include <fmt/format.h>

#include <algorithm>

namespace corvane::checks {
namespace {

constexpr size_t kPayloadSize = 16;

class Train {
 public:
  // The target is unmapped here because take compares it with the unmapped address of each event.
  Train(EchoEngine& engine, const IpAddr& target, std::vector<uint8_t> payload)
      : engine_(engine), target_(target.Unmap()), payload_(std::move(payload)) {}

  // Sends request number `traces_.size() + 1`.
  Expected<MonoTime> send(Duration answer_limit) {
    const auto seq = static_cast<uint16_t>(traces_.size() + 1);
    auto at = engine_.Send(
        EchoRequest{.target = target_, .seq = seq, .data = payload_, .timeout = answer_limit});
    if (!at) {
      if (Is(at.error(), ErrUnsupported)) return Unexpected(at.error());
      // Never on the wire, so never answered: lost, with a deadline that has passed.
      const MonoTime now = MonoNow();
      // A trace is added even so, to keep numbers and indexes in step: if request 2 fails, the
      // next is still 3.
      traces_.push_back(EchoTrace{.sent = now, .deadline = now});
      return now;
    }
    traces_.push_back(EchoTrace{.sent = *at, .deadline = DeadlineAfter(*at, answer_limit)});
    return *at;
  }

  // Takes answers until `until`, or sooner once every request sent has one and
  // `until_complete` says that is enough.
  Expected<void> read(const Token& token, MonoTime until, bool until_complete) {
    while (!(until_complete && complete())) {
      auto events = engine_.Receive(token, until);
      if (!events) return Unexpected(events.error());
      if (events->empty()) return {};
      for (const EchoEvent& e : *events) take(e);
    }
    return {};
  }

  std::vector<EchoTrace> take() && { return std::move(traces_); }
  size_t sent() const { return traces_.size(); }

 private:
  void take(const EchoEvent& e) {
    // Sequence 0 or one beyond the requests sent so far would index outside traces_.
    if (e.kind != EchoAnswer::kReply || e.target.Unmap() != target_ || e.seq == 0 ||
        e.seq > traces_.size() || !std::ranges::equal(e.data, payload_)) {
      return;
    }
    traces_[e.seq - 1].arrivals.push_back(e.received);
  }

  // A request that failed to send gets no arrival, so the last read then runs to its time limit.
  bool complete() const {
    return std::ranges::all_of(traces_, [](const EchoTrace& t) { return !t.arrivals.empty(); });
  }

  EchoEngine& engine_;
  const IpAddr target_;
  const std::vector<uint8_t> payload_;
  std::vector<EchoTrace> traces_;
};

}  // namespace

Expected<std::vector<EchoTrace>> RunEchoTrain(const Token& token, EchoEngine& engine,
                                              const IpAddr& target,
                                              const EchoTrainOptions& options) {
  // Sequence numbers run from 1 and must not wrap within a train.
  const int count = std::clamp(options.count, 0, 65535);
  std::vector<uint8_t> payload(kPayloadSize);
  if (auto ok = SecureRandom(payload); !ok) return Unexpected(ok.error());
  Train train(engine, target, std::move(payload));
  MonoTime last_deadline{};
  for (int i = 0; i < count; ++i) {
    if (token.Done()) return Unexpected(TokenError(token, "echo train"));
    auto at = train.send(options.answer_limit);
    if (!at) return Unexpected(at.error());
    // Based on `*at` rather than the trace's deadline, so that earlier requests keep their time to
    // be answered even when the last send failed.
    last_deadline = DeadlineAfter(*at, options.answer_limit);
    if (i + 1 < count) {
      // Waits out the interval even if all are answered, or the next request would leave early.
      // Counting from the send time keeps reading from stretching the spacing.
      if (auto ok = train.read(token, DeadlineAfter(*at, options.interval), false); !ok) {
        return Unexpected(ok.error());
      }
    }
  }
  if (train.sent() > 0) {
    if (auto ok = train.read(token, last_deadline, true); !ok) return Unexpected(ok.error());
  }
  return std::move(train).take();
}

Expected<std::vector<EchoTrace>> RunEchoTrain(const Token& token, const IpAddr& target,
                                              const EchoTrainOptions& options) {
  // Must outlive the train, which holds only a reference to it.
  auto engine = OpenEchoEngine();
  if (!engine) return Unexpected(engine.error());
  return RunEchoTrain(token, **engine, target, options);
}

}  // namespace corvane::checks
