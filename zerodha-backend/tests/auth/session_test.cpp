// The Kite session store: generation and watch rules, the login state's life, and the saved file.
#include "zerodha-backend/src/auth/session.h"

#include "foundation/src/crypto/crypto.h"
#include "foundation/src/fs/fs_testing.h"
#include "foundation/src/json/json.h"
#include "platform/protect.h"
#include "zerodha-backend/tests/kite/kite_test_support.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

namespace zerodha_backend::auth {
namespace {

using namespace std::chrono_literals;
namespace rt = foundation::runtime;
using kite_testing::KiteRig;
using kite_testing::RigOptions;
using zerodha_backend::testing::CaptureLogs;
namespace crypto = foundation::crypto;
namespace flog = foundation::log;

// An unknown, used or aged state, an empty token and a cancelled login all give this same error,
// so the tests compare with one value.
const ApiError kExpiredCallback =
    ApiError::input("Invalid or expired login callback; start a fresh login");

// The length is passed explicitly, so zero bytes in sealed data do not cut the string short.
std::string text_of(const std::vector<std::byte>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Binary mode keeps the sealed bytes from newline translation, and trunc leaves nothing of a
// longer earlier file behind the new contents.
void write_bytes(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(LoginState, SixtyFourLowerCaseHexDigitsAndFreshEachTime) {
  auto a = random_login_state();
  auto b = random_login_state();
  ASSERT_TRUE(a && b);
  // Sixty-four hex digits at four bits each carry 256 bits.
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  EXPECT_NE(*a, *b);
}

TEST(SessionStore, LoginUrlCarriesVersionKeyAndState) {
  // The key holds characters that mean something in a query. Encoded, "key +&=" becomes
  // "key+%2B%26%3D": the space turns into a plus, and the real plus, ampersand and equals sign are
  // escaped, so the key cannot spill into other parameters.
  KiteRig rig(RigOptions{.api_key = std::string("key +&=")});
  auto started = rig.store->begin_kite_login();
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->login_url,
            rig.fake.base_url() +
                "/connect/login?v=3&api_key=key+%2B%26%3D&redirect_params=state%3D" +
                started->state);
}

TEST(SessionStore, LoginNeedsAnApiKey) {
  KiteRig rig(RigOptions{.api_key = std::nullopt});
  auto started = rig.store->begin_kite_login();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), ApiError::input("Configure Kite credentials in .env first"));
  // A refused start must not count as a change: the generation is still at its first value, 0.
  EXPECT_EQ(rig.store->generation(), 0u);
}

TEST(SessionStore, GenerationAndWatchRules) {
  KiteRig rig;
  auto& store = *rig.store;
  // Subscribed before the first step, so the watch sees each change from the start.
  auto watch = store.subscribe_session_watch();
  struct Step {
    const char* what;
    std::function<void()> act;
    bool raises;
  };
  // The steps share these variables: the start fills state, the claim fills claimed, and the
  // install fills first_session. The steps therefore work only in the order given.
  std::string state;
  std::uint64_t claimed = 0;
  std::uint64_t first_session = 0;
  // From 0 the generation runs: start 1, claim 1, install 2, invalidate(1) 2, invalidate(2) 3,
  // invalidate(2) again 3, clear 4. The clear counts although no session is left by then.
  const std::vector<Step> steps = {
      {"login start",
       [&] {
         auto s = store.begin_kite_login();
         ASSERT_TRUE(s);
         state = s->state;
       },
       true},
      {"claim",
       [&] {
         auto g = store.claim_login_state(state, "rt", "success");
         ASSERT_TRUE(g);
         claimed = *g;
       },
       false},
      {"install",
       [&] {
         ASSERT_TRUE(store.install_kite_session(claimed, {"tok-1", "AB1234", "A"}));
         // Read after the install, because installing raises the generation: the session belongs
         // to the new number and not to the claimed one.
         first_session = store.generation();
       },
       true},
      {"invalidate an older generation", [&] { store.invalidate_session(first_session - 1); },
       false},
      {"invalidate the current generation", [&] { store.invalidate_session(first_session); }, true},
      {"invalidate it again", [&] { store.invalidate_session(first_session); }, false},
      {"clear", [&] { (void)store.clear_kite_session(); }, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const auto before = store.generation();
    step.act();
    EXPECT_EQ(store.generation(), before + (step.raises ? 1 : 0));
    // The watch must report a change exactly when the number rises; a wake-up without a new
    // generation would be as wrong as a missed one.
    EXPECT_EQ(watch.has_changed(), step.raises);
    if (watch.has_changed()) {
      // Reading through borrow_and_update also marks the value as seen. With a plain read, the
      // next step would still find the old change pending.
      EXPECT_EQ(watch.borrow_and_update(), store.generation());
    }
  }
  EXPECT_FALSE(store.session_access_token().has_value());
  EXPECT_FALSE(store.session_identity().logged_in);
}

TEST(SessionStore, LoginStateLivesFewerThanThreeHundredSecondsAndOnlyOnce) {
  struct Case {
    std::chrono::nanoseconds age;
    bool accepted;
  };
  // The limit is strict: 299.9 seconds is still accepted, and exactly 300 is not. The fractional
  // age shows that there is no rounding up to the next second.
  for (const Case c :
       {Case{299s, true}, Case{299s + 900ms, true}, Case{300s, false}, Case{301s, false}}) {
    SCOPED_TRACE(c.age.count());
    // A new rig for each age, since a claim uses the state up and the clock only moves forward.
    KiteRig rig(RigOptions{.manual_clock = true});
    auto started = rig.store->begin_kite_login();
    ASSERT_TRUE(started);
    rig.manual->advance(c.age);
    auto claimed = rig.store->claim_login_state(started->state, "rt", std::nullopt);
    EXPECT_EQ(claimed.has_value(), c.accepted);
    if (!claimed) {
      EXPECT_EQ(claimed.error(), kExpiredCallback);
    } else {
      // The clock has not moved since the accepted claim, so age cannot be the reason for this
      // refusal; the state has been spent.
      auto again = rig.store->claim_login_state(started->state, "rt", std::nullopt);
      ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error(), kExpiredCallback);
    }
  }
}

TEST(SessionStore, ARefusedCallbackKeepsTheStateForACorrectOne) {
  KiteRig rig;
  auto started = rig.store->begin_kite_login();
  ASSERT_TRUE(started);
  // As long as a real state, so it is refused for its value and not for its length.
  const std::string wrong(64, '0');
  // The state is right in both rows. The first has a status other than success, the second has no
  // token.
  const std::pair<std::string_view, std::optional<std::string_view>> refused[] = {
      {"rt", std::optional<std::string_view>("cancelled")},
      {"", std::nullopt},
  };
  for (const auto& [token, status] : refused) {
    EXPECT_EQ(rig.store->claim_login_state(started->state, token, status).error(),
              kExpiredCallback);
  }
  EXPECT_EQ(rig.store->claim_login_state(wrong, "rt", std::nullopt).error(), kExpiredCallback);
  // The same state still works after three refusals, so a stray or broken callback cannot spoil a
  // login that is under way.
  EXPECT_TRUE(rig.store->claim_login_state(started->state, "rt", "success").has_value());
}

TEST(SessionStore, ALoginStartEndsTheCurrentSession) {
  KiteRig rig;
  const auto generation = rig.log_in();
  ASSERT_TRUE(std::filesystem::exists(rig.session_file()));
  // The old session ends at the start of a login, not at its completion. Token, identity and file
  // are all gone even if the user never finishes at Kite.
  ASSERT_TRUE(rig.store->begin_kite_login().has_value());
  EXPECT_FALSE(rig.store->session_access_token().has_value());
  EXPECT_GT(rig.store->generation(), generation);
  EXPECT_FALSE(std::filesystem::exists(rig.session_file()));
  EXPECT_FALSE(rig.store->session_identity().logged_in);
}

TEST(SessionStore, InstallRefusesAStaleGenerationAndAnEmptyToken) {
  KiteRig rig;
  auto started = rig.store->begin_kite_login();
  auto claimed = rig.store->claim_login_state(started->state, "rt", std::nullopt);
  ASSERT_TRUE(claimed);
  // The generation is current here, so the empty token alone is the reason for the refusal.
  EXPECT_EQ(rig.store->install_kite_session(*claimed, {"", "AB1234", "A"}).error(),
            ApiError::unauthorized());
  // This start raises the generation while the first login is, in effect, still waiting for its
  // exchange. The first result then arrives with an old number and must not be installed over the
  // newer login.
  ASSERT_TRUE(rig.store->begin_kite_login());  // a second login meanwhile
  EXPECT_EQ(rig.store->install_kite_session(*claimed, {"tok", "AB1234", "A"}).error(),
            ApiError::unauthorized());
  EXPECT_FALSE(rig.store->session_access_token().has_value());
}

// A request sent with an old token may be refused only after the user has logged in again. Its
// invalidation carries the old generation, so it must not touch the new session, its token or its
// file.
TEST(SessionStore, InvalidatingAnOldGenerationLeavesANewLoginAlone) {
  KiteRig rig;
  const auto old_generation = rig.log_in();
  const auto new_generation = rig.log_in();
  rig.store->invalidate_session(old_generation);
  auto current = rig.store->session_access_token();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->generation, new_generation);
  EXPECT_TRUE(rig.store->check_session_generation(new_generation).has_value());
  EXPECT_FALSE(rig.store->check_session_generation(old_generation).has_value());
  EXPECT_TRUE(std::filesystem::exists(rig.session_file()));
}

