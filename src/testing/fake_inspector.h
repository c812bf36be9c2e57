// A NetworkInspector whose answers a test sets, for the modules that ask the host about its
// network. Until told otherwise it answers like a host that can list nothing but its
// interfaces: ErrUnsupported for resolvers, route and neighbour, and no interfaces. Safe to
// call and to script from several threads; it counts the calls it gets.
#pragma once

#include "base/errors.h"
#include "base/mutex.h"
#include "platform/network_inspector.h"

#include <functional>
#include <string>
#include <vector>

namespace corvane::testing {

class FakeInspector final : public platform::NetworkInspector {
 public:
  void SetDNSResolvers(Expected<std::vector<IpAddr>> answer) {
    MutexLock lock(mu_);
    resolvers_ = std::move(answer);
  }
  void SetDefaultRoute(Expected<platform::RouteInfo> answer) {
    MutexLock lock(mu_);
    route_ = std::move(answer);
  }
  void SetGatewayMAC(Expected<std::string> answer) {
    MutexLock lock(mu_);
    mac_ = std::move(answer);
  }
  void SetNeighbour(Expected<platform::NeighbourState> answer) {
    MutexLock lock(mu_);
    neighbour_ = std::move(answer);
  }
  // Runs `hook` (unless null) at the start of every DefaultRoute call, outside the lock: a
  // test can make something happen while a check is under way.
  void OnDefaultRoute(std::function<void()> hook) {
    MutexLock lock(mu_);
    on_route_ = std::move(hook);
  }
  void SetInterfaces(Expected<std::vector<platform::InterfaceInfo>> answer) {
    MutexLock lock(mu_);
    interfaces_ = std::move(answer);
  }

  int DNSResolversCalls() const { return count(&Counts::resolvers); }
  int DefaultRouteCalls() const { return count(&Counts::route); }
  int InterfacesCalls() const { return count(&Counts::interfaces); }
  // The gateways GatewayMAC was asked about, in order.
  std::vector<IpAddr> GatewayMACQueries() const {
    MutexLock lock(mu_);
    return mac_queries_;
  }

  Expected<std::vector<IpAddr>> DNSResolvers(const Token&) const override {
    MutexLock lock(mu_);
    ++counts_.resolvers;
    return resolvers_;
  }
  Expected<platform::RouteInfo> DefaultRoute(const Token&) const override {
    std::function<void()> hook;
    {
      MutexLock lock(mu_);
      hook = on_route_;
    }
    if (hook) hook();
    MutexLock lock(mu_);
    ++counts_.route;
    return route_;
  }
  Expected<std::string> GatewayMAC(const Token&, const IpAddr& gateway) const override {
    MutexLock lock(mu_);
    mac_queries_.push_back(gateway);
    return mac_;
  }
  Expected<platform::NeighbourState> Neighbour(const Token&, const IpAddr&) const override {
    MutexLock lock(mu_);
    return neighbour_;
  }
  Expected<std::vector<platform::InterfaceInfo>> Interfaces(const Token&) const override {
    MutexLock lock(mu_);
    ++counts_.interfaces;
    return interfaces_;
  }

 private:
  struct Counts {
    int resolvers = 0;
    int route = 0;
    int interfaces = 0;
  };
  int count(int Counts::*which) const {
    MutexLock lock(mu_);
    return counts_.*which;
  }

  mutable Mutex mu_;
  Expected<std::vector<IpAddr>> resolvers_ GUARDED_BY(mu_) = Unexpected(ErrUnsupported);
  Expected<platform::RouteInfo> route_ GUARDED_BY(mu_) = Unexpected(ErrUnsupported);
  Expected<std::string> mac_ GUARDED_BY(mu_) = Unexpected(ErrUnsupported);
  Expected<platform::NeighbourState> neighbour_ GUARDED_BY(mu_) = Unexpected(ErrUnsupported);
  Expected<std::vector<platform::InterfaceInfo>> interfaces_ GUARDED_BY(mu_) =
      std::vector<platform::InterfaceInfo>();
  std::function<void()> on_route_ GUARDED_BY(mu_);
  mutable Counts counts_ GUARDED_BY(mu_);
  mutable std::vector<IpAddr> mac_queries_ GUARDED_BY(mu_);
};

}  // namespace corvane::testing
