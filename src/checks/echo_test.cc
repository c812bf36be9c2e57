/*
 * Checks echoEventOf, which turns a received message into an EchoEvent or into nothing, and
 * EchoBook, which pairs such events with the requests it was told about. The book tests follow one
 * order of calls: NextSeq hands out a number, Sent records it with its send time and deadline, and
 * Take or Expire then settles it. Messages and times are made up here, as offsets from a start one
 * hour past the clock's zero, so no result depends on a network or on how fast a test runs.
 */
#include "checks/echo.h"

#include "checks/internal/icmp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace corvane::checks {
namespace {

using std::chrono::milliseconds;

// The two differ so that a case can tell the address that was asked from the router that reported
// an error.
const IpAddr kTarget = IpAddr::V4(192, 0, 2, 7);
const IpAddr kRouter = IpAddr::V4(198, 51, 100, 1);
constexpr uint16_t kIdent = 0x4242;

// Dereferences the result unchecked, so it takes only messages that encodeEcho can encode.
std::vector<uint8_t> wire(uint8_t type, uint16_t id, uint16_t seq, std::vector<uint8_t> data) {
  return *encodeEcho(type, IcmpEcho{id, seq, std::move(data)});
}

// What the datagram socket hands over, scripted: replies from the normal queue, and from the
// error queue the start of our own request with the error's type, code and sender.
TEST(EchoEventOfTest, ReadsRepliesAndQueuedErrorsOfOurIdentifierOnly) {
  const MonoTime now = MonoTime() + std::chrono::hours(1);
  // Lies 3 ms before `now`, so that a case shows whether the arrival time came from the message or
  // from the fallback argument.
  const MonoTime stamped = now - milliseconds(3);
  const std::vector<uint8_t> data{1, 2, 3, 4};
  platform::Message reply_msg{.from = AddrPort{kTarget, 0}, .received = stamped};
  // In a queued error the roles split: `from` is where the request went and becomes the event's
  // target, while the offender becomes the event's `from`. With no receive time set, the event
  // takes `now`.
  platform::Message error_msg{
      .from = AddrPort{kTarget, 0},
      .error = platform::QueuedError{.icmp_type = 11, .icmp_code = 0, .offender = kRouter}};
  // Copied from error_msg, so only the type and code differ: 3 and 1, host unreachable.
  platform::Message unreachable_msg = error_msg;
  unreachable_msg.error->icmp_type = 3;
  unreachable_msg.error->icmp_code = 1;
  // A default address means that the sender is unknown. The event is still expected, with its
  // `from` left at the default.
  platform::Message unknown_sender = error_msg;
  unknown_sender.error->offender = IpAddr();

  struct Case {
    std::string_view name;
    std::vector<uint8_t> bytes;
    platform::Message msg;
    // Empty when the message must be ignored.
    std::optional<EchoEvent> want;
  };
  // The message type must suit the queue: a reply on the normal queue, but a request on the error
  // queue, since an error quotes what we sent. The short case ends inside the identifier, before
  // the sequence in bytes 6 and 7 of the header.
  const Case kCases[] = {
      {"our reply, kernel time", wire(kIcmpEchoReply, kIdent, 5, data), reply_msg,
       EchoEvent{.kind = EchoAnswer::kReply,
                 .target = kTarget,
                 .seq = 5,
                 .from = kTarget,
                 .data = data,
                 .received = stamped}},
      {"reply without a time stamp", wire(kIcmpEchoReply, kIdent, 6, {}),
       platform::Message{.from = AddrPort{kTarget, 0}},
       EchoEvent{.kind = EchoAnswer::kReply,
                 .target = kTarget,
                 .seq = 6,
                 .from = kTarget,
                 .received = now}},
      {"another socket's reply", wire(kIcmpEchoReply, kIdent + 1, 5, data), reply_msg, {}},
      {"a request, not a reply", wire(kIcmpEchoRequest, kIdent, 5, data), reply_msg, {}},
      {"too short to hold a sequence", {0, 0, 0, 0, 0x42}, reply_msg, {}},
      {"time exceeded quoting our request (no data quoted)", wire(kIcmpEchoRequest, kIdent, 9, {}),
       error_msg,
       EchoEvent{.kind = EchoAnswer::kTimeExceeded,
                 .target = kTarget,
                 .seq = 9,
                 .from = kRouter,
                 .icmp_type = 11,
                 .received = now}},
      {"unreachable quoting our request with its data", wire(kIcmpEchoRequest, kIdent, 9, data),
       unreachable_msg,
       EchoEvent{.kind = EchoAnswer::kUnreachable,
                 .target = kTarget,
                 .seq = 9,
                 .from = kRouter,
                 .icmp_type = 3,
                 .icmp_code = 1,
                 .data = data,
                 .received = now}},
      {"error without a sender", wire(kIcmpEchoRequest, kIdent, 9, {}), unknown_sender,
       EchoEvent{.kind = EchoAnswer::kTimeExceeded,
                 .target = kTarget,
                 .seq = 9,
                 .icmp_type = 11,
                 .received = now}},
      {"error about another socket's request",
       wire(kIcmpEchoRequest, kIdent + 1, 9, {}),
       error_msg,
       {}},
      {"error quoting a reply", wire(kIcmpEchoReply, kIdent, 9, {}), error_msg, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Compares the whole event, so a field set by mistake, such as an ICMP code on a reply, fails
    // too.
    EXPECT_EQ(echoEventOf(c.bytes, c.msg, kIdent, now), c.want);
  }
}

// Builds an event that the target itself seems to have sent, even for the error kinds. The book
// tests vary target, sequence, time, data and kind, but not the sender.
EchoEvent answer(const IpAddr& target, uint16_t seq, MonoTime at, std::vector<uint8_t> data,
                 EchoAnswer kind = EchoAnswer::kReply) {
  return EchoEvent{.kind = kind,
                   .target = target,
                   .seq = seq,
                   .from = target,
                   .data = std::move(data),
                   .received = at};
}

// One sampler's life with two targets: each has its own sequence, and every answer is
// told as in time, late, duplicate, reordered or not ours.
TEST(EchoBookTest, PairsAndCountsAnswersPerTarget) {
  const std::vector<uint8_t> payload{9, 9, 9};
  const IpAddr other = IpAddr::V4(192, 0, 2, 8);
  EchoBook book(payload);
  const MonoTime t0 = MonoTime() + std::chrono::hours(1);
  const auto ms = [&](int n) { return t0 + milliseconds(n); };

  // These are assertions because the calls below use the numbers 1 to 3 as literals.
  ASSERT_EQ(book.NextSeq(kTarget), 1);
  ASSERT_EQ(book.NextSeq(kTarget), 2);
  ASSERT_EQ(book.NextSeq(kTarget), 3);
  ASSERT_EQ(book.NextSeq(other), 1);
  for (uint16_t seq : {1, 2, 3}) {
    // Request n leaves at n * 1000 ms and is due 500 ms later: number 2 leaves at 2000 and is due
    // at 2500.
    book.Sent(kTarget, seq, ms(1000 * seq), ms(1000 * seq + 500));
  }
  book.Sent(other, 1, ms(1000), ms(1500));
  EXPECT_EQ(book.Outstanding(), 4u);

  // Seq 2 answers first, then 1 (in time, but after a later request's answer).
  EchoBook::Match m = book.Take(answer(kTarget, 2, ms(2020), payload));
  EXPECT_EQ(m.outcome, EchoBook::Outcome::kAnswer);
  // Arrival at 2020 less sending at 2000.
  EXPECT_EQ(m.rtt, milliseconds(20));
  EXPECT_FALSE(m.reordered);
  m = book.Take(answer(kTarget, 1, ms(1400), payload));
  EXPECT_EQ(m.outcome, EchoBook::Outcome::kAnswer);
  // Reordering follows the order of the Take calls, not the arrival times: this answer arrived at
  // 1400, before the 2020 of number 2, but is taken after it.
  EXPECT_TRUE(m.reordered);
  EXPECT_EQ(book.Take(answer(kTarget, 2, ms(2030), payload)).outcome,
            EchoBook::Outcome::kDuplicate);

  // The other target's seq 1 is its own: the same number means another request.
  EXPECT_EQ(book.Take(answer(other, 1, ms(1010), payload)).outcome, EchoBook::Outcome::kAnswer);

  // Seq 3 arrives after its deadline: late, and lost. Arrival time decides, not reading time.
  m = book.Take(answer(kTarget, 3, ms(3600), payload));
  EXPECT_EQ(m.outcome, EchoBook::Outcome::kLate);
  // A late answer still gets a round-trip time: 3600 less 3000, though the deadline was 3500.
  EXPECT_EQ(m.rtt, milliseconds(600));
  // The late answer settled the request, so a further one is a duplicate and not late a second
  // time.
  EXPECT_EQ(book.Take(answer(kTarget, 3, ms(3700), payload)).outcome,
            EchoBook::Outcome::kDuplicate);

  // A request that nothing answers is reported lost once, and its answer later is late.
  uint16_t seq4 = book.NextSeq(kTarget);
  book.Sent(kTarget, seq4, ms(4000), ms(4500));
  // At 4400 the deadline of 4500 is still ahead, so nothing is lost yet.
  EXPECT_TRUE(book.Expire(ms(4400)).empty());
  auto lost = book.Expire(ms(4600));
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].target, kTarget);
  EXPECT_EQ(lost[0].seq, 4);
  EXPECT_TRUE(book.Expire(ms(9000)).empty());
  // Expiry is not an answer, so the first one to come afterwards is late rather than a duplicate.
  // It does not count the request as lost again.
  EXPECT_EQ(book.Take(answer(kTarget, 4, ms(5000), payload)).outcome, EchoBook::Outcome::kLate);

