// zerodha_backend::auth session: the Kite session of the Zerodha back end, in memory and on disk.
//
// `KiteSessionStore` holds, for the whole back end: the pending browser login (its state and when
// it was made), the current access token with the user's id and name, a generation counter that
// changes with every change of session, and the session watch that carries the generation to
// every waiter. After a login the session is written, encrypted for the current user, to
// `kite-session.bin`, and the first status request after a restart restores it once Kite has
// confirmed the token.
//
// Generation rules: every operation that sets or removes the access token, and every login start,
// raises the generation by one and sends it on the watch (while the session lock is held, so no
// receiver sees a generation ahead of the store's); claiming a login state and a restore that
// makes no session current do not. Work bound to a session reads the generation first and proves
// it is still current with `check_session_generation` before it sends or answers; a token
// rejection invalidates only the session of the generation that made the call.
//
// Saved file: the compact JSON {"version":1,"api_key":..,"access_token":..,"user_id":..} (user
// name not saved) sealed with platform/protect (AES-256-GCM under the user's own random key) with
// a fixed 22-character associated text. It is written to a sibling ".tmp" file, synced and renamed
// over the final name. A file that cannot be read or opened, is larger than 65,536 bytes, is of
// another version or another API key counts as unavailable and is deleted at the first restore.
//
// Thread safety: every member may be called from any thread. The session lock is a plain mutex
// held only for short in-memory sections that never await and never touch a file: every Kite
// request and order mutation takes it to read the token. Members that touch the saved file (and
// every change of generation, which always comes with one) are serialised by a lock of their own,
// the file lock, taken before the session lock and held across the file work, so a check of the
// generation made under it still holds when the file is written and a stale writer never
// overwrites a newer session on disk. Those members block, so async callers run them through
// runtime::spawn_blocking (the login routes do). The restore releases both locks while it asks
// Kite and detects interference by comparing the generation afterwards; one restore runs at a
// time (the restore gate, an async lock).
//
// Secrets: the current access token is registered with the log redaction for as long as its
// session lasts; a login start, logout, invalidation or the store's end drops it.
#pragma once

#include "foundation/src/crypto/crypto.h"
#include "foundation/src/crypto/wiped_string.h"
#include "foundation/src/fs/fs.h"
#include "foundation/src/runtime/channels.h"
#include "foundation/src/runtime/runtime.h"
#include "foundation/src/runtime/sync.h"
#include "zerodha-backend/src/error/error.h"
#include "zerodha-backend/src/kite/clock.h"
#include "zerodha-backend/src/kite/types.h"
#include "zerodha-backend/src/logging/logging.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace zerodha_backend::kite {
class KiteClient;
}

namespace zerodha_backend::auth {

using error::ApiError;

inline constexpr std::string_view kKiteSessionFileName = "kite-session.bin";
// The associated text sealed with the saved session (not a secret; it binds the blob to its use).
inline constexpr std::string_view kKiteSessionEntropy = "halvex-kite-session-v1";
inline constexpr std::uintmax_t kMaxSavedSessionBytes = 65536;
inline constexpr std::chrono::seconds kLoginStateLifetime{300};
inline constexpr std::chrono::seconds kRestoreRetryDelay{5};
// The Kite Connect login page's host (the path and query are fixed).
inline constexpr std::string_view kDefaultKiteLoginUrl = "https://kite.zerodha.com";

inline constexpr std::string_view kSessionCacheError =
    "Unable to access the protected Kite session cache";

// The content of kite-session.bin before encryption.
struct SavedSession {
  std::uint8_t version = 1;
  std::string api_key;
  std::string access_token;
  std::string user_id;
  friend bool operator==(const SavedSession&, const SavedSession&) = default;
};

struct SessionIdentity {
  std::optional<std::string> user_id;
  std::optional<std::string> user_name;
  bool logged_in = false;
};

// A copy of an access token whose memory is wiped when it is destroyed, overwritten or moved
// from (foundation::crypto::WipedString). Reads as the token's text.
class AccessToken {
 public:
  AccessToken() = default;
  explicit AccessToken(std::string text) : text_(std::move(text)) {}

  [[nodiscard]] const std::string& str() const { return text_; }
  // NOLINTNEXTLINE(google-explicit-constructor): reads wherever the token's text is taken.
  operator const std::string&() const { return text_; }
  friend bool operator==(const AccessToken& a, std::string_view b) {
    return std::string_view(a.text_) == b;
  }

