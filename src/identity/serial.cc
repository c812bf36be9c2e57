#include "identity/serial.h"

#include "base/errors.h"
#include "identity/internal/serial_internal.h"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <system_error>

namespace corvane::identity {
namespace internal {
namespace {

constexpr uint32_t kDirMode = 0700;
constexpr std::string_view kTempPattern = ".serial-*.tmp";
// A serial and a generous allowance of line ends; anything longer is not a serial file.
constexpr size_t kMaxFileBytes = 256;
// The largest multiple of the alphabet's size that fits in a byte: bytes from here up
// would favour the first characters, so they are drawn again.
constexpr unsigned kRejectFrom = 256 / kSerialAlphabet.size() * kSerialAlphabet.size();

bool inAlphabet(char c) { return kSerialAlphabet.find(c) != std::string_view::npos; }

Expected<void> persist(const std::string& tmp, const std::string& path, const PersistOps& ops) {
  // A link never replaces an existing file, so of several processes storing a serial at
  // once the first one wins and the others read its serial back.
  Expected<void> linked = ops.link(tmp, path);
  if (linked || Is(linked.error(), std::errc::file_exists)) return {};
  // Any other failure may be the file system's way of refusing links (no links at all, not
  // across this mount, or a network or FUSE file system answering "permission denied" or
  // "I/O error"): the file can still be moved into place, and if the directory itself is
  // broken the move fails too. The move must not replace a serial another process stored
  // meanwhile either.
  Expected<void> moved = ops.rename_no_replace(tmp, path);
  if (moved) return {};
  if (Is(moved.error(), std::errc::file_exists)) return {};
  if (Is(moved.error(), ErrUnsupported)) {
    // Neither a link nor a no-replace move: check and move. Only a second process storing
    // in the same instant on such a file system could slip in between.
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) return {};
    moved = ops.rename(tmp, path);
    if (moved) return {};
  }
  return Unexpected(Wrap(moved.error(), "persist serial file"));
}

}  // namespace

Expected<std::string> generate(RandomSource random) {
  std::array<uint8_t, 32> bytes;
  size_t next = bytes.size();
  std::string chars;
  while (chars.size() < kSerialGroups * kSerialGroupLength) {
    if (next == bytes.size()) {
      if (Expected<void> ok = random(bytes); !ok) {
        return Unexpected(Wrap(ok.error(), "read random bytes"));
      }
      next = 0;
    }
    uint8_t b = bytes[next++];
    if (b >= kRejectFrom) continue;
    chars += kSerialAlphabet[b % kSerialAlphabet.size()];
  }
  std::string serial(kSerialPrefix);
  for (size_t g = 0; g < kSerialGroups; ++g) {
    serial += '-';
    serial.append(chars, g * kSerialGroupLength, kSerialGroupLength);
  }
  return serial;
}

Expected<std::string> load(const std::string& path) {
  Expected<std::string> text = ReadPrivateFile(path, kMaxFileBytes);
  if (!text) {
    if (Is(text.error(), ErrNotExist)) return Unexpected(Wrap(text.error(), "serial file"));
    return Unexpected(Error::WithCause(
        fmt::format("read serial file {}: {} (refusing to generate a replacement serial)", path,
                    text.error().Text()),
        text.error()));
  }
  return parseSerialFile(*text, path);
}

Expected<std::string> parseSerialFile(std::string_view text, const std::string& path) {
  std::string_view s = text;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  if (!Valid(s)) {
    return Unexpected(Error(fmt::format(
        "serial file {} is malformed (refusing to generate a replacement serial; move the file "
        "aside only as an explicit administrative action)",
        path)));
  }
  return std::string(s);
}

Expected<void> writeAtomic(const std::string& data_dir, const std::string& path,
                           const std::string& serial, const PersistOps& ops) {
  if (Expected<void> ok = MakeDirs(data_dir, kDirMode); !ok) {
    return Unexpected(Error::WithCause(
        fmt::format("create data directory {}: {}", data_dir, ok.error().Text()), ok.error()));
  }
  Expected<File> tmp = CreateTemp(data_dir, kTempPattern);
  if (!tmp) return Unexpected(Wrap(tmp.error(), "create temporary serial file"));
  // Removed on every way out: after a link the serial lives on under its real name, and
  // after a rename there is nothing left to remove.
  struct RemoveOnExit {
    std::string path;
    ~RemoveOnExit() { (void)Remove(path); }
  } cleanup{tmp->Path()};

  // A failed write or sync closes the file on the way out (File's destructor).
  if (Expected<void> ok = tmp->Write(serial + "\n"); !ok) {
    return Unexpected(Wrap(ok.error(), "write temporary serial file"));
  }
  if (Expected<void> ok = tmp->Sync(); !ok) {
    return Unexpected(Wrap(ok.error(), "sync temporary serial file"));
  }
  if (Expected<void> ok = tmp->Close(); !ok) {
    return Unexpected(Wrap(ok.error(), "close temporary serial file"));
  }
  if (Expected<void> ok = persist(tmp->Path(), path, ops); !ok) return ok;
  syncDir(data_dir);
  return {};
}

void syncDir(const std::string& dir) {
  // Best effort: some hosts cannot flush a directory, and the serial is stored either way.
  (void)SyncDir(dir);
}

Expected<std::string> ensureSerial(const std::string& data_dir, const PersistOps& ops) {
  const std::string path = JoinPath(data_dir, kSerialFile);
  Expected<std::string> loaded = load(path);
  if (loaded || !Is(loaded.error(), ErrNotExist)) return loaded;

  Expected<std::string> serial = generate(&SecureRandom);
  if (!serial) return serial;
  if (Expected<void> ok = writeAtomic(data_dir, path, *serial, ops); !ok) {
    return Unexpected(ok.error());
  }
  // Read back: if another process stored its serial first, that one is ours too.
  return load(path);
}

}  // namespace internal

Expected<std::string> EnsureSerial(const std::string& data_dir) {
  return internal::ensureSerial(data_dir, internal::PersistOps{});
}

Expected<std::string> Generate() { return internal::generate(&SecureRandom); }

bool Valid(std::string_view s) {
  if (s.size() != kSerialLength || !s.starts_with(kSerialPrefix)) return false;
  size_t i = kSerialPrefix.size();
  for (size_t g = 0; g < kSerialGroups; ++g) {
    if (s[i++] != '-') return false;
    for (size_t k = 0; k < kSerialGroupLength; ++k) {
      if (!internal::inAlphabet(s[i++])) return false;
    }
  }
  return true;
}

std::string Redact(std::string_view s) {
  if (!Valid(s)) return "KVR-\u2026";
  return "KVR-\u2026-" + std::string(s.substr(s.size() - kSerialGroupLength));
}

}  // namespace corvane::identity
