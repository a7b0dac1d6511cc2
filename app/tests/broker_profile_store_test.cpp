/*
 * Exercises saving, sealing, loading and selecting broker profiles through real files under a
 * temporary folder. A test either saves through the store or plants bytes directly, with spit for
 * raw content and write_sealed for chosen plaintext under a valid seal, and then checks what the
 * read functions report. Load results have two layers: the outer one carries an error text, the
 * inner one says whether a profile exists at all. Sealing depends on the local folder passed in,
 * so planted files load only when sealed under the same folder the fixture uses.
 */
#include "app/src/broker_profile_store.h"

#include "platform/protect.h"
#include "platform/tests/temp_env.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace app {
namespace {

namespace fs = std::filesystem;
using platform::testing::TempDir;

const std::string kProfileTotp = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";

// Binary mode keeps the bytes as they are, which the before-and-after comparisons rely on. A file
// that cannot be opened gives an empty string, not an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the parent folders first, so a test can plant a file before the store has made its
// folder. The old content is dropped whole: ten bytes written over a longer file leave a ten-byte
// file.
void spit(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// An empty argument is still set, as an empty value. The store takes such a blank as "keep what is
// saved", and refuses it when nothing is saved yet.
Credentials zerodha_profile(std::string key, std::string secret) {
  Credentials c(Broker::Zerodha);
  c.set("api_key", key);
  c.set("api_secret", secret);
  return c;
}

// All five parameters are strings, so the compiler will not notice two of them swapped.
Credentials kotak_profile(std::string consumer, std::string mobile, std::string ucc,
                          std::string totp, std::string mpin) {
  Credentials c(Broker::Kotak);
  c.set("consumer_key", consumer);
  c.set("mobile_number", mobile);
  c.set("ucc", ucc);
  c.set("totp_secret", totp);
  c.set("mpin", mpin);
  return c;
}

// GoogleTest builds a new fixture object for each test, so tmp_ and the paths derived from it
// belong to one test.
class ProfileStore : public ::testing::Test {
 protected:
  fs::path local() const { return tmp_.path() / "local"; }
  // Must match what broker_profiles_dir derives from local(); the first test asserts that before
  // anything else.
  fs::path folder() const { return local() / "broker-profiles"; }

  // Seals `plaintext` as a profile file of `broker` would be.
  void write_sealed(Broker broker, std::string_view plaintext) {
    // Seals under local(), the folder that folder() sits in. Sealing under another folder gives
    // bytes this store cannot open, as the foreign profile case shows.
    auto sealed = protect_profile_bytes(std::as_bytes(std::span(plaintext)),
                                        ProtectDirection::kProtect, local());
    // A failed ASSERT returns from this helper only, and the calling test carries on. It also
    // needs a void function, so this helper cannot return a value.
    ASSERT_TRUE(sealed.has_value());
    ASSERT_TRUE(persist_profile_file(broker_profile_path(folder(), broker), *sealed));
  }

  // Folds the outcome into one string so that tables can compare it directly. "loaded" means no
  // error and nothing more: a missing profile, an empty inner value, gives it too.
  std::string load_error(Broker broker) {
    auto loaded = load_broker_profile(folder(), broker);
    return loaded ? std::string("loaded") : loaded.error();
  }

  TempDir tmp_;
};

TEST_F(ProfileStore, SavedProfileIsEncryptedReadsBackAndGetsANewRevisionEachSave) {
  ASSERT_EQ(broker_profiles_dir(local()).value(), folder());
  auto saved = save_broker_profile(folder(), zerodha_profile("kite-key-123", "kite-secret-456"));
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(*saved, Broker::Zerodha);

  const std::string on_disk = slurp(folder() / "zerodha.dpapi");
  EXPECT_EQ(on_disk.find("kite-secret-456"), std::string::npos);
  EXPECT_EQ(on_disk.find("kite-key-123"), std::string::npos);
  // Masks out everything but the bits for other users. Mode 0640 leaves 0 and passes, 0644 leaves
  // 4 and fails; the group bits are not looked at.
  EXPECT_EQ(fs::status(folder() / "zerodha.dpapi").permissions() & fs::perms::others_all,
            fs::perms::none);

  auto loaded = load_broker_profile(folder(), Broker::Zerodha);
  // The && stops at an error, so the inner value is looked at only when the outer one holds
  // something. The double dereferences below depend on both.
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->credentials.get("api_key"), "kite-key-123");
  EXPECT_EQ((*loaded)->credentials.get("api_secret"), "kite-secret-456");
  const auto first_revision = (*loaded)->revision;
  auto uuid = foundation::crypto::Uuid::parse(first_revision);
  ASSERT_TRUE(uuid.has_value());
  EXPECT_EQ(uuid->version(), 4);
  // Formatting the parsed value back pins the exact spelling of the revision, whatever other
  // spellings parse would accept.
  EXPECT_EQ(first_revision, uuid->to_string());

  // Saving only blanks keeps every value and draws a new revision.
  ASSERT_TRUE(save_broker_profile(folder(), zerodha_profile("", "")));
  auto again = load_broker_profile(folder(), Broker::Zerodha);
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ((*again)->credentials.get("api_secret"), "kite-secret-456");
  EXPECT_NE((*again)->revision, first_revision);

  // No side file is left behind.
  for (const auto& entry : fs::directory_iterator(folder())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
  }
}

TEST_F(ProfileStore, PartialSaveOverAReadableProfileKeepsTheOtherFields) {
  ASSERT_TRUE(save_broker_profile(
      folder(), kotak_profile("token", "+919876543210", "UCC1", kProfileTotp, "123456")));
  // Only the mpin is filled in. The four blanks are taken from the profile saved just before, so
  // the second save has to open and read the first one.
  ASSERT_TRUE(save_broker_profile(folder(), kotak_profile("", "", "", "", "654321")));
  auto loaded = load_broker_profile(folder(), Broker::Kotak);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  const auto& c = (*loaded)->credentials;
  EXPECT_EQ(c.get("consumer_key"), "token");
  EXPECT_EQ(c.get("mobile_number"), "+919876543210");
  EXPECT_EQ(c.get("ucc"), "UCC1");
  EXPECT_EQ(c.get("totp_secret"), kProfileTotp);
  EXPECT_EQ(c.get("mpin"), "654321");
}

TEST_F(ProfileStore, InvalidSaveWritesNothing) {
  auto first = save_broker_profile(folder(), zerodha_profile("", ""));
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), "Enter a valid Kite API key and secret.");
  EXPECT_FALSE(fs::exists(folder()));  // not even the folder

  ASSERT_TRUE(save_broker_profile(folder(), zerodha_profile("key", "secret")));
  const auto before = slurp(folder() / "zerodha.dpapi");
  // The blank secret alone would be fine here, as it keeps "secret"; the space inside the key is
  // what gets the save refused. Each successful save draws a new revision, so unchanged bytes show
  // that nothing was rewritten.
  auto bad = save_broker_profile(folder(), zerodha_profile("key with blank", ""));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(slurp(folder() / "zerodha.dpapi"), before);
}

