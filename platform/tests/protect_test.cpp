/*
 * Checks sealing and opening of secrets with a key kept in a per-user file. The key file appears
 * on the first seal and is reused afterwards; opening never creates one. A blob opens only with
 * the same key and the same associated data, and the tests tell a blob of another key apart from a
 * damaged one. The later tests cover a malformed key file, several threads racing to create the
 * key, and the default location.
 */
#include "platform/protect.h"

#include "platform/tests/temp_env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

namespace crypto = foundation::crypto;
using testing::ScopedEnv;
using testing::TempDir;

// The size is passed along, so empty data and embedded zero bytes come through unchanged.
std::string text_of(const crypto::SecureBytes& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

TEST(Protect, RoundTripCreatesAPrivateKeyOnFirstUse) {
  TempDir tmp;
  UserKeyProtector p(tmp.path() / "app" / kUserKeyFileName);
  // Constructing the protector touches nothing on disk; neither the "app" folder nor the key
  // exists until protect() is called.
  ASSERT_FALSE(std::filesystem::exists(p.key_file()));
  const std::string secret = "api_secret=s3cr3t";
  auto blob = p.protect(crypto::as_bytes(secret), crypto::as_bytes("profile:zerodha"));
  ASSERT_TRUE(blob.has_value()) << blob.error().message;

  struct stat st {};
  ASSERT_EQ(::stat(p.key_file().c_str(), &st), 0);
  // Only the owner may read or write the key file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 36);
  // The plaintext does not appear in the blob.
  const std::string raw(reinterpret_cast<const char*>(blob->data()), blob->size());
  EXPECT_EQ(raw.find("s3cr3t"), std::string::npos);

  auto opened = p.unprotect(*blob, crypto::as_bytes("profile:zerodha"));
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ(text_of(*opened), secret);

  // The same key is used again: a second seal opens too, and differs (fresh nonce).
  auto blob2 = p.protect(crypto::as_bytes(secret), crypto::as_bytes("profile:zerodha"));
  ASSERT_TRUE(blob2.has_value());
  EXPECT_NE(*blob, *blob2);
  EXPECT_TRUE(p.unprotect(*blob2, crypto::as_bytes("profile:zerodha")).has_value());
}

TEST(Protect, EmptyPlaintextRoundTrips) {
  TempDir tmp;
  UserKeyProtector p(tmp.path() / kUserKeyFileName);
  auto blob = p.protect({});
  ASSERT_TRUE(blob.has_value());
  auto opened = p.unprotect(*blob);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(opened->empty());
}

TEST(Protect, BlobOfAnotherKeyIsRefusedAsForeign) {
  TempDir a, b;
  UserKeyProtector mine(a.path() / kUserKeyFileName);
  UserKeyProtector theirs(b.path() / kUserKeyFileName);
  auto blob = theirs.protect(crypto::as_bytes("x"));
  ASSERT_TRUE(blob.has_value());
  // This gives the first protector a key of its own, so the refusal below comes from a mismatch
  // and not from a missing key.
  ASSERT_TRUE(mine.protect(crypto::as_bytes("y")).has_value());  // mine has a key of its own
  auto opened = mine.unprotect(*blob);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().code, ProtectError::Code::kForeignKey);

  // With no key at all nothing is created and the blob is foreign too.
  TempDir c;
  UserKeyProtector fresh(c.path() / kUserKeyFileName);
  auto none = fresh.unprotect(*blob);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code, ProtectError::Code::kForeignKey);
  // A key created here could not open the blob anyway, so a failed open must leave the disk as it
  // was.
  EXPECT_FALSE(std::filesystem::exists(fresh.key_file()));
}

