// testing::fakes::dhan fake market feed: a loopback stand-in for Dhan's market-data WebSocket, on
// a path of the fake Dhan's server.
//
// It behaves as Dhan's feed does: the upgrade's query must carry `version` 2, `token` (the token
// the fake's login issued last), `clientId` (the account's) and `authType` 2. A request that fails
// the check is answered as told (`BadTokenAnswer`): refused with 401, or accepted and sent the
// disconnect packet (code 50, reason 805) and a close. An accepted session sends subscription
// messages: {"InstrumentCount", "InstrumentList": [{"ExchangeSegment", "SecurityId"}],
// "RequestCode": 21 | 22}; the fake records each one and keeps the session's subscribed tokens
// (segment number * 2^28 + security id).
//
// What it sends is what a test or the program asks for: binary messages (built with
// feed_frames.h), text frames, pings, a frame that does not decode, a close frame; `prices()`
// sends every session one message with a packet for each token it subscribed (full packets,
// ticker packets for indices) priced from a small random walk of the index spots.
//
// Faults: refuse every upgrade with a status, stall every handshake (never answered), go silent
// (`prices()` and `ping()` send nothing), send text frames only (`prices()` sends its message as
// text and `ping()` nothing), and drop every session without a close frame.
//
// Thread safety: every member may be called from any thread while the fake runs.
#pragma once

#include "testing/fakes/fake_server.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace testing::fakes::dhan {

enum class BadTokenAnswer { RefuseHandshake, DisconnectPacket };

// One subscription message as the fake read it.
struct RecordedSubscription {
  std::uint32_t request_code = 0;
  std::vector<std::uint32_t> tokens;  // in the message's order
  nlohmann::json message;
};

class FakeMarketFeed {
 public:
  // The feed at `path` of `server`; `token` yields the access token accepted now, `client_id` the
  // account's client id.
  FakeMarketFeed(FakeServer& server, std::string path, std::function<std::string()> token,
                 std::function<std::string()> client_id);
  ~FakeMarketFeed();
  FakeMarketFeed(const FakeMarketFeed&) = delete;
  FakeMarketFeed& operator=(const FakeMarketFeed&) = delete;

  // "ws://127.0.0.1:<port><path>", without a trailing "/".
  [[nodiscard]] std::string url() const;

  void set_bad_token_answer(BadTokenAnswer answer);
  // Answers every upgrade with `status` (> 0); 0 accepts again.
  void refuse_upgrade(int status);
  // Leaves every upgrade unanswered while true.
  void stall_handshake(bool stall);
  void set_silent(bool silent);
  void set_text_only(bool text_only);

  // The query of every upgrade request that reached the check, in arrival order.
  [[nodiscard]] std::vector<std::string> connect_queries() const;
  // Sessions accepted so far (with a valid query), and live now.
  [[nodiscard]] std::size_t sessions() const;
  [[nodiscard]] std::size_t live_sessions() const;
  bool wait_for_sessions(std::size_t n, std::chrono::milliseconds limit) const;
  // Every subscription message received (all sessions, arrival order).
  [[nodiscard]] std::vector<RecordedSubscription> subscriptions() const;
  bool wait_for_subscriptions(std::size_t n, std::chrono::milliseconds limit) const;
  // Text frames that were not subscription messages.
  [[nodiscard]] std::vector<std::string> other_texts() const;
  // The tokens each live session has subscribed, in session order.
  [[nodiscard]] std::vector<std::set<std::uint32_t>> subscribed() const;
  // Waits until some live session has subscribed at least `n` tokens.
  bool wait_for_subscribed(std::size_t n, std::chrono::milliseconds limit) const;

  // One frame to every live session; yields how many took it.
  std::size_t push_binary(const std::string& bytes);
  std::size_t push_text(const std::string& text);
  std::size_t ping();
  // A message whose packet carries an unknown response code.
  std::size_t push_undecodable();
  // A close frame (1000) to every live session.
  std::size_t close_sessions();
  // Tears every session down without a close frame.
  void drop();
  // One priced message to every live session for its tokens (see the top); yields how many
  // sessions were sent one.
  std::size_t prices();
  // The walk's spot of the index with that security id now (its starting level before the walk
  // has priced it).
  [[nodiscard]] double spot(std::uint32_t index_security) const;

  struct State;

 private:
  // The live sessions; none while silent or text-only when `heartbeat`.
  [[nodiscard]] std::vector<foundation::net::WebSocket> live(bool heartbeat) const;
  std::shared_ptr<State> s_;
  FakeServer* server_;
  std::string path_;
};

}  // namespace testing::fakes::dhan