  // Not ours: a number never sent, a target never asked, other data.
  EXPECT_EQ(book.Take(answer(kTarget, 77, ms(5000), payload)).outcome, EchoBook::Outcome::kForeign);
  EXPECT_EQ(book.Take(answer(IpAddr::V4(192, 0, 2, 9), 1, ms(5000), payload)).outcome,
            EchoBook::Outcome::kForeign);

  // Late and expired requests are settled as well, so none is left waiting.
  EXPECT_EQ(book.Outstanding(), 0u);
  // Each request ends as answered or lost: 1 and 2 of kTarget and 1 of `other` make three, and 3
  // and 4 make the two lost. Those same two are also the late ones, so `late` overlaps `lost` and
  // must not be added to it.
  EXPECT_EQ(book.counts(), (EchoCounts{.sent = 5,
                                       .answered = 3,
                                       .lost = 2,
                                       .late = 2,
                                       .duplicate = 2,
                                       .reordered = 1,
                                       .foreign = 2}));
}

// Target and sequence match in every case here, so the data and the kind of answer alone decide
// the outcome.
TEST(EchoBookTest, TellsOursByData) {
  const std::vector<uint8_t> payload{1, 2, 3, 4};
  EchoBook book(payload);
  const MonoTime t0 = MonoTime() + std::chrono::hours(1);
  struct Case {
    std::string_view name;
    EchoAnswer kind;
    std::vector<uint8_t> data;
    EchoBook::Outcome want;
  };
  // Replies must return the data whole; errors quote a part of it (RFC 792 routers none,
  // others more) and must agree with what they quote.
  const Case kCases[] = {
      {"reply with other data", EchoAnswer::kReply, {1, 2, 3, 5}, EchoBook::Outcome::kForeign},
      {"reply cut short", EchoAnswer::kReply, {1, 2, 3}, EchoBook::Outcome::kForeign},
      {"error quoting other data", EchoAnswer::kTimeExceeded, {7}, EchoBook::Outcome::kForeign},
      {"error quoting more than was sent",
       EchoAnswer::kTimeExceeded,
       {1, 2, 3, 4, 5},
       EchoBook::Outcome::kForeign},
      {"error quoting nothing", EchoAnswer::kTimeExceeded, {}, EchoBook::Outcome::kAnswer},
      {"error quoting a part", EchoAnswer::kUnreachable, {1, 2}, EchoBook::Outcome::kAnswer},
      {"reply with our data", EchoAnswer::kReply, payload, EchoBook::Outcome::kAnswer},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case gets a request of its own, since an answer to one already settled could come out
    // as a duplicate whatever its data.
    uint16_t seq = book.NextSeq(kTarget);
    book.Sent(kTarget, seq, t0, t0 + milliseconds(500));
    EXPECT_EQ(book.Take(answer(kTarget, seq, t0 + milliseconds(1), c.data, c.kind)).outcome,
              c.want);
  }
}