TEST_F(ProfileStore, FailedWriteLeavesThePreviousFile) {
  ASSERT_TRUE(save_broker_profile(folder(), zerodha_profile("key", "secret")));
  const auto before = slurp(folder() / "zerodha.dpapi");
  // A target that is a folder cannot be replaced.
  auto done = persist_profile_file(folder() / "occupied", std::as_bytes(std::span("x", 1)));
  // The same target works while it is free, so the later failure comes from the folder and not
  // from the name.
  ASSERT_TRUE(done.has_value());
  fs::remove(folder() / "occupied");
  // The plain file has to be removed first, as a folder cannot be created where a file stands. The
  // inner folder keeps "occupied" from being empty, so a simple remove could not clear it either.
  fs::create_directories(folder() / "occupied" / "inner");
  auto failed = persist_profile_file(folder() / "occupied", std::as_bytes(std::span("x", 1)));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Unable to save broker profiles to local app data.");
  EXPECT_EQ(slurp(folder() / "zerodha.dpapi"), before);
  for (const auto& entry : fs::directory_iterator(folder())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
  }
}

TEST_F(ProfileStore, DamagedOrForeignProfilesAreRefusedCleanly) {
  ASSERT_TRUE(save_broker_profile(folder(), zerodha_profile("key", "secret")));
  const std::string good = slurp(folder() / "zerodha.dpapi");
  const std::string protect_text =
      "Windows could not access the protected profile. Re-enter your credentials.";

  std::string flipped = good;
  // Changes one bit and keeps the length, so only a check over the content can notice. In a
  // 100-byte file this is the byte at index 97.
  flipped[flipped.size() - 3] ^= 0x01;
  spit(folder() / "zerodha.dpapi", flipped);
  EXPECT_EQ(load_error(Broker::Zerodha), protect_text);

  spit(folder() / "zerodha.dpapi", good.substr(0, 10));
  EXPECT_EQ(load_error(Broker::Zerodha), protect_text);

  spit(folder() / "zerodha.dpapi", "plain text");
  EXPECT_EQ(load_error(Broker::Zerodha), protect_text);

  // Sealed under another user's key: copied from another installation.
  TempDir other;
  auto foreign = protect_profile_bytes(std::as_bytes(std::span(std::string_view("{}"))),
                                       ProtectDirection::kProtect, other.path());
  ASSERT_TRUE(foreign.has_value());
  // The size is passed along because sealed bytes may contain zeros, where a plain C string would
  // end.
  spit(folder() / "zerodha.dpapi",
       std::string_view(reinterpret_cast<const char*>(foreign->data()), foreign->size()));
  EXPECT_EQ(load_error(Broker::Zerodha), protect_text);

  // Another broker's file copied over.
  ASSERT_TRUE(save_broker_profile(
      folder(), kotak_profile("t", "+919876543210", "U", kProfileTotp, "123456")));
  // Both files are sealed under the same folder, so the copy opens normally and the broker named
  // inside is what gives it away. copy_file throws if the target exists, so no Dhan profile may be
  // saved before this.
  fs::copy_file(folder() / "kotak.dpapi", folder() / "dhan.dpapi");
  EXPECT_EQ(load_error(Broker::Dhan), "Saved credentials do not match this broker.");
}

