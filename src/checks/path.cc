/*
 * Traces a path by sending one echo request per TTL and filing each answer in the slot of the TTL
 * it was sent with, found through its sequence number. A round sends first and reads afterwards,
 * so the slots fill in whatever order answers arrive. finish() then trims the slots and derives
 * the summary fields from them. Merging lays the slots of two rounds over each other and runs
 * finish() again, so the summary matches the merged slots.
 */
#include "checks/path.h"

#include "base/errors.h"
#include "base/random.h"

#include <algorithm>
#include <map>

namespace corvane::checks {
namespace {

// Bytes of random data drawn once per round and carried by each of its requests, so that EchoBook
// can tell this round's replies from others.
constexpr size_t kPayloadSize = 16;

// kUnreachable ends a path just as the target's reply does.
bool terminal(const PathHop& hop) { return hop.answer != EchoAnswer::kTimeExceeded; }

// The first TTL whose answer ends the path (the target's reply, or a router that cannot go
// on); 0 when none did.
int endOf(const std::vector<std::optional<PathHop>>& hops) {
  // The lowest TTL has to win: a target four hops away also replies to TTLs 5 to 8, and those
  // slots may be filled too.
  for (size_t i = 0; i < hops.size(); ++i) {
    if (hops[i] && terminal(*hops[i])) return static_cast<int>(i) + 1;
  }
  return 0;
}

// True when nothing more can come: every TTL before the end answered, or, without an end,
// every TTL answered.
bool complete(const std::vector<std::optional<PathHop>>& hops) {
  // With the target's reply at TTL 4 and TTL 2 still empty, this stays false until TTL 2 answers;
  // TTLs 5 and up no longer matter.
  int end = endOf(hops);
  size_t upto = end > 0 ? static_cast<size_t>(end) : hops.size();
  return std::all_of(hops.begin(), hops.begin() + static_cast<std::ptrdiff_t>(upto),
                     [](const std::optional<PathHop>& h) { return h.has_value(); });
}

// Cuts the path after its end and fills in `reached` and `unavailable`.
void finish(Path& p) {
  int end = endOf(p.hops);
  if (end > 0) p.hops.resize(static_cast<size_t>(end));
  // A path ended by an unreachable error is cut there as well, but keeps reached at 0.
  p.reached = end > 0 && p.hops[end - 1]->answer == EchoAnswer::kReply ? end : 0;
  bool any = std::any_of(p.hops.begin(), p.hops.end(),
                         [](const std::optional<PathHop>& h) { return h.has_value(); });
  // One answer outweighs a failure recorded by another round, which matters for merged paths.
  // Without an answer, a reason that is already set is kept over the general text.
  if (any) {
    p.unavailable.reset();
    p.refused = false;
  } else if (!p.unavailable) {
    p.unavailable = "no hop answered";
  }
}

}  // namespace

const PathHop* Path::Hop(int ttl) const {
  if (ttl < 1 || static_cast<size_t>(ttl) > hops.size() || !hops[ttl - 1]) return nullptr;
  return &*hops[ttl - 1];
}

std::optional<IpAddr> Path::LastHop() const {
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    if (*it) return (*it)->addr;
  }
  return std::nullopt;
}

std::optional<IpAddr> Path::IspEdge() const {
  const PathHop* edge = Hop(2);
  if (edge == nullptr || edge->answer == EchoAnswer::kReply) return std::nullopt;
  // The same router can answer at both TTLs, and then it is no edge. A silent gateway does not
  // prevent an edge from being named.
  if (const PathHop* gateway = Hop(1); gateway != nullptr && gateway->addr == edge->addr) {
    return std::nullopt;
  }
  return edge->addr;
}

bool Path::BeyondGatewayAnswered() const {
  if (reached > 0) return true;
  const PathHop* gateway = Hop(1);
  // When TTL 1 stayed silent there is no gateway address to compare with, so an answer at TTL 2 or
  // later counts by itself.
  for (int ttl = 2; ttl <= static_cast<int>(hops.size()); ++ttl) {
    const PathHop* h = Hop(ttl);
    if (h != nullptr && (gateway == nullptr || h->addr != gateway->addr)) return true;
  }
  return false;
}

