/*
 * Holds one broker session in memory and mirrors it to an encrypted file so that it can outlive a
 * restart. A browser login passes through begin_kite_login, claim_login_state and
 * install_kite_session, and the generation returned by the claim lets the install notice that the
 * session changed in between. A restore reads the file in restore_begin, asks Kite with neither
 * mutex held, and commits in restore_finish only if the generation has not moved. Every change of
 * session takes file_mu_ first and mu_ second, so memory and disk change in one order, while token
 * readers need only mu_.
 */
#include "zerodha-backend/src/auth/session.h"

#include "foundation/src/crypto/crypto.h"
#include "foundation/src/json/decode.h"
#include "foundation/src/json/json.h"
#include "foundation/src/log/log.h"
#include "foundation/src/net/url.h"
#include "platform/protect.h"
#include "zerodha-backend/src/kite/client.h"
#include "zerodha-backend/src/logging/logging.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <system_error>

namespace zerodha_backend::auth {

namespace rt = foundation::runtime;
namespace flog = foundation::log;
namespace crypto = foundation::crypto;

namespace {

constexpr std::string_view kSessionTarget = "zerodha_backend::auth::session";

void log_event(flog::Level level, std::string_view message, std::string_view operation) {
  flog::emit(level, kSessionTarget, message, {flog::text("operation", std::string(operation))});
}

// Failures of the key, the cipher, the disk and the decoder all collapse into this one error, so
// callers cannot tell them apart and restore_begin treats them alike.
ApiError cache_error() {
  return ApiError::storage(std::string(kSessionCacheError));
}

// The pointer is borrowed: a store keeps it in its options, so the object must outlive the store.
// Only writing and removal go through it; load_saved_session reads the disk directly.
foundation::fs::FileSystem& file_system(const SessionFileOptions& options) {
  return options.file_system ? *options.file_system : foundation::fs::real_file_system();
}

std::expected<platform::UserKeyProtector, platform::ProtectError> protector(
    const SessionFileOptions& options) {
  if (options.key_file) return platform::UserKeyProtector(*options.key_file);
  return platform::user_key_protector();
}

}  // namespace

std::expected<std::string, ApiError> random_login_state() {
  std::array<std::byte, 32> bytes{};
  // The buffer starts zeroed, so carrying on after a failed draw could yield a predictable state;
  // the login is refused instead.
  if (!crypto::random_bytes(bytes)) {
    return std::unexpected(ApiError::storage("Unable to create a Kite login state"));
  }
  return crypto::to_hex(bytes);
}

std::filesystem::path kite_session_path(const std::filesystem::path& folder) {
  return folder / kKiteSessionFileName;
}

// --- the saved file

std::expected<std::vector<std::byte>, ApiError> protect_session_bytes(
    std::span<const std::byte> bytes, bool unprotect, const SessionFileOptions& options) {
  // The shift is done in 64 bits, so 4,294,967,296 is the first size refused. The test comes
  // before the key is looked up.
  if (bytes.size() >= (std::uint64_t{1} << 32)) return std::unexpected(cache_error());
  auto p = protector(options);
  if (!p) return std::unexpected(cache_error());
  // Sealing and opening must pass the same text. If it changes, files already on disk no longer
  // open, and the next restore deletes them and asks for a login.
  const auto entropy = crypto::as_bytes(kKiteSessionEntropy);
  if (unprotect) {
    auto plain = p->unprotect(bytes, entropy);
    if (!plain) return std::unexpected(cache_error());
    return std::vector<std::byte>(plain->begin(), plain->end());
  }
  auto sealed = p->protect(bytes, entropy);
  if (!sealed) return std::unexpected(cache_error());
  return std::move(*sealed);
}

namespace {

// Checks only the shape of the record. Whether the version, API key and user id are acceptable is
// decided in restore_begin.
std::expected<SavedSession, foundation::json::DecodeError> decode_saved(
    const foundation::json::Value& v) {
  SavedSession s;
  auto done =
      v.record({.name = "struct SavedSession"}, foundation::json::required("version", s.version),
               foundation::json::required("api_key", s.api_key),
               foundation::json::required("access_token", s.access_token),
               foundation::json::required("user_id", s.user_id));
  if (!done) return std::unexpected(std::move(done.error()));
  return s;
}

}  // namespace

std::expected<std::optional<SavedSession>, ApiError> load_saved_session(
    const std::filesystem::path& path, const SessionFileOptions& options) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // A missing file can show up as an error code or as a not-found status, so both are mapped to an
  // empty result. Other errors, and a path that is not a regular file, are failures.
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::optional<SavedSession>{};
    return std::unexpected(cache_error());
  }
  if (!std::filesystem::exists(status)) return std::optional<SavedSession>{};
  if (!std::filesystem::is_regular_file(status)) return std::unexpected(cache_error());
  // 65,536 bytes still pass and 65,537 do not. The same limit goes to the read as well, because
  // the file can grow after this check.
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxSavedSessionBytes) return std::unexpected(cache_error());
  auto sealed = foundation::fs::read_file(path, kMaxSavedSessionBytes);
  if (!sealed) {
    // The file can vanish between the size check and the read; that still counts as having no
    // saved session.
    if (sealed.error().code == foundation::fs::Error::Code::kNotFound) {
      return std::optional<SavedSession>{};
    }
    return std::unexpected(cache_error());
  }
  auto plain = protect_session_bytes(crypto::as_bytes(*sealed), true, options);
  if (!plain) return std::unexpected(cache_error());
  const std::string_view text(reinterpret_cast<const char*>(plain->data()), plain->size());
  auto saved = foundation::json::decode<SavedSession>(text, &decode_saved);
  // `text` points into this buffer, so the wipe must follow the decoding. It precedes the test of
  // the result so that a failed decode clears the plain bytes too.
  crypto::wipe(*plain);
  if (!saved) return std::unexpected(cache_error());
  return std::optional<SavedSession>(std::move(*saved));
}

