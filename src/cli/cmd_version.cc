/*
 * Prints the build's identity as four lines on standard output; no flag is defined, so an
 * undefined flag or a help request gives exit code 2, while plain extra words are left unread.
 */
#include "cli/commands.h"
#include "version/version.h"

#include <ostream>

namespace corvane::cli {

int cmdVersion(std::span<const std::string> args, Io io) {
  FlagSet flags("version");
  if (flags.Parse(args, io.err) != FlagSet::Outcome::kParsed) return 2;
  io.out << "corvane-agent " << version::Version << '\n'
         << "  commit:   " << version::Commit << '\n'
         << "  built:    " << version::Date << '\n'
         << "  platform: " << version::OS << '/' << version::Arch << " (" << version::Toolchain
         << ")\n";
  return 0;
}

}  // namespace corvane::cli
