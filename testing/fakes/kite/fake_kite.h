// A fake Kite Connect for tests: the REST API and the login page as the Zerodha back end uses
// them, on an ephemeral loopback port, built on the scriptable FakeServer.
//
// It behaves as a peer, not as a mirror of our client:
//   - GET /connect/login?v=3&api_key=..&redirect_params=.. answers 302 to the app's registered
//     redirect URL with action=login, type=login, status=success, a fresh single-use
//     request_token and the redirect_params it was given (so `state` comes back);
//   - POST /session/token checks the api_key, that the request token was issued, is unused and
//     not older than five minutes, and the checksum sha256(api_key + request_token + api_secret);
//     it answers the session envelope with a fresh access token;
//   - DELETE /session/token?api_key=..&access_token=.. revokes the token;
//   - every other call needs `Authorization: token <api_key>:<access_token>` with a live token,
//     else 403 TokenException, as Kite answers;
//   - /user/profile, /user/margins, /orders (place, modify, cancel, list, history, trades),
//     /trades, /portfolio/positions, /portfolio/holdings, /quote, /instruments,
//     /instruments/historical/<token>/<interval> (for candles set with set_candles),
//     /margins/orders and /margins/basket answer Kite's envelope {"status":"success","data":..}
//     with the broker's published sample shapes (fixtures/), errors as
//     {"status":"error","message":..,"data":null,"error_type":..}.
// Paths are matched exactly (the query is ignored): an order's own paths exist once the order
// does, candle paths once set; any other path is answered 404 without a body.
//
// Faults are scripted per method and path (a path ending in '*' matches by prefix): Kite error
// envelopes (TokenException 403, 429 "Too many requests", 5xx, any status and type), HTML error
// pages, hangs, slow bodies, dropped connections before or in the middle of the body. A fault
// replaces the reply before the request takes effect, unless `after()` asks for the request to
// take effect first (an order that Kite placed but whose reply was lost).
//
// Every request is recorded (FakeServer::requests()), and every request to one of Kite's routes
// also with the steady-clock instant it reached the fake (`arrivals_to`).
//
// Use: construct it (it serves at once on its own threads), then point the back end at it, either
// with api_url() and login_url() given to the session store and client directly, or for a back
// end started with its default services, with a `KiteEndpointSettings` object that sets
// HALVEX_KITE_API_URL and HALVEX_KITE_LOGIN_URL (and HALVEX_KITE_TICKER_URL when a fake ticker
// is given) for its lifetime. The login page sends the browser to set_redirect_url()'s address.
//
// Thread safety: every member may be called from any thread while the fake runs.
#pragma once

#include "foundation/src/net/http.h"
#include "foundation/src/net/server.h"
#include "testing/fakes/fake_server.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing::fakes::kite {

struct KiteFault {
  enum class Kind { Envelope, Html, Hang, SlowBody, Drop, DropMidBody, Reply, Pass, Delay };
  Kind kind = Kind::Envelope;
  int status = 500;
  std::string error_type;
  std::string message;
  std::chrono::milliseconds interval{0};  // SlowBody: pause before each chunk; Delay: the pause
  std::size_t chunk_bytes = 8;            // SlowBody: chunk size
  FakeReply reply;                        // Reply
  bool after_effect = false;

  // 403 TokenException (the message Kite gives for a dead token by default).
  [[nodiscard]] static KiteFault token_exception(
      std::string message = "Incorrect `api_key` or `access_token`.");
  // 429 NetworkException "Too many requests".
  [[nodiscard]] static KiteFault too_many_requests();
  // A 5xx envelope (GeneralException by default).
  [[nodiscard]] static KiteFault server_error(int status = 500,
                                              std::string error_type = "GeneralException",
                                              std::string message = "Something went wrong");
  [[nodiscard]] static KiteFault envelope(int status, std::string error_type, std::string message);
  // An HTML error page such as a load balancer sends.
  [[nodiscard]] static KiteFault html(int status = 502);
  // Never answers; the connection stays open.
  [[nodiscard]] static KiteFault hang();
  // The normal reply, `chunk_bytes` at a time with `interval` before each chunk (takes effect).
  [[nodiscard]] static KiteFault slow_body(std::chrono::milliseconds interval,
                                           std::size_t chunk_bytes = 8);
  // Closes the connection without an answer.
  [[nodiscard]] static KiteFault drop();
  // The normal head and half of its body, then the connection is closed (takes effect).
  [[nodiscard]] static KiteFault drop_mid_body();
  // The normal reply, made when the request arrives and sent after `pause` (takes effect): a
  // broker that is slow to answer.
  [[nodiscard]] static KiteFault delayed(std::chrono::milliseconds pause);
  [[nodiscard]] static KiteFault custom(FakeReply reply);
  // The normal reply: a place holder in a script of faults, so that one request in a sequence
  // of the same path passes (placement 1 accepted, placement 2 refused, ...).
  [[nodiscard]] static KiteFault pass();