std::expected<void, ApiError> store_saved_session(const std::filesystem::path& path,
                                                  const SavedSession& session,
                                                  const SessionFileOptions& options) {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["version"] = session.version;
  record["api_key"] = session.api_key;
  record["access_token"] = session.access_token;
  record["user_id"] = session.user_id;
  std::string plain = foundation::json::write(record);
  // The JSON object holds its own copy of the token, apart from the serialised text, so each is
  // wiped separately. This one must wait until the text has been written.
  crypto::wipe(record["access_token"].get_ref<std::string&>());
  auto sealed = protect_session_bytes(crypto::as_bytes(plain), false, options);
  // Wiped before the result is tested, so the plain text is cleared on the failure path as well.
  crypto::wipe(plain);
  if (!sealed) return std::unexpected(cache_error());
  foundation::fs::ReplaceOptions replace;
  replace.side = foundation::fs::SideName::append(".tmp");
  auto written = foundation::fs::replace_file(path, *sealed, replace, file_system(options));
  // kSyncDir: the new file is in place, only its survival of a power cut is not assured.
  if (!written && written.error().code != foundation::fs::Error::Code::kSyncDir) {
    return std::unexpected(cache_error());
  }
  return {};
}

std::expected<void, ApiError> remove_saved_session(const std::filesystem::path& path,
                                                   const SessionFileOptions& options) {
  auto removed = file_system(options).remove(path);
  if (!removed) return std::unexpected(cache_error());
  return {};
}

// --- the store

KiteSessionStore::KiteSessionStore(std::optional<std::string> api_key,
                                   std::filesystem::path session_folder, Options options)
    : api_key_(std::move(api_key)),
      session_file_(kite_session_path(session_folder)),
      options_(std::move(options)),
      watch_(rt::watch::channel<std::uint64_t>(0).first) {}

std::shared_ptr<KiteSessionStore> new_kite_session_store(std::optional<std::string> api_key,
                                                         std::filesystem::path session_folder) {
  return new_kite_session_store(std::move(api_key), std::move(session_folder),
                                KiteSessionStore::Options{});
}

std::shared_ptr<KiteSessionStore> new_kite_session_store(std::optional<std::string> api_key,
                                                         std::filesystem::path session_folder,
                                                         KiteSessionStore::Options options) {
  // A caller may pass options with a null clock. The store dereferences the clock without a test
  // and its options are const, so the default has to be filled in before construction.
  if (!options.clock) options.clock = kite::steady_monotonic_clock();
  return std::make_shared<KiteSessionStore>(std::move(api_key), std::move(session_folder),
                                            std::move(options));
}

// A matching number is not enough, because a generation can exist without a token. If a login
// start raises 3 to 4, a check for 4 still fails; the install then makes 5, and 5 passes.
bool KiteSessionStore::current_locked(std::uint64_t generation) const {
  return access_token_.has_value() && generation == generation_;
}

