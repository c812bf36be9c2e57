// Path discovery: where along the way to a public target the replies stop. A round sends
// echo requests with every TTL from 1 to kMaxHops at once and gathers, for about a second,
// the Time Exceeded of each router on the way and the target's own reply once a TTL
// reaches it. A path that cannot be traced (the host refuses unprivileged ICMP, or nothing
// answers at any TTL) is an outcome, not an error: its holders diagnose from the rest.
#pragma once

#include "base/ip.h"
#include "base/time.h"
#include "base/token.h"
#include "checks/checks.h"
#include "checks/echo.h"
#include "platform/network_inspector.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace corvane::checks {

inline constexpr int kMaxHops = 8;

struct PathHop {
  IpAddr addr{};
  // kTimeExceeded for a router on the way, kReply for the target, kUnreachable for a router
  // (or the target) that could not take it further.
  EchoAnswer answer = EchoAnswer::kTimeExceeded;
  Duration rtt{0};

  bool operator==(const PathHop&) const = default;
};

struct Path {
  IpAddr target{};
  // The answer at each TTL, hops[ttl - 1]; empty where nothing answered. It ends at the
  // first TTL that reached the target or a router that could not go on, else at kMaxHops.
  std::vector<std::optional<PathHop>> hops{};
  // The TTL at which the target replied; 0 when it did not.
  int reached = 0;
  // Why no path is known: the host refused (its error's text), or "no hop answered".
  std::optional<std::string> unavailable{};
  // The refusal was the host's: no unprivileged ICMP here.
  bool refused = false;

  bool Available() const { return !unavailable.has_value(); }
  // The answer at `ttl` (1-based), if any.
  const PathHop* Hop(int ttl) const;
  // The address of the answer with the highest TTL: the last address on the path that
  // answered.
  std::optional<IpAddr> LastHop() const;
  // The first hop beyond the gateway (the ISP's edge): the router answering at TTL 2,
  // unless that is the gateway again or the target itself.
  std::optional<IpAddr> IspEdge() const;
  // Whether anything beyond the gateway answered: a router at TTL 2 or later that is not
  // the one at TTL 1, or the target.
  bool BeyondGatewayAnswered() const;

  bool operator==(const Path&) const = default;
};

struct PathOptions {
  int max_hops = kMaxHops;
  // How long a round waits for answers after sending.
  Duration round_bound = std::chrono::seconds(1);
  // Rounds of a discovery; a round whose path has no gaps ends it early.
  int rounds = 3;
  // The host's own addresses: errors this host makes about its own requests (its next hop
  // could not be reached) name no hop on the path.
  std::vector<IpAddr> own_addrs{};
};

// One round through `engine`, which must be fresh: an answer is paired with its request by
// target and sequence number, and a sequence number of an earlier round would pair wrong.
// Ends early when every TTL up to the target (or a router that cannot go on) has answered,
// at the round's bound, or when the token ends (with what came by then).
Path TraceRound(const Token& token, EchoEngine& engine, const IpAddr& target,
                const PathOptions& options);

// One round through an engine of its own.
Path TraceRound(const Token& token, const IpAddr& target, const PathOptions& options);

// Up to options.rounds rounds, each through an engine of its own, merged: a TTL that
// answered in any round keeps the latest answer. Stops after a round that leaves no gap.
Path DiscoverPath(const Token& token, const IpAddr& target, const PathOptions& options);

// `later` laid over `earlier` (the same target): what `later` found wins.
Path MergePaths(const Path& earlier, const Path& later);

// The target of path rounds: the first IPv4 (or IPv4-mapped) ping target; nothing without
// one.
std::optional<IpAddr> PathTarget(const Config& cfg);

// The host's own addresses as the inspector lists them (PathOptions::own_addrs); none when
// it cannot list them.
std::vector<IpAddr> OwnAddresses(const Token& token, const platform::NetworkInspector& net);

}  // namespace corvane::checks