// Each plaintext gets a valid seal, so the outcome depends on the text inside and not on the
// protection around it.
TEST_F(ProfileStore, PlaintextThatIsNotASavedProfileIsUnreadable) {
  const std::string unreadable = "Saved credentials are unreadable. Re-enter them to continue.";
  const std::string creds = R"({"broker":"zerodha","api_key":"k","api_secret":"s"})";
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::string plaintext;
    std::string expected;
  };
  // The first two rows differ only in member order, and both load. The row with two revisions is
  // refused although both are equal, so a parser that silently keeps one of them would not do. The
  // last row is well formed and fails later, on the space in "k k", with the text used for a bad
  // save.
  const Case cases[] = {
      {R"({"revision":")" + uuid + R"(","credentials":)" + creds + "}", "loaded"},
      {R"({"credentials":)" + creds + R"(,"revision":")" + uuid + R"("})", "loaded"},
      {R"({"revision":")" + uuid + R"(","credentials":)" + creds + R"(,"extra":1})", unreadable},
      {R"({"revision":"not-a-uuid","credentials":)" + creds + "}", unreadable},
      {R"({"credentials":)" + creds + "}", unreadable},
      {R"({"revision":")" + uuid + R"(","revision":")" + uuid + R"(","credentials":)" + creds + "}",
       unreadable},
      {R"({"revision":")" + uuid +
           R"(","credentials":{"broker":"zerodha","api_key":"k","api_secret":"s","x":"y"}})",
       unreadable},
      {"not json", unreadable},
      {"", unreadable},
      // Reads, but the saved values no longer validate.
      {R"({"revision":")" + uuid +
           R"(","credentials":{"broker":"zerodha","api_key":"k k","api_secret":"s"}})",
       "Enter a valid Kite API key and secret."},
  };
  for (const auto& c : cases) {
    write_sealed(Broker::Zerodha, c.plaintext);
    EXPECT_EQ(load_error(Broker::Zerodha), c.expected) << c.plaintext;
  }
}

