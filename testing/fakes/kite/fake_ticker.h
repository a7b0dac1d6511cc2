// testing::fakes::kite fake ticker: a loopback stand-in for the Kite ticker WebSocket.
//
// Clients connect to url() + "?api_key=<key>&access_token=<token>". An unknown or missing
// api_key is refused with 403, a wrong or missing access_token with 401 (both before the upgrade);
// `refuse_all` answers every upgrade with a chosen status instead (500 for reconnection tests).
// Each session keeps its own subscriptions: `subscribe` adds tokens in quote mode, `mode` sets
// ltp, quote or full for tokens, `unsubscribe` drops them (Kite's text messages
// {"a":"subscribe","v":[..]}, {"a":"mode","v":["full",[..]]}, {"a":"unsubscribe","v":[..]}).
// `stream` sends every session one binary message with a packet, in the session's mode, for each
// instrument it subscribed (sessions with none get nothing), built with ticker_frames. It also
// sends 1-byte heartbeats (on demand or every period from a thread of its own), order postbacks
// and errors as JSON text, and can go silent (stop the heartbeats) or drop every connection.
//
// Thread safety: every member may be called from any thread while the ticker runs.
#pragma once

#include "testing/fakes/fake_server.h"
#include "testing/fakes/kite/ticker_frames.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace testing::fakes::kite {

enum class TickerMode { Ltp, Quote, Full };

class FakeTicker {
 public:
  FakeTicker(std::string api_key, std::string access_token);
  ~FakeTicker();
  FakeTicker(const FakeTicker&) = delete;
  FakeTicker& operator=(const FakeTicker&) = delete;

  // "ws://127.0.0.1:<port>", without a path (the ticker URL the back end is given).
  [[nodiscard]] std::string url() const;

  // The token accepted from now on.
  void set_access_token(std::string token);
  // From now on also accepts every access token `check` approves (a fake Kite's live sessions);
  // an empty function ends it.
  void set_token_check(std::function<bool(std::string_view)> check);
  // Answers every upgrade with `status` (> 0); 0 restores the credential checks.
  void refuse_all(int status);

  // The request targets ("/?api_key=..") of every upgrade attempt, refused ones included.
  [[nodiscard]] std::vector<std::string> connect_targets() const;
  [[nodiscard]] std::size_t attempts() const;
  bool wait_for_attempts(std::size_t n, std::chrono::milliseconds limit) const;
  [[nodiscard]] std::size_t live_sessions() const;
  bool wait_for_live_sessions(std::size_t n, std::chrono::milliseconds limit) const;

  // Every text frame the clients sent, in arrival order.
  [[nodiscard]] std::vector<std::string> received_texts() const;
  bool wait_for_texts(std::size_t n, std::chrono::milliseconds limit) const;
  // The union of the live sessions' subscriptions.
  [[nodiscard]] std::map<std::uint32_t, TickerMode> subscriptions() const;

  // Sends each live session one message with the given instruments it subscribed, in its mode.
  // Yields how many sessions got a message.
  std::size_t stream(std::span<const FullPacket> instruments,
                     std::span<const IndexFullPacket> indices = {});
  // Sends raw bytes as one binary message to every live session.
  std::size_t send_binary(const std::string& bytes);
  // One 1-byte heartbeat to every live session.
  std::size_t send_heartbeat();
  // A heartbeat every `period` from now on, until go_silent().
  void start_heartbeats(std::chrono::milliseconds period);
  // No more heartbeats (the sessions stay open and quiet).
  void go_silent();
  // {"type":"order","data":order} to every live session.
  std::size_t send_order_postback(const nlohmann::json& order);
  // {"type":"error","data":text} to every live session.
  std::size_t send_error(const std::string& text);
  std::size_t send_text(const std::string& text);
  // Tears every session down without a close frame.
  void drop();

  struct State;

 private:
  std::shared_ptr<State> s_;
  std::unique_ptr<FakeServer> server_;
};

}  // namespace testing::fakes::kite
