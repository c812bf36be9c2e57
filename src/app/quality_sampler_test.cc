#include "app/quality_sampler.h"

#include "base/errors.h"
#include "testing/fake_clock.h"
#include "testing/fake_inspector.h"
#include "testing/log_capture.h"
#include "testing/scratch_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace corvane::app {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

const IpAddr kGateway = IpAddr::V4(192, 0, 2, 1);
const IpAddr kPublic = IpAddr::V4(198, 51, 100, 7);

// An echo engine on the fake clock that answers as a test scripts it. Receive moves the
// clock to the next answer or to its limit, whichever comes first, and ends the run (the
// token's source is cancelled) once the clock would pass `stop_at`.
class ScriptedEngine final : public checks::EchoEngine {
 public:
  // The delays of the answers to echo `seq` to `target`: none for a lost echo, two for
  // a duplicated one.
  using Script = std::function<std::vector<Duration>(const IpAddr& target, uint16_t seq)>;

  ScriptedEngine(testing::FakeClock& clock, CancelSource& run, MonoTime stop_at, Script script)
      : clock_(clock), run_(run), stop_at_(stop_at), script_(std::move(script)) {}

  Expected<MonoTime> Send(const checks::EchoRequest& r) override {
    if (std::ranges::find(refused, r.target) != refused.end()) {
      return Unexpected(Error::WithCause("unsupported: refused", ErrUnsupported));
    }
    const MonoTime at = clock_.Now();
    sent.push_back(r.seq);
    for (Duration d : script_(r.target, r.seq)) {
      arrive(checks::EchoEvent{.kind = checks::EchoAnswer::kReply,
                               .target = r.target,
                               .seq = r.seq,
                               .from = r.target,
                               .data = {r.data.begin(), r.data.end()},
                               .received = at + d});
    }
    return at;
  }

  Expected<std::vector<checks::EchoEvent>> Receive(const Token& token, MonoTime until) override {
    if (token.Done()) return Unexpected(Error("ended"));
    std::ranges::stable_sort(pending_, {}, &checks::EchoEvent::received);
    MonoTime next = until;
    if (!pending_.empty()) next = std::min(next, pending_.front().received);
    if (next >= stop_at_) {
      clock_.Advance(stop_at_ - clock_.Now());
      run_.Cancel();
      return Unexpected(Error("ended"));
    }
    clock_.Advance(next - clock_.Now());
    std::vector<checks::EchoEvent> out;
    while (!pending_.empty() && pending_.front().received <= next) {
      out.push_back(std::move(pending_.front()));
      pending_.erase(pending_.begin());
    }
    return out;
  }

  // Queues an answer of the test's own.
  void arrive(checks::EchoEvent e) { pending_.push_back(std::move(e)); }

  std::vector<IpAddr> refused;
  std::vector<uint16_t> sent;

 private:
  testing::FakeClock& clock_;
  CancelSource& run_;
  const MonoTime stop_at_;
  const Script script_;
  std::vector<checks::EchoEvent> pending_;
};

class QualitySamplerTest : public ::testing::Test {
 protected:
  QualitySamplerTest() {
    inspector_->SetDefaultRoute(platform::RouteInfo{.interface_name = "eth0", .gateway = kGateway});
  }

  // The configuration in force: the built-in one with these quality keys.
  void configure(std::optional<double> rate, std::optional<double> loss_pct = std::nullopt) {
    config::Local local;
    local.managed.quality_rate_per_second = rate;
    local.managed.quality_loss_threshold_pct = loss_pct;
    checks::Config checks;
    checks.ping_targets = {kPublic, IpAddr::V4(198, 51, 100, 8)};
    managed_ = std::make_unique<ManagedConfig>(dir_.Path(), local, checks, inspector_,
                                               checks::DefaultFacilities(), Logger());
  }

