#include "gatewayinfo/gatewayinfo.h"

#include "gatewayinfo/internal/text.h"
#include "gatewayinfo/internal/upnp.h"
#include "platform/socket.h"
#include "testing/error_matchers.h"
#include "testing/host_quirks.h"
#include "testing/http_test_server.h"
#include "testing/loopback_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace corvane::gatewayinfo {
namespace {

using ::corvane::testing::Succeeds;
using ::corvane::testing::TestHttpServer;
using ::corvane::testing::TestRequest;
using ::corvane::testing::TestResponse;
using std::chrono::milliseconds;
using std::chrono::seconds;

const IpAddr kLoopback = IpAddr::V4(127, 0, 0, 1);

// An empty result covers two situations, no location header and a first one without a value.
// discoverLocation treats both alike and goes on listening.
TEST(ParseSSDPLocationTest, FirstLocationHeaderDecides) {
  struct Case {
    std::string_view name;
    std::string_view payload;
    std::string_view want;
  };
  // Names are compared whole after trimming, so "Location " matches and "X-Location" does not. The
  // value starts after the first colon of the line, which keeps the colons of the URL itself.
  const Case cases[] = {
      {"upper case", "HTTP/1.1 200 OK\r\nLOCATION: http://192.168.1.1:5000/rootDesc.xml\r\n\r\n",
       "http://192.168.1.1:5000/rootDesc.xml"},
      {"mixed case, blanks around", "HTTP/1.1 200 OK\r\nLocation :  http://10.0.0.1/d.xml \t\r\n",
       "http://10.0.0.1/d.xml"},
      {"lower case, bare line feeds, last line unended",
       "HTTP/1.1 200 OK\nST: x\nlocation:http://a/", "http://a/"},
      {"an empty first one wins", "LOCATION:\r\nLOCATION: http://a/\r\n", ""},
      {"other headers and lines without colon", "garbage\r\nX-Location: http://b/\r\n\r\n", ""},
      {"none", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::parseSSDPLocation(c.payload), c.want);
  }
}

TEST(InfoTest, ModelCombinesNamesUnlessEqualIgnoringCase) {
  struct Case {
    std::string_view name;
    std::string friendly, model, want;
  };
  // Where the two names differ in case alone, the model name's spelling is shown, so "rt-1000" and
  // "RT-1000" give "RT-1000". Folding maps one code point to one: "ß" never becomes "ss", so
  // "Straße" and "STRASSE" count as different and both appear.
  const Case cases[] = {
      {"both differ", "Home Router", "RT-1000", "Home Router (RT-1000)"},
      {"equal but for ASCII case", "rt-1000", "RT-1000", "RT-1000"},
      {"equal but for Unicode case", "ÉQUIPE Ω", "équipe ω", "équipe ω"},
      {"final sigma and Kelvin sign fold", "ΣΊΣΥΦΟΣ \u212A", "σίσυφος k", "σίσυφος k"},
      {"differ in a letter without folding", "Straße", "STRASSE", "Straße (STRASSE)"},
      {"only friendly name", "Home Router", "", "Home Router"},
      {"only model name", "", "RT-1000", "RT-1000"},
      {"neither", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fields are manufacturer, model name, friendly name, while the table gives the friendly
    // name first; hence the swapped order.
    Info info{"Maker", c.model, c.friendly};
    EXPECT_EQ(info.Model(), c.want);
  }
}

TEST(TextTest, TrimAndFoldHandleUnicodeAndBrokenBytes) {
  // Blanks beyond ASCII count too: no-break space, ideographic space and thin space.
  EXPECT_EQ(internal::trimSpace("\u00A0\u3000 Router\t\u2009\n"), "Router");
  // The byte C2 opens the two-byte form of U+00A0 (C2 A0) but stands alone here. It is no blank,
  // so it stays and shields the spaces inside it.
  EXPECT_EQ(internal::trimSpace("\xC2 x \xC2"), "\xC2 x \xC2");
  // Broken bytes match themselves while the letters around them still fold. The literals are split
  // because a hex escape takes as many digits as follow: "\xFFA" would be read as one oversized
  // escape.
  EXPECT_TRUE(
      internal::equalFold("\xFF"
                          "A",
                          "\xFF"
                          "a"));
  EXPECT_FALSE(internal::equalFold("\xFF", "\xC3\xBF"));  // a broken byte is not U+00FF
  // A common prefix is not enough; both strings must end together.
  EXPECT_FALSE(internal::equalFold("ab", "abc"));
  // Each folded code point maps to itself under a second folding.
  for (char32_t c = 0; c < 0x10000; ++c) {
    // Covers 0 to 0xFFFF, surrogates included. If a folded character could fold further, two
    // spellings of one name might stop at different points and compare as unequal.
    char32_t f = internal::simpleFold(c);
    ASSERT_EQ(internal::simpleFold(f), f) << std::hex << static_cast<uint32_t>(c);
  }
}

// Wraps the given elements in a minimal document: root at depth 1, device at depth 2, and the
// elements at depth 3, where the parser looks for names. The declaration goes first because XML
// allows nothing before it.
std::string description(std::string_view device_children, std::string_view decl = "") {
  return std::string(decl) +
         "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
         "</specVersion><device>" +
         std::string(device_children) + "</device></root>";
}

std::string repeated(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Opens all the elements before closing them, so the result is well formed and `depth` levels
// deep.
std::string nested(int depth) { return repeated("<a>", depth) + repeated("</a>", depth); }

TEST(ParseDescriptionTest, ReadsOnlyTheRootDevicesNames) {
  const Info full{"Example Networks", "EX-1000", "Home Router"};
  // The blanks and line breaks inside the elements are there to be trimmed; `full` holds the names
  // without them.
  const std::string names =
      "<friendlyName> Home Router </friendlyName><manufacturer>Example Networks</manufacturer>"
      "<modelName>\n EX-1000\n</modelName>";
  // Would expand to 10 × 10 × 8 = 800 letters, far too few to strain a parser. The expected
  // nullopt therefore comes from refusing the declarations and not from running into a limit.
  const std::string bomb =
      "<?xml version=\"1.0\"?><!DOCTYPE root [<!ENTITY a \"aaaaaaaaaa\">"
      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\">]>" +
      description("<friendlyName>&c;</friendlyName>");
  struct Case {
    std::string_view name;
    std::string xml;
    // nullopt means the document was rejected; an empty Info means it was read to the end of its
    // root but named nothing.
    std::optional<Info> want;
  };
  // Depth decides what counts. "Home<b>Bold</b> Router" gives "Home Router", as "Bold" lies one
  // level too deep, and a device under <x> sits at depth 3 instead of 2. Junk after the root does
  // no harm because parsing stops at the root's end tag. The cut document ends inside the friendly
  // name: 97 of its 120 bytes are the opening wrapper.
  const Case cases[] = {
      {"default namespace, trimmed", description(names), full},
      {"UTF-8 declared in lower case",
       description(names, "<?xml version=\"1.0\" encoding=\"utf-8\"?>"), full},
      {"prefixed names by local name",
       "<u:root xmlns:u=\"urn:x\"><u:device><u:modelName>EX-1000</u:modelName></u:device></u:root>",
       Info{"", "EX-1000", ""}},
      {"missing elements stay empty", description("<modelName>EX-1000</modelName>"),
       Info{"", "EX-1000", ""}},
      {"embedded devices and nested text are not read",
       description("<deviceList><device><modelName>Inner</modelName></device></deviceList>"
                   "<friendlyName>Home<b>Bold</b> Router</friendlyName>"),
       Info{"", "", "Home Router"}},
      {"device below another element is not read",
       "<root><x><device><modelName>EX</modelName></device></x></root>", Info{}},
      {"what follows the root is not read", description(names) + "<junk", full},
      // What the size bound lets through at its extremes: deep nesting and many elements.
      {"nested 9000 deep", description(names + nested(9000)), full},
      {"16000 elements", description(names + repeated("<x/>", 16000)), full},
      {"another encoding declared",
       description(names, "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>"), std::nullopt},
      {"XML 1.1", description(names, "<?xml version=\"1.1\"?>"), std::nullopt},
      {"bytes that are not UTF-8", description("<modelName>EX\xE9</modelName>"), std::nullopt},
      {"malformed", "<root><device><modelName>EX</device></root>", std::nullopt},
      {"cut before the root ends", description(names).substr(0, 120), std::nullopt},
      {"entity declarations refused", bomb, std::nullopt},
      {"external entity refused",
       "<!DOCTYPE root [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" +
           description("<modelName>&x;</modelName>"),
       std::nullopt},
      {"undefined entity", description("<modelName>&x;</modelName>"), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::parseDescription(c.xml), c.want);
  }
}

// Serves descriptions and misbehaviour by request path from a real HTTP server on loopback, so
// that the fetch runs through the platform's own client.
class FetchDescriptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = corvane::testing::LoopbackEnv::Create(corvane::testing::LoopbackEnv::Tls::kNone);
    // A fatal failure here ends SetUp, and GoogleTest then skips the test body, so the tests can
    // use both pointers without checking them.
    ASSERT_THAT(env, Succeeds());
    env_ = std::move(*env);
    // The handler captures the fixture and reads server_ for one of its paths. That works because
    // requests are first made in the test bodies, after server_ has been set.
    auto server = TestHttpServer::Start([this](const TestRequest& r) { return answer(r); });
    ASSERT_THAT(server, Succeeds());
    server_ = std::move(*server);
  }

  TestResponse answer(const TestRequest& r) {
    TestResponse resp;
    const std::string ok = description(
        "<friendlyName>Home Router</friendlyName><manufacturer>Example</manufacturer>"
        "<modelName>RT-1000</modelName>");
    if (r.target == "/desc.xml") {
      resp.body = ok;
    } else if (r.target == "/padded.xml") {
      // The document is complete before the padding starts. Cutting the body at the size bound
      // therefore costs nothing, and the names are still found.
      resp.body = ok + "<!--" + std::string(70000, '-') + "-->";
    } else if (r.target == "/huge.xml") {
      // Here the bulk lies inside the root element, so the cut removes the end tag and the
      // description counts as unreadable.
      resp.body = description("<friendlyName>" + std::string(70000, 'x') + "</friendlyName>");
    } else if (r.target == "/here") {
      resp.status = 302;
      // A relative target stays on the host that was asked, so the redirect check accepts it.
      resp.headers = {{"Location", "/desc.xml"}};
    } else if (r.target == "/elsewhere") {
      resp.status = 302;
      // Leads back to this same server, but by name. The check compares address literals and
      // resolves no names, so the redirect is refused.
      resp.headers = {
          {"Location", "http://localhost:" + std::to_string(server_->Port()) + "/desc.xml"}};
    } else if (r.target == "/hang") {
      resp.hang = true;
    } else if (r.target == "/slow-head") {
      // Sends the status line and then header after header, so the head of the response is never
      // complete.
      resp.raw = "HTTP/1.1 200 OK\r\n";
      resp.trickle = "X-Slow: y\r\n";
    } else if (r.target == "/slow-body") {
      // Promises 1,000,000,000 bytes, sends the first 60 of the document and then single blanks,
      // so the body cannot end within the time limit.
      resp.headers = {{"Content-Length", "1000000000"}};
      resp.body = ok.substr(0, 60);
      resp.trickle = " ";
    } else if (r.target == "/endless.xml") {
      // The opposite of a slow server: 16 KiB pieces without a pause, so the size bound has to end
      // the read rather than the clock.
      resp.headers = {{"Content-Length", "1000000000000"}};
      resp.body = "<root><device><friendlyName>";
      resp.trickle = std::string(16384, 'x');
      resp.trickle_every = std::chrono::milliseconds(0);
    } else {
      // The body is a valid description, which shows that the status alone is reason enough to
      // ignore it.
      resp.status = 404;
      resp.body = ok;
    }
    return resp;
  }

  std::unique_ptr<corvane::testing::LoopbackEnv> env_;
  // Declared after env_, so the server is destroyed before the environment it was started in.
  std::unique_ptr<TestHttpServer> server_;
};

TEST_F(FetchDescriptionTest, FetchesOnlyFromTheGateway) {
  const Info found{"Example", "RT-1000", "Home Router"};
  const std::string port = std::to_string(server_->Port());
  struct Case {
    std::string_view name;
    std::string location;
    Info want;
    // Zero shows that the address was turned down before any connection. An empty Info alone could
    // not tell that from a fetch that failed.
    size_t requests;  // how many the server must have seen
  };
  const Case cases[] = {
      {"description read", server_->Url("/desc.xml"), found, 1},
      {"root ends within the size read", server_->Url("/padded.xml"), found, 1},
      {"404", server_->Url("/missing"), Info{}, 1},
      {"larger than the size read", server_->Url("/huge.xml"), Info{}, 1},
      {"redirect on the gateway followed", server_->Url("/here"), found, 2},
      {"redirect to another host not followed", server_->Url("/elsewhere"), Info{}, 1},
      {"host name", "http://localhost:" + port + "/desc.xml", Info{}, 0},
      {"another address", "http://127.0.0.2:" + port + "/desc.xml", Info{}, 0},
      {"mapped form of the gateway", "http://[::ffff:127.0.0.1]:" + port + "/desc.xml", found, 1},
      {"ftp", "ftp://127.0.0.1:" + port + "/desc.xml", Info{}, 0},
      {"not a URL", "http://[127.0.0.1", Info{}, 0},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto info = internal::fetchDescription(Token::Background(), kLoopback, c.location,
                                           platform::DefaultHttpClientFactory());
    ASSERT_THAT(info, Succeeds());
    EXPECT_EQ(*info, c.want);
    size_t now = server_->Requests().size();
    // The server's log grows over the whole test, so each row counts just what was added since the
    // previous one.
    EXPECT_EQ(now - seen, c.requests);
    seen = now;
  }
}

// A gateway that answers slowly or without end: an empty Info and no error, at the caller's
// deadline or the fetch's own 3 s, with no more of the description read than its bound.
TEST_F(FetchDescriptionTest, TimeAndSizeBoundTheFetch) {
  for (const char* path : {"/hang", "/slow-head", "/slow-body"}) {
    SCOPED_TRACE(path);
    // Well below the fetch's own 3 s, so here it is the caller's deadline that ends the wait.
    CancelSource expiring(Token::Background(), milliseconds(200));
    auto info = internal::fetchDescription(expiring.token(), kLoopback, server_->Url(path),
                                           platform::DefaultHttpClientFactory());
    ASSERT_THAT(info, Succeeds());
    EXPECT_TRUE(info->Empty());
  }
  // The fetch's own limit, with a caller that sets none.
  auto slow = internal::fetchDescription(Token::Background(), kLoopback, server_->Url("/slow-body"),
                                         platform::DefaultHttpClientFactory());
  ASSERT_THAT(slow, Succeeds());
  EXPECT_TRUE(slow->Empty());

  // The slow paths above have already sent bytes, so the count is taken as a difference.
  const size_t sent_before = server_->BytesSent();
  auto endless =
      internal::fetchDescription(Token::Background(), kLoopback, server_->Url("/endless.xml"),
                                 platform::DefaultHttpClientFactory());
  ASSERT_THAT(endless, Succeeds());
  EXPECT_TRUE(endless->Empty());
  // Stopped first, so that the count is not read while the server is still sending.
  server_->Stop();
  // Read to its 3 s limit it would be gigabytes.
  EXPECT_LT(server_->BytesSent() - sent_before, size_t{64} << 20);
}

// Answers one search on a loopback port with scripted datagrams from scripted addresses;
// with `repeat`, again and again until it is destroyed.
class Responder {
 public:
  struct Answer {
    // Has to be an address of this host, since the answer is sent from a socket bound to it.
    IpAddr from;
    std::string payload;
  };