TEST_F(ProfileStore, FileSizeLimit) {
  fs::create_directories(folder());
  spit(folder() / "fyers.dpapi", std::string(65536, 'x'));
  // Read directly instead of through a full load, because these filler bytes are no sealed profile
  // and loading them would fail whatever their size. 65536 bytes is the largest size accepted, and
  // one more is refused.
  auto read = read_profile_bytes(folder() / "fyers.dpapi");
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->size(), 65536u);
  spit(folder() / "fyers.dpapi", std::string(65537, 'x'));
  EXPECT_EQ(load_error(Broker::Fyers), "The saved broker profile is too large.");
  // A missing file is a success with an empty inner value, unlike the folder below, which is an
  // error.
  EXPECT_EQ(read_profile_bytes(folder() / "missing.dpapi").value(), std::nullopt);
  fs::create_directories(folder() / "kotak.dpapi");  // a folder where the file should be
  EXPECT_EQ(load_error(Broker::Kotak), "Unable to read broker profiles.");
}

TEST_F(ProfileStore, ActiveBrokerIsRememberedOnlyForAReadableProfile) {
  // Nothing has been saved, so the folder itself does not exist yet; that reads as no selection,
  // not as a failure.
  EXPECT_EQ(read_active_broker(folder()).value(), std::nullopt);
  auto refused = write_active_broker(folder(), Broker::Zerodha);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Save credentials for this broker first.");
  EXPECT_FALSE(fs::exists(folder() / "active-broker"));

  ASSERT_TRUE(save_broker_profile(folder(), zerodha_profile("key", "secret")));
  ASSERT_TRUE(write_active_broker(folder(), Broker::Zerodha));
  EXPECT_EQ(slurp(folder() / "active-broker"), "zerodha");
  EXPECT_EQ(read_active_broker(folder()).value(), Broker::Zerodha);

  // A damaged profile cannot become active and leaves the selection as it was.
  ASSERT_TRUE(save_broker_profile(
      folder(), kotak_profile("t", "+919876543210", "U", kProfileTotp, "123456")));
  spit(folder() / "kotak.dpapi", "damaged");
  auto damaged = write_active_broker(folder(), Broker::Kotak);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error(),
            "Windows could not access the protected profile. Re-enter your credentials.");
  EXPECT_EQ(slurp(folder() / "active-broker"), "zerodha");
}

TEST_F(ProfileStore, SelectionFileHoldsExactlyAKey) {
  const std::string unreadable = "The broker selection is unreadable. Select a broker to continue.";
  // An empty file is an error here, while a missing one means no selection. The last literal is
  // split because a hex escape takes in every hex digit that follows: joined, the d of "dhan"
  // would become part of the escape.
  for (const char* text : {"zerodha\n", "ZERODHA", " kotak", "", "binance",
                           "\xef\xbb\xbf"
                           "dhan"}) {
    spit(folder() / "active-broker", text);
    auto read = read_active_broker(folder());
    ASSERT_FALSE(read.has_value()) << text;
    EXPECT_EQ(read.error(), unreadable) << text;
  }
  // Every key that broker_key gives must read back as the same broker, so a new entry in kBrokers
  // is covered without a change here.
  for (auto b : kBrokers) {
    spit(folder() / "active-broker", broker_key(b));
    EXPECT_EQ(read_active_broker(folder()).value(), b);
  }
}

}  // namespace
}  // namespace app
