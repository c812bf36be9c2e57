// The agent's serial: its credential towards the service and the name of its page there.
// It is made up once, stored in the file "serial" of the data directory, and never replaced
// afterwards: a serial file that cannot be read or does not hold a serial is an error, not
// a reason to make a new one, since a new serial would cut the agent off from everything
// recorded under the old one.
//
// Form: "KVR" and four groups of "-" and four characters from kSerialAlphabet, e.g.
// KVR-7XQ2-M9PA-4HTC-ZR8D.
#pragma once

#include "base/error.h"

#include <string>
#include <string_view>

namespace corvane::identity {

// Digits 2-9 and capitals without I, L, O and U: nothing that reads as another character.
inline constexpr std::string_view kSerialAlphabet = "23456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::string_view kSerialPrefix = "KVR";
inline constexpr size_t kSerialGroups = 4;
inline constexpr size_t kSerialGroupLength = 4;
inline constexpr size_t kSerialLength =
    kSerialPrefix.size() + kSerialGroups * (1 + kSerialGroupLength);
inline constexpr std::string_view kSerialFile = "serial";

// The serial stored in `data_dir`, created and stored first when there is none. Safe to
// call from several processes at once: all of them get the serial of the first to store
// one.
[[nodiscard]] Expected<std::string> EnsureSerial(const std::string& data_dir);

// A new serial from the system's secure random source; every character equally likely.
[[nodiscard]] Expected<std::string> Generate();

// `s` has the serial's form exactly: no surrounding space, no lower case.
bool Valid(std::string_view s);

// The form shown in logs: "KVR-…-" and the last group for a serial, "KVR-…" for anything
// else.
std::string Redact(std::string_view s);

}  // namespace corvane::identity