Path TraceRound(const Token& token, EchoEngine& engine, const IpAddr& target,
                const PathOptions& options) {
  Path p;
  p.target = target.Unmap();
  // The TTL field of an IPv4 header is one byte and 0 is no usable value, hence 1 to 255.
  const int max_hops = std::clamp(options.max_hops, 1, 255);
  p.hops.resize(static_cast<size_t>(max_hops));

  std::vector<uint8_t> payload(kPayloadSize);
  if (auto ok = SecureRandom(payload); !ok) {
    p.unavailable = ok.error().Text();
    finish(p);
    return p;
  }
  EchoBook book(payload);
  // An answer names its sequence number but not the TTL of its request, so the pairing is kept
  // here.
  std::map<uint16_t, int> ttl_of;
  MonoTime last_sent = MonoNow();
  for (int ttl = 1; ttl <= max_hops; ++ttl) {
    if (token.Done()) break;
    const uint16_t seq = book.NextSeq(p.target);
    auto at = engine.Send(EchoRequest{.target = p.target,
                                      .seq = seq,
                                      .ttl = ttl,
                                      .data = payload,
                                      .timeout = options.round_bound});
    if (!at) {
      // A refusal comes with the first request; a later failure (the route went away)
      // leaves what was sent to be answered.
      if (ttl == 1) {
        p.unavailable = at.error().Text();
        p.refused = Is(at.error(), ErrUnsupported);
        finish(p);
        return p;
      }
      break;
    }
    last_sent = *at;
    ttl_of[seq] = ttl;
    book.Sent(p.target, seq, *at, DeadlineAfter(*at, options.round_bound));
  }

  // Counted from the last successful send, so the highest TTL gets the full bound too.
  const MonoTime until = DeadlineAfter(last_sent, options.round_bound);
  while (!complete(p.hops)) {
    auto events = engine.Receive(token, until);
    // A failed read and an empty one both end the round with the hops gathered so far.
    if (!events || events->empty()) break;
    for (const EchoEvent& e : *events) {
      // Replies bypass this filter, so a target that is itself one of the host's own addresses can
      // still answer.
      if (e.kind != EchoAnswer::kReply &&
          (!e.from.IsValid() ||
           std::ranges::find(options.own_addrs, e.from) != options.own_addrs.end())) {
        continue;
      }
      EchoBook::Match m = book.Take(e);
      if (m.outcome != EchoBook::Outcome::kAnswer) continue;
      auto it = ttl_of.find(e.seq);
      if (it == ttl_of.end()) continue;
      std::optional<PathHop>& hop = p.hops[static_cast<size_t>(it->second) - 1];
      // The first accepted answer for a TTL keeps the slot.
      if (!hop) hop = PathHop{.addr = e.from, .answer = e.kind, .rtt = m.rtt};
    }
  }
  finish(p);
  return p;
}

Path TraceRound(const Token& token, const IpAddr& target, const PathOptions& options) {
  auto engine = OpenEchoEngine();
  if (!engine) {
    Path p;
    p.target = target.Unmap();
    p.unavailable = engine.error().Text();
    p.refused = Is(engine.error(), ErrUnsupported);
    return p;
  }
  return TraceRound(token, **engine, target, options);
}

Path MergePaths(const Path& earlier, const Path& later) {
  Path p;
  p.target = later.target;
  p.hops.resize(std::max(earlier.hops.size(), later.hops.size()));
  for (size_t i = 0; i < p.hops.size(); ++i) {
    // Slots are chosen one by one: earlier {A, gap, C} under later {gap, B, gap} gives {A, B, C}.
    if (i < later.hops.size() && later.hops[i]) {
      p.hops[i] = later.hops[i];
    } else if (i < earlier.hops.size()) {
      p.hops[i] = earlier.hops[i];
    }
  }
  p.unavailable = later.unavailable ? later.unavailable : earlier.unavailable;
  p.refused = earlier.refused || later.refused;
  // The merged slots can have a new end: a reply at TTL 3 from one round cuts off what the other
  // found beyond it.
  finish(p);
  return p;
}

Path DiscoverPath(const Token& token, const IpAddr& target, const PathOptions& options) {
  Path merged = TraceRound(token, target, options);
  for (int round = 1; round < options.rounds; ++round) {
    // Available() is needed next to complete(), which is true for an empty hops vector, as left by
    // an engine that failed to open; without it such a round would end the retries.
    if (merged.refused || token.Done() || (merged.Available() && complete(merged.hops))) break;
    merged = MergePaths(merged, TraceRound(token, target, options));
  }
  return merged;
}

std::optional<IpAddr> PathTarget(const Config& cfg) {
  for (const IpAddr& a : cfg.ping_targets) {
    if (a.Unmap().Is4()) return a.Unmap();
  }
  return std::nullopt;
}

std::vector<IpAddr> OwnAddresses(const Token& token, const platform::NetworkInspector& net) {
  std::vector<IpAddr> own;
  auto interfaces = net.Interfaces(token);
  if (!interfaces) return own;
  for (const platform::InterfaceInfo& i : *interfaces) {
    // Unmapped because TraceRound compares these with an answer's sender by plain equality.
    for (const IpPrefix& p : i.addrs) own.push_back(p.Addr().Unmap());
  }
  return own;
}

}  // namespace corvane::checks