  // The request takes effect first, then the fault replaces its reply.
  KiteFault& after() {
    after_effect = true;
    return *this;
  }
};

struct FakeKiteOptions {
  std::string api_key = "fake_kite_api_key";
  std::string api_secret = "fake_kite_api_secret";
  std::string user_id = "AB1234";
  std::string user_name = "AxAx Bxx";
  // Where the login page sends the browser back (the app's registered redirect URL).
  std::string redirect_url = "http://127.0.0.1:3000/api/auth/kite/callback";
  // Serve https (the REST API and the login page).
  std::optional<foundation::net::ServerTls> tls;
};

// One cancellation the fake accepted: when it was asked for and when it took effect (the order
// CANCELLED and its listener told; none while the exchange has not confirmed it yet).
struct FakeCancellation {
  std::string order_id;
  std::chrono::steady_clock::time_point asked;
  std::optional<std::chrono::steady_clock::time_point> effective;
};

// One order the fake holds, as GET /orders shows it.
struct FakeOrder {
  std::string order_id;
  std::string variety;
  std::string status;  // OPEN, COMPLETE, CANCELLED, REJECTED
  std::string json;    // the order object as Kite shows it
};

class FakeKite {
 public:
  FakeKite();
  explicit FakeKite(FakeKiteOptions options);
  ~FakeKite();
  FakeKite(const FakeKite&) = delete;
  FakeKite& operator=(const FakeKite&) = delete;

  [[nodiscard]] const FakeKiteOptions& options() const;
  // The REST API's and the login page's base, "http://127.0.0.1:<port>".
  [[nodiscard]] std::string base_url() const;
  // The REST base (the value of HALVEX_KITE_API_URL) and the login page's host (the value of
  // HALVEX_KITE_LOGIN_URL); both are base_url().
  [[nodiscard]] std::string api_url() const;
  [[nodiscard]] std::string login_url() const;
  [[nodiscard]] FakeServer& server();

  // --- sessions
  void set_redirect_url(std::string url);
  // A live access token, as if the user had just logged in.
  [[nodiscard]] std::string create_session();
  [[nodiscard]] bool session_valid(std::string_view access_token) const;
  // Every access token dies (Kite's daily logout): calls answer 403 TokenException.
  void revoke_all_sessions();
  // The user the profile and the session exchange name from now on.
  void set_user(std::string user_id, std::string user_name);
  // Request tokens issued by the login page so far, oldest first.
  [[nodiscard]] std::vector<std::string> issued_request_tokens() const;

  // --- data
  void set_instruments_csv(std::string bytes);
  // The `data` of the respective replies, as JSON text.
  void set_positions(std::string data_json);
  void set_margins(std::string data_json);
  void set_quotes(std::string data_json);  // keyed "EXCHANGE:SYMBOL"
  void set_candles(std::uint32_t instrument_token, std::string interval, std::string data_json);
  // A candle series as Kite keeps it: `candles_json` is a JSON array of Kite candles
  // (["2024-01-01T09:15:00+0530", o, h, l, c, v(, oi)]); each request is answered with the
  // candles whose time lies within its `from` and `to` (YYYY-MM-DD HH:MM:SS, Indian time), in
  // series order, as {"candles": [...]}. A request without both, or with a `from` after its `to`,
  // is answered 400 InputException "Invalid `from` or `to` date." as Kite does.
  void set_candle_series(std::uint32_t instrument_token, std::string interval,
                         std::string candles_json);