TEST(SessionStore, CheckedActionsRunOnlyForTheCurrentGeneration) {
  KiteRig rig;
  const auto generation = rig.log_in();
  int ran = 0;
  // The action's own result comes back inside the expected, here 1 after the first increment.
  EXPECT_EQ(rig.store->check_session_generation(generation, [&] { return ++ran; }),
            (std::expected<int, ApiError>(1)));
  // A number above the current one is refused as well, so the check is for equality and not for
  // being recent enough.
  auto refused = rig.store->check_session_generation(generation + 1, [&] { ++ran; });
  EXPECT_EQ(refused.error(), ApiError::unauthorized());
  // The refused action must not have run at all; otherwise the count would be 2.
  EXPECT_EQ(ran, 1);
}

TEST(SavedSession, WrittenSealedWithTheFourMembersInOrder) {
  KiteRig rig;
  rig.log_in();
  const std::string sealed = zerodha_backend::testing::read_file(rig.session_file());
  // Looks for the raw token in the file's bytes, before anything is opened.
  EXPECT_EQ(sealed.find(rig.token), std::string::npos) << "the token is stored in the clear";
  // With true this function opens sealed bytes; the tests further down pass false to seal them.
  auto opened = protect_session_bytes(crypto::as_bytes(sealed), true, rig.file_options());
  ASSERT_TRUE(opened.has_value());
  // Compared as text, since parsing would hide both the order of the members and any extra one.
  EXPECT_EQ(text_of(*opened), R"({"version":1,"api_key":"fake_kite_api_key","access_token":")" +
                                  rig.token + R"(","user_id":"AB1234"})");
  // The side file must have been renamed, not copied, so no second sealed token is left in the
  // folder.
  EXPECT_FALSE(std::filesystem::exists(rig.session_file().string() + ".tmp"));
}

