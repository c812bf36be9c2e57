/*
 * Runs path rounds and merges without a network. A scripted engine asks a function for the answers
 * to each request, queues them at send time and hands them out one per read, while TraceRound does
 * its real matching on top. Time is fixed inside the engine, so round-trip times are exact and no
 * test sleeps. The tests compare the resulting slots and the summary derived from them.
 */
#include "checks/path.h"

#include "base/errors.h"
#include "checks/internal/icmp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <functional>

namespace corvane::checks {
namespace {

using std::chrono::milliseconds;

// kGateway, kEdge and kCore are the routers at rising TTLs in front of kTarget; kSelf is the
// tracing host, listed in own_addrs where its own errors must be dropped.
const IpAddr kTarget = IpAddr::V4(1, 1, 1, 1);
const IpAddr kGateway = IpAddr::V4(192, 168, 77, 1);
const IpAddr kEdge = IpAddr::V4(198, 18, 0, 1);
const IpAddr kCore = IpAddr::V4(198, 18, 1, 2);
const IpAddr kSelf = IpAddr::V4(192, 168, 77, 10);

// An engine whose network is a function: each request gets the answers `network` gives
// for it, at once. Receive hands over what is queued, or reports that its time ran out.
class ScriptedEngine final : public EchoEngine {
 public:
  using Network = std::function<std::vector<EchoEvent>(const EchoRequest&)>;
  explicit ScriptedEngine(Network network) : network_(std::move(network)) {}

  Expected<MonoTime> Send(const EchoRequest& r) override {
    // Built with icmpUnavailable so that the chain holds ErrUnsupported, which TraceRound looks
    // for when it sets refused.
    if (refuse_) return Unexpected(icmpUnavailable(Error("socket: permission denied")));
    EXPECT_EQ(receives, 0) << "every TTL is sent before anything is read";
    sent.push_back(r);
    for (EchoEvent e : network_(r)) {
      // Gives each TTL its own known round trip: 10 ms at TTL 1, 40 ms at TTL 4. It replaces
      // whatever receive time the network function had set.
      e.received = now_ + milliseconds(10 * r.ttl);
      queue_.push_back(std::move(e));
    }
    // The same instant for each request; TraceRound bases its deadlines on this value, not on the
    // real clock.
    return now_;
  }

  Expected<std::vector<EchoEvent>> Receive(const Token&, MonoTime until) override {
    ++receives;
    EXPECT_GT(until, now_);
    // An empty queue stands for the bound running out. The flag lets a test tell a round that
    // finished early from one that had to wait.
    if (queue_.empty()) {
      waited_out = true;
      return std::vector<EchoEvent>{};
    }
    // One answer at a time, as a slow network would hand them over.
    std::vector<EchoEvent> out{queue_.front()};
    // Single answers make TraceRound test for completeness after each one, so a round that reads
    // on too long would show up.
    queue_.pop_front();
    return out;
  }

  void Refuse() { refuse_ = true; }

  std::vector<EchoRequest> sent;
  int receives = 0;
  bool waited_out = false;

