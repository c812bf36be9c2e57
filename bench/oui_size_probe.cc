// Built twice by bench/CMakeLists.txt, with and without a call to VendorFromMAC, so that the
// difference in size is what the MAC vendor table costs a program.
#include "gatewayinfo/oui.h"

#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
#ifdef CORVANE_OUI_SIZE_WITH_TABLE
  if (argc > 1) {
    const std::string_view vendor = corvane::gatewayinfo::VendorFromMAC(argv[1]);
    std::fwrite(vendor.data(), 1, vendor.size(), stdout);
  }
#else
  if (argc > 1) std::puts(argv[1]);
#endif
  return 0;
}