  // Runs the task of `role` for `length` of fake time through an engine with `script`.
  // Returns the engine, for what it was sent.
  ScriptedEngine& run(QualitySampler::Role role, Duration length, ScriptedEngine::Script script,
                      std::vector<IpAddr> refused = {}) {
    if (!managed_) configure(std::nullopt);
    CancelSource source(clock_);
    engine_ = std::make_unique<ScriptedEngine>(clock_, source, clock_.Now() + length,
                                               std::move(script));
    engine_->refused = std::move(refused);
    QualitySampler sampler(*managed_, inspector_, line_, log_.Log(),
                           QualitySampler::Options{.open_engine = [this] {
                             return Expected<std::unique_ptr<checks::EchoEngine>>(
                                 std::make_unique<Forward>(*engine_));
                           }});
    sampler.loop(source.token(), role);
    return *engine_;
  }

  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.event_type + " " + e.metadata->at("target"));
    return out;
  }

  // Hands the calls to the test's engine, which outlives the sampler's.
  class Forward final : public checks::EchoEngine {
   public:
    explicit Forward(checks::EchoEngine& to) : to_(to) {}
    Expected<MonoTime> Send(const checks::EchoRequest& r) override { return to_.Send(r); }
    Expected<std::vector<checks::EchoEvent>> Receive(const Token& t, MonoTime until) override {
      return to_.Receive(t, until);
    }

   private:
    checks::EchoEngine& to_;
  };

  testing::ScratchDir dir_;
  testing::FakeClock clock_;
  testing::LogCapture log_;
  std::shared_ptr<testing::FakeInspector> inspector_ = std::make_shared<testing::FakeInspector>();
  std::unique_ptr<ManagedConfig> managed_;
  std::vector<protocol::EventRecord> events_;
  LineQuality line_{[this](const protocol::EventRecord& e) { events_.push_back(e); }, Logger()};
  std::unique_ptr<ScriptedEngine> engine_;
};

TEST_F(QualitySamplerTest, OneEchoASecondInWindowsOfAMinute) {
  // Every tenth echo lost, the others 5 and 15 ms in turn: 10% loss. Jitter is over
  // consecutive answers: 48 pairs 10 ms apart, and 5 pairs (9 and 11, 19 and 21, ...) that
  // a loss left at the same 15 ms.
  auto script = [](const IpAddr&, uint16_t seq) -> std::vector<Duration> {
    if (seq % 10 == 0) return {};
    return {milliseconds(seq % 2 == 0 ? 5 : 15)};
  };
  // Two windows and the grace of the second (twice the answer limit).
  ScriptedEngine& engine = run(QualitySampler::Role::kPublic, seconds(122) + milliseconds(1),
                               script);
  EXPECT_THAT(engine.sent, SizeIs(123));
  EXPECT_EQ(engine.sent.front(), 1);
  EXPECT_EQ(engine.sent.back(), 123);

  auto f = line_.last(kPublic.ToString());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->sent, 60);
  EXPECT_EQ(f->received, 54);
  EXPECT_EQ(f->loss_pct, 10);
  EXPECT_EQ(f->rtt_min, milliseconds(5));
  EXPECT_EQ(f->rtt_max, milliseconds(15));
  EXPECT_EQ(f->jitter, Duration(milliseconds(480)) / 53);
  EXPECT_EQ(f->late + f->duplicate + f->reordered, 0);
  EXPECT_FALSE(line_.last(kGateway.ToString())) << "the gateway has a task of its own";
  // Both windows were degraded, for one event; the ICMP check type, for the public target.
  ASSERT_THAT(types(), ElementsAre("line_degraded 198.51.100.7"));
  EXPECT_EQ(events_[0].metadata->at("check_type"), "icmp");
}