TEST(SavedSession, ReplacedThroughASiblingFileAndARename) {
  // Declared before the rig, which holds a pointer to it: locals are destroyed in reverse order,
  // so the file system outlives the store that uses it.
  foundation::fs::FaultInjectionFileSystem fs;
  KiteRig rig(RigOptions{.file_system = &fs});
  rig.log_in();
  std::vector<std::string> steps;
  // Steps without a subject still get the joining space, hence "append " and its neighbours in the
  // expected list.
  for (const auto& s : fs.log()) steps.push_back(s.name + " " + s.subject);
  const std::string file = rig.session_file().string();
  // The order is what protects the saved file. The contents are synced before the rename, so the
  // final name never points at half-written data, and the folder is synced last, so the rename
  // itself survives a power loss.
  const std::vector<std::string> expected = {
      "remove " + file,  // the login start discards any earlier file
      "open " + file + ".tmp",
      "append ",
      "sync ",
      "close ",
      "rename " + file + ".tmp -> " + file,
      "sync_dir " + rig.session_dir().string()};
  EXPECT_EQ(steps, expected);
}

TEST(SavedSession, AFailedSaveIsLoggedAndTheLoginStillSucceeds) {
  CaptureLogs logs;
  foundation::fs::FaultInjectionFileSystem fs;
  KiteRig rig(RigOptions{.file_system = &fs});
  fs.fail_step(1);  // step 0 removes the old file; step 1 opens the new one
  rig.log_in();
  // The login is valid at Kite whatever the disk does, so a failed save costs only the restore at
  // the next start. The user learns of it through the one warning checked below.
  EXPECT_TRUE(rig.store->session_identity().logged_in);
  EXPECT_FALSE(std::filesystem::exists(rig.session_file()));
  const auto warned =
      logs.with_message("Kite login valid but session could not be saved for restart");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("operation"), std::optional<std::string>("session_cache"));
}