 private:
  Network network_;
  bool refuse_ = false;
  // Well away from the zero time point, so that a time left at its default does not pass for the
  // engine's clock.
  MonoTime now_ = MonoTime() + std::chrono::hours(1);
  std::deque<EchoEvent> queue_;
};

// A reply must return the request's data to be accepted, so it is copied; errors go without data
// and are matched by target and sequence number. The receive time is left for Send to fill in.
EchoEvent from(const EchoRequest& r, const IpAddr& who, EchoAnswer kind) {
  EchoEvent e{.kind = kind, .target = r.target, .seq = r.seq, .from = who};
  if (kind == EchoAnswer::kReply) e.data.assign(r.data.begin(), r.data.end());
  return e;
}

// A network of routers by TTL (an unset address stays silent) and then the target.
ScriptedEngine::Network routers(std::vector<IpAddr> hops, bool target_answers) {
  return [hops = std::move(hops), target_answers](const EchoRequest& r) {
    std::vector<EchoEvent> out;
    // With three routers, TTLs 1 to 3 index the list and TTLs 4 to 8 fall through to the target,
    // which then replies to each of them, as a real one would.
    size_t i = static_cast<size_t>(r.ttl) - 1;
    if (i < hops.size()) {
      if (hops[i].IsValid()) out.push_back(from(r, hops[i], EchoAnswer::kTimeExceeded));
    } else if (target_answers) {
      out.push_back(from(r, r.target, EchoAnswer::kReply));
    }
    return out;
  };
}

std::vector<std::optional<IpAddr>> addrs(const Path& p) {
  std::vector<std::optional<IpAddr>> out;
  // Reduces each slot to its address, keeping gaps as nullopt so that positions still stand for
  // TTLs.
  for (const auto& h : p.hops) out.push_back(h ? std::optional(h->addr) : std::nullopt);
  return out;
}

TEST(TraceRoundTest, SendsEveryTTLAtOnceAndEndsWhenThePathIsWhole) {
  ScriptedEngine engine(routers({kGateway, kEdge, kCore}, true));
  Path p = TraceRound(Token::Background(), engine, kTarget, PathOptions{});

  ASSERT_EQ(engine.sent.size(), 8u);
  for (int ttl = 1; ttl <= 8; ++ttl) {
    EXPECT_EQ(engine.sent[ttl - 1].ttl, ttl);
    EXPECT_EQ(engine.sent[ttl - 1].target, kTarget);
    EXPECT_EQ(engine.sent[ttl - 1].timeout, std::chrono::seconds(1));
  }
  // Eight answers are queued, but the fourth is the target's reply and leaves no gap before it, so
  // the round stops with the other four unread.
  EXPECT_FALSE(engine.waited_out) << "a whole path needs no wait for its bound";
  EXPECT_TRUE(p.Available());
  EXPECT_EQ(addrs(p), (std::vector<std::optional<IpAddr>>{kGateway, kEdge, kCore, kTarget}));
  EXPECT_EQ(p.reached, 4);
  EXPECT_EQ(p.Hop(1)->answer, EchoAnswer::kTimeExceeded);
  EXPECT_EQ(p.Hop(1)->rtt, milliseconds(10));
  EXPECT_EQ(p.Hop(4)->answer, EchoAnswer::kReply);
  EXPECT_EQ(p.Hop(4)->rtt, milliseconds(40));
  EXPECT_EQ(p.IspEdge(), kEdge);
  EXPECT_EQ(p.LastHop(), kTarget);
  EXPECT_TRUE(p.BeyondGatewayAnswered());
}

// What a round makes of the ways a path can look, from a healthy line to a dead LAN.
TEST(TraceRoundTest, ReadsEachShapeOfPath) {
  // Not a valid address, which routers() takes as a router that stays silent.
  const IpAddr none;
  // Answers at each TTL from the same address. Unless that address is filtered out, the error at
  // TTL 1 already ends the path, leaving a single hop.
  auto unreachable_from = [](const IpAddr& who) {
    return [who](const EchoRequest& r) {
      return std::vector<EchoEvent>{from(r, who, EchoAnswer::kUnreachable)};
    };
  };
  struct Case {
    std::string_view name;
    ScriptedEngine::Network network;
    std::vector<std::optional<IpAddr>> hops;
    int reached;
    std::optional<IpAddr> edge;
    bool beyond;
    std::optional<std::string> unavailable;
  };
  // The expected empty slot in a path, as opposed to `none`, which is the input that causes one.
  const std::optional<IpAddr> gap;
  const Case kCases[] = {
      {"a silent router on the way",
       routers({kGateway, none, kCore}, true),
       {kGateway, gap, kCore, kTarget},
       4,
       std::nullopt,
       true,
       std::nullopt},
      {"nothing beyond the gateway (the ISP's line)",
       routers({kGateway}, false),
       {kGateway, gap, gap, gap, gap, gap, gap, gap},
       0,
       std::nullopt,
       false,
       std::nullopt},
      {"the ISP's edge and nothing beyond (upstream)",
       routers({kGateway, kEdge}, false),
       {kGateway, kEdge, gap, gap, gap, gap, gap, gap},
       0,
       kEdge,
       true,
       std::nullopt},
      {"the gateway has no way out",
       unreachable_from(kGateway),
       {kGateway},
       0,
       std::nullopt,
       false,
       std::nullopt},
      {"the ISP's edge has no way on",
       [](const EchoRequest& r) {
         // An unreachable error at TTL 2 ends the path, yet its sender still counts as the edge,
         // since it is neither the gateway nor a reply from the target.
         return std::vector<EchoEvent>{r.ttl == 1 ? from(r, kGateway, EchoAnswer::kTimeExceeded)
                                                  : from(r, kEdge, EchoAnswer::kUnreachable)};
       },
       {kGateway, kEdge},
       0,
       kEdge,
       true,
       std::nullopt},
      {"the target next to us", routers({}, true), {kTarget}, 1, std::nullopt, true, std::nullopt},
      // This host's own "host unreachable" when its next hop does not answer ARP.
      {"only this host's own errors",
       unreachable_from(kSelf),
       {gap, gap, gap, gap, gap, gap, gap, gap},
       0,
       std::nullopt,
       false,
       "no hop answered"},
      {"nothing at all",
       routers({}, false),
       {gap, gap, gap, gap, gap, gap, gap, gap},
       0,
       std::nullopt,
       false,
       "no hop answered"},
  };
  PathOptions options;
  // Given to all cases, though only the one answered by kSelf depends on it: without it, that path
  // would be {kSelf} instead of eight gaps.
  options.own_addrs = {kSelf};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new engine per case, since receives, the queue and waited_out carry over from one round to
    // the next.
    ScriptedEngine engine(c.network);
    Path p = TraceRound(Token::Background(), engine, kTarget, options);
    EXPECT_EQ(addrs(p), c.hops);
    EXPECT_EQ(p.reached, c.reached);
    EXPECT_EQ(p.IspEdge(), c.edge);
    EXPECT_EQ(p.BeyondGatewayAnswered(), c.beyond);
    EXPECT_EQ(p.unavailable, c.unavailable);
    EXPECT_FALSE(p.refused);
  }
}

TEST(TraceRoundTest, IgnoresAnswersThatAreNotThisRounds) {
  ScriptedEngine engine([](const EchoRequest& r) {
    std::vector<EchoEvent> out;
    if (r.ttl != 1) return out;
    // An earlier round's number, a reply with other data, then the real answer.
    EchoEvent stale = from(r, kEdge, EchoAnswer::kTimeExceeded);
    // A number this round did not send, so the book has no request to pair it with.
    stale.seq = 999;
    EchoEvent alien = from(r, kTarget, EchoAnswer::kReply);
    // One byte cannot equal the round's 16-byte payload, although target and sequence number are
    // right.
    alien.data = {0};
    out = {stale, alien, from(r, kGateway, EchoAnswer::kTimeExceeded)};
    return out;
  });
  // One TTL means one slot, and the first accepted answer keeps it. Had either false answer been
  // accepted, kEdge or kTarget would stand where kGateway is expected.
  Path p = TraceRound(Token::Background(), engine, kTarget, PathOptions{.max_hops = 1});
  EXPECT_EQ(addrs(p), (std::vector<std::optional<IpAddr>>{kGateway}));
  EXPECT_EQ(p.reached, 0);
}

TEST(TraceRoundTest, ARefusingHostIsAnOutcome) {
  // The network would have answered, so the missing path can come only from the refusal.
  ScriptedEngine engine(routers({}, true));
  engine.Refuse();
  Path p = TraceRound(Token::Background(), engine, kTarget, PathOptions{});
  EXPECT_FALSE(p.Available());
  EXPECT_TRUE(p.refused);
  EXPECT_EQ(p.unavailable,
            "unsupported on this platform: unprivileged ICMP unavailable: socket: permission "
            "denied");
  // The round returns at the failed first send, before it reads.
  EXPECT_EQ(engine.receives, 0);
  EXPECT_FALSE(p.LastHop());
}

TEST(MergePathsTest, LaterAnswersFillGapsAndWin) {
  Path a;
  a.target = kTarget;
  // PathHop defaults to kTimeExceeded, so these hops do not end the path and its trailing gap
  // survives.
  a.hops = {PathHop{.addr = kGateway}, std::nullopt, PathHop{.addr = kCore}, std::nullopt};
  Path b;
  b.target = kTarget;
  b.hops = {PathHop{.addr = kEdge}, PathHop{.addr = kEdge}, std::nullopt,
            PathHop{.addr = kTarget, .answer = EchoAnswer::kReply}};
  Path m = MergePaths(a, b);
  // TTL 1 answered in both and the later kEdge wins; TTL 2 comes from b, TTL 3 from a, and b's
  // reply at TTL 4 makes reached 4.
  EXPECT_EQ(addrs(m), (std::vector<std::optional<IpAddr>>{kEdge, kEdge, kCore, kTarget}));
  EXPECT_EQ(m.reached, 4);
  EXPECT_TRUE(m.Available());

  Path nothing;
  nothing.target = kTarget;
  nothing.unavailable = "no hop answered";
  // The merge takes the longer length, so no slots against four gives a's four, and a's answers
  // clear the recorded failure.
  EXPECT_EQ(addrs(MergePaths(nothing, a)), addrs(a));
  EXPECT_TRUE(MergePaths(nothing, a).Available());
  EXPECT_EQ(MergePaths(nothing, nothing).unavailable, "no hop answered");
}

}  // namespace
}  // namespace corvane::checks