TEST(Protect, DamagedBlobsAreRefused) {
  TempDir tmp;
  UserKeyProtector p(tmp.path() / kUserKeyFileName);
  auto blob = p.protect(crypto::as_bytes("some secret text"), crypto::as_bytes("aad"));
  ASSERT_TRUE(blob.has_value());
  struct Case {
    const char* name;
    std::vector<std::byte> blob;
    std::string aad;
    ProtectError::Code code;
  };
  std::vector<Case> cases;
  // Flip one bit at every position: the tag, nonce, ciphertext and format tag are all checked.
  for (std::size_t i = 0; i < blob->size(); ++i) {
    auto bad = *blob;
    bad[i] ^= std::byte{0x01};
    // Bytes 4 to 11 identify the key. A flip there looks like a blob of some other key, while a
    // flip at 3 or 12 is reported as damage.
    const bool in_fingerprint = i >= 4 && i < 12;
    cases.push_back(
        {"flipped", bad, "aad",
         in_fingerprint ? ProtectError::Code::kForeignKey : ProtectError::Code::kDamaged});
  }
  // The blob itself is intact; one letter of different case in the associated data is enough to
  // refuse it.
  cases.push_back({"other associated data", *blob, "aaD", ProtectError::Code::kDamaged});
  cases.push_back(
      {"truncated tag", {blob->begin(), blob->end() - 1}, "aad", ProtectError::Code::kDamaged});
  // Twelve bytes end right after the key's fingerprint. That part still matches, so the result is
  // damage and not a foreign key.
  cases.push_back(
      {"header only", {blob->begin(), blob->begin() + 12}, "aad", ProtectError::Code::kDamaged});
  cases.push_back({"empty", {}, "aad", ProtectError::Code::kDamaged});
  for (const auto& c : cases) {
    auto opened = p.unprotect(c.blob, crypto::as_bytes(c.aad));
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error().code, c.code) << c.name;
  }
}

TEST(Protect, MalformedKeyFileIsReportedNotReplaced) {
  TempDir tmp;
  const auto key = tmp.path() / kUserKeyFileName;
  {
    std::FILE* f = std::fopen(key.c_str(), "w");
    // Five bytes are no valid key.
    std::fputs("short", f);
    std::fclose(f);
  }
  UserKeyProtector p(key);
  auto blob = p.protect(crypto::as_bytes("x"));
  ASSERT_FALSE(blob.has_value());
  EXPECT_EQ(blob.error().code, ProtectError::Code::kKeyUnavailable);
  // The file must keep its five bytes: silently writing a new key over an existing file would make
  // every blob sealed with the old one unreadable.
  EXPECT_EQ(std::filesystem::file_size(key), 5u);
}

TEST(Protect, ConcurrentFirstUseAgreesOnOneKey) {
  TempDir tmp;
  const auto key = tmp.path() / kUserKeyFileName;
  // Sized before the threads start, so the elements never move and each thread writes only its own
  // without a lock.
  std::vector<std::vector<std::byte>> blobs(8);
  std::vector<std::thread> threads;
  for (auto& b : blobs) {
    threads.emplace_back([&b, &key] {
      // Each thread has its own protector, so they can agree on a key only through the file.
      auto r = UserKeyProtector(key).protect(crypto::as_bytes("same"));
      if (r) b = std::move(*r);
    });
  }
  for (auto& t : threads) t.join();
  UserKeyProtector p(key);
  for (const auto& b : blobs) {
    // A blob is still empty if protect() failed in its thread.
    ASSERT_FALSE(b.empty());
    // One protector opening all eight blobs shows that no thread sealed with a key that lost the
    // race.
    EXPECT_TRUE(p.unprotect(b).has_value());
  }
  // No side files are left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp.path()), {}), 1);
}

TEST(Protect, ForUserUsesTheLocalAppDataFolder) {
  TempDir tmp;
  // Points the local data folder at the temporary one, so the real user's key is neither read nor
  // created.
  ScopedEnv data("XDG_DATA_HOME", tmp.path().string());
  auto blob = protect_for_user(crypto::as_bytes("hello"), crypto::as_bytes("ctx"));
  ASSERT_TRUE(blob.has_value()) << blob.error().message;
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "com.halvex.quennovar" / kUserKeyFileName));
  auto opened = unprotect_for_user(*blob, crypto::as_bytes("ctx"));
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(text_of(*opened), "hello");
}

}  // namespace
}  // namespace platform
