// Test support for the agent runtime: a loopback stand-in for the service that records
// what it receives and answers from a script, and an Agent made as Run makes it, wired to
// that service, to a data directory in a scratch directory, a fake inspector, a fake clock
// and checks that stay on loopback.
#pragma once

#include "app/agent.h"
#include "base/errors.h"
#include "base/mutex.h"
#include "testing/error_matchers.h"
#include "testing/fake_clock.h"
#include "testing/fake_inspector.h"
#include "testing/http_test_server.h"
#include "testing/log_capture.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace corvane::app {

// One request as the service saw it, its body decompressed.
struct ServiceRequest {
  std::string method;
  std::string path;                            // below /api/agent/v1
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  nlohmann::json json;  // null when the body is not JSON
};

inline std::string gunzip(std::string_view data) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return {};
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : std::string();
}

// The agent API on loopback over TLS. Each endpoint answers 200 with a fitting record
// unless a test scripts another answer for it.
class FakeService {
 public:
  using Answer = std::function<testing::TestResponse(const ServiceRequest&)>;

  FakeService() {
    auto certs = testing::TestCertificates::Create();
    EXPECT_THAT(certs, testing::Succeeds());
    certs_ = std::move(*certs);
    auto server = testing::TestHttpServer::Start(
        [this](const testing::TestRequest& r) { return serve(r); }, &certs_);
    EXPECT_THAT(server, testing::Succeeds());
    server_ = std::move(*server);
  }
  ~FakeService() { server_->Stop(); }

  std::string BaseURL() const { return server_->HostUrl(""); }
  const testing::TestCertificates& Certificates() const { return certs_; }

  // Answers for one path ("/heartbeat", "/checks", "/events", "/config").
  void On(const std::string& path, Answer answer) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    answers_[path] = std::move(answer);
  }
  // The heartbeat reply's record; kept until changed.
  void Heartbeat(nlohmann::json reply) {
    On("/heartbeat", [reply](const ServiceRequest&) { return json(200, reply); });
  }

  std::vector<ServiceRequest> Requests(const std::string& path = "") const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    std::vector<ServiceRequest> out;
    for (const ServiceRequest& r : requests_) {
      if (path.empty() || r.path == path) out.push_back(r);
    }
    return out;
  }

  static testing::TestResponse json(int status, const nlohmann::json& body) {
    testing::TestResponse r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = body.dump();
    return r;
  }

 private:
  testing::TestResponse serve(const testing::TestRequest& raw) EXCLUDES(mu_) {
    ServiceRequest r;
    r.method = raw.method;
    constexpr std::string_view kPrefix = "/api/agent/v1";
    r.path = raw.target.starts_with(kPrefix) ? raw.target.substr(kPrefix.size()) : raw.target;
    for (const auto& [name, value] : raw.headers) {
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[lower] = value;
    }
    auto encoding = r.headers.find("content-encoding");
    const bool gzipped = encoding != r.headers.end() && encoding->second == "gzip";
    r.body = gzipped ? gunzip(raw.body) : raw.body;
    r.json = nlohmann::json::parse(r.body, nullptr, /*allow_exceptions=*/false);
    if (r.json.is_discarded()) r.json = nullptr;
    Answer answer;
    {
      MutexLock lock(mu_);
      requests_.push_back(r);
      if (auto it = answers_.find(r.path); it != answers_.end()) answer = it->second;
    }
    if (answer) return answer(r);
    if (r.path == "/checks" || r.path == "/events") {
      return json(200, {{"request_id", "r"}, {"accepted", 1}, {"duplicate", false}});
    }
    if (r.path == "/heartbeat") {
      return json(200, {{"claim_status", "unclaimed"},
                        {"desired_config_revision", 0},
                        {"poll_interval_seconds", 0}});
    }
    return json(404, {{"code", "not_found"}, {"message", "no such endpoint"}});
  }

  testing::TestCertificates certs_;
  std::unique_ptr<testing::TestHttpServer> server_;
  mutable Mutex mu_;
  std::map<std::string, Answer> answers_ GUARDED_BY(mu_);
  std::vector<ServiceRequest> requests_ GUARDED_BY(mu_);
};