 private:
  foundation::crypto::WipedString text_;
};

// The current session's generation and a copy of its access token (wiped when it goes).
struct SessionToken {
  std::uint64_t generation = 0;
  AccessToken access_token;
};

struct LoginStart {
  std::string login_url;
  std::string state;
};

// 64 lower-case hexadecimal digits from 32 bytes of the system's CSPRNG. Error: Storage "Unable to
// create a Kite login state" when the random source fails (never a weaker state).
[[nodiscard]] std::expected<std::string, ApiError> random_login_state();

// `folder` / kite-session.bin.
[[nodiscard]] std::filesystem::path kite_session_path(const std::filesystem::path& folder);

// How the saved file is sealed and where it is written.
struct SessionFileOptions {
  // The user's key file; the current user's `user-data.key` in the local app-data folder when
  // empty.
  std::optional<std::filesystem::path> key_file;
  // The file-system seam for writes and removal; the real one when null.
  foundation::fs::FileSystem* file_system = nullptr;
};

// Seals (unprotect false) or opens (true) `bytes` for the current user. Inputs of 4 GiB or more
// are refused. Error: Storage kSessionCacheError. The result is wiped when freed.
[[nodiscard]] std::expected<std::vector<std::byte>, ApiError> protect_session_bytes(
    std::span<const std::byte> bytes, bool unprotect, const SessionFileOptions& options = {});

// Reads `path`: nothing when there is no file; Storage kSessionCacheError when its metadata or
// contents cannot be read, it is larger than 65,536 bytes (then it is not read), it cannot be
// opened or it is not a SavedSession (all four members required, none repeated, others ignored).
[[nodiscard]] std::expected<std::optional<SavedSession>, ApiError> load_saved_session(
    const std::filesystem::path& path, const SessionFileOptions& options = {});
// Seals and writes `session` to `path` (side file, sync, rename). Error: Storage
// kSessionCacheError. The folder is not created here.
[[nodiscard]] std::expected<void, ApiError> store_saved_session(
    const std::filesystem::path& path, const SavedSession& session,
    const SessionFileOptions& options = {});
// Deletes `path`; a missing file counts as removed. Error: Storage kSessionCacheError.
[[nodiscard]] std::expected<void, ApiError> remove_saved_session(
    const std::filesystem::path& path, const SessionFileOptions& options = {});

class KiteSessionStore {
 public:
  struct Options {
    // The login page's scheme and host; the path /connect/login is appended.
    std::string login_base_url = std::string(kDefaultKiteLoginUrl);
    // Ages the login state and spaces the restore retries.
    std::shared_ptr<const kite::MonotonicClock> clock = kite::steady_monotonic_clock();
    SessionFileOptions file;
  };

  // Use new_kite_session_store.
  KiteSessionStore(std::optional<std::string> api_key, std::filesystem::path session_folder,
                   Options options);
  KiteSessionStore(const KiteSessionStore&) = delete;
  KiteSessionStore& operator=(const KiteSessionStore&) = delete;

  [[nodiscard]] const std::optional<std::string>& api_key() const { return api_key_; }
  [[nodiscard]] const std::filesystem::path& session_file() const { return session_file_; }
  [[nodiscard]] const Options& options() const { return options_; }

  // Starts a browser login: ends any session, deletes the saved file and holds a new state
  // (replacing an earlier one). Yields the login page's URL
  // <login base>/connect/login?v=3&api_key=<key>&redirect_params=state%3D<state> and the state.
  // Errors: Input "Configure Kite credentials in .env first" without an API key; Storage "Unable
  // to remove the previous saved Kite session" when the file cannot be deleted (nothing changes).
  // Blocking file work.
  [[nodiscard]] std::expected<LoginStart, ApiError> begin_kite_login();

  // Checks the callback of a browser login and consumes the state: it must be the held state,
  // made fewer than 300 whole seconds ago, with a non-empty request token and a status that is
  // absent or "success". Yields the current generation. Error: Input "Invalid or expired login
  // callback; start a fresh login" (the held state stays).
  [[nodiscard]] std::expected<std::uint64_t, ApiError> claim_login_state(
      std::string_view state, std::string_view request_token,
      std::optional<std::string_view> status);

  // Makes `session` current when `generation` (from claim_login_state) still is, and saves it for
  // the next start. Errors: Unauthorized for an empty access token or a session change since the
  // claim. A failed save is only logged. Blocking file work.
  [[nodiscard]] std::expected<void, ApiError> install_kite_session(
      std::uint64_t generation, const kite::KiteSession& session);

  // True while a restore retry is scheduled.
  [[nodiscard]] bool restore_retry_scheduled() const;

  // The current generation and token, or nothing when logged out.
  [[nodiscard]] std::optional<SessionToken> session_access_token() const;

