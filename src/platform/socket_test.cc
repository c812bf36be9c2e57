/*
 * Exercises ConnectTCP and Socket against the real network stack over loopback, checking both what
 * succeeds and which error each failure carries. Sockets bind to port 0 so the system picks a free
 * port, and LocalAddr() then tells the other side where to connect or send. Waits are ended in
 * turn by a time limit, a token, a deadline or a Close() from a second thread, and the checks keep
 * these causes apart through IsTimeout and the error codes. The helper threads sleep 50 or 100 ms
 * first, so that the main thread is normally already waiting when they act.
 */
#include "platform/socket.h"

#include "base/errors.h"
#include "testing/error_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace corvane::platform {
namespace {

using ::corvane::testing::FailsWith;
using ::corvane::testing::FailsWithText;
using ::corvane::testing::Succeeds;
using std::chrono::milliseconds;
using std::chrono::seconds;

const IpAddr kLoopback = IpAddr::V4(127, 0, 0, 1);

// Uses EXPECT because gtest's ASSERT macros return without a value and so cannot be used in a
// function that returns a Socket.
Socket mustOpen(AddressFamily family, SocketType type) {
  auto s = Socket::Open(family, type, Protocol::kDefault);
  EXPECT_THAT(s, Succeeds());
  return std::move(*s);
}

Socket boundUdp() {
  Socket s = mustOpen(AddressFamily::kIPv4, SocketType::kDatagram);
  EXPECT_THAT(s.Bind({kLoopback, 0}), Succeeds());
  return s;
}

// A loopback port that drops connection attempts: its accept queue is full and nobody
// accepts, so a connect neither succeeds nor fails until something gives up.
struct SilentPort {
  Socket listener;
  std::vector<Socket> fillers;
  AddrPort addr;

  SilentPort() {
    listener = mustOpen(AddressFamily::kIPv4, SocketType::kStream);
    EXPECT_THAT(listener.Bind({kLoopback, 0}), Succeeds());
    EXPECT_THAT(listener.Listen(0), Succeeds());
    addr = *listener.LocalAddr();
    // The backlog of 0 still admits some connections, and how many depends on the host, so this
    // connects until an attempt fails within 200 ms, which is taken to mean the queue is full.
    // Eight is the upper bound on attempts.
    for (int i = 0; i < 8; ++i) {
      auto c = ConnectTCP(Token::Background(), addr, milliseconds(200));
      if (!c) break;
      fillers.push_back(std::move(*c));
    }
  }
};

TEST(ConnectTCPTest, ListeningPortConnects) {
  Socket listener = mustOpen(AddressFamily::kIPv4, SocketType::kStream);
  ASSERT_THAT(listener.Bind({kLoopback, 0}), Succeeds());
  ASSERT_THAT(listener.Listen(4), Succeeds());
  // Accept() is not called in this test: the system completes the handshake itself and parks the
  // connection in the backlog.
  AddrPort target = *listener.LocalAddr();
  auto conn = ConnectTCP(Token::Background(), target, seconds(5));
  ASSERT_THAT(conn, Succeeds());
  EXPECT_TRUE(conn->IsOpen());
  EXPECT_EQ(conn->LocalAddr()->addr, kLoopback);

  // The mapped form of an IPv4 target is dialled as IPv4.
  auto mapped = IpAddr::Parse("::ffff:127.0.0.1");
  EXPECT_THAT(ConnectTCP(Token::Background(), {*mapped, target.port}, seconds(5)), Succeeds());
}

TEST(ConnectTCPTest, ClosedPortIsRefusedWithSystemCode) {
  AddrPort closed;
  {
    // Binding obtains a port number that was free a moment ago; the end of the scope closes the
    // socket, so nothing listens there when the connect arrives.
    Socket s = mustOpen(AddressFamily::kIPv4, SocketType::kStream);
    ASSERT_THAT(s.Bind({kLoopback, 0}), Succeeds());
    closed = *s.LocalAddr();
  }
  auto conn = ConnectTCP(Token::Background(), closed, seconds(5));
  EXPECT_THAT(conn, FailsWith(std::errc::connection_refused));
  EXPECT_THAT(conn,
              FailsWithText(fmt::format("connect {}: connection refused", closed.ToString())));
  EXPECT_FALSE(IsTimeout(conn.error()));
}

TEST(ConnectTCPTest, EndsAtLimitOrToken) {
  SilentPort silent;
  // At least one connection must have got in, which shows the port was listening and that later
  // silence comes from the full queue.
  ASSERT_FALSE(silent.fillers.empty());
  const std::string prefix = fmt::format("connect {}: ", silent.addr.ToString());

  auto limited = ConnectTCP(Token::Background(), silent.addr, milliseconds(100));
  EXPECT_THAT(limited, FailsWithText(prefix + "i/o timeout"));
  EXPECT_THAT(limited, FailsWith(std::errc::timed_out));
  EXPECT_TRUE(IsTimeout(limited.error()));

  // The limit of 60 seconds is far beyond the 100 ms sleep, so only the token can end this connect
  // early. A cancellation must not count as a timeout.
  CancelSource cancel;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(milliseconds(100));
    cancel.Cancel();
  });
  auto cancelled = ConnectTCP(cancel.token(), silent.addr, seconds(60));
  EXPECT_THAT(cancelled, FailsWithText(prefix + "operation cancelled"));
  EXPECT_THAT(cancelled, FailsWith(ErrCancelled));
  EXPECT_FALSE(IsTimeout(cancelled.error()));

  // Here the token runs out by itself; unlike a cancellation, that does count as a timeout.
  CancelSource expiring(Token::Background(), milliseconds(100));
  auto expired = ConnectTCP(expiring.token(), silent.addr, seconds(60));
  EXPECT_THAT(expired, FailsWith(ErrDeadlineExceeded));
  EXPECT_TRUE(IsTimeout(expired.error()));

  // A token cancelled before the call must fail the connect too, not just one cancelled during the
  // wait.
  CancelSource done;
  done.Cancel();
  EXPECT_THAT(ConnectTCP(done.token(), silent.addr, seconds(60)), FailsWith(ErrCancelled));
}

