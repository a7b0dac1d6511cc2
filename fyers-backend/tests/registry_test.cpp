/*
 * Checks how instruments get 32-bit tokens that stay the same from one catalog load to the next. A
 * token starts as a hash of the instrument's key and moves to the next free number when another
 * key holds it, and a map from key to token remembers the result. The tests go from the bare hash,
 * through assignment against a map in memory and the map's JSON text, to the refresh that reads
 * the file, assigns and commits. The file tests share one pattern: prepare a temporary directory,
 * refresh, then compare tokens, error text and the exact bytes left on disk.
 */
#include "fyers-backend/src/market/registry.h"

#include "foundation/src/crypto/crypto.h"
#include "foundation/src/fs/fs.h"
#include "foundation/src/fs/fs_testing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace {

namespace fm = fyers_backend::market;
using fm::FyersIdentityRegistry;
using fm::Instrument;

Instrument record(std::string fy_token, std::string symbol) {
  Instrument r;
  r.fy_token = std::move(fy_token);
  r.symbol = std::move(symbol);
  return r;
}

class TempDir {
 public:
  // The random number in the name keeps test processes that run at the same time out of each
  // other's directories. The destructor removes the whole tree, including a directory that a test
  // puts in the registry's place.
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("fyers-registry-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::string registry_text() const {
    // The fallback is not JSON, so a file that cannot be read never compares equal to a registry
    // text.
    return foundation::fs::read_file(path_ / "instrument-identities.json").value_or("<missing>");
  }
  void write_registry(const std::string& text) const {
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before a refresh reads it. Binary mode keeps line ends exactly as given.
    std::ofstream(path_ / "instrument-identities.json", std::ios::binary) << text;
  }

 private:
  std::filesystem::path path_;
};

TEST(FyersIdentityToken, FirstFourDigestBytesBigEndian) {
  const auto d = foundation::crypto::sha256(std::string_view("fyers:101:NSE:SBIN-EQ"));
  // The digest covers "fyers:", the fy_token, ":" and the symbol. Digest bytes 12 34 56 78 (hex)
  // would give 0x12345678; the casts keep the shifts unsigned when the first byte is 0x80 or more.
  const std::uint32_t expected = (std::uint32_t(d[0]) << 24) | (std::uint32_t(d[1]) << 16) |
                                 (std::uint32_t(d[2]) << 8) | std::uint32_t(d[3]);
  EXPECT_EQ(fm::fyers_identity_token("101", "NSE:SBIN-EQ"), expected);
  // Found once by a search: the hash tokens of these two keys are equal.
  EXPECT_EQ(fm::fyers_identity_token("144", "NSE:X"), 4270077544u);
  EXPECT_EQ(fm::fyers_identity_token("82848", "NSE:X"), 4270077544u);
  // This value lies 2109 below the largest 32-bit number, close enough for the wrap test to fill
  // every token from here to the top.
  EXPECT_EQ(fm::fyers_identity_token("1411423", "NSE:TOP"), 4294965186u);
}

// The first key in the catalog takes the hash token and the next one moves up by one. As text
// "144:NSE:X" sorts ahead of "82848:NSE:X", so assigning in the map's key order would swap the two
// tokens.
TEST(FyersIdentityRegistry, CollidingNewKeysFollowTheCatalogOrder) {
  std::vector<Instrument> records = {record("82848", "NSE:X"), record("144", "NSE:X"),
                                     record("82848", "NSE:X")};
  FyersIdentityRegistry registry;
  ASSERT_TRUE(fm::fyers_assign_instrument_tokens(records, registry));
  EXPECT_EQ(records[0].token, 4270077544u);
  EXPECT_EQ(records[1].token, 4270077545u);
  EXPECT_EQ(records[2].token, 4270077544u);  // the same key, the same token
  EXPECT_EQ(registry.size(), 2u);

  // Loaded again later in the other order: both keep their tokens.
  std::vector<Instrument> again = {record("144", "NSE:X"), record("82848", "NSE:X")};
  ASSERT_TRUE(fm::fyers_assign_instrument_tokens(again, registry));
  EXPECT_EQ(again[0].token, 4270077545u);
  EXPECT_EQ(again[1].token, 4270077544u);
}

