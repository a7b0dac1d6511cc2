// The update readers of outside input (signatures, keys, versions, dates, package archives) fed
// damaged and random bytes: each answers cleanly, never crashes (also run under the sanitizers).
#include "app/src/updates/minisign.h"
#include "app/src/updates/updater.h"
#include "app/src/updates/version.h"
#include "platform/install.h"
#include "testing/fakes/updates/fake_updates.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

namespace {

namespace fs = std::filesystem;
namespace u = app::updates;

// A signature file as minisign writes it (key id 0x01..08, zero signatures).
std::string signature_text() {
  // "ED" is minisign's mark for a signature over the hash of the file. With the 8 id bytes and 64
  // signature bytes the blob is 74 bytes long, and the last line holds the separate 64-byte
  // signature over the trusted comment.
  std::string sig = "ED";
  for (int i = 1; i <= 8; ++i) sig += char(i);
  sig += std::string(64, '\0');
  const auto b64 = testing::fakes::updates::base64_encode;
  return "untrusted comment: signature from minisign secret key\n" + b64(sig) +
         "\ntrusted comment: timestamp:1\tfile:x\tversion:1.0.0\n" + b64(std::string(64, '\0')) +
         "\n";
}

// The seed is constant, so a failing round comes back on the next run. Damaged text may still
// parse, for example when only a comment changed, so a round demands nothing of a success and just
// checks the prefix of an error.
TEST(UpdateInput, DamagedSignaturesAndKeysFailCleanly) {
  const std::string good = signature_text();
  // The undamaged text has to parse first, otherwise the rounds would only damage something
  // already refused.
  ASSERT_TRUE(u::parse_signature(good).has_value());
  std::mt19937 rng(20260105);
  for (int round = 0; round < 4000; ++round) {
    std::string s = good;
    const int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const auto at = rng() % s.size();
      switch (rng() % 3) {
        case 0:
          s[at] = char(rng());
          break;
        case 1:
          // Erasing past the end is allowed: std::string cuts the count to what is left.
          s.erase(at, 1 + rng() % 8);
          break;
        default:
          s.insert(at, 1, char(rng()));
      }
      // The next edit takes a remainder by s.size(), which must not be zero.
      if (s.empty()) s = "x";
    }
    auto parsed = u::parse_signature(s);
    if (!parsed) {
      EXPECT_TRUE(parsed.error().starts_with("Invalid update signature: "));
    }
    auto key = u::parse_public_key(s);
    if (!key) {
      EXPECT_TRUE(key.error().starts_with("Invalid update public key: "));
    }
    (void)u::base64_decode(s);
  }
}

TEST(UpdateInput, RandomVersionsAndDatesFailCleanly) {
  std::mt19937 rng(7);
  const std::string alphabet = "0123456789.-+abZ:T ";
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    const auto n = rng() % 24;
    for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    auto v = u::parse_version(s);
    if (v) {
      // Whatever parses must survive being written and parsed again, so to_string loses no part of
      // a version.
      EXPECT_EQ(u::parse_version(v->to_string()), v) << s;
    }
    (void)u::display_date(s);
  }
  // Twenty nines exceed the largest 64-bit number, about 1.8e19, and must be refused instead of
  // wrapping round.
  EXPECT_FALSE(u::parse_version("99999999999999999999.0.0").has_value());
}

TEST(UpdateInput, DamagedArchivesNeverEscapeTheirFolder) {
  // The process id keeps test processes running at the same time out of each other's folder.
  const fs::path root = fs::temp_directory_path() / ("updates-input-" + std::to_string(::getpid()));
  fs::remove_all(root);
  // A valid archive: a program and a desktop entry.
  std::string tar(2048 + 1024, '\0');
  // Fills one 512-byte ustar header at offset `at`. Numbers are octal text, so size 5 becomes
  // "00000000005". The checksum must come last, because it sums the whole header with its own 8
  // bytes counted as spaces.
  auto header = [&](std::size_t at, std::string_view name, std::size_t size, char type) {
    std::memcpy(tar.data() + at, name.data(), name.size());
    std::snprintf(tar.data() + at + 100, 8, "%07o", 0755);
    std::snprintf(tar.data() + at + 124, 12, "%011zo", size);
    tar[at + 156] = type;
    std::memcpy(tar.data() + at + 257, "ustar", 6);
    std::memset(tar.data() + at + 148, ' ', 8);
    unsigned sum = 0;
    for (std::size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(tar[at + i]);
    std::snprintf(tar.data() + at + 148, 8, "%06o", sum);
  };
  header(0, "halvex-zurove", 5, '0');
  std::memcpy(tar.data() + 512, "hello", 5);
  header(1024, "share/applications/a.desktop", 5, '0');
  std::memcpy(tar.data() + 1536, "Exec=", 5);
  std::mt19937 rng(99);
  int installed = 0;
  for (int round = 0; round < 300; ++round) {
    std::string t = tar;
    // Damage stays within the first 2048 bytes, the two headers and their data blocks; the closing
    // 1024 zero bytes are left alone.
    for (int e = 0; e < 3; ++e) t[rng() % 2048] = char(rng());
    fs::create_directories(root / "app");
    auto r = platform::install_package(t, {root / "app", root / "data"});
    if (r) {
      ++installed;
      EXPECT_EQ(r->parent_path(), root / "app");
    }
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const auto rel = e.path().lexically_relative(root).string();
      EXPECT_TRUE(rel.starts_with("app") || rel.starts_with("data")) << rel;
    }
    fs::remove_all(root);
  }
  // Half of the damaged range is data, so about one round in eight, some 37 of 300, leaves both
  // headers untouched. The two bounds together show that the rounds reach both outcomes.
  EXPECT_GT(installed, 0) << "some damage falls outside what the reader checks";
  EXPECT_LT(installed, 300);
}

}  // namespace
