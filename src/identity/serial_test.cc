/*
 * Pins down the serial's text form, its random generation, and how it is loaded from and stored in
 * a data directory. Form and redaction are checked on fixed strings, while generation is checked
 * with a scripted byte source and then statistically with the real one. Storage tests work in
 * scratch directories and compare exact error texts, file contents and directory listings, so a
 * changed message or a leftover temporary file fails them. Failures that a healthy disk would not
 * produce are injected by passing replacement link and rename functions to the internal entry
 * points.
 */
#include "identity/serial.h"

#include "base/errors.h"
#include "base/file.h"
#include "identity/internal/serial_internal.h"
#include "testing/error_matchers.h"
#include "testing/owner_only.h"
#include "testing/scratch_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>

namespace corvane::identity {
namespace {

namespace fs = std::filesystem;
using ::corvane::testing::FailsWith;
using ::corvane::testing::FailsWithText;
using ::corvane::testing::FileNames;
using ::corvane::testing::IsOwnerOnly;
using ::corvane::testing::ScratchDir;
using ::corvane::testing::Succeeds;
using ::corvane::testing::WriteText;

// A well-formed serial of 3 + 4 * 5 = 23 characters. Several tests index into it or expect its
// last group, so changing it means changing their numbers and texts too.
constexpr std::string_view kSerial = "KVR-7XQ2-M9PA-4HTC-ZR8D";

// The exact error for a file that can be read but holds no serial. It takes the path as its one
// argument so that it can also serve directly as an `error` entry in EnsureNeverReplacesABadFile.
std::string Malformed(const std::string& path) {
  return "serial file " + path +
         " is malformed (refusing to generate a replacement serial; move the file aside only as "
         "an explicit administrative action)";
}

TEST(SerialTest, Valid) {
  struct Case {
    std::string_view s;
    bool valid;
  };
  // The accepted entries together use all 30 characters of the alphabet. The last entry passes its
  // length explicitly, because a view built from the bare literal would stop at the NUL and test a
  // 22-character string instead.
  const Case kCases[] = {
      {kSerial, true},
      {"KVR-2222-ZZZZ-2345-6789", true},
      {"KVR-ABCD-EFGH-JKMN-PQRS", true},
      {"KVR-TVWX-YZ23-4567-89AB", true},
      {"", false},
      {"kvr-7XQ2-M9PA-4HTC-ZR8D", false},
      {"KVR-7xq2-M9PA-4HTC-ZR8D", false},
      {" KVR-7XQ2-M9PA-4HTC-ZR8D", false},
      {"KVR-7XQ2-M9PA-4HTC-ZR8D ", false},
      {"KVR-7XQ2-M9PA-4HTC-ZR8D\n", false},
      {"KVR-7XQ2-M9PA-4HTC", false},
      {"KVR-7XQ2-M9PA-4HTC-ZR8D-ABCD", false},
      {"KVR-7XQ2-M9PA-4HTC-ZR8", false},
      {"KVR-7XQ2-M9PA-4HTC-ZR8DD", false},
      {"KVR-7XQ2-M9PA-4HTCZ-R8D", false},
      {"KVR_7XQ2-M9PA-4HTC-ZR8D", false},
      {"ABC-7XQ2-M9PA-4HTC-ZR8D", false},
      {std::string_view("KVR-7XQ2-M9PA-4HTC-ZR8\0", 23), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(Valid(c.s), c.valid);
  }
  // Every character outside the alphabet, in every position of a group.
  for (int ch = 0; ch < 256; ++ch) {
    bool in_alphabet = kSerialAlphabet.find(char(ch)) != std::string_view::npos;
    // Indexes 4 and 9 are the first characters of groups one and two; 17 and 22 are the last
    // characters of groups three and four.
    for (size_t pos : {4, 9, 17, 22}) {
      std::string s(kSerial);
      s[pos] = char(ch);
      EXPECT_EQ(Valid(s), in_alphabet) << "character " << ch << " at " << pos;
    }
  }
}

TEST(SerialTest, Redact) {
  // The ellipsis takes three bytes in UTF-8, so the size is 4 + 3 + 1 + 4 = 12.
  EXPECT_EQ(Redact(kSerial), "KVR-\u2026-ZR8D");
  EXPECT_EQ(Redact(kSerial).size(), 12u);
  // Text that is not a serial must not show its own ending, even when it differs from one only by
  // case.
  for (std::string_view s : {"", "KVR-7XQ2-M9PA-4HTC", "kvr-7xq2-m9pa-4htc-zr8d", "secret"}) {
    EXPECT_EQ(Redact(s), "KVR-\u2026") << s;
  }
}

TEST(SerialTest, GenerateRejectsBiasedBytes) {
  // 240 and above would favour the first 16 characters; they must be drawn again.
  static constexpr uint8_t kBytes[] = {240, 255, 0, 29, 30, 59, 239, 1, 31, 61};
  // Static because a lambda turned into a function pointer cannot capture; the reset below lets
  // the test run again in the same process.
  static size_t served = 0;
  served = 0;
  auto source = +[](std::span<uint8_t> out) -> Expected<void> {
    // Once the script runs out, the source yields 2 without end, so the generator may ask for its
    // bytes in blocks of whatever size.
    for (uint8_t& b : out) b = served < sizeof kBytes ? kBytes[served++] : 2;
    return {};
  };
  Expected<std::string> serial = internal::generate(source);
  ASSERT_THAT(serial, Succeeds());
  // With 240 and 255 dropped, the rest are taken modulo 30: 0, 29, 30, 59 give 2Z2Z; 239, 1, 31,
  // 61 give Z333; the filler 2 gives 4.
  EXPECT_EQ(*serial, "KVR-2Z2Z-Z333-4444-4444");

  auto failing = +[](std::span<uint8_t>) -> Expected<void> {
    return Unexpected(Error::FromErrno(ENOSYS, "getrandom"));
  };
  EXPECT_THAT(internal::generate(failing),
              FailsWithText("read random bytes: getrandom: function not implemented"));
}

TEST(SerialTest, GenerateIsUniformAtEveryPosition) {
  // Pearson's statistic over 16 positions x 30 characters has 16 * 29 = 464 degrees of
  // freedom. By the Chernoff bound P(X > 1.7 * 464) < (1.7 * e^-0.7)^232 < 1e-17, so a
  // sound generator never fails; a generator without the rejection step (bytes taken mod
  // 30) scores about 2,100 here.
  constexpr int kSerials = 30000;
  constexpr size_t kPositions = kSerialGroups * kSerialGroupLength;
  std::array<std::array<int, 30>, kPositions> counts{};
  for (int n = 0; n < kSerials; ++n) {
    Expected<std::string> serial = Generate();
    ASSERT_THAT(serial, Succeeds());
    // Must stay an assertion that ends the test: a character outside the alphabet would make the
    // `find` below return npos and index far outside the counts.
    ASSERT_TRUE(Valid(*serial)) << *serial;
    size_t pos = 0;
    for (char c : serial->substr(kSerialPrefix.size())) {
      // The remainder starts with a dash and has one before each group; skipping them keeps `pos`
      // running from 0 to 15.
      if (c == '-') continue;
      counts[pos++][kSerialAlphabet.find(c)]++;
    }
  }
  // 30000 / 30 = 1000 expected hits for each character at each position.
  const double expected = double(kSerials) / kSerialAlphabet.size();
  double chi2 = 0;
  for (const auto& position : counts) {
    for (int count : position) chi2 += (count - expected) * (count - expected) / expected;
  }
  EXPECT_LT(chi2, 1.7 * 464);
}

TEST(SerialTest, Load) {
  struct Case {
    std::string_view name;
    std::string_view content;
    bool ok;
  };
  // Only carriage returns and line feeds at the end are forgiven, in any number and mix. Spaces,
  // tabs and a leading line feed count as content and make the file malformed.
  const Case kCases[] = {
      {"line feed", "KVR-7XQ2-M9PA-4HTC-ZR8D\n", true},
      {"no line feed", "KVR-7XQ2-M9PA-4HTC-ZR8D", true},
      {"CR LF", "KVR-7XQ2-M9PA-4HTC-ZR8D\r\n", true},
      {"blank lines in any order", "KVR-7XQ2-M9PA-4HTC-ZR8D\n\r\n\n\r\r", true},
      {"empty", "", false},
      {"only line ends", "\r\n", false},
      {"leading space", " KVR-7XQ2-M9PA-4HTC-ZR8D\n", false},
      {"trailing space", "KVR-7XQ2-M9PA-4HTC-ZR8D \n", false},
      {"trailing tab", "KVR-7XQ2-M9PA-4HTC-ZR8D\t", false},
      {"leading line feed", "\nKVR-7XQ2-M9PA-4HTC-ZR8D", false},
      {"lower case", "kvr-7xq2-m9pa-4htc-zr8d\n", false},
      {"zero", "KVR-0XQ2-M9PA-4HTC-ZR8D\n", false},
      {"one", "KVR-1XQ2-M9PA-4HTC-ZR8D\n", false},
      {"I", "KVR-IXQ2-M9PA-4HTC-ZR8D\n", false},
      {"L", "KVR-LXQ2-M9PA-4HTC-ZR8D\n", false},
      {"O", "KVR-OXQ2-M9PA-4HTC-ZR8D\n", false},
      {"U", "KVR-UXQ2-M9PA-4HTC-ZR8D\n", false},
      {"three groups", "KVR-7XQ2-M9PA-4HTC\n", false},
      {"five groups", "KVR-7XQ2-M9PA-4HTC-ZR8D-2222\n", false},
      {"two serials", "KVR-7XQ2-M9PA-4HTC-ZR8D\nKVR-7XQ2-M9PA-4HTC-ZR8D\n", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    WriteText(dir / "serial", c.content);
    Expected<std::string> got = internal::load(dir / "serial");
    if (c.ok) {
      ASSERT_THAT(got, Succeeds());
      EXPECT_EQ(*got, kSerial);
    } else {
      EXPECT_THAT(got, FailsWithText(Malformed(dir / "serial")));
    }
  }

  ScratchDir dir;
  // An absent file must stay recognisable as ErrNotExist, and its text carries no refusal: this is
  // the one state in which a new serial may be made.
  EXPECT_THAT(internal::load(dir / "serial"), FailsWith(ErrNotExist));
  EXPECT_THAT(
      internal::load(dir / "serial"),
      FailsWithText("serial file: open " + (dir / "serial") + ": no such file or directory"));
  // The same path now exists but cannot be read as a file. The error must keep its system code as
  // well as its text, and it does refuse a replacement.
  fs::create_directory(dir / "serial");
  EXPECT_THAT(internal::load(dir / "serial"),
              FailsWithText("read serial file " + (dir / "serial") + ": read " + (dir / "serial") +
                            ": is a directory (refusing to generate a replacement serial)"));
  EXPECT_THAT(internal::load(dir / "serial"), FailsWith(std::errc::is_a_directory));
}

TEST(SerialTest, EnsureCreatesOnceAndKeeps) {
  ScratchDir dir;
  // Two missing levels, so the parent directory has to be created as well, with the same
  // owner-only access.
  const std::string data_dir = dir / "x/y";
  Expected<std::string> first = EnsureSerial(data_dir);
  ASSERT_THAT(first, Succeeds());
  EXPECT_EQ(first->size(), 23u);
  EXPECT_TRUE(Valid(*first));
  EXPECT_EQ(*ReadFile(data_dir + "/serial", 1 << 20), *first + "\n");
  EXPECT_EQ(FileNames(data_dir), std::vector<std::string>{"serial"});
  EXPECT_TRUE(IsOwnerOnly(dir / "x"));
  EXPECT_TRUE(IsOwnerOnly(data_dir));
  EXPECT_TRUE(IsOwnerOnly(data_dir + "/serial"));

  // The content alone would not reveal a second call that rewrote the same serial; the unchanged
  // modification time does.
  const auto written = fs::last_write_time(data_dir + "/serial");
  Expected<std::string> second = EnsureSerial(data_dir);
  ASSERT_THAT(second, Succeeds());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(fs::last_write_time(data_dir + "/serial"), written);
  EXPECT_EQ(FileNames(data_dir), std::vector<std::string>{"serial"});
}

TEST(SerialTest, EnsureNeverReplacesABadFile) {
  struct Case {
    std::string_view name;
    std::function<void(const std::string&)> make;
    std::function<std::string(const std::string&)> error;
  };
  const Case kCases[] = {
      {"empty file", [](const std::string& p) { WriteText(p, ""); }, Malformed},
      {"lower case", [](const std::string& p) { WriteText(p, "kvr-7xq2-m9pa-4htc-zr8d\n"); },
       Malformed},
      {"a directory", [](const std::string& p) { fs::create_directory(p); },
       [](const std::string& p) {
         return "read serial file " + p + ": read " + p +
                ": is a directory (refusing to generate a replacement serial)";
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    // Puts the bad entry in place before the first call, so EnsureSerial meets it as an existing
    // serial.
    c.make(dir / "serial");
    // The serial's path as EnsureSerial names it, with the host's separator.
    EXPECT_THAT(EnsureSerial(dir.Path()), FailsWithText(c.error(JoinPath(dir.Path(), "serial"))));
    EXPECT_EQ(FileNames(dir.Path()), std::vector<std::string>{"serial"});
  }
  // The listing above shows only that the name survived; this part shows that the bytes did too.
  ScratchDir dir;
  WriteText(dir / "serial", "bad");
  ASSERT_FALSE(EnsureSerial(dir.Path()).has_value());
  EXPECT_EQ(*ReadFile(dir / "serial", 1 << 20), "bad");
}

// The errno is a template parameter so that each value gets a plain function of its own, whose
// address can be put in PersistOps.
template <int kErrno>
Expected<void> failLink(const std::string& from, const std::string& to) {
  return Unexpected(Error::FromErrno(kErrno, "link " + from + " " + to));
}
// Carries ErrUnsupported as its cause, which marks the no-replace move as unavailable rather than
// failed: storing then goes on with a plain rename. Compare the EACCES in WriteFailures, which
// ends the attempt.
Expected<void> noRenameFlag(const std::string& from, const std::string& to) {
  return Unexpected(
      Error::WithCause("rename " + from + " " + to + ": invalid argument", ErrUnsupported));
}

TEST(SerialTest, WriteFailures) {
  ScratchDir dir;
  // Neither the link nor the move that follows it can put the file in place: the move's
  // failure is reported, and nothing is left behind.
  internal::PersistOps broken;
  broken.link = &failLink<EIO>;
  broken.rename_no_replace = +[](const std::string& from, const std::string& to) -> Expected<void> {
    return Unexpected(Error::FromErrno(EACCES, "rename " + from + " " + to));
  };
  Expected<std::string> serial = internal::ensureSerial(dir / "d", broken);
  ASSERT_FALSE(serial.has_value());
  // Only the start is compared, since the rest names the file being moved. The code checked next
  // is the move's EACCES, not the link's EIO.
  EXPECT_THAT(serial.error().Text(), ::testing::StartsWith("persist serial file: rename "));
  EXPECT_THAT(serial, FailsWith(std::errc::permission_denied));
  EXPECT_TRUE(FileNames(dir / "d").empty());
}

// Whatever a file system answers to a hard link, other than "already exists", the serial
// is moved into place instead: some refuse links with "not supported", others (network and
// FUSE file systems) with "permission denied" or "I/O error".
TEST(SerialTest, WithoutHardLinksTheSerialIsMovedIntoPlace) {
  struct Case {
    std::string_view name;
    internal::PersistOps ops;
  };
  // Operations not named in an entry keep their defaults, so the first four use the real
  // no-replace move and the last two are pushed on to the plain rename.
  const Case kCases[] = {
      {"EPERM, no-replace rename", {.link = &failLink<EPERM>}},
      {"EIO, no-replace rename", {.link = &failLink<EIO>}},
      {"EACCES, no-replace rename", {.link = &failLink<EACCES>}},
      {"EXDEV, no-replace rename", {.link = &failLink<EXDEV>}},
      {"EPERM, plain rename", {.link = &failLink<EPERM>, .rename_no_replace = &noRenameFlag}},
      {"EIO, plain rename", {.link = &failLink<EIO>, .rename_no_replace = &noRenameFlag}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    Expected<std::string> serial = internal::ensureSerial(dir.Path(), c.ops);
    ASSERT_THAT(serial, Succeeds());
    EXPECT_EQ(*ReadFile(dir / "serial", 1 << 20), *serial + "\n");
    EXPECT_EQ(FileNames(dir.Path()), std::vector<std::string>{"serial"});

    // A serial that appeared meanwhile is kept, not replaced.
    ScratchDir other;
    // Calling writeAtomic directly skips the search for an existing serial, which reproduces
    // another process storing one just before the write. It succeeds although its own serial was
    // not stored, so success does not tell a caller which serial the file holds.
    WriteText(other / "serial", std::string(kSerial) + "\n");
    ASSERT_THAT(
        internal::writeAtomic(other.Path(), other / "serial", "KVR-2222-2222-2222-2222", c.ops),
        Succeeds());
    EXPECT_EQ(*ReadFile(other / "serial", 1 << 20), std::string(kSerial) + "\n");
    EXPECT_EQ(FileNames(other.Path()), std::vector<std::string>{"serial"});
  }
}

}  // namespace
}  // namespace corvane::identity