TEST(SocketTest, DatagramRoundTripReportsSender) {
  Socket receiver = boundUdp();
  Socket sender = boundUdp();
  AddrPort to = *receiver.LocalAddr();
  AddrPort from = *sender.LocalAddr();
  // Keeps a lost datagram from hanging the test, since a receive without a deadline waits
  // indefinitely.
  ASSERT_THAT(receiver.SetDeadline(MonoNow() + seconds(5)), Succeeds());

  const std::vector<uint8_t> payload = {'p', 'i', 'n', 'g'};
  ASSERT_THAT(sender.SendTo(payload, to), Succeeds());
  std::array<uint8_t, 16> buf{};
  auto got = receiver.ReceiveFrom(buf);
  ASSERT_THAT(got, Succeeds());
  EXPECT_EQ(got->size, 4u);
  EXPECT_EQ(got->from, from);

  // A mapped destination reaches the IPv4 socket; a datagram longer than the buffer is cut.
  AddrPort mapped{*IpAddr::Parse("::ffff:127.0.0.1"), to.port};
  // Of these 100 bytes the 16-byte buffer takes 16, and the reported size is 16, not 100.
  const std::vector<uint8_t> big(100, 'x');
  ASSERT_THAT(sender.SendTo(big, mapped), Succeeds());
  got = receiver.ReceiveFrom(buf);
  ASSERT_THAT(got, Succeeds());
  EXPECT_EQ(got->size, buf.size());
  EXPECT_EQ(got->from.addr, kLoopback);

  // An IPv6 destination cannot be reached from an IPv4 socket.
  EXPECT_THAT(sender.SendTo(payload, {*IpAddr::Parse("2001:db8::1"), 9}),
              FailsWith(std::errc::address_family_not_supported));
}

TEST(SocketTest, ReceiveEndsAtDeadline) {
  Socket s = boundUdp();
  // The deadline is an absolute time, and each operation copies it when it starts, so it has to be
  // set before the receive.
  ASSERT_THAT(s.SetDeadline(MonoNow() + milliseconds(50)), Succeeds());
  std::array<uint8_t, 16> buf{};
  auto got = s.ReceiveFrom(buf);
  EXPECT_THAT(got, FailsWithText("receive: i/o timeout"));
  EXPECT_TRUE(IsTimeout(got.error()));
}

