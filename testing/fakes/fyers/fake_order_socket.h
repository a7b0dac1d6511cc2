// testing::fakes::fyers fake order socket: Fyers' order-update WebSocket at /trade/v3 on the
// fake Fyers' port. Tests point HALVEX_FYERS_ORDER_SOCKET_URL at `url()`.
//
// The upgrade is refused with 401 unless its `authorization` is "<app_id>:<access_token>" with a
// token the fake accepts (FakeFyers::accepts_authorization). Every text frame received is
// recorded. The subscription ({"T": "SUB_ORD", ...}) is answered with {"s": "ok"} or, when set,
// {"s": "error"}; the text "ping" with "pong". Order, trade and position messages are built from
// the account model (FakeFyersBook) with the socket's short keys of Fyers' published key map
// (fixtures/order_socket_key_maps.json), so what the socket says agrees with the REST reports.
// Faults: a text of the test's own (not JSON, another account's order), silence (nothing is
// answered), every session dropped without a close frame, the socket held down (upgrades
// refused with 503 while the model goes on changing, so a fill then shows only in the reports),
// and upgrades left unanswered (a handshake that never completes).
//
// Thread safety: every member may be called from any thread while the fake runs.
#pragma once

#include "testing/fakes/fyers/fake_fyers.h"
#include "testing/fakes/fyers/fake_fyers_book.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace testing::fakes::fyers {

inline constexpr std::string_view kFakeOrderSocketPath = "/trade/v3";

class FakeOrderSocket {
 public:
  // The socket on `fake`'s port, speaking for `book`'s account.
  FakeOrderSocket(FakeFyers& fake, FakeFyersBook book);
  FakeOrderSocket(const FakeOrderSocket&) = delete;
  FakeOrderSocket& operator=(const FakeOrderSocket&) = delete;

  [[nodiscard]] std::string url() const;

  // The subscription's answer from now on: Fyers' "ok" (the default) or {"s": "error"}.
  void reject_subscriptions(bool reject);
  // Nothing is answered from now on (neither the subscription nor "ping"), or again.
  void go_silent(bool silent);
  // Upgrades refused with 503 from now on (every live session dropped first), or accepted again.
  void hold_down(bool down);
  // Upgrades left unanswered from now on (until the fake stops), or answered again.
  void stall_upgrades(bool stall);

  // Every text frame received (all sessions, arrival order), and the upgrades' `authorization`.
  [[nodiscard]] std::vector<std::string> texts() const;
  [[nodiscard]] std::vector<std::string> authorizations() const;
  // The payloads of the pong frames received, and how many close frames were (all sessions).
  [[nodiscard]] std::vector<std::string> pongs() const;
  [[nodiscard]] std::size_t closes() const;
  // Upgrades accepted so far; waits until at least `n` were.
  [[nodiscard]] std::size_t sessions() const;
  bool wait_for_sessions(std::size_t n, std::chrono::milliseconds limit) const;
  // Waits until at least `n` subscriptions were answered "ok".
  bool wait_for_subscribed(std::size_t n, std::chrono::milliseconds limit) const;

  // The socket's messages, each to every live session; each yields how many sessions took it.
  std::size_t push_text(const std::string& text);
  // A binary frame of `data`.
  std::size_t push_binary(const std::string& data);
  // A protocol ping frame of `data`.
  std::size_t push_ping(const std::string& data);
  // {"orders": <order `id` of the model, short keys>, "s": "ok"} (0 when there is no such order).
  std::size_t push_order(std::string_view id);
  // The same for a record of the test's own (REST keys).
  std::size_t push_order_record(const nlohmann::json& record);
  // {"s": "ok", "trades": <the model's latest trade of order `id`, short keys>}.
  std::size_t push_trade(std::string_view id);
  // {"positions": <the model's position of `symbol`, short keys>, "s": "ok"}.
  std::size_t push_position(std::string_view symbol);
  // Tears every session down without a close frame.
  void drop();

  // A REST record in the socket's short keys by `mapper` ("order_mapper", "trade_mapper",
  // "position_mapper"); keys the map lacks stay as they are.
  [[nodiscard]] static nlohmann::json short_keys(const nlohmann::json& record,
                                                 std::string_view mapper);

  struct State;

 private:
  std::shared_ptr<State> s_;
  FakeServer* server_;
};

}  // namespace testing::fakes::fyers
