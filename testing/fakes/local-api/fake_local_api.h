// A fake local API for tests of the automation engine: the front door with one broker back end
// behind it, on an ephemeral 127.0.0.1 port, built on the scriptable FakeServer.
//
// It is a peer, not a mirror of the engine: every request passes the front door's own steps
// (desktop-gateway's session gate, the pipeline's order-body checks and quennovar-backend's
// `normalize_orders`, and `shape_response` on 2xx replies), and the back end answers as the
// landed back end of its persona does:
//   - Zerodha: status and health as its routes write them, position rows with the members of
//     `positions_snapshot_json`, the order book as {"orders": [...], "success": true} and a
//     history as {"data": [...], "success": true} in Kite's keys (the published samples of
//     kite/orders.json and order_info.json by default); a batch of 1 to 100 legs, at most 400
//     slices (legs cut at the freeze quantity, when one is set), answered 200 with the
//     `BatchOutcome` of its slices (`success` false, results kept, when none was accepted); a
//     slice of unknown outcome holds every later batch at 409 "Order outcome unknown; reconcile
//     orders before retrying" until POST /api/trading/positions/refresh;
//   - Kotak: health with `connected`, the book as Kotak's short-key reports under `data` (the
//     published kotak/order_book.json by default, `orders` added by the front door), a history
//     as Kotak's reply under `data` (kotak/order_history.json), position rows as the Kotak back
//     end writes them (`synced` added from `success`), batch entries "acknowledged", "unknown"
//     and "rejected" answered 200 whatever `success` says, `success` false with an `error` and
//     no `data` for a cancel-all that did not clear every working order; no refresh route;
//   - Dhan and Fyers: health with `pending_unknown` and `pending_unknown_ids`; a batch refused
//     while that hold is held; a refresh that must list every held id in
//     `reviewed_correlations`, refused with the back end's texts.
// GET /api/market/option-chain/contracts answers the chain set for the query's `underlying`
// and `expiry`; POST /api/market/pins records the body and answers success.
//
// The market stream /ws/market takes the token in its `session` query and sends, on open, a
// `connection_status` for the market feed as the relay's snapshot does. Events are pushed in
// the relay's envelope {"data", "event", "ts"} (broker-core's), with any `ts`; any frame can be
// pushed, the sessions dropped, the upgrade refused with a status or left unanswered.
//
// Faults of the HTTP routes: `fail_next` serves one reply of any status and body, a delay, a
// stall, or a connection dropped after the request was read, before the standing answer (and
// before the session gate). Every request and frame is recorded by `server()`.
//
// Thread safety: every member may be called from any thread while the fake runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/src/net/websocket.h"
#include "foundation/src/runtime/clock.h"
#include "quennovar-backend/src/adapters/runtime.h"
#include "testing/fakes/fake_server.h"

