#include "app/gateway_identity.h"

#include "testing/error_matchers.h"
#include "testing/fake_inspector.h"
#include "testing/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

namespace corvane::app {
namespace {

using ::testing::SizeIs;

class GatewayIdentityTest : public ::testing::Test {
 protected:
  // Polls, in real time and bounded, until no identification runs.
  bool settled(const TaskGroup& threads) {
    for (int i = 0; i < 2000 && threads.Running() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return threads.Running() == 0;
  }

  std::vector<nlohmann::json> logged(std::string_view message) const {
    std::vector<nlohmann::json> out;
    for (const std::string& r : log_.Records()) {
      auto j = nlohmann::json::parse(r);
      if (j.value("message", "") == message) out.push_back(j);
    }
    return out;
  }

  testing::LogCapture log_;
  CancelSource stop_;
  std::shared_ptr<testing::FakeInspector> inspector_ = std::make_shared<testing::FakeInspector>();
  std::atomic<int> identified_ = 0;
  // Names each gateway after its address.
  GatewayIdentity::Identify identify_ = [this](const Token&, const IpAddr& gateway) {
    identified_.fetch_add(1);
    return Expected<gatewayinfo::Info>(gatewayinfo::Info{.model_name = gateway.ToString()});
  };
};

// A host whose gateway keeps changing identifies each one afresh, a gateway seen before
// included, and holds the thread of the last identification only.
TEST_F(GatewayIdentityTest, AGatewayThatAlternatesIsIdentifiedEachTimeOnOneThread) {
  TaskGroup threads;
  GatewayIdentity gateway(stop_.token(), inspector_, identify_, threads, log_.Log());
  const IpAddr a = IpAddr::V4(192, 168, 1, 1);
  const IpAddr b = IpAddr::V4(10, 0, 0, 1);
  const IpAddr sequence[] = {a, a, b, a, b, b, a, b, a, b};
  int changes = 0;
  std::optional<IpAddr> last;
  for (const IpAddr& g : sequence) {
    changes += last != g;
    last = g;
    gateway.maybeIdentify(g);
    ASSERT_TRUE(settled(threads));
    EXPECT_EQ(gateway.found().model, g.ToString());
    EXPECT_LE(threads.Threads(), 1u);
  }
  EXPECT_EQ(identified_.load(), changes);
}

// The system may have no thread to give: the identification is logged as not started, and
// the next heartbeat tries again.
TEST_F(GatewayIdentityTest, AnIdentificationThatCannotStartIsLoggedAndTriedAgain) {
  TaskGroup threads([](std::function<void()>) -> std::jthread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "no thread");
  });
  GatewayIdentity gateway(stop_.token(), inspector_, identify_, threads, log_.Log());
  gateway.maybeIdentify(IpAddr::V4(192, 168, 1, 1));
  gateway.maybeIdentify(IpAddr::V4(192, 168, 1, 1));
  auto failed = logged("gateway identification not started");
  ASSERT_THAT(failed, SizeIs(2));
  EXPECT_EQ(failed[0]["level"], "error");
  EXPECT_EQ(identified_.load(), 0);
  EXPECT_EQ(gateway.found().model, "");
}

}  // namespace
}  // namespace corvane::app