TEST(FyersIdentityRegistry, ProbingWrapsPastTheLargestToken) {
  FyersIdentityRegistry registry;
  std::uint32_t t = 4294965186u;
  // Takes every token from the key's own hash to 4294967295, 2110 entries in all. The loop ends
  // when t overflows to 0, which is well defined for an unsigned type.
  for (int i = 0; t != 0; ++i, ++t) registry.emplace("taken:" + std::to_string(i), t);
  std::vector<Instrument> records = {record("1411423", "NSE:TOP")};
  ASSERT_TRUE(fm::fyers_assign_instrument_tokens(records, registry));
  // Probing runs off the top and skips 0, which is no valid token, so the first free one is 1.
  EXPECT_EQ(records[0].token, 1u);
  // The first call stored this key with token 1. Left in place it would keep that token, and "one"
  // would then be a duplicate of it.
  registry.erase("1411423:NSE:TOP");
  registry.emplace("one", 1);
  ASSERT_TRUE(fm::fyers_assign_instrument_tokens(records, registry));
  EXPECT_EQ(records[0].token, 2u);
}

TEST(FyersIdentityRegistry, CorruptRegistriesChangeNothing) {
  for (const FyersIdentityRegistry& bad :
       {FyersIdentityRegistry{{"a", 0}}, FyersIdentityRegistry{{"a", 5}, {"b", 5}}}) {
    // The call gets a copy, so that `bad` stays as the reference for the comparison at the end of
    // the round.
    FyersIdentityRegistry registry = bad;
    std::vector<Instrument> records = {record("1", "NSE:A")};
    // A token set beforehand shows that a refused call leaves the records alone as well as the
    // map.
    records[0].token = 77;
    auto r = fm::fyers_assign_instrument_tokens(records, registry);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Fyers instrument identity registry is corrupt");
    EXPECT_EQ(records[0].token, 77u);
    EXPECT_EQ(registry, bad);
  }
}

TEST(FyersIdentityRegistry, ReadingTheFile) {
  auto spaced = fm::fyers_read_identity_map(" {\n \"b:x\" : 2 ,\t\"a:\\u0079\":1,\"b:x\":3 }\r\n");
  ASSERT_TRUE(spaced) << spaced.error();
  EXPECT_EQ(*spaced, (FyersIdentityRegistry{{"a:y", 1}, {"b:x", 3}}));
  EXPECT_EQ(fm::fyers_write_identity_map(*spaced), R"({"a:y":1,"b:x":3})");
  EXPECT_EQ(fm::fyers_write_identity_map({}), "{}");
  EXPECT_TRUE(fm::fyers_read_identity_map(R"({"a":0})"));  // refused by the assignment instead
  // Only plain integers that fit 32 bits pass: 4294967296 is one too large, and 1.0 and 1e3 are
  // refused for their form although their values are whole.
  for (const char* bad : {"", "{", "[]", R"({"a":4294967296})", R"({"a":-1})", R"({"a":1.0})",
                          R"({"a":"1"})", R"({"a":1}x)", R"({"a":1e3})"}) {
    EXPECT_FALSE(fm::fyers_read_identity_map(bad)) << bad;
  }
}

TEST(FyersIdentityRegistryFile, LoadsKeepTheirTokensAndTheirBytes) {
  TempDir dir;
  std::vector<Instrument> first = {record("1", "NSE:A"), record("2", "NSE:B")};
  // The directory has no registry yet, and a missing file counts as an empty one. An existing file
  // with no bytes is an error instead.
  ASSERT_TRUE(fm::fyers_refresh_identity_registry(dir.path(), first));
  const std::string written = dir.registry_text();
  EXPECT_EQ(written, "{\"1:NSE:A\":" + std::to_string(fm::fyers_identity_token("1", "NSE:A")) +
                         ",\"2:NSE:B\":" + std::to_string(fm::fyers_identity_token("2", "NSE:B")) +
                         "}");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "instrument-identities.pending"));

  std::vector<Instrument> again = first;
  // With the copies cleared, the tokens compared below must come from the refresh.
  for (auto& r : again) r.token = 0;
  ASSERT_TRUE(fm::fyers_refresh_identity_registry(dir.path(), again));
  EXPECT_EQ(again, first);
  EXPECT_EQ(dir.registry_text(), written);

  // B leaves the catalog, then returns with its old token.
  std::vector<Instrument> without = {record("1", "NSE:A")};
  ASSERT_TRUE(fm::fyers_refresh_identity_registry(dir.path(), without));
  EXPECT_EQ(dir.registry_text(), written);
  std::vector<Instrument> back = {record("2", "NSE:B")};
  ASSERT_TRUE(fm::fyers_refresh_identity_registry(dir.path(), back));
  EXPECT_EQ(back[0].token, first[1].token);

  // Neither 8 nor 9 is the hash of its key, so getting them back shows that a stored token wins
  // over the hash. The refresh also rewrites the file in its compact, sorted form.
  dir.write_registry("{ \"2:NSE:B\" : 9,\n\"1:NSE:A\":8 }\n");
  std::vector<Instrument> spaced = first;
  ASSERT_TRUE(fm::fyers_refresh_identity_registry(dir.path(), spaced));
  EXPECT_EQ(spaced[0].token, 8u);
  EXPECT_EQ(dir.registry_text(), R"({"1:NSE:A":8,"2:NSE:B":9})");
}