void KiteSessionStore::bump_locked() {
  ++generation_;
  watch_.send(generation_);
}

// Callers weigh a failure differently: begin_kite_login gives up, the clear functions report it,
// and the invalidation and restore paths go on with only the log entry.
bool KiteSessionStore::discard_saved_session() {
  if (!remove_saved_session(session_file_, options_.file)) {
    log_event(flog::Level::Warn, "Unable to remove saved Kite session", "session_cache");
    return false;
  }
  return true;
}

logging::SecretRegistration KiteSessionStore::reset_locked() {
  // Marks the file as already consulted, so that a later restore in this process cannot bring the
  // ended session back even when deleting the file fails.
  saved_session_checked_ = true;
  login_state_.reset();
  access_token_.reset();
  user_id_.reset();
  user_name_.reset();
  logged_in_ = false;
  bump_locked();
  return std::move(token_secret_);
}

std::expected<LoginStart, ApiError> KiteSessionStore::begin_kite_login() {
  if (!api_key_)
    return std::unexpected(ApiError::input("Configure Kite credentials in .env first"));
  // The state and the URL are made before any lock is taken or anything is changed, so a failing
  // random source leaves the running session as it was.
  auto state = random_login_state();
  if (!state) return std::unexpected(std::move(state.error()));
  std::string url =
      options_.login_base_url + "/connect/login?" +
      foundation::net::form_encode_pairs(
          {{"v", "3"}, {"api_key", *api_key_}, {"redirect_params", "state=" + *state}});
  std::lock_guard files(file_mu_);
  // The file goes first: when it cannot be removed, nothing changes.
  if (!discard_saved_session()) {
    return std::unexpected(ApiError::storage("Unable to remove the previous saved Kite session"));
  }
  // Declared outside the inner block so that the old token's registration is dropped after mu_ is
  // released. The other members that end or replace a session do the same.
  logging::SecretRegistration ended;
  {
    std::lock_guard lk(mu_);
    ended = reset_locked();
    // reset_locked leaves the retry time alone. The file that the retry would have read is gone,
    // so the schedule is cleared here.
    restore_retry_at_.reset();
    // Must follow reset_locked, which clears any held login state.
    login_state_.emplace(*state, options_.clock->now());
  }
  return LoginStart{std::move(url), std::move(*state)};
}

std::expected<std::uint64_t, ApiError> KiteSessionStore::claim_login_state(
    std::string_view state, std::string_view request_token,
    std::optional<std::string_view> status) {
  std::lock_guard lk(mu_);
  const bool held = login_state_.has_value();
  // `held` guards the access to the optional. The constant-time comparison keeps the response time
  // from telling how much of a wrong state matched.
  const bool same = held && crypto::constant_time_equal(login_state_->first, state);
  // The cast drops fractions of a second: an age of 299.9 s counts as 299 and passes, while 300.0
  // s is refused.
  const bool fresh =
      held && std::chrono::duration_cast<std::chrono::seconds>(
                  options_.clock->now() - login_state_->second) < kLoginStateLifetime;
  const bool status_ok = !status || *status == "success";
  if (!(same && fresh && !request_token.empty() && status_ok)) {
    return std::unexpected(
        ApiError::input("Invalid or expired login callback; start a fresh login"));
  }
  // The state is spent before the token exchange, so a repeated callback with the same state is
  // refused. The generation is read under the same lock and therefore belongs to this login.
  login_state_.reset();
  return generation_;
}

std::expected<void, ApiError> KiteSessionStore::install_kite_session(
    std::uint64_t generation, const kite::KiteSession& session) {
  if (session.access_token.empty()) return std::unexpected(ApiError::unauthorized());
  // Registered before the locks and the file work, so the token is already covered when something
  // below logs. An early return drops the registration again.
  auto secret = logging::hold_secret(session.access_token);
  std::lock_guard files(file_mu_);
  {
    std::lock_guard lk(mu_);
    // If the claim returned 4 and a logout has since made it 5, the install stops here, before
    // anything is written to disk.
    if (generation != generation_) return std::unexpected(ApiError::unauthorized());
  }
  // Every change of generation holds the file lock: the check above stands while the file is
  // written, and the session lock stays free for the token's readers meanwhile.
  SavedSession saved{1, api_key_.value_or(""), session.access_token, session.user_id};
  // The file is written before the token becomes current, so receivers woken by the watch find the
  // save already attempted. A failure does not undo the login; it only means the session may not
  // come back after a restart.
  const bool stored = store_saved_session(session_file_, saved, options_.file).has_value();
  crypto::wipe(saved.access_token);
  if (!stored) {
    log_event(flog::Level::Warn, "Kite login valid but session could not be saved for restart",
              "session_cache");
  }
  logging::SecretRegistration replaced;
  {
    std::lock_guard lk(mu_);
    user_id_ = session.user_id;
    user_name_ = session.user_name;
    logged_in_ = true;
    access_token_.emplace(session.access_token);
    replaced = std::exchange(token_secret_, std::move(secret));
    bump_locked();
  }
  return {};
}

