#include "cli/commands.h"
#include "config/data_dir.h"
#include "config/local.h"
#include "identity/serial.h"

#include <ostream>

namespace corvane::cli {

// Prints the serial, creating it first if needed, and on standard error the address of the
// agent's page on the service. Nothing is sent anywhere.
int cmdSerial(std::span<const std::string> args, Io io) {
  DataDirFlagSet flags("serial");
  if (flags.Parse(args, io.err) != FlagSet::Outcome::kParsed) return 2;

  Expected<config::DataDir> dir = config::ResolveDataDir(flags.DataDir());
  if (!dir) return fail(dir.error(), io);
  if (auto trusted = config::CheckDataDir(*dir); !trusted) return fail(trusted.error(), io);
  Expected<std::string> serial = identity::EnsureSerial(dir->Path());
  if (!serial) return fail(serial.error(), io);
  io.out << *serial << '\n' << std::flush;

  // The page address is a courtesy: without a readable config.json the serial is all.
  Expected<config::Local> local = config::LoadLocal(dir->Path());
  if (!local) return 0;
  std::string server = config::ResolveServerURL("", *local);
  if (server.empty()) return 0;
  while (!server.empty() && server.back() == '/') server.pop_back();
  io.err << "agent url: " << server << "/a/" << *serial << '\n' << std::flush;
  return 0;
}

}  // namespace corvane::cli
