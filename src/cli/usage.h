// The top-level usage text, written exactly as users and scripts see it.
#pragma once

#include <string_view>

namespace corvane::cli {

// Dispatch writes this unchanged, for a help request as well as for a missing or unknown command.
// The text is not derived from the dispatcher or the flag sets, so a new command needs its line
// here too.
inline constexpr std::string_view kUsage =
    "corvane-agent \u2014 Corvane network-monitoring agent\n"
    "\n"
    "Usage:\n"
    "  corvane-agent <command> [flags]\n"
    "\n"
    "Commands:\n"
    "  run       Start the agent in the foreground (Ctrl+C to stop)\n"
    "  version   Print build and version information\n"
    "  serial    Create the serial if it does not exist, print it, and exit\n"
    "  check     Run one connectivity-check cycle, print results, and exit\n"
    "\n"
    "Flags for run, serial, and check:\n"
    "  --data-dir string   Agent data directory\n"
    "                      (default \"./.corvane\"; also settable via CORVANE_DATA_DIR)\n";

}  // namespace corvane::cli