// The time is not compared with the clock: this stays true after the delay has run out, until a
// login start or a restore settled by Kite clears it.
bool KiteSessionStore::restore_retry_scheduled() const {
  std::lock_guard lk(mu_);
  return restore_retry_at_.has_value();
}

// The number and the token are copied under one lock, so they belong to the same session and the
// number can later be used to prove that the token is still current.
std::optional<SessionToken> KiteSessionStore::session_access_token() const {
  std::lock_guard lk(mu_);
  if (!access_token_) return std::nullopt;
  return SessionToken{generation_, *access_token_};
}

std::expected<void, ApiError> KiteSessionStore::check_session_generation(
    std::uint64_t generation) const {
  std::lock_guard lk(mu_);
  if (!current_locked(generation)) return std::unexpected(ApiError::unauthorized());
  return {};
}

SessionIdentity KiteSessionStore::session_identity() const {
  // One lock covers all three fields, so a reader never gets the id of one user with the name of
  // another.
  std::lock_guard lk(mu_);
  return SessionIdentity{user_id_, user_name_, logged_in_};
}

// The session ends in memory first (readers see it at once), then its file goes.

void KiteSessionStore::invalidate_session(std::uint64_t generation) {
  // Held from the check through the deletion. Otherwise a new login could save its file in
  // between, and the deletion would remove the newer session.
  std::lock_guard files(file_mu_);
  logging::SecretRegistration ended;
  {
    std::lock_guard lk(mu_);
    // A later session owns both the memory and the file by now, so neither is touched.
    if (generation != generation_) return;
    ended = reset_locked();
  }
  (void)discard_saved_session();
}

bool KiteSessionStore::clear_kite_session() {
  std::lock_guard files(file_mu_);
  logging::SecretRegistration ended;
  {
    std::lock_guard lk(mu_);
    ended = reset_locked();
  }
  return discard_saved_session();
}

// The two layers of the result differ: an error means nothing was changed, while false means the
// session has ended but its file could not be removed.
std::expected<bool, ApiError> KiteSessionStore::clear_kite_session_if_current(
    std::uint64_t generation) {
  std::lock_guard files(file_mu_);
  logging::SecretRegistration ended;
  {
    std::lock_guard lk(mu_);
    if (!current_locked(generation)) return std::unexpected(ApiError::unauthorized());
    ended = reset_locked();
  }
  return discard_saved_session();
}

rt::watch::Receiver<std::uint64_t> KiteSessionStore::subscribe_session_watch() const {
  return watch_.subscribe();
}

std::uint64_t KiteSessionStore::generation() const {
  std::lock_guard lk(mu_);
  return generation_;
}

// --- restore

std::optional<KiteSessionStore::RestoreStart> KiteSessionStore::restore_begin() {
  std::lock_guard files(file_mu_);
  std::uint64_t generation = 0;
  {
    std::lock_guard lk(mu_);
    if (saved_session_checked_ || access_token_ || login_state_) return std::nullopt;
    // The retry time itself is allowed: after a failure at 10 s, calls are turned away until 15 s,
    // and one at exactly 15 s goes ahead.
    if (restore_retry_at_ && options_.clock->now() < *restore_retry_at_) return std::nullopt;
    // Set before the file is read, so later calls stop at the test above. Only a restore that
    // could not reach a verdict sets it back.
    saved_session_checked_ = true;
    generation = generation_;
  }
  auto loaded = load_saved_session(session_file_, options_.file);
  if (loaded && !loaded->has_value()) return std::nullopt;  // no file: nothing to say
  // The tests run left to right, so the record is touched only when the load succeeded. The API
  // key must match because the token was issued for that key.
  const bool usable = loaded && (*loaded)->version == 1 && api_key_ &&
                      *api_key_ == (*loaded)->api_key && !(*loaded)->access_token.empty() &&
                      !(*loaded)->user_id.empty();
  if (!usable) {
    (void)discard_saved_session();
    log_event(flog::Level::Warn, "Saved Kite session unavailable; login required",
              "session_restore");
    return std::nullopt;
  }
  auto secret = logging::hold_secret((*loaded)->access_token);
  return RestoreStart{generation, std::move(**loaded), std::move(secret)};
}