namespace testing::fakes {

using LocalApiBroker = quennovar_backend::adapters::BrokerKind;

// 64 lower-case hexadecimal characters, like the process's own token.
inline constexpr std::string_view kFakeSessionToken =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// One position, written as the persona's back end writes its rows.
struct FakePosition {
  std::string account_id;
  std::uint32_t token = 0;
  std::string symbol;
  std::string segment = "NFO";  // Kotak writes "nse_fo"
  std::string product = "NRML";
  std::int64_t net_qty = 0;
  std::int64_t lot = 75;
  double average = 100.0;
  std::string underlying = "NIFTY";
  std::string expiry = "2026-03-26";
  double strike = 22000;
  std::string option_type = "CE";
};

// One slice of a scripted batch, in the back end's terms: its state ("accepted" or, for Kotak,
// "acknowledged"; "rejected"; "unknown"), the broker's order number, the leg it came from.
struct FakeSlice {
  std::uint64_t source_index = 0;
  std::string state = "accepted";
  std::optional<std::string> order_id;
  std::int64_t quantity = 75;
  std::string error;  // rejected and unknown slices
};

class FakeLocalApi {
 public:
  explicit FakeLocalApi(LocalApiBroker broker, std::string token = std::string(kFakeSessionToken),
                        std::shared_ptr<const foundation::runtime::Clock> clock =
                            foundation::runtime::system_clock());
  ~FakeLocalApi();
  FakeLocalApi(const FakeLocalApi&) = delete;
  FakeLocalApi& operator=(const FakeLocalApi&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  [[nodiscard]] const std::string& token() const;
  [[nodiscard]] LocalApiBroker broker() const;
  // Recorded requests and frames, one-time replies.
  [[nodiscard]] FakeServer& server();

  // The logged-in account ("" while none) and the two feeds.
  void set_account(std::string user_id, bool logged_in = true);
  void set_feeds(bool market_connected, bool trading_connected);
  // Rows as the back end writes them (`row` builds one), and whether its book is synchronised.
  void set_positions(nlohmann::json rows, bool synced = true);
  [[nodiscard]] nlohmann::json row(const FakePosition& position) const;
  // The back end's own order records, and one order's history records.
  void set_orders(nlohmann::json records);
  void set_history(std::string order_id, nlohmann::json records);
  // The contracts reply of (underlying, expiry).
  void set_chain(std::string underlying, std::string expiry, nlohmann::json reply);

  // The slices of the next batch; without a script every leg is placed whole (or cut at the
  // freeze quantity) and accepted with a fresh number.
  void script_next_batch(std::vector<FakeSlice> slices);
  void set_freeze_quantity(std::int64_t quantity);  // 0: legs are not cut
  // Zerodha: a placement of unknown outcome; Dhan and Fyers: the held correlation ids.
  void hold_unknown_outcome(std::vector<std::string> ids);
  // Kotak: the cancel-all before a batch leaves a working order.
  void set_cancel_all_incomplete(bool incomplete);
  // The bodies of the batches the back end was handed (after the front door's checks).
  [[nodiscard]] std::vector<std::string> batches() const;

  // One reply of `method path` before the standing one (and before the session gate).
  void fail_next(std::string method, std::string path, FakeReply reply);

  // The market stream.
  // An envelope of `event` with `data`, stamped `ts` (the fake's clock when absent), to every
  // session; yields how many took it.
  std::size_t push_event(std::string event, nlohmann::json data,
                         std::optional<foundation::runtime::SystemTime> ts = std::nullopt);
  std::size_t push_frame(const foundation::net::Message& message);
  void drop_stream();
  void refuse_stream(int status);  // 0 accepts again
  void stall_stream(bool stall);   // upgrades left unanswered
  [[nodiscard]] std::size_t live_streams() const;
  bool wait_for_streams(std::size_t n, std::chrono::milliseconds limit) const;
  // Upgrade requests of /ws/market received so far (accepted, refused or stalled).
  [[nodiscard]] std::size_t stream_attempts() const;

  // --- Hooks for tests of the clearing of unknown outcomes ---------------------------------
  // Runs `hook` with every request that passed the session gate, before the back end answers
  // it, on the fake's serving thread and without the fake's lock, so that a test can change
  // what the engine works on (write its journal) while the engine's requests run. An empty
  // function removes it.
  void on_request(std::function<void(const foundation::net::Request&)> hook);

  // ---- What the automation runtime loop's tests script and read.

  // A standing reply of the contracts route for (underlying, expiry) served in place of the
  // chain of set_chain: a failure, a reply without rows, a slow or a held one (any FakeReply).
  // Nothing: the pair answers from set_chain again. Served after the session gate.
  void set_chain_reply(std::string underlying, std::string expiry,
                       std::optional<FakeReply> reply);
  // While `refuse` holds, POST /api/market/pins answers 400 with `success` false.
  void refuse_pins(bool refuse);

  // One HTTP request as received: market stream upgrades are left out (see stream_attempts).
  struct RecordedRequest {
    std::string method;
    std::string path;
    std::string query;  // without "?", as sent
    std::string body;
  };
  // Every request received so far, in arrival order.
  [[nodiscard]] std::vector<RecordedRequest> requests() const;

  // ---- A simulated broker book, for the tests of the engine's order tracking.
  //
  // While it is on, every slice of a batch that the back end accepts becomes an open order
  // record (Kite's keys for Zerodha, Dhan and Fyers; Kotak's short keys for Kotak) appended to
  // the order book after the records of set_orders, and the first entry of that order's
  // history. A test then settles each order; every settlement appends the record as it now
  // stands to the order's history, and the units filled since the last settlement move the
  // net, bought and sold quantities of the position rows of the order's instrument token (rows
  // of set_positions; a token without a row moves nothing).
  struct BookOrder {
    std::uint32_t token = 0;
    std::string exchange = "NFO";
    std::string product = "NRML";
    std::int64_t quantity = 0;
    bool buy = false;
  };
  enum class Visibility {
    BookAndHistory,  // the default
    HistoryOnly,     // the book no longer lists it; its history still answers
    Nowhere,         // neither the book nor a history knows it
  };
  void simulate_book(bool on);
  // The ids of the simulated orders, in the order they were created.
  [[nodiscard]] std::vector<std::string> book_order_ids() const;
  // Moves order `id` to `status` ("OPEN", "COMPLETE", "CANCELLED", "REJECTED"; written in the
  // persona's spelling) with `filled` units in all at `average`. False for an unknown id or a
  // fill below the units already filled or above the order's quantity.
  bool settle_order(std::string_view id, std::string_view status, std::int64_t filled,
                    double average);
  // An order the back end places by itself (a re-placement after a margin rejection): open, in
  // the book and its history; yields its id.
  std::string place_book_order(const BookOrder& order);
  void set_order_visibility(std::string_view id, Visibility visibility);

  struct State;
  struct LoopScript;

 private:
  void install_loop_routes();
  [[nodiscard]] static std::shared_ptr<LoopScript> new_loop_script();

  std::shared_ptr<State> s_;
  std::unique_ptr<FakeServer> server_;
  std::shared_ptr<LoopScript> loop_ = new_loop_script();
};

}  // namespace testing::fakes
