// Fakes for the checks' tests: an inspector with set answers, and resolvers that answer
// from a script and record which server each was made for.
#pragma once

#include "base/errors.h"
#include "checks/checks.h"

#include <mutex>

namespace corvane::checks {

class FakeInspector final : public platform::NetworkInspector {
 public:
  Expected<std::vector<IpAddr>> DNSResolvers(const Token&) const override {
    std::lock_guard<std::mutex> lock(mu_);
    return resolvers;
  }
  Expected<platform::RouteInfo> DefaultRoute(const Token&) const override {
    std::lock_guard<std::mutex> lock(mu_);
    return route;
  }
  Expected<std::string> GatewayMAC(const Token&, const IpAddr&) const override {
    return Unexpected(ErrUnsupported);
  }
  Expected<std::vector<platform::InterfaceInfo>> Interfaces(const Token&) const override {
    return Unexpected(ErrUnsupported);
  }

  // Set before the inspector is shared.
  Expected<std::vector<IpAddr>> resolvers = Unexpected(Error(ErrUnsupported));
  Expected<platform::RouteInfo> route = Unexpected(Error(ErrUnsupported));

 private:
  mutable std::mutex mu_;
};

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
    f.resolverFor = [*this](const IpAddr& server, Duration) -> std::unique_ptr<Resolver> {
      made->push_back(serverEndpoint(server));
      return std::make_unique<Scripted>(answers, failure);
    };
    f.systemResolver = [*this]() -> std::unique_ptr<Resolver> {
      made->push_back("system");
      return std::make_unique<Scripted>(answers, failure);
    };
    return f;
  }
};

}  // namespace corvane::checks