TEST(SavedSession, ALoginStartThatCannotRemoveTheFileChangesNothing) {
  foundation::fs::FaultInjectionFileSystem fs;
  KiteRig rig(RigOptions{.file_system = &fs});
  const auto generation = rig.log_in();
  // The first login has already used steps. After the reset, step 0 is the first one of the coming
  // login start, which is the removal of the file.
  fs.reset();
  fs.fail_step(0);
  auto started = rig.store->begin_kite_login();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), ApiError::storage("Unable to remove the previous saved Kite session"));
  // The removal comes before any change in memory. When it fails, generation, token and file are
  // all as before, so memory and disk cannot disagree about whether a session exists.
  EXPECT_EQ(rig.store->generation(), generation);
  EXPECT_TRUE(rig.store->session_access_token().has_value());
  EXPECT_TRUE(std::filesystem::exists(rig.session_file()));
}

// A sealed file of exactly `size` bytes holding a valid saved session (padded by an ignored
// member).
std::string sealed_file_of_size(const KiteRig& rig, std::size_t size) {
  const std::string head =
      R"({"version":1,"api_key":"fake_kite_api_key","access_token":"t","user_id":"AB1234","pad":")";
  const std::string tail = R"("})";
  // Sealing adds 4 + 8 + 12 + 16 = 40 bytes. A file of 65536 bytes therefore needs 65496 bytes of
  // plain text.
  constexpr std::size_t kOverhead = 4 + 8 + 12 + 16;  // format, key id, nonce, tag
  // The size must be at least the overhead plus head and tail. The subtraction is unsigned, so a
  // smaller size would wrap round to a huge padding length.
  const std::string plain =
      head + std::string(size - kOverhead - head.size() - tail.size(), 'x') + tail;
  auto sealed = protect_session_bytes(crypto::as_bytes(plain), false, rig.file_options());
  EXPECT_TRUE(sealed.has_value());
  // Checks the overhead figure against the real sealing, so a change of format shows up here and
  // not as a puzzling failure of the size test.
  EXPECT_EQ(sealed->size(), size);
  return text_of(*sealed);
}

TEST(SavedSession, SixtyFiveThousandFiveHundredThirtySixBytesAreReadOneMoreIsNot) {
  KiteRig rig;
  // Both files hold the same valid session and differ only in padding, so the size alone decides.
  // The limit itself is still accepted.
  write_bytes(rig.session_file(), sealed_file_of_size(rig, 65536));
  auto loaded = load_saved_session(rig.session_file(), rig.file_options());
  ASSERT_TRUE(loaded.has_value());
  // The result has two layers: the outer one tells an error from a completed read, the inner one
  // tells a session from no file.
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ((*loaded)->access_token, "t");

  write_bytes(rig.session_file(), sealed_file_of_size(rig, 65537));
  auto refused = load_saved_session(rig.session_file(), rig.file_options());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ApiError::storage(std::string(kSessionCacheError)));
}