  // From now on GET /portfolio/positions answers the positions the orders' fills make (net and
  // day alike: today's fills only, multiplier 1, one row per exchange, symbol and product), as
  // Kite's follow its fills; set_positions ends it.
  void derive_positions_from_fills();
  // From now on GET /trades answers one trade per fill of the orders (set_order_status raising an
  // order's filled quantity), oldest first, and /orders/<id>/trades that order's.
  void derive_trades_from_fills();
  // Positions derived from fills are marked at `last_price(token)` from now on (last price, pnl,
  // m2m, realised and unrealised as Kite computes them); an empty function, or none for a token,
  // leaves them unmarked.
  void set_price_source(std::function<std::optional<double>(std::uint32_t)> last_price);

  // --- orders
  [[nodiscard]] std::vector<FakeOrder> orders() const;
  // Puts an order into the book as it stands (an order placed from another device, or one that
  // already filled): `order_json` is the order object; a missing `order_id` is given the next
  // id, a missing `variety` "regular", a missing `exchange_update_timestamp` now. An order of
  // the same id is replaced. Yields the id ("" when the text is not an object).
  std::string add_order(std::string order_json);
  // The order's current record as JSON text, as a trading-stream postback carries it; "" for an
  // unknown id.
  [[nodiscard]] std::string order_record(std::string_view order_id) const;
  // Moves an order on (a fill, a rejection) and adds the new state to its history.
  void set_order_status(std::string_view order_id, std::string status, std::int64_t filled_quantity,
                        double average_price, std::string status_message = {});

  // From now on a cancellation of an open order is answered at once, as Kite acknowledges it,
  // but takes effect only `delay` later, as the exchange confirms it: until then the order stays
  // as it was (it may still fill) and its listener hears nothing. Zero: at once again.
  void confirm_cancellations_after(std::chrono::milliseconds delay);
  // Every cancellation accepted so far, oldest first.
  [[nodiscard]] std::vector<FakeCancellation> cancellations() const;

  // Called with the order's record (JSON text) after every placement, modification,
  // cancellation and set_order_status, in that order, on the thread that made the change and
  // with no lock of the fake held (so it may call the fake). An empty function ends it.
  void set_order_listener(std::function<void(const std::string&)> listener);

  // A route of one's own (a path matched exactly) with Kite's Authorization check and the fault
  // script around it, replacing the fake's own answer of that method and path.
  void serve_authorised(std::string method, std::string path,
                        std::function<FakeReply(const foundation::net::Request&)> responder);

  // --- faults
  void fail_next(std::string method, std::string path, KiteFault fault, int times = 1);
  void fail_always(std::string method, std::string path, KiteFault fault);
  void clear_faults();

  // --- what was asked
  [[nodiscard]] std::vector<foundation::net::Request> requests() const;
  // The recorded requests of one method and path (query ignored).
  [[nodiscard]] std::vector<foundation::net::Request> requests_to(std::string_view method,
                                                                  std::string_view path) const;
  // The steady-clock instants at which the requests of one method and path (query ignored)
  // reached their route, oldest first: faulted and refused ones included, unknown paths not.
  [[nodiscard]] std::vector<std::chrono::steady_clock::time_point> arrivals_to(
      std::string_view method, std::string_view path) const;

  struct State;

 private:
  std::unique_ptr<FakeServer> server_;
  std::shared_ptr<State> s_;
};

// The back end's Kite endpoint settings pointed at `kite` while this object lives:
// HALVEX_KITE_API_URL and HALVEX_KITE_LOGIN_URL, and HALVEX_KITE_TICKER_URL when `ticker_url` is
// given (a fake ticker's url()). The earlier values, or their absence, come back when it is
// destroyed. The back end reads them when its services are made (its start), so create this
// first; like any change of the environment, only while no other thread reads it.
class KiteEndpointSettings {
 public:
  explicit KiteEndpointSettings(const FakeKite& kite,
                                std::optional<std::string> ticker_url = std::nullopt);
  ~KiteEndpointSettings();
  KiteEndpointSettings(const KiteEndpointSettings&) = delete;
  KiteEndpointSettings& operator=(const KiteEndpointSettings&) = delete;

 private:
  void set(const char* name, const std::string& value);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// sha256(api_key + request_token + api_secret) as 64 lower-case hex digits: the checksum Kite
// expects with a token exchange.
[[nodiscard]] std::string kite_checksum(std::string_view api_key, std::string_view request_token,
                                        std::string_view api_secret);

}  // namespace testing::fakes::kite
