// Runs gateway identification once and prints what it found, for the end-to-end test that
// runs it inside a network namespace next to a real UPnP gateway.
//
//   gateway_identify_probe GATEWAY [DEADLINE_MS]
#include "base/ip.h"
#include "base/token.h"
#include "gatewayinfo/gatewayinfo.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <optional>

int main(int argc, char** argv) {
  using namespace corvane;
  if (argc < 2) {
    fmt::print(stderr, "usage: gateway_identify_probe GATEWAY [DEADLINE_MS]\n");
    return 2;
  }
  auto gateway = IpAddr::Parse(argv[1]);
  if (!gateway) {
    fmt::print(stderr, "bad gateway address {}\n", argv[1]);
    return 2;
  }
  std::optional<CancelSource> limit;
  Token token = Token::Background();
  if (argc > 2) {
    limit.emplace(token, std::chrono::milliseconds(std::atol(argv[2])));
    token = limit->token();
  }
  const MonoTime start = MonoNow();
  auto info = gatewayinfo::Identify(token, *gateway);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(MonoNow() - start);
  gatewayinfo::Info found = info.value_or(gatewayinfo::Info{});
  fmt::print(
      "manufacturer={}\nmodel_name={}\nfriendly_name={}\nmodel={}\nerror={}\nelapsed_ms={}\n",
      found.manufacturer, found.model_name, found.friendly_name, found.Model(),
      info ? "" : info.error().Text(), elapsed.count());
  return 0;
}