TEST(SavedSession, UnreadableFilesAreErrorsAndAMissingFileIsNothing) {
  KiteRig rig;
  // A missing file is the normal state before any login, so it gives an empty optional inside a
  // success and not an error.
  EXPECT_EQ(load_saved_session(rig.session_file(), rig.file_options()),
            (std::expected<std::optional<SavedSession>, ApiError>(std::nullopt)));
  // Sealed under another user's key, damaged, not a saved session, a repeated member.
  platform::UserKeyProtector other(rig.dir.path() / "other.key");
  const std::string good = R"({"version":1,"api_key":"k","access_token":"t","user_id":"u"})";
  // The text is well formed and the entropy is the one the session file uses, so only the user key
  // is different.
  auto foreign = other.protect(crypto::as_bytes(good), crypto::as_bytes(kKiteSessionEntropy));
  ASSERT_TRUE(foreign.has_value());
  auto seal = [&](std::string_view plain) {
    return text_of(*protect_session_bytes(crypto::as_bytes(plain), false, rig.file_options()));
  };
  // The first two cases cannot be opened; the others open and then fail in reading. The callers
  // see one and the same error for all of them.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"another user's key", text_of(*foreign)},
      {"damaged", "HZP1 not a blob"},
      {"missing a member", seal(R"({"version":1,"api_key":"k","access_token":"t"})")},
      {"a repeated member",
       seal(R"({"version":1,"api_key":"k","api_key":"k","access_token":"t","user_id":"u"})")},
      {"a version out of range",
       seal(R"({"version":256,"api_key":"k","access_token":"t","user_id":"u"})")},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    write_bytes(rig.session_file(), bytes);
    auto loaded = load_saved_session(rig.session_file(), rig.file_options());
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), ApiError::storage(std::string(kSessionCacheError)));
  }
  // Other members are ignored.
  write_bytes(
      rig.session_file(),
      seal(R"({"user_name":"A","version":2,"api_key":"k","access_token":"t","user_id":"u"})"));
  auto loaded = load_saved_session(rig.session_file(), rig.file_options());
  ASSERT_TRUE(loaded.has_value());
  // Version 2 loads without complaint, while 256 above does not. Loading only checks that the
  // number fits; refusing a version that is not in use is left to the restore, as the route tests
  // show.
  EXPECT_EQ(**loaded, (SavedSession{2, "k", "t", "u"}));
}