  // Success when `generation` is current and a token is held; Unauthorized otherwise.
  [[nodiscard]] std::expected<void, ApiError> check_session_generation(
      std::uint64_t generation) const;
  // The same check, running `action` under the session lock when it passes (to read or change
  // session-bound state atomically with the check). `action` must not block or await.
  template <class F>
  [[nodiscard]] auto check_session_generation(std::uint64_t generation, F&& action) const
      -> std::expected<std::invoke_result_t<F&>, ApiError> {
    std::lock_guard lk(mu_);
    if (!current_locked(generation)) return std::unexpected(ApiError::unauthorized());
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      action();
      return {};
    } else {
      return action();
    }
  }

  [[nodiscard]] SessionIdentity session_identity() const;

  // Clears the session when `generation` is still current (a token error about an earlier session
  // leaves a later one alone): deletes the saved file (a failure is logged), raises the generation
  // and signals the watch. Blocking file work.
  void invalidate_session(std::uint64_t generation);

  // Clears the session unconditionally, as invalidate_session does. Yields whether the saved file
  // was removed (true also when there was none). Blocking file work.
  bool clear_kite_session();
  // Clears the session only when `generation` is current and a token is held (the logout after
  // its revocation): the clear_kite_session result, or Unauthorized when the session changed.
  [[nodiscard]] std::expected<bool, ApiError> clear_kite_session_if_current(
      std::uint64_t generation);

  // A receiver of the session watch that has seen the current generation.
  [[nodiscard]] foundation::runtime::watch::Receiver<std::uint64_t> subscribe_session_watch() const;
  // The current generation.
  [[nodiscard]] std::uint64_t generation() const;

 private:
  friend foundation::runtime::Task<bool> restore_saved_session(
      std::shared_ptr<KiteSessionStore> store, kite::KiteClient client);
  struct RestoreStart {
    std::uint64_t generation = 0;
    SavedSession saved;
    // The saved token's redaction while it is checked; the session keeps it when restored.
    logging::SecretRegistration secret;
  };
  // Steps that hold the file lock and may touch the file (run on the blocking pool).
  std::optional<RestoreStart> restore_begin();
  bool restore_finish(RestoreStart& start,
                      const std::expected<kite::PublicProfile, ApiError>& checked);

  [[nodiscard]] bool current_locked(std::uint64_t generation) const;
  // Raises the generation and signals the watch; the session lock is held.
  void bump_locked();
  // Deletes the saved file, logging a failure; the file lock is held, the session lock not.
  bool discard_saved_session();
  // Everything invalidate/clear change in memory; the session lock is held. Yields the token's
  // redaction, to be dropped once the lock is released.
  [[nodiscard]] logging::SecretRegistration reset_locked();

  const std::optional<std::string> api_key_;
  const std::filesystem::path session_file_;
  const Options options_;
  foundation::runtime::watch::Sender<std::uint64_t> watch_;
  foundation::runtime::AsyncMutex restore_gate_;

  // The file lock: serialises the members that touch the saved file; taken before mu_.
  std::mutex file_mu_;
  // The session lock.
  mutable std::mutex mu_;
  std::optional<std::pair<std::string, kite::TimePoint>> login_state_;
  std::optional<AccessToken> access_token_;
  logging::SecretRegistration token_secret_;
  std::optional<std::string> user_id_;
  std::optional<std::string> user_name_;
  bool logged_in_ = false;
  std::optional<kite::TimePoint> restore_retry_at_;
  std::uint64_t generation_ = 0;
  bool saved_session_checked_ = false;
};

// A store for `api_key` (absent when not configured) keeping its file in `session_folder`.
[[nodiscard]] std::shared_ptr<KiteSessionStore> new_kite_session_store(
    std::optional<std::string> api_key, std::filesystem::path session_folder);
[[nodiscard]] std::shared_ptr<KiteSessionStore> new_kite_session_store(
    std::optional<std::string> api_key, std::filesystem::path session_folder,
    KiteSessionStore::Options options);

// Restores the saved session after a restart, once: only when the file has not been consulted
// yet, no session or login is pending, and no retry is scheduled for later. Checks the saved
// token with Kite (GET /user/profile, not paced) and makes it current when Kite confirms the same
// user (INFO "Saved Kite session validated and restored"); deletes the file when Kite refuses the
// token or names another user ("Saved Kite session rejected; login required"); keeps the file and
// schedules a retry in 5 s when Kite cannot be asked ("Kite session validation unavailable; retry
// scheduled"). Yields whether a session was made current. Never fails.
[[nodiscard]] foundation::runtime::Task<bool> restore_saved_session(
    std::shared_ptr<KiteSessionStore> store, kite::KiteClient client);

}  // namespace zerodha_backend::auth
