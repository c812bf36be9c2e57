// Fakes for the checks' tests: a configuration that keeps every probe off the network,
// resolvers that answer from a script and record which server each was made for, and the
// shared fake inspector.
#pragma once

#include "base/errors.h"
#include "checks/checks.h"
#include "testing/fake_inspector.h"

#include <chrono>
#include <memory>
#include <optional>

namespace corvane::checks {

using corvane::testing::FakeInspector;

// No targets, a URL that cannot be read and a public resolver in a documentation range:
// a runner with it reaches nothing unless a test puts its own peers in.
inline Config OfflineConfig() {
  Config cfg;
  cfg.timeout = std::chrono::seconds(5);
  cfg.dns_hostname = "check.example";
  cfg.public_resolver = IpAddr::V4(192, 0, 2, 53);
  cfg.https_target = "not a url";
  cfg.https_expect_status = 204;
  return cfg;
}

// Resolvers that answer every lookup with `answers` (or `failure`) and remember for which
// server each one was made ("system" for the host's own).
struct ScriptedResolvers {
  std::vector<IpAddr> answers;
  std::optional<Error> failure;
  std::shared_ptr<std::vector<std::string>> made = std::make_shared<std::vector<std::string>>();

  class Scripted final : public Resolver {
   public:
    Scripted(std::vector<IpAddr> answers, std::optional<Error> failure)
        : answers_(std::move(answers)), failure_(std::move(failure)) {}
    Expected<std::vector<IpAddr>> LookupHost(const Token&, std::string_view) const override {
      if (failure_) return Unexpected(*failure_);
      return answers_;
    }

   private:
    std::vector<IpAddr> answers_;
    std::optional<Error> failure_;
  };

  checks::Facilities Facilities() const {
    checks::Facilities f = DefaultFacilities();
    f.resolver_for = [*this](const IpAddr& server, Duration) -> std::unique_ptr<Resolver> {
      made->push_back(serverEndpoint(server));
      return std::make_unique<Scripted>(answers, failure);
    };
    f.system_resolver = [*this]() -> std::unique_ptr<Resolver> {
      made->push_back("system");
      return std::make_unique<Scripted>(answers, failure);
    };
    return f;
  }
};

}  // namespace corvane::checks
