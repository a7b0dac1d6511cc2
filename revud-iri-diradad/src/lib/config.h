// revud_iri_diradad: the configuration of a Kotak back-end run, the endpoint and time-out
// settings, the signed-in session record and the shared cell that holds it.
//
// `KotakConfig` is what the desktop shell fills from the saved Kotak credentials
// (`desktop_kotak_config` gives the shell's fixed values). Endpoints are settings: Kotak's public
// endpoints by default, each replaced by its HALVEX_KOTAK_* environment variable
// (`kotak_endpoints_from_environment`); nothing else reads them. The time-outs default to 10 s to
// connect, 30 s for a REST exchange and 20 s for each login request; tests shorten them.
//
// `KotakSessionCell` is the one shared session: twelve texts behind foundation's asynchronous
// read-write lock, empty until a login fills it. Readers may hold the read lock across an await
// (an order on its way keeps a new session from being stored); a store waits for every reader,
// and a waiting store keeps new readers out so that it is never starved.
//
// Thread safety: every member of the cell may be used from any task on any thread; a read may be
// released on any thread.
#pragma once

#include "foundation/src/crypto/wiped_string.h"
#include "foundation/src/runtime/runtime.h"
#include "foundation/src/runtime/sync.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace revud_iri_diradad {

// --- endpoints and time-outs

inline constexpr std::string_view kDefaultKotakLoginUrl = "https://mis.kotaksecurities.com";
inline constexpr std::string_view kDefaultKotakSfeedUrl =
    "wss://mlhsm.kotaksecurities.com/betafeed";

struct KotakEndpoints {
  // HALVEX_KOTAK_LOGIN_URL: the login origin (`login_base_url`); absent: the built-in origin.
  std::optional<std::string> login_base_url;
  // HALVEX_KOTAK_API_URL: the REST base used instead of the one the login returns.
  std::optional<std::string> base_url_override;
  // HALVEX_KOTAK_SFEED_URL: the market-feed endpoint used when the login names none.
  std::string sfeed_url = std::string(kDefaultKotakSfeedUrl);
  // HALVEX_KOTAK_ORDER_FEED_URL: the order feed's `url_override`.
  std::optional<std::string> order_feed_url_override;
};

// The settings above from the environment; an unset or empty variable keeps the default, and a
// trailing '/' is dropped.
[[nodiscard]] KotakEndpoints kotak_endpoints_from_environment();

struct KotakTimeouts {
  foundation::runtime::Duration connect = std::chrono::seconds(10);  // REST connect
  foundation::runtime::Duration request = std::chrono::seconds(30);  // REST whole exchange
  foundation::runtime::Duration login = std::chrono::seconds(20);    // each login request
};

// The order feed's settings; tests shorten the durations.
struct KotakOrderFeedSettings {
  // HALVEX_KOTAK_ORDER_FEED_URL: used instead of the session's order-feed URL.
  std::optional<std::string> url_override;
  // From a dropped connection to the next attempt.
  foundation::runtime::Duration reconnect_delay = std::chrono::seconds(5);
  // TCP, TLS and the WebSocket upgrade; then the wait for the acknowledgement.
  foundation::runtime::Duration open = std::chrono::seconds(10);
  foundation::runtime::Duration ack = std::chrono::seconds(10);
};

// --- configuration

// The credentials are wiped from memory with every copy of the configuration that goes, so
// none is left behind once the back end has stopped.
struct KotakConfig {
  foundation::crypto::WipedString consumer_key;
  foundation::crypto::WipedString mobile_number;
  foundation::crypto::WipedString ucc;
  foundation::crypto::WipedString totp_secret;  // Base32
  foundation::crypto::WipedString mpin;
  std::string environment = "prod";
  std::string api_host = "127.0.0.1";
  std::string ws_host = "127.0.0.1";
  std::filesystem::path data_dir;
  std::string neo_fin_key = "neotradeapi";
  std::vector<std::string> segments = {"nse_cm", "nse_fo", "bse_cm", "bse_fo", "mcx_fo"};
  std::optional<std::string> login_base_url;
  std::optional<std::string> base_url_override;
  double risk_free_rate_pct = 6.0;
  std::uint32_t tick_retention_days = 5;
  std::uint16_t api_port = 0;
  std::uint16_t ws_port = 0;
  // Not sent anywhere: the built-in market-feed endpoint (a setting) and the HTTP time-outs.
  std::string default_sfeed_url = std::string(kDefaultKotakSfeedUrl);
  KotakTimeouts timeouts;
  KotakOrderFeedSettings order_feed;
  // How long a stop waits for the back end's tasks before it aborts them.
  std::chrono::steady_clock::duration stop_deadline = std::chrono::seconds(5);
};

// The configuration as the desktop shell fills it: the five credentials, "prod", the loopback
// hosts, `local_data_dir`/data/kotak, "neotradeapi", the five segments, 6.0 %, 5 weekdays and
// the front door's port twice; the endpoint settings from the environment.
[[nodiscard]] KotakConfig desktop_kotak_config(std::string consumer_key, std::string mobile_number,
                                               std::string ucc, std::string totp_secret,
                                               std::string mpin,
                                               const std::filesystem::path& local_data_dir,
                                               std::uint16_t port);

// --- the session

// Not an aggregate: GCC 12 copies an aggregate temporary inside a co_await expression bit by bit.
// The key, the tokens and the client code are wiped from memory when a session is replaced or
// goes.
struct KotakSession {
  KotakSession() = default;

  foundation::crypto::WipedString consumer_key;
  foundation::crypto::WipedString login_token;
  foundation::crypto::WipedString login_sid;
  foundation::crypto::WipedString token;
  foundation::crypto::WipedString sid;
  foundation::crypto::WipedString rid;
  std::string base_url;
  std::string sfeed_url;
  std::string order_feed_url;
  std::string data_center;
  foundation::crypto::WipedString ucc;
  std::string neo_fin_key;
  friend bool operator==(const KotakSession&, const KotakSession&) = default;
};

class KotakSessionCell {
 public:
  // A read guard with the session it guards; the view lives as long as the guard.
  class Read {
   public:
    [[nodiscard]] const KotakSession& operator*() const { return *session_; }
    [[nodiscard]] const KotakSession* operator->() const { return session_; }
    void unlock() { guard_.unlock(); }

   private:
    friend class KotakSessionCell;
    Read(foundation::runtime::AsyncRwLock::ReadGuard g, const KotakSession* s)
        : guard_(std::move(g)), session_(s) {}
    foundation::runtime::AsyncRwLock::ReadGuard guard_;
    const KotakSession* session_;
  };

  [[nodiscard]] foundation::runtime::Task<Read> read() const;
  // A copy taken under the read lock.
  [[nodiscard]] foundation::runtime::Task<KotakSession> snapshot() const;
  // Replaces the session under the write lock (waits for every reader).
  [[nodiscard]] foundation::runtime::Task<void> store(KotakSession session);

 private:
  foundation::runtime::AsyncRwLock lock_;
  KotakSession session_;
};

using SharedKotakSession = std::shared_ptr<KotakSessionCell>;

// A new cell holding twelve empty texts.
[[nodiscard]] SharedKotakSession new_kotak_session_cell();

}  // namespace revud_iri_diradad
