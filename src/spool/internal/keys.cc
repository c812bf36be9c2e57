/*
 * Turns sequence numbers into fixed-width binary keys or hex and back, and makes batch
 * identifiers. The readers accept only the exact length the writers produce, and parseKeyHex also
 * refuses upper-case digits, so callers must handle an empty result.
 */
#include "spool/internal/keys.h"

#include "base/random.h"
#include "base/time.h"

#include <fmt/format.h>

#include <array>

namespace corvane::spool::internal {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

std::string seqKey(uint64_t seq) {
  std::string key(8, '\0');
  // Fills from the last byte backwards, taking the lowest bits first: 258 becomes six zero bytes,
  // then 1 and 2.
  for (int i = 7; i >= 0; --i) {
    key[static_cast<size_t>(i)] = static_cast<char>(seq & 0xff);
    seq >>= 8;
  }
  return key;
}

std::optional<uint64_t> keySeq(std::string_view key) {
  if (key.size() != 8) return std::nullopt;
  uint64_t seq = 0;
  for (char c : key) seq = (seq << 8) | static_cast<uint8_t>(c);
  return seq;
}

std::string keyHex(std::string_view key) {
  std::string hex;
  hex.reserve(key.size() * 2);
  for (char c : key) {
    // Where char is signed, a byte of 0x80 or more would shift to a negative index into kHexDigits
    // without this cast.
    auto b = static_cast<uint8_t>(c);
    hex.push_back(kHexDigits[b >> 4]);
    hex.push_back(kHexDigits[b & 0xf]);
  }
  return hex;
}

std::optional<uint64_t> parseKeyHex(std::string_view hex) {
  if (hex.size() != 16) return std::nullopt;
  uint64_t seq = 0;
  for (char c : hex) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    seq = (seq << 4) | static_cast<uint64_t>(digit);
  }
  return seq;
}

std::string newBatchID(const RandomSource& random) {
  std::array<uint8_t, 16> bytes{};
  if (random(bytes)) {
    return keyHex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  Timestamp now = Timestamp::Now();
  return fmt::format("batch-{}", now.UnixSeconds() * 1'000'000'000 + now.Nanos());
}

std::string newBatchID() { return newBatchID(SecureRandom); }

}  // namespace corvane::spool::internal
