// The sub-commands' flag parser. A flag is written with one or two dashes ("-data-dir",
// "--data-dir"), its value after "=" or as the next argument; a boolean flag is set by its
// name alone or takes "=" and a truth value. Parsing stops at the first argument that is
// not a flag, or after "--". "-h", "-help" and "--help" ask for the flag listing.
#pragma once

#include <iosfwd>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace corvane::cli {

class FlagSet {
 public:
  enum class Outcome { kParsed, kHelp, kError };

  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Defines a flag and returns where its value is kept; the reference stays valid for the
  // life of the set.
  std::string& String(std::string name, std::string help);
  bool& Bool(std::string name, std::string help);

  // Parses `args`. On an error or a help request, writes to `err` the line naming the
  // problem (none for help), then "Usage of NAME:" and the flags in name order.
  Outcome Parse(std::span<const std::string> args, std::ostream& err);

  // The arguments left after the flags.
  std::span<const std::string> Rest() const { return rest_; }

 private:
  struct Flag {
    bool is_bool = false;
    std::string help;
    std::string string_value;
    bool bool_value = false;
  };

  void PrintUsage(std::ostream& err) const;

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;  // ordered by name for the listing
  std::span<const std::string> rest_;
};

}  // namespace corvane::cli