// Answers every lookup with 127.0.0.1 without sending anything.
class LoopbackResolver final : public checks::Resolver {
 public:
  Expected<std::vector<IpAddr>> LookupHost(const Token&, std::string_view) const override {
    return std::vector<IpAddr>{IpAddr::V4(127, 0, 0, 1)};
  }
};

inline checks::Facilities loopbackFacilities() {
  checks::Facilities f = checks::DefaultFacilities();
  f.resolver_for = [](const IpAddr&, Duration) -> std::unique_ptr<checks::Resolver> {
    return std::make_unique<LoopbackResolver>();
  };
  f.system_resolver = []() -> std::unique_ptr<checks::Resolver> {
    return std::make_unique<LoopbackResolver>();
  };
  return f;
}

// A gateway identification that finds nothing and sends nothing.
inline Expected<gatewayinfo::Info> identifyNothing(const Token&, const IpAddr&) {
  return gatewayinfo::Info{};
}

// Path discovery as a test scripts it: every trace returns the scripted path (none traced
// unless scripted) and is counted. Safe to change while the agent's path task runs.
class ScriptedPaths {
 public:
  void Set(checks::Path path) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    path_ = std::move(path);
  }
  int Traces() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return traces_;
  }
  // The rounds each trace was asked for, in order.
  std::vector<int> Rounds() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return rounds_;
  }
  checks::Path Trace(const Token&, const IpAddr& target, const checks::PathOptions& options)
      EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ++traces_;
    rounds_.push_back(options.rounds);
    checks::Path p = path_;
    p.target = target;
    return p;
  }

 private:
  mutable Mutex mu_;
  checks::Path path_ GUARDED_BY(mu_){.unavailable = std::string("not traced in tests")};
  int traces_ GUARDED_BY(mu_) = 0;
  std::vector<int> rounds_ GUARDED_BY(mu_);
};

// Check settings that never leave the machine: every target is on loopback, and the
// resolvers are scripted.
inline checks::Config loopbackChecks() {
  checks::Config cfg;
  cfg.timeout = std::chrono::seconds(2);
  cfg.ping_targets = {IpAddr::V4(127, 0, 0, 1)};
  cfg.tcp_targets = {"127.0.0.1:9"};
  cfg.dns_hostname = "probe.test";
  cfg.public_resolver = IpAddr::V4(127, 0, 0, 1);
  cfg.https_target = "https://localhost:9/generate_204";
  cfg.https_expect_status = 204;
  return cfg;
}

// What Run is given, with every seam on loopback: the data directory `dir`, the service
// `service` ("local" for none), the log `log` and the banner `banner`.
inline Options loopbackOptions(const testing::ScratchDir& dir, const FakeService& service,
                               std::string server_url, const testing::LogCapture& log,
                               std::ostream& banner) {
  Options o;
  o.data_dir = config::DataDir(dir.Path());
  o.logger = log.Log();
  o.server_url = std::move(server_url);
  o.banner = &banner;
  o.seams.inspector = std::make_shared<testing::FakeInspector>();
  o.seams.check_defaults = loopbackChecks();
  o.seams.check_facilities = loopbackFacilities();
  o.seams.identify_gateway = identifyNothing;
  o.seams.trace_path = [](const Token&, const IpAddr& target, const checks::PathOptions&) {
    return checks::Path{.target = target, .unavailable = std::string("not traced in tests")};
  };
  // The quality sampler would echo the fake gateway; it stops at once instead.
  o.seams.open_echo_engine = []() -> Expected<std::unique_ptr<checks::EchoEngine>> {
    return Unexpected(Error::WithCause("unsupported: no echoes in tests", ErrUnsupported));
  };
  auto roots = platform::TrustStore::FromPem(service.Certificates().ca_pem, false);
  EXPECT_THAT(roots, testing::Succeeds());
  if (roots) o.seams.client_options.trust_roots = *roots;
  return o;
}

