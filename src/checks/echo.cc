/*
 * Settles echo answers against the requests they belong to and counts the outcomes. A caller draws
 * a number from NextSeq, records the request with Sent, passes what arrives to Take and calls
 * Expire to give up on overdue requests. An entry goes from waiting to answered, or to late, with
 * or without being marked lost by Expire in between.
 */
#include "checks/echo.h"

#include <algorithm>

namespace corvane::checks {
namespace {

// Sequence numbers wrap; `a` comes before `b` when it is less than half the space behind
// (RFC 1982 serial number arithmetic).
bool before(uint16_t a, uint16_t b) {
  // With a = 65535 and b = 1 the difference is 65534, which reads as -2, so 65535 comes before 1.
  return static_cast<int16_t>(static_cast<uint16_t>(a - b)) < 0;
}

}  // namespace

EchoBook::Track* EchoBook::find(const IpAddr& target) {
  const IpAddr addr = target.Unmap();
  for (Track& t : tracks_) {
    if (t.target == addr) return &t;
  }
  return nullptr;
}

// The reference holds only until the next new target, since growing tracks_ may move its elements.
EchoBook::Track& EchoBook::track(const IpAddr& target) {
  if (Track* t = find(target)) return *t;
  tracks_.push_back(Track{.target = target.Unmap()});
  return tracks_.back();
}

uint16_t EchoBook::NextSeq(const IpAddr& target) {
  Track& t = track(target);
  uint16_t seq = t.next_seq++;
  if (t.next_seq == 0) t.next_seq = 1;
  return seq;
}

void EchoBook::Sent(const IpAddr& target, uint16_t seq, MonoTime at, MonoTime deadline) {
  Track& t = track(target);
  t.entries.push_back(Entry{.seq = seq, .sent = at, .deadline = deadline});
  ++counts_.sent;
  while (t.entries.size() > kRemembered) {
    // Once forgotten, a request can be neither answered nor expired, so its loss is counted now.
    if (t.entries.front().state == State::kWaiting) ++counts_.lost;
    t.entries.pop_front();
  }
}

EchoBook::Match EchoBook::Take(const EchoEvent& event) {
  Match m;
  Track* t = find(event.target);
  if (t == nullptr) {
    ++counts_.foreign;
    return m;
  }
  auto it = std::find_if(t->entries.rbegin(), t->entries.rend(),
                         [&](const Entry& e) { return e.seq == event.seq; });
  // A reply returns our data whole; an error quotes a part of it, often none.
  const bool ours = event.kind == EchoAnswer::kReply
                        ? std::ranges::equal(event.data, payload_)
                        : event.data.size() <= payload_.size() &&
                              std::equal(event.data.begin(), event.data.end(), payload_.begin());
  if (it == t->entries.rend() || !ours) {
    ++counts_.foreign;
    return m;
  }
  Entry& e = *it;
  if (e.state == State::kAnswered || e.state == State::kLate) {
    ++counts_.duplicate;
    m.outcome = Outcome::kDuplicate;
    return m;
  }
  m.rtt = event.received - e.sent;
  // Each late request is counted lost once, by Expire or here. If Take gets there first, Expire no
  // longer reports it.
  if (e.state == State::kLost || event.received > e.deadline) {
    if (e.state == State::kWaiting) ++counts_.lost;
    e.state = State::kLate;
    ++counts_.late;
    m.outcome = Outcome::kLate;
    return m;
  }
  e.state = State::kAnswered;
  ++counts_.answered;
  m.outcome = Outcome::kAnswer;
  // The mark only moves forward: answers 1, 3, 2 leave it at 3 and flag 2.
  if (t->newest_answered && before(e.seq, *t->newest_answered)) {
    m.reordered = true;
    ++counts_.reordered;
  } else {
    t->newest_answered = e.seq;
  }
  return m;
}

std::vector<EchoBook::Lost> EchoBook::Expire(MonoTime now) {
  std::vector<Lost> lost;
  for (Track& t : tracks_) {
    for (Entry& e : t.entries) {
      // A deadline equal to `now` has not passed yet, just as Take accepts an answer arriving
      // exactly on it.
      if (e.state != State::kWaiting || e.deadline >= now) continue;
      e.state = State::kLost;
      ++counts_.lost;
      lost.push_back(Lost{.target = t.target, .seq = e.seq});
    }
  }
  return lost;
}

size_t EchoBook::Outstanding() const {
  size_t n = 0;
  for (const Track& t : tracks_) {
    n += static_cast<size_t>(std::ranges::count_if(
        t.entries, [](const Entry& e) { return e.state == State::kWaiting; }));
  }
  return n;
}

}  // namespace corvane::checks