TEST_F(QualitySamplerTest, LateDuplicateReorderedAndForeignAnswers) {
  configure(5);  // an echo every 200 ms
  auto script = [](const IpAddr&, uint16_t seq) -> std::vector<Duration> {
    switch (seq) {
      case 3:  // answered twice
        return {milliseconds(10), milliseconds(30)};
      case 5:  // after the one-second limit: late, and lost
        return {milliseconds(1500)};
      case 7:  // overtaken by the answer to 8
        return {milliseconds(500)};
      default:
        return {milliseconds(10)};
    }
  };
  // Foreign answers come with the first echoes: another data, a number never sent, an
  // error about the request, another target's reply.
  CancelSource source(clock_);
  engine_ = std::make_unique<ScriptedEngine>(clock_, source,
                                             clock_.Now() + seconds(62) + milliseconds(1), script);
  ScriptedEngine* engine = engine_.get();
  const MonoTime t0 = clock_.Now();
  engine->arrive({.target = kPublic, .seq = 2, .data = {1, 2, 3}, .received = t0 + milliseconds(250)});
  engine->arrive({.target = kPublic, .seq = 999, .received = t0 + milliseconds(260)});
  engine->arrive({.kind = checks::EchoAnswer::kUnreachable,
                  .target = kPublic,
                  .seq = 4,
                  .received = t0 + milliseconds(700)});
  engine->arrive({.target = kGateway, .seq = 4, .received = t0 + milliseconds(710)});
  QualitySampler sampler(*managed_, inspector_, line_, Logger(),
                         QualitySampler::Options{.open_engine = [&] {
                           return Expected<std::unique_ptr<checks::EchoEngine>>(
                               std::make_unique<Forward>(*engine));
                         }});
  sampler.loop(source.token(), QualitySampler::Role::kPublic);

  auto f = line_.last(kPublic.ToString());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->sent, 300);
  EXPECT_EQ(f->received, 299) << "the foreign answers took nothing, the late one is lost";
  EXPECT_EQ(f->late, 1);
  EXPECT_EQ(f->duplicate, 1);
  EXPECT_EQ(f->reordered, 1);
  EXPECT_EQ(f->rtt_max, milliseconds(500));
  EXPECT_EQ(f->rtt_min, milliseconds(10));
  // 1 in 300 lost is under the built-in 2%.
  EXPECT_THAT(events_, IsEmpty());
}

TEST_F(QualitySamplerTest, TheRateAndThresholdsComeFromTheConfiguration) {
  auto lose_one = [](const IpAddr&, uint16_t seq) -> std::vector<Duration> {
    if (seq == 1) return {};
    return {milliseconds(3)};
  };
  // One in 12 lost (8.3%), under a threshold of 10%.
  configure(0.2, 10);
  ScriptedEngine& slow = run(QualitySampler::Role::kGateway, seconds(62) + milliseconds(1), lose_one);
  EXPECT_THAT(slow.sent, SizeIs(13));
  auto f = line_.last(kGateway.ToString());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->sent, 12);
  EXPECT_THAT(events_, IsEmpty());

  configure(0);
  ScriptedEngine& off = run(QualitySampler::Role::kPublic, seconds(200), lose_one);
  EXPECT_THAT(off.sent, IsEmpty());
  EXPECT_FALSE(line_.last(kPublic.ToString()));
}

TEST_F(QualitySamplerTest, ATargetThatRefusesEchoesIsLeftAloneAndSaidOnce) {
  auto answer = [](const IpAddr&, uint16_t) -> std::vector<Duration> { return {milliseconds(1)}; };
  ScriptedEngine& engine =
      run(QualitySampler::Role::kGateway, seconds(185), answer, {kGateway});
  EXPECT_THAT(engine.sent, IsEmpty());
  EXPECT_FALSE(line_.last(kGateway.ToString()));
  std::vector<std::string> said;
  for (const std::string& r : log_.Records()) {
    if (r.find("unsupported") != std::string::npos) said.push_back(r);
  }
  EXPECT_THAT(said, SizeIs(1));
}

TEST_F(QualitySamplerTest, AHostWithoutUnprivilegedEchoesEndsTheTask) {
  configure(std::nullopt);
  CancelSource source(clock_);
  int opened = 0;
  QualitySampler sampler(*managed_, inspector_, line_, log_.Log(),
                         QualitySampler::Options{.open_engine = [&] {
                           ++opened;
                           return Expected<std::unique_ptr<checks::EchoEngine>>(Unexpected(
                               Error::WithCause("unsupported: no ICMP", ErrUnsupported)));
                         }});
  sampler.loop(source.token(), QualitySampler::Role::kGateway);  // returns at once
  EXPECT_EQ(opened, 1);
  EXPECT_THAT(log_.Records(), SizeIs(1));
}

}  // namespace
}  // namespace corvane::app
