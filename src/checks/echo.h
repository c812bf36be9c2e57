// The echo engine: ICMP echo requests to any number of targets, each with a sequence number
// and a time to live of the caller's choice, and everything that comes back for them (echo
// replies, Time Exceeded from routers on the way, Destination Unreachable) with the time it
// arrived. Unprivileged on both hosts: the ICMP datagram socket on Linux, the system's ICMP
// service on Windows. EchoBook pairs what came back with what was sent.
//
// Path discovery sends one round of requests with growing TTLs through an engine of its
// own; the running agent's line-quality sampler sends a steady trickle of requests through
// one long-lived engine per target.
#pragma once

#include "base/error.h"
#include "base/ip.h"
#include "base/time.h"
#include "base/token.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace corvane::checks {

struct EchoRequest {
  // IPv4, or IPv4-mapped IPv6; anything else fails with ErrUnsupported.
  IpAddr target{};
  uint16_t seq = 0;
  // 1 to 255; 0 leaves the host's default.
  int ttl = 0;
  // The echo data, which a reply must carry back unchanged.
  std::span<const uint8_t> data{};
  // How long the host keeps the request open. Windows' service needs a limit for each
  // request and reports nothing after it; on Linux the caller decides when to stop waiting.
  Duration timeout{std::chrono::seconds(5)};
};

enum class EchoAnswer {
  kReply,         // the target's echo reply
  kTimeExceeded,  // a router on the way dropped the request at TTL 0
  kUnreachable,   // a router (or this host) could not deliver it
  kOther,         // any other ICMP error about the request
};

// What came back for one request.
struct EchoEvent {
  EchoAnswer kind = EchoAnswer::kReply;
  // The request's destination and sequence number.
  IpAddr target{};
  uint16_t seq = 0;
  // Who answered: the target for a reply, the router or host that sent an error (unset when
  // the host did not say).
  IpAddr from{};
  uint8_t icmp_type = 0;
  uint8_t icmp_code = 0;
  // A reply's echo data; for an error, whatever of the request's data it quoted (routers
  // that follow RFC 792 quote none).
  std::vector<uint8_t> data{};
  // When it arrived, on the host's monotonic clock: the kernel's receive time stamp on
  // Linux, the moment the service's completion was seen on Windows.
  MonoTime received{};

  bool operator==(const EchoEvent&) const = default;
};

// One open engine. Not for use by several threads at once. A token that ends during
// Receive closes the engine: every later call fails.
class EchoEngine {
 public:
  virtual ~EchoEngine() = default;

  // Sends one request. Returns when it left, on the host's monotonic clock, taken just
  // before the host was handed the request. Fails with ErrUnsupported in the chain when the
  // host refuses unprivileged ICMP or the target is not IPv4.
  [[nodiscard]] virtual Expected<MonoTime> Send(const EchoRequest& request) = 0;

  // Waits until answers have come, `until` passes (an empty list) or the token ends (its
  // error), and returns every answer there is. Answers to no request of this engine are
  // left out (on Linux the identifier tells, on Windows the service pairs them).
  [[nodiscard]] virtual Expected<std::vector<EchoEvent>> Receive(const Token& token,
                                                                 MonoTime until) = 0;
};

// An engine of this host. Fails with ErrUnsupported in the chain, text "unsupported on
// this platform: unprivileged ICMP unavailable: <reason>", when the host refuses.
[[nodiscard]] Expected<std::unique_ptr<EchoEngine>> OpenEchoEngine();

struct EchoCounts {
  int64_t sent = 0;
  int64_t answered = 0;   // first answers within their deadline
  int64_t lost = 0;       // deadlines passed without an answer
  int64_t late = 0;       // first answers after the deadline (also counted as lost)
  int64_t duplicate = 0;  // further answers to an answered request
  int64_t reordered = 0;  // answers that came after an answer to a later request
  int64_t foreign = 0;    // answers to nothing this book remembers, or with other data

  bool operator==(const EchoCounts&) const = default;
};

// Pairs answers with requests by target and sequence number, each target with its own
// sequence. Every request carries the book's payload; a reply with other data is not ours.
// Answered and lost requests are remembered for the last kRemembered requests of each
// target, so that late and duplicate answers are told from foreign ones.
class EchoBook {
 public:
  static constexpr size_t kRemembered = 256;

  explicit EchoBook(std::vector<uint8_t> payload) : payload_(std::move(payload)) {}

  const std::vector<uint8_t>& payload() const { return payload_; }

  // The sequence number of the next request to `target`: 1, 2, ... wrapping after 65535.
  uint16_t NextSeq(const IpAddr& target);
  // A request that was sent at `at` and counts as lost once `deadline` passes.
  void Sent(const IpAddr& target, uint16_t seq, MonoTime at, MonoTime deadline);

  enum class Outcome { kAnswer, kLate, kDuplicate, kForeign };
  struct Match {
    Outcome outcome = Outcome::kForeign;
    // Round-trip time (kAnswer and kLate): from the send to the answer's arrival.
    Duration rtt{0};
    bool reordered = false;
  };
  // Takes one answer. A request's deadline is judged against the answer's arrival time, so
  // an answer that arrived in time counts even when it is read later.
  Match Take(const EchoEvent& event);

  struct Lost {
    IpAddr target{};
    uint16_t seq = 0;
  };
  // The requests whose deadline passed before `now` without an answer, each reported once.
  std::vector<Lost> Expire(MonoTime now);

  // Requests still waiting for their answer.
  size_t Outstanding() const;
  const EchoCounts& counts() const { return counts_; }

 private:
  enum class State { kWaiting, kAnswered, kLost, kLate };
  struct Entry {
    uint16_t seq = 0;
    MonoTime sent{};
    MonoTime deadline{};
    State state = State::kWaiting;
  };
  struct Track {
    IpAddr target{};
    uint16_t next_seq = 1;
    std::optional<uint16_t> newest_answered{};
    std::deque<Entry> entries{};  // oldest first
  };

  Track& track(const IpAddr& target);
  Track* find(const IpAddr& target);

  std::vector<uint8_t> payload_;
  std::vector<Track> tracks_;
  EchoCounts counts_;
};

}  // namespace corvane::checks