// An Agent made by the factory Run uses, not started, on a fake clock, with a FakeService
// (unless local-only). Tests drive one component or operation at a time.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override { build(options()); }

  Options options(bool local_only = false) {
    Options o =
        loopbackOptions(dir_, service_, local_only ? "local" : service_.BaseURL(), log_, banner_);
    o.seams.inspector = inspector_;
    o.seams.identify_gateway = [this](const Token& t, const IpAddr& gateway) {
      return identify_(t, gateway);
    };
    o.seams.trace_path = [this](const Token& t, const IpAddr& target,
                                const checks::PathOptions& options) {
      return paths_.Trace(t, target, options);
    };
    return o;
  }

  // Replaces the agent with one made from `o`; the old one goes first, as it holds the spool.
  void build(Options o) {
    agent_.reset();
    auto agent = Agent::Create(root_.token(), std::move(o));
    ASSERT_THAT(agent, testing::Succeeds());
    agent_ = std::move(*agent);
  }

  void TearDown() override {
    root_.Cancel();
    agent_.reset();
  }

  // Starts `body` as one of the agent's tasks, on the test's token.
  void spawn(TaskBody body) {
    ASSERT_THAT(agent_->tasks().Spawn(root_.token(), std::move(body)), testing::Succeeds());
  }

  // Records of one kind waiting in the spool, read back as JSON.
  std::vector<nlohmann::json> spooled(bool events) {
    std::vector<nlohmann::json> out;
    auto batch = events ? agent_->spool().NextEvents(100000) : agent_->spool().NextChecks(100000);
    EXPECT_THAT(batch, testing::Succeeds());
    if (batch && *batch) {
      for (const std::string& r : (*batch)->records) out.push_back(nlohmann::json::parse(r));
    }
    return out;
  }

  // Log records with the given message, parsed.
  std::vector<nlohmann::json> logged(std::string_view message) const {
    std::vector<nlohmann::json> out;
    for (const std::string& r : log_.Records()) {
      auto j = nlohmann::json::parse(r, nullptr, false);
      if (!j.is_discarded() && j.value("message", "") == message) out.push_back(j);
    }
    return out;
  }

  testing::ScratchDir dir_;
  testing::LogCapture log_;
  testing::FakeClock clock_;
  CancelSource root_{clock_};
  std::shared_ptr<testing::FakeInspector> inspector_ = std::make_shared<testing::FakeInspector>();
  // What the agent's gateway identification does; change it only while none runs.
  GatewayIdentity::Identify identify_ = identifyNothing;
  ScriptedPaths paths_;
  std::ostringstream banner_;
  FakeService service_;
  std::unique_ptr<Agent> agent_;
};

// Run on a thread of its own, on a fake clock, with every seam on loopback.
class RunTest : public ::testing::Test {
 protected:
  // A test that ends early (a failed assertion) still ends the agent's run.
  ~RunTest() override { root_.Cancel(); }

  Options options(std::string server) {
    return loopbackOptions(dir_, service_, std::move(server), log_, banner_);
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

  // Moves the fake clock on by `step` whenever the agent's tasks have settled, until `pred`
  // holds (bounded). The agent has more timed tasks than any test should count, and a loaded
  // machine may find one of them still busy when the clock moves; it then simply goes a round
  // later, where a fixed number of rounds would miss it.
  template <typename Pred>
  bool advanceUntil(Duration step, Pred pred) {
    for (int round = 0; round < 100; ++round) {
      if (pred()) return true;
      if (!clock_.WaitForWaiters(4, std::chrono::seconds(20))) return pred();
      clock_.Advance(step);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return eventually(pred);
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

}  // namespace corvane::app
