// The fake Dhan's order-update WebSocket, at one path of the fake's server.
//
// A session's login message must be {"LoginReq": {"ClientId": <the account's id as text>,
// "MsgCode": 42, "Token": <the last login's token>}, "UserType": "SELF"}; it is recorded and,
// unless a refusal is set, not answered (Dhan sends no acknowledgement). A wrong login is answered
// {"errorCode": "DH-901", ...}. Alerts of the account's orders go in Dhan's order-feed spelling
// (PascalCase keys, exchange and segment codes, `Type` "order_alert") to every live session;
// other texts, pings and close frames likewise. The feed can drop every session without a close
// frame, refuse upgrades for a while, or go silent: sessions stay open and get nothing at all.
//
// Thread safety: every member may be called from any thread while the server runs.
#pragma once

#include "testing/fakes/dhan/fake_account.h"
#include "testing/fakes/fake_server.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing::fakes::dhan {

inline constexpr std::string_view kOrderFeedPath = "/order-feed";

class FakeDhanOrderFeed {
 public:
  // `client_id` and `token` give the account's values at each login.
  FakeDhanOrderFeed(FakeServer& server, FakeDhanBook& book, std::function<std::string()> client_id,
                    std::function<std::string()> token);

  // "ws://127.0.0.1:<port>/order-feed".
  [[nodiscard]] std::string url() const;

  // The order's alert to every live session; how many took it (0: none connected).
  std::size_t send_alert(std::string_view order_id);
  // Any frame to every live session.
  std::size_t send(const foundation::net::Message& message);
  // Answers every later login with `reply` (none: accepted in silence).
  void refuse_logins(std::optional<nlohmann::json> reply);
  // Tears every session down without a close frame.
  void drop();
  // Upgrades are answered 503 until `period` has passed.
  void refuse_for(std::chrono::milliseconds period);
  // While silent, sessions stay open and nothing is sent to them: no alert, frame or login reply
  // (`send_alert` and `send` answer 0).
  void go_silent(bool silent);

  [[nodiscard]] bool silent() const;
  [[nodiscard]] std::size_t live_sessions() const;
  // Login messages received (accepted or not), in order.
  [[nodiscard]] std::vector<nlohmann::json> logins() const;
  [[nodiscard]] std::size_t accepted_logins() const;
  [[nodiscard]] std::size_t alerts_sent() const;

  struct State;

 private:
  FakeServer& server_;
  std::shared_ptr<State> s_;
};

}  // namespace testing::fakes::dhan