bool KiteSessionStore::restore_finish(RestoreStart& start,
                                      const std::expected<kite::PublicProfile, ApiError>& checked) {
  std::lock_guard files(file_mu_);
  // With a profile, only a different user id is a rejection; with an error, only Unauthorized is.
  // Other errors, such as a network failure, say nothing about the token and lead to a retry.
  const bool rejected = checked ? checked->user_id != start.saved.user_id
                                : checked.error().kind() == ApiError::Kind::Unauthorized;
  logging::SecretRegistration replaced;
  {
    std::lock_guard lk(mu_);
    // Returns before the file is touched, since it may already hold the newer session.
    if (generation_ != start.generation) return false;  // a login or logout happened meanwhile
    if (checked && !rejected) {
      restore_retry_at_.reset();
      user_id_ = checked->user_id;
      user_name_ = checked->user_name;
      logged_in_ = true;
      access_token_.emplace(start.saved.access_token);
      replaced = std::exchange(token_secret_, std::move(start.secret));
      bump_locked();
    } else if (rejected) {
      restore_retry_at_.reset();
    } else {
      // Reopens the restore for a later call. No timer is started here: the retry happens when
      // restore_saved_session is next called after the delay.
      saved_session_checked_ = false;
      restore_retry_at_ = options_.clock->now() + kRestoreRetryDelay;
    }
  }
  if (checked && !rejected) {
    log_event(flog::Level::Info, "Saved Kite session validated and restored", "session_restore");
    return true;
  }
  // The generation has not moved since restore_begin, so the file is still the one that was read
  // and can be deleted without losing a newer login.
  if (rejected) {
    (void)discard_saved_session();
    log_event(flog::Level::Warn, "Saved Kite session rejected; login required", "session_restore");
    return false;
  }
  log_event(flog::Level::Warn, "Kite session validation unavailable; retry scheduled",
            "session_restore");
  return false;
}

namespace {

// The saved token checked with Kite: not paced, no request-start event.
rt::Task<std::expected<kite::PublicProfile, ApiError>> check_saved_session(
    const kite::KiteClient& client, const SavedSession& saved) {
  foundation::net::HttpRequest req;
  req.url = client.base_url() + "/user/profile";
  req.headers = kite::kite_auth_headers(saved.api_key, saved.access_token);
  auto response = co_await client.http().send(std::move(req));
  if (!response) co_return std::unexpected(ApiError::network(response.error().message));
  // Tested before the body is parsed, because Unauthorized is the one error that makes
  // restore_finish delete the saved file.
  if (response->status == 401 || response->status == 403) {
    co_return std::unexpected(ApiError::unauthorized());
  }
  co_return co_await kite::parse_kite_envelope<kite::PublicProfile>(
      client, *response, std::nullopt, std::vector<std::string>(1, saved.access_token));
}

}  // namespace

rt::Task<bool> restore_saved_session(std::shared_ptr<KiteSessionStore> store,
                                     kite::KiteClient client) {
  // Held until the coroutine ends. Of two simultaneous calls, the second waits and then finds the
  // file consulted, a token in place or a retry time ahead, so Kite is asked once.
  auto gate = co_await store->restore_gate_.lock();
  // The file is read under the session lock, off the async threads.
  auto begin = [store] { return store->restore_begin(); };
  auto start = co_await rt::spawn_blocking(std::move(begin));
  if (!start) co_return false;
  // The check keeps references to `client` and `start->saved` across its awaits. Both live in this
  // coroutine's frame, so `start` may be moved only after this line completes.
  auto checked = co_await check_saved_session(client, start->saved);
  auto finish = [store, start = std::move(*start), checked = std::move(checked)]() mutable {
    return store->restore_finish(start, checked);
  };
  const bool restored = co_await rt::spawn_blocking(std::move(finish));
  co_return restored;
}

}  // namespace zerodha_backend::auth