  explicit Responder(std::vector<Answer> answers, bool repeat = false) {
    auto s = platform::Socket::Open(platform::AddressFamily::kIPv4, platform::SocketType::kDatagram,
                                    platform::Protocol::kUDP);
    // GoogleTest's ASSERT macros return from the function and cannot be used in a constructor, so
    // these are EXPECT.
    EXPECT_THAT(s, Succeeds());
    listener_ = std::move(*s);
    EXPECT_THAT(listener_.Bind({kLoopback, 0}), Succeeds());
    // Port 0 let the system choose, so the real port is known only after binding. It is stored
    // before the thread starts, and address() needs no lock.
    address_ = listener_.LocalAddr()->ToString();
    // Ends the thread's wait when no search arrives. A stop request does not wake a blocked
    // receive, and the destructor has to join the thread.
    EXPECT_THAT(listener_.SetDeadline(MonoNow() + seconds(10)), Succeeds());
    thread_ = std::jthread([this, answers = std::move(answers), repeat](std::stop_token stop) {
      std::array<uint8_t, 1024> buf{};
      auto got = listener_.ReceiveFrom(buf);
      if (!got) return;
      search_.assign(reinterpret_cast<const char*>(buf.data()), got->size);
      do {
        for (const Answer& a : answers) {
          // A new socket for each answer, because the sender's address is what the search filters
          // on. An address that cannot be bound is skipped.
          auto out =
              platform::Socket::Open(platform::AddressFamily::kIPv4,
                                     platform::SocketType::kDatagram, platform::Protocol::kUDP);
          if (!out || !out->Bind({a.from, 0})) continue;
          auto bytes =
              std::span(reinterpret_cast<const uint8_t*>(a.payload.data()), a.payload.size());
          (void)out->SendTo(bytes, got->from);
        }
        // Paces the repeated answers; the stop request is looked at after each round.
        if (repeat) std::this_thread::sleep_for(milliseconds(10));
      } while (repeat && !stop.stop_requested());
    });
  }