TEST(SocketTest, CloseFromAnotherThreadEndsReceive) {
  Socket s = boundUdp();
  std::jthread closer([&] {
    std::this_thread::sleep_for(milliseconds(50));
    // The receive is counted as a user at this point, so Close() only marks the socket closed and
    // wakes the waiter; the handles are released when the receive leaves.
    s.Close();
    s.Close();  // a second close from a racing canceller is harmless
  });
  std::array<uint8_t, 16> buf{};
  auto got = s.ReceiveFrom(buf);
  EXPECT_THAT(got, FailsWith(ErrClosed));
  EXPECT_FALSE(IsTimeout(got.error()));
  // The receive can return between the two closes; joining ensures both are done before the closed
  // state is checked.
  closer.join();
  EXPECT_FALSE(s.IsOpen());
  EXPECT_THAT(s.ReceiveFrom(buf), FailsWith(ErrClosed));
  EXPECT_THAT(s.SendTo(buf, {kLoopback, 9}), FailsWith(ErrClosed));
}

TEST(SocketTest, AnotherPeersRefusalDoesNotEndAReceive) {
  // A datagram to a closed port draws an ICMP "port unreachable"; Windows would report it
  // on the next receive of the same socket, ending a wait meant for another peer's answer.
  Socket s = boundUdp();
  // The temporary socket is destroyed at the end of this statement, leaving a port that nobody has
  // open.
  AddrPort closed = *boundUdp().LocalAddr();
  const std::vector<uint8_t> payload = {'x'};
  ASSERT_THAT(s.SendTo(payload, closed), Succeeds());
  // The timeout is the expected result: a refusal leaking into the receive would surface as a
  // different error, before the 200 ms are up.
  ASSERT_THAT(s.SetDeadline(MonoNow() + milliseconds(200)), Succeeds());
  std::array<uint8_t, 16> buf{};
  EXPECT_THAT(s.ReceiveFrom(buf), FailsWith(std::errc::timed_out));
}

TEST(SocketTest, AcceptTakesConnectionsUntilClosed) {
  Socket listener = mustOpen(AddressFamily::kIPv4, SocketType::kStream);
  ASSERT_THAT(listener.Bind({kLoopback, 0}), Succeeds());
  ASSERT_THAT(listener.Listen(4), Succeeds());
  auto client = ConnectTCP(Token::Background(), *listener.LocalAddr(), seconds(5));
  ASSERT_THAT(client, Succeeds());
  auto accepted = listener.Accept();
  ASSERT_THAT(accepted, Succeeds());
  EXPECT_EQ(accepted->LocalAddr()->addr, kLoopback);

  const std::vector<uint8_t> hello = {'h', 'i'};
  ASSERT_THAT(client->Send(hello), Succeeds());
  ASSERT_THAT(accepted->SetDeadline(MonoNow() + seconds(5)), Succeeds());
  std::array<uint8_t, 8> buf{};
  auto got = accepted->Receive(buf);
  ASSERT_THAT(got, Succeeds());
  EXPECT_EQ(*got, 2u);
  client->Close();
  // An orderly close by the peer reads as 0 bytes; the fallback of 99 keeps a failed receive from
  // passing as one.
  EXPECT_EQ(accepted->Receive(buf).value_or(99), 0u);  // the end of the stream

  std::jthread closer([&] {
    std::this_thread::sleep_for(milliseconds(50));
    listener.Close();
  });
  // The only connection was accepted above and no deadline is set, so this waits until the close
  // ends it.
  EXPECT_THAT(listener.Accept(), FailsWith(ErrClosed));
}

TEST(SocketTest, MovedFromAndDefaultSocketsAreClosed) {
  Socket a = boundUdp();
  Socket b = std::move(a);
  EXPECT_TRUE(b.IsOpen());
  EXPECT_FALSE(a.IsOpen());  // NOLINT(bugprone-use-after-move): the moved-from state is defined
  std::array<uint8_t, 4> buf{};
  // A default socket has no state at all, and operations treat that like a closed one instead of
  // dereferencing it.
  EXPECT_THAT(Socket().ReceiveFrom(buf), FailsWith(ErrClosed));
}

}  // namespace
}  // namespace corvane::platform
