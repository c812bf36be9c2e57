// A network namespace of a test's own, for tests that must change network settings (who
// may open ICMP sockets, whether echo requests are answered) without touching the host's.
// Only the calling thread moves into it, with a loopback interface that is up, and moves
// back when the object goes away; threads it starts meanwhile are born inside. The
// namespace disappears with its last thread and socket. Needs CAP_SYS_ADMIN.
#pragma once

#include "base/error.h"

#include <memory>
#include <string>
#include <string_view>

namespace corvane::testing {

class PrivateNetwork {
 public:
  [[nodiscard]] static Expected<std::unique_ptr<PrivateNetwork>> Enter();
  ~PrivateNetwork();
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;

  // Writes a sysctl of this namespace, e.g. ("net/ipv4/ping_group_range", "0 2147483647").
  [[nodiscard]] Expected<void> SetSysctl(std::string_view path, std::string_view value);

 private:
  explicit PrivateNetwork(int home) : home_(home) {}
  int home_;  // the namespace to return to
};

}  // namespace corvane::testing
