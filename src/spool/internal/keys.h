// Record keys and batch identifiers. A record key is its bucket's sequence number as 8
// bytes, most significant first, so byte order, number order and the order of the 16-digit
// hex forms all agree.
#pragma once

#include "base/error.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::spool::internal {

std::string seqKey(uint64_t seq);

// The sequence number in an 8-byte key; nothing for any other length.
std::optional<uint64_t> keySeq(std::string_view key);

// 16 lower-case hex digits.
std::string keyHex(std::string_view key);

// The sequence number in a hex form as keyHex writes it, exactly 16 lower-case digits.
std::optional<uint64_t> parseKeyHex(std::string_view hex);

using RandomSource = std::function<Expected<void>(std::span<uint8_t>)>;

// 32 lower-case hex digits from the secure random source; should that fail, "batch-" and
// the wall clock in Unix nanoseconds, so a batch can still go out.
std::string newBatchID(const RandomSource& random);
std::string newBatchID();

}  // namespace corvane::spool::internal