  const std::string& address() const { return address_; }
  // The search as received; read after the call under test returned.
  std::string search() {
    // Joining before the read makes search_ safe to access, as the thread writes it. Call this
    // once: a second join on the same thread throws.
    thread_.request_stop();
    thread_.join();
    return search_;
  }

 private:
  platform::Socket listener_;
  std::string address_;
  std::string search_;
  // Declared last so that it is destroyed first: its destructor requests the stop and joins while
  // the socket and strings it uses still exist.
  std::jthread thread_;
};

TEST(DiscoverLocationTest, TakesTheGatewaysAnswerOnly) {
  if (corvane::testing::RunningUnderWine()) {
    GTEST_SKIP() << "Wine sends from a datagram socket bound to 127.0.0.2 with 127.0.0.1 as the "
                    "source, so the answers cannot come from two loopback addresses";
  }
  const IpAddr media = IpAddr::V4(127, 0, 0, 2);
  // Sent in this order, so the search must pass over a stranger's location and then the gateway's
  // own answer without one before it takes the third.
  Responder responder({
      {media, "HTTP/1.1 200 OK\r\nLOCATION: http://127.0.0.2/media.xml\r\n\r\n"},
      {kLoopback, "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\n\r\n"},
      {kLoopback, "HTTP/1.1 200 OK\r\nLocation: http://127.0.0.1:5000/rootDesc.xml\r\n\r\n"},
  });
  auto location = internal::discoverLocation(
      Token::Background(), *IpAddr::Parse("::ffff:127.0.0.1"), responder.address());
  ASSERT_THAT(location, Succeeds());
  EXPECT_EQ(*location, "http://127.0.0.1:5000/rootDesc.xml");
  EXPECT_EQ(responder.search(), internal::kSearch);
  // Pins the length as well, so an accidental change to the search text is noticed even though the
  // line above compares it with itself.
  EXPECT_EQ(internal::kSearch.size(), 137u);
}

TEST(DiscoverLocationTest, NoAnswerFromTheGatewayIsAnEmptyLocation) {
  for (const IpAddr& gateway : {IpAddr::V4(127, 0, 0, 3), *IpAddr::Parse("::1")}) {
    SCOPED_TRACE(gateway.ToString());
    Responder responder({{kLoopback, "HTTP/1.1 200 OK\r\nLOCATION: http://127.0.0.1/\r\n\r\n"}});
    CancelSource expiring(Token::Background(), milliseconds(300));
    auto location = internal::discoverLocation(expiring.token(), gateway, responder.address());
    ASSERT_THAT(location, Succeeds());
    EXPECT_EQ(*location, "");
  }
}

TEST(DiscoverLocationTest, AnswersAreReadNoFurtherThanTheBuffer) {
  // Longer than the 4096-byte receive buffer. In the first answer the location starts at byte 17 +
  // 5009 = 5026 and is cut off; in the second it comes before the padding and survives the cut.
  const std::string pad = "X-Pad: " + std::string(5000, 'p') + "\r\n";
  Responder responder({
      {kLoopback, "HTTP/1.1 200 OK\r\n" + pad + "LOCATION: http://127.0.0.1/late.xml\r\n\r\n"},
      {kLoopback, "HTTP/1.1 200 OK\r\nLOCATION: http://127.0.0.1/early.xml\r\n" + pad + "\r\n"},
  });
  auto location = internal::discoverLocation(Token::Background(), kLoopback, responder.address());
  ASSERT_THAT(location, Succeeds());
  EXPECT_EQ(*location, "http://127.0.0.1/early.xml");
}

// Answers without a location, from the gateway itself and without end: the search still
// ends at the token's deadline, with nothing found.
TEST(DiscoverLocationTest, AGatewayAnsweringWithoutEndHoldsTheSearchNoLonger) {
  Responder responder({{kLoopback, "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\n\r\n"}},
                      /*repeat=*/true);
  // The deadline is one fixed point in time, set before the first receive. Replies every 10 ms or
  // so therefore cannot push it back.
  CancelSource expiring(Token::Background(), milliseconds(300));
  auto location = internal::discoverLocation(expiring.token(), kLoopback, responder.address());
  ASSERT_THAT(location, Succeeds());
  EXPECT_EQ(*location, "");
}

// The agent's stop ends the search at once, also when no deadline would end it before the
// search's own 3 s: an answer that arrives after the stop is not taken.
TEST(DiscoverLocationTest, ACancelledTokenEndsTheSearch) {
  Responder responder({{kLoopback, "HTTP/1.1 200 OK\r\nLOCATION: http://127.0.0.1/d.xml\r\n\r\n"}});
  CancelSource stopped;
  // Cancelled before the call, so the search returns at its check of the token, before anything is
  // sent.
  stopped.Cancel();
  auto location = internal::discoverLocation(stopped.token(), kLoopback, responder.address());
  ASSERT_THAT(location, Succeeds());
  EXPECT_EQ(*location, "");
}

TEST(DiscoverLocationTest, AnEarlierTokenDeadlineShortensTheWait) {
  // One fixed instant for all three checks, so the results can be compared exactly. The earlier
  // limit wins: 1 s left gives 1 s, while 5 s left or no deadline gives the search's own 3 s.
  const MonoTime now = MonoNow();
  EXPECT_EQ(internal::searchDeadline(now, std::nullopt), now + seconds(3));
  EXPECT_EQ(internal::searchDeadline(now, seconds(1)), now + seconds(1));
  EXPECT_EQ(internal::searchDeadline(now, seconds(5)), now + seconds(3));
}

}  // namespace
}  // namespace corvane::gatewayinfo