TEST(EchoBookTest, SequenceWrapsAndOrderFollowsIt) {
  EchoBook book({});
  const MonoTime t0 = MonoTime() + std::chrono::hours(1);
  // Takes 1 to 65534, so that the next number is the largest that 16 bits hold.
  for (int i = 1; i < 65535; ++i) (void)book.NextSeq(kTarget);
  ASSERT_EQ(book.NextSeq(kTarget), 65535);
  ASSERT_EQ(book.NextSeq(kTarget), 1);  // 0 is skipped
  // Only these two numbers are recorded as sent; the ones drawn in the loop play no part in the
  // order.
  book.Sent(kTarget, 65535, t0, t0 + milliseconds(500));
  book.Sent(kTarget, 1, t0, t0 + milliseconds(500));
  // 1 follows 65535, so 65535 answering after 1 is out of order, not 1 after 65535.
  EXPECT_FALSE(book.Take(answer(kTarget, 1, t0, {})).reordered);
  EXPECT_TRUE(book.Take(answer(kTarget, 65535, t0, {})).reordered);
}

TEST(EchoBookTest, RemembersOnlyTheLatestRequests) {
  EchoBook book({});
  const MonoTime t0 = MonoTime() + std::chrono::hours(1);
  // Must fit in 16 bits: the numbers then run from 1 to n without a wrap, and the cast of `n`
  // below names the last request.
  const size_t n = EchoBook::kRemembered + 10;
  for (size_t i = 0; i < n; ++i) {
    uint16_t seq = book.NextSeq(kTarget);
    book.Sent(kTarget, seq, t0, t0 + milliseconds(500));
  }
  // The ten oldest were forgotten unanswered, which counts them lost.
  EXPECT_EQ(book.counts().lost, 10);
  EXPECT_EQ(book.Outstanding(), EchoBook::kRemembered);
  // Number 1 is among the ten forgotten. Without a record its answer is foreign, whereas an
  // expired request that is still remembered makes it late.
  EXPECT_EQ(book.Take(answer(kTarget, 1, t0, {})).outcome, EchoBook::Outcome::kForeign);
  EXPECT_EQ(book.Take(answer(kTarget, static_cast<uint16_t>(n), t0, {})).outcome,
            EchoBook::Outcome::kAnswer);
}

}  // namespace
}  // namespace corvane::checks