TEST(FyersIdentityRegistryFile, TextsOfABadFile) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"1:NSE:A":0})", "Fyers instrument identity registry is corrupt"},
      {R"({"1:NSE:A":4,"2:NSE:B":4})", "Fyers instrument identity registry is corrupt"},
      {R"({"1:NSE:A":4294967296})", "Fyers instrument registry unreadable"},
      {R"({"1:NSE:A":-1})", "Fyers instrument registry unreadable"},
      {"", "Fyers instrument registry unreadable"},
  };
  // "corrupt" means that the text parsed but holds a zero or a shared token; "unreadable" means
  // that it did not parse as a map of 32-bit numbers.
  for (const auto& c : cases) {
    TempDir dir;
    dir.write_registry(c.text);
    std::vector<Instrument> records = {record("1", "NSE:A")};
    auto r = fm::fyers_refresh_identity_registry(dir.path(), records);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
    EXPECT_EQ(dir.registry_text(), c.text);  // never repaired
  }
  {
    // A key the file could not hold as it is (ill-formed UTF-8): refused, the file unchanged.
    TempDir dir;
    dir.write_registry("{}");
    std::vector<Instrument> records = {record("\xff", "NSE:A")};
    EXPECT_EQ(fm::fyers_refresh_identity_registry(dir.path(), records).error(),
              "Fyers identity registry serialization failed");
    EXPECT_EQ(dir.registry_text(), "{}");
  }
  TempDir dir;
  // A directory in the file's place exists but cannot be read as a file, so it must not pass for a
  // missing registry and start an empty one.
  std::filesystem::create_directories(dir.path() / "instrument-identities.json");
  std::vector<Instrument> records = {record("1", "NSE:A")};
  EXPECT_EQ(fm::fyers_refresh_identity_registry(dir.path(), records).error(),
            "Fyers instrument registry unavailable");
}

TEST(FyersIdentityRegistryFile, EveryFailedStepLeavesAWholeFile) {
  TempDir dir;
  std::vector<Instrument> old_catalog = {record("1", "NSE:A")};
  ASSERT_TRUE(fm::fyers_refresh_identity_registry(dir.path(), old_catalog));
  const std::string old_text = dir.registry_text();

  foundation::fs::FaultInjectionFileSystem faults;
  std::vector<std::string> texts;
  std::string new_text;
  // Each round makes one later step of the commit fail, until the step number lies past the last
  // one and the refresh succeeds. The limit of 20 stops a refresh that never does.
  for (int step = 0;; ++step) {
    ASSERT_LT(step, 20);
    faults.reset();
    faults.fail_step(step);
    // The second key is not in the old file, so a successful round has to change the text.
    std::vector<Instrument> records = {record("1", "NSE:A"), record("2", "NSE:B")};
    auto r = fm::fyers_refresh_identity_registry(dir.path(), records, faults);
    if (r) {
      new_text = dir.registry_text();
      break;
    }
    texts.push_back(r.error());
    const std::string now = dir.registry_text();
    const auto log = faults.log();
    const auto hit = std::find_if(log.begin(), log.end(), [](const auto& s) { return s.failed; });
    // The error must come from the injected fault, and the log tells which step that was.
    ASSERT_NE(hit, log.end());
    const std::string failed = hit->name;
    // The directory sync comes after the rename, so the new file is already in place although the
    // call reports failure. The old text is put back so that the next round starts from the same
    // state.
    if (failed == "sync_dir") {
      EXPECT_EQ(r.error(), "Fyers identity registry commit failed");
      EXPECT_TRUE(fm::fyers_read_identity_map(now)) << now;  // the new file, whole
      dir.write_registry(old_text);
    } else {
      EXPECT_EQ(now, old_text) << failed;
      EXPECT_EQ(r.error(), failed == "rename" ? "Fyers identity registry commit failed"
                                              : "Fyers identity registry write failed")
          << failed;
    }
  }
  EXPECT_NE(new_text, old_text);
  // open, append, sync, close, rename, sync_dir: each failed once.
  EXPECT_GE(texts.size(), 5u);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Fyers identity registry write failed"),
            texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Fyers identity registry commit failed"),
            texts.end());
}

}  // namespace
