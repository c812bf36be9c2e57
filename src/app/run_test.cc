#include "app/internal/test_agent.h"
#include "base/file.h"
#include "identity/serial.h"
#include "version/version.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <thread>

namespace corvane::app {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Run on a thread of its own, on a fake clock, with every seam on loopback.
class RunTest : public ::testing::Test {
 protected:
  Options options(std::string server) {
    Options o;
    o.data_dir = config::DataDir(dir_.Path());
    o.logger = log_.Log();
    o.server_url = std::move(server);
    o.banner = &banner_;
    o.seams.inspector = std::make_shared<testing::FakeInspector>();
    o.seams.check_defaults = loopbackChecks();
    o.seams.check_facilities = loopbackFacilities();
    o.seams.identify_gateway = identifyNothing;
    auto roots = platform::TrustStore::FromPem(service_.Certificates().ca_pem, false);
    EXPECT_THAT(roots, testing::Succeeds());
    o.seams.client_options.trust_roots = *roots;
    return o;
  }

  void start(Options o) {
    runner_ = std::jthread([this, o = std::move(o)]() mutable {
      result_ = app::Run(root_.token(), std::move(o));
      finished_.store(true);
    });
  }
  Expected<void> stop() {
    root_.Cancel();
    runner_.join();
    return result_;
  }

  // Polls, in real time and bounded, until `pred` holds.
  template <typename Pred>
  bool eventually(Pred pred) {
    for (int i = 0; i < 2000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
  }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const std::string& r : log_.Records()) {
      auto j = nlohmann::json::parse(r, nullptr, false);
      if (!j.is_discarded()) out.push_back(j.value("message", ""));
    }
    return out;
  }
  bool logged(std::string_view message) const {
    auto m = messages();
    return std::find(m.begin(), m.end(), message) != m.end();
  }

  testing::ScratchDir dir_;
  testing::LogCapture log_;
  testing::FakeClock clock_;
  CancelSource root_{clock_};
  std::ostringstream banner_;
  FakeService service_;
  std::jthread runner_;
  std::atomic<bool> finished_ = false;
  Expected<void> result_;
};

TEST_F(RunTest, LocalOnlyChecksAndSpoolsButSendsAndStoresNothing) {
  start(options("local"));
  // Started: the internet, DNS and HTTPS loops and the prune task wait for their time.
  ASSERT_TRUE(clock_.WaitForWaiters(4, seconds(20)));
  ASSERT_THAT(stop(), testing::Succeeds());
  EXPECT_EQ(banner_.str(), "");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "config.json"));
  EXPECT_THAT(service_.Requests(), IsEmpty());
  auto m = messages();
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m.front(), "agent starting");
  EXPECT_TRUE(logged("running local-only (checks and logs, no upload); remove --server local to "
                     "report to " +
                     std::string(version::DefaultServerURL)));
  EXPECT_NE(std::find(m.begin(), m.end(), "shutting down"), m.end());
  EXPECT_EQ(m.back(), "agent stopped");

  // "agent_started" is in the spool with its two entries and no severity.
  auto spool = spool::Spool::Open(dir_ / "spool.db");
  ASSERT_THAT(spool, testing::Succeeds());
  auto events = (*spool)->NextEvents(10);
  ASSERT_TRUE(events.has_value() && events->has_value());
  auto started = nlohmann::json::parse((*events)->records.front());
  EXPECT_EQ(started["event_type"], "agent_started");
  EXPECT_FALSE(started.contains("severity"));
  EXPECT_EQ(started["metadata"]["version"], std::string(version::Version));
  EXPECT_THAT(started["metadata"]["run_id"].get<std::string>(),
              ::testing::MatchesRegex("[0-9a-f]{16}"));
}

TEST_F(RunTest, AServerURLIsStoredAnnouncedAndReported) {
  const std::string url = service_.BaseURL() + "//";
  start(options(url));
  ASSERT_TRUE(eventually([&] { return !service_.Requests("/heartbeat").empty(); }));
  // The first upload waits for the timer, and "agent_started" goes first.
  ASSERT_TRUE(clock_.WaitForWaiters(6, seconds(10)));
  clock_.Advance(seconds(10));
  ASSERT_TRUE(eventually([&] { return !service_.Requests("/checks").empty(); }));
  ASSERT_THAT(stop(), testing::Succeeds());

  auto local = config::LoadLocal(dir_.Path());
  ASSERT_THAT(local, testing::Succeeds());
  EXPECT_EQ(local->server_url, url);  // stored as resolved, slashes included
  auto serial = identity::EnsureSerial(dir_.Path());
  ASSERT_THAT(serial, testing::Succeeds());
  EXPECT_THAT(banner_.str(), HasSubstr("    " + service_.BaseURL() + "/a/" + *serial + "\n"));
  auto uploads = service_.Requests();
  auto first_upload = std::find_if(uploads.begin(), uploads.end(), [](const ServiceRequest& r) {
    return r.path == "/events" || r.path == "/checks";
  });
  ASSERT_NE(first_upload, uploads.end());
  EXPECT_EQ(first_upload->path, "/events");
  EXPECT_EQ(first_upload->json["records"][0]["event_type"], "agent_started");
  EXPECT_FALSE(logged("running local-only (checks and logs, no upload); remove --server local to "
                      "report to " +
                      std::string(version::DefaultServerURL)));
}

TEST_F(RunTest, ACancelDuringStartUpStillEndsInOrder) {
  root_.Cancel();
  auto ran = app::Run(root_.token(), options("local"));
  ASSERT_THAT(ran, testing::Succeeds());
  // What the checks cut short return is still recorded, between the two.
  auto m = messages();
  auto shutting = std::find(m.begin(), m.end(), "shutting down");
  ASSERT_NE(shutting, m.end());
  EXPECT_EQ(m.back(), "agent stopped");
}

TEST_F(RunTest, StartUpFailuresComeBackBeforeTheSpoolIsTouched) {
  struct Case {
    std::string_view name;
    std::string config_json;
    std::string server;
    std::string_view error;
  };
  const Case kCases[] = {
      {"unreadable config.json", "{not json", "local", "parse local config"},
      {"a server URL that would carry the serial in clear text", "",
       "http://svc.example.com", "http://svc.example.com"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir dir;
    if (!c.config_json.empty()) {
      auto f = CreateTemp(dir.Path(), "c*");
      ASSERT_THAT(f, testing::Succeeds());
      ASSERT_THAT(f->Write(c.config_json), testing::Succeeds());
      ASSERT_THAT(f->Close(), testing::Succeeds());
      ASSERT_THAT(Rename(f->Path(), dir / "config.json"), testing::Succeeds());
    }
    Options o = options(c.server);
    o.data_dir = config::DataDir(dir.Path());
    auto ran = app::Run(root_.token(), std::move(o));
    ASSERT_FALSE(ran.has_value());
    EXPECT_THAT(ran.error().Text(), HasSubstr(c.error));
    EXPECT_FALSE(std::filesystem::exists(dir / "spool.db"));
    EXPECT_TRUE(std::filesystem::exists(dir / "serial"));
    if (c.config_json.empty()) {
      EXPECT_FALSE(std::filesystem::exists(dir / "config.json"));
    }
  }
}

}  // namespace
}  // namespace corvane::app