// The file work of a login start (the removal) and of a login (the save) is held in the middle;
// meanwhile every read of the session answers at once. A read that waited for the file work would
// never see it end (the test holds it until the reads are done), so the deadline is the failure.
TEST(SessionStore, SessionReadsAreNotBlockedByFileWorkInProgress) {
  struct Case {
    std::string name;
    std::string stalled_step;
    std::function<void(KiteRig&, std::uint64_t)> work;
    // This differs between the cases and shows the order of work. A login start removes the file
    // first and ends the session after it, so the token is still there. A logout drops the token
    // first, and a login shows its new token only once the save is done.
    bool token_while_stalled;  // the session before the work is still the current one
  };
  const std::vector<Case> cases = {
      {"a login start removing the saved file", "remove",
       [](KiteRig& rig, std::uint64_t) { EXPECT_TRUE(rig.store->begin_kite_login().has_value()); },
       true},
      {"a login saving its session", "sync",
       [](KiteRig& rig, std::uint64_t) {
         auto started = rig.store->begin_kite_login();
         ASSERT_TRUE(started.has_value());
         auto claimed = rig.store->claim_login_state(started->state, "rt", std::nullopt);
         ASSERT_TRUE(claimed.has_value());
         EXPECT_TRUE(
             rig.store
                 ->install_kite_session(
                     *claimed, kite::KiteSession{rig.fake.create_session(), "AB1234", "AxAx Bxx"})
                 .has_value());
       },
       false},
      {"a logout removing the saved file", "remove",
       [](KiteRig& rig, std::uint64_t) { EXPECT_TRUE(rig.store->clear_kite_session()); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    foundation::fs::FaultInjectionFileSystem fs;
    KiteRig rig(RigOptions{.file_system = &fs});
    // The session is made before the hook is set, so the file steps of this login do not stall.
    const auto generation = rig.log_in();
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> armed{true};
    fs.on_step([&](std::string_view name) {
      // The name is tested first, so other steps leave armed untouched. The exchange lets only one
      // step stall: a second one would call set_value on a used promise, which throws.
      if (name == c.stalled_step && armed.exchange(false)) {
        entered.set_value();
        released.wait();
      }
    });
    std::thread worker([&] { c.work(rig, generation); });
    // Waits until the worker is really inside the file step. Without this the reads could finish
    // before the work began and prove nothing.
    entered.get_future().wait();
    // The reads run on a thread of their own, so the test can give up waiting for them if they
    // block.
    auto reads = std::async(std::launch::async, [&] {
      auto token = rig.store->session_access_token();
      (void)rig.store->session_identity();
      (void)rig.store->generation();
      (void)rig.store->check_session_generation(generation);
      return token.has_value();
    });
    const bool answered = reads.wait_for(10s) == std::future_status::ready;
    // Released and joined before the assertion. Leaving the test with the worker still joinable
    // would terminate the program, and the future's destructor would wait for reads that could
    // never end.
    release.set_value();
    worker.join();
    ASSERT_TRUE(answered) << "a session read waited for the file work";
    EXPECT_EQ(reads.get(), c.token_while_stalled);
  }
}

// Each way a session ends drops its token from the log redaction; a new session's token is
// registered instead.
TEST(SessionStore, TheTokenIsRedactedOnlyWhileItsSessionLasts) {
  (void)zerodha_backend::testing::global_logs_dir();
  const auto log = logging::backend_log();
  ASSERT_NE(log, nullptr);
  // Asks for the list afresh on each call, so it sees registrations made or dropped since the last
  // one.
  const auto listed = [&](const std::string& token) {
    const auto all = log->secrets();
    return std::find(all.begin(), all.end(), token) != all.end();
  };
  struct Case {
    std::string name;
    std::function<void(KiteRig&, std::uint64_t)> end;
  };
  const std::vector<Case> cases = {
      {"a logout", [](KiteRig& rig, std::uint64_t) { (void)rig.store->clear_kite_session(); }},
      {"a logout after revocation",
       [](KiteRig& rig, std::uint64_t g) {
         EXPECT_TRUE(rig.store->clear_kite_session_if_current(g).has_value());
       }},
      {"an invalidation", [](KiteRig& rig, std::uint64_t g) { rig.store->invalidate_session(g); }},
      {"a new login start",
       [](KiteRig& rig, std::uint64_t) { EXPECT_TRUE(rig.store->begin_kite_login().has_value()); }},
      {"a new login", [](KiteRig& rig, std::uint64_t) { (void)rig.log_in(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KiteRig rig;
    const auto generation = rig.log_in();
    // Copied, because a new login puts another token into rig.token.
    const std::string token = rig.token;
    ASSERT_TRUE(listed(token));
    c.end(rig, generation);
    EXPECT_FALSE(listed(token));
    // Applies to the new login only; in the other cases no second token exists.
    if (rig.token != token) EXPECT_TRUE(listed(rig.token));
    // Writes the token of the ended session on purpose. If it were still registered, the line
    // would come out redacted and the search below would fail.
    flog::info("zerodha_backend::test", "ended " + token, {});
    const auto today =
        zerodha_backend::testing::read_file(zerodha_backend::testing::global_logs_dir() /
                                            logging::daily_log_file_name(logging::ist_clock_now()));
    // The closing newline makes sure the token stands there whole, up to the end of the line.
    EXPECT_NE(today.find("ended " + token + "\n"), std::string::npos);
  }
  // The store's end (the back end's stop) drops the token of the session it held.
  std::string token;
  {
    // The session is still live when this block ends, so it is the destruction of the rig and its
    // store that has to drop the token.
    KiteRig rig;
    (void)rig.log_in();
    token = rig.token;
    ASSERT_TRUE(listed(token));
  }
  EXPECT_FALSE(listed(token));
}

TEST(SavedSession, AStaleWiderSideFileDoesNotWidenTheSavedFile) {
  KiteRig rig;
  // The same name the save uses for its side file, so the save finds it already there.
  const auto side = std::filesystem::path(rig.session_file().string() + ".tmp");
  write_bytes(side, "left over from a crash");
  // A rename carries the permissions of the side file along. If the save simply wrote into this
  // leftover, the session file would end up readable by everybody.
  std::filesystem::permissions(side, std::filesystem::perms(0644));
  (void)rig.log_in();
  ASSERT_TRUE(std::filesystem::exists(rig.session_file()));
  // Read and write for the owner and nothing for anyone else, whatever was lying there before.
  EXPECT_EQ(std::filesystem::status(rig.session_file()).permissions(),
            std::filesystem::perms(0600));
}

}  // namespace
}  // namespace zerodha_backend::auth
