// testing::fakes::fyers fake HSM socket: Fyers' binary market socket at /hsm/v1-5/prod on the fake
// Fyers' port. Tests point HALVEX_FYERS_MARKET_SOCKET_URL at `url()`.
//
// It speaks the HSM frames (hsm_frames.h) as Fyers does. The login request's market-data key
// must be one the fake's token exchange issued (FakeFyers::accepts_hsm_key); a wrong one gets a
// rejected login answer. Login, mode, subscribe and unsubscribe are answered "K" (the login with
// the acknowledgement interval when one is set), heartbeats with a type-11 answer. Each session
// keeps the topics it subscribed, each with a topic id of its own.
//
// `push_prices` sends every live session data frames for its topics: a snapshot the first time
// a topic is priced, a delta after, the values at the positions of Fyers' SDK table
// (fixtures/hsm_field_order.json: "data_val" for sf|, "index_val" for if|, "depthvalue" for dp|),
// prices as integers at multiplier 100 and precision 0 (so 2200000 is 22,000.00), each call one
// tick (0.05) higher than the last unless `price_by` prices the topic. `stream` does the same from
// a thread of its own at a set rate.
//
// Every binary frame received is recorded. Faults: reject the login, the mode or subscriptions;
// a plan-limit frame (type 51); a frame that does not decode; silence (nothing is answered or
// pushed); answers held back until released; pings; a close frame; every session dropped without
// a close frame.
//
// Thread safety: every member may be called from any thread while the fake runs.
#pragma once

#include "testing/fakes/fyers/fake_fyers.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace testing::fakes::fyers {

inline constexpr std::string_view kFakeHsmPath = "/hsm/v1-5/prod";

// One request frame as the fake read it.
struct HsmReceived {
  std::uint8_t type = 0;  // 1 login, 3 ack, 4 subscribe, 5 unsubscribe, 11 heartbeat, 12 mode
  std::string key;        // login: field 1
  std::vector<std::string> topics;   // subscribe, unsubscribe: in the frame's order
  std::optional<std::uint32_t> ack;  // ack: the message number
  std::size_t session = 0;           // 1 for the first session accepted
  std::string bytes;
};

class FakeHsm {
 public:
  explicit FakeHsm(FakeFyers& fake);
  ~FakeHsm();
  FakeHsm(const FakeHsm&) = delete;
  FakeHsm& operator=(const FakeHsm&) = delete;

  [[nodiscard]] std::string url() const;

  void reject_login(bool reject);
  void reject_mode(bool reject);
  void reject_subscriptions(bool reject);
  // Data frames per acknowledgement announced in the login answer; none: no interval field.
  void ack_interval(std::optional<std::uint32_t> interval);
  // Nothing is answered or pushed from now on, or again.
  void go_silent(bool silent);
  // The price of each record from now on (rupees, for a topic the function knows; the others
  // go on rising a tick a push). Called with the fake's lock held: it must not call the fake.
  void price_by(std::function<std::optional<double>(std::string_view topic)> price);
  // Answers are kept back from now on; false sends the kept ones in order, then answers again.
  void hold_answers(bool hold);
  // Sends the first `n` kept answers in order and goes on keeping the others.
  void release_answers(std::size_t n);

  // Every request frame received (all sessions, arrival order); those of one type.
  [[nodiscard]] std::vector<HsmReceived> received() const;
  [[nodiscard]] std::vector<HsmReceived> received(std::uint8_t type) const;
  // Waits until at least `n` frames of `type` arrived.
  bool wait_for_received(std::uint8_t type, std::size_t n, std::chrono::milliseconds limit) const;
  // Sessions accepted so far; waits until at least `n` were.
  [[nodiscard]] std::size_t sessions() const;
  bool wait_for_sessions(std::size_t n, std::chrono::milliseconds limit) const;
  [[nodiscard]] std::size_t live_sessions() const;
  // The topics the latest live session has subscribed now.
  [[nodiscard]] std::set<std::string> subscribed() const;
  // Waits until the latest live session has at least `n` topics subscribed.
  bool wait_for_subscribed(std::size_t n, std::chrono::milliseconds limit) const;

  // Data frames of at most `per_frame` records for every topic of every live session (see the
  // top); yields the records sent.
  std::size_t push_prices(std::size_t per_frame = 100);
  // One data frame per live session with the records of those of `topics` it subscribed, in
  // the given order; yields the records sent.
  std::size_t push_prices_of(const std::vector<std::string>& topics);
  // One data frame per live session with a record for each (topic, rupees) of `quotes` it
  // subscribed, in the given order and at the given prices (a topic may come more than once);
  // yields the records sent.
  std::size_t push_quotes(const std::vector<std::pair<std::string, double>>& quotes);
  // The same frame for the latest live session only, built and counted as sent but left to the
  // caller to send (push_binary), so that a benchmark times the send alone; empty without a
  // session or a record.
  [[nodiscard]] std::string prices_frame_of(const std::vector<std::string>& topics);
  // push_prices(per_frame) about `frames_per_second` times a second from a thread of the fake's
  // own until stop_stream (or the fake's end); 0 stops.
  void stream(double frames_per_second, std::size_t per_frame);
  void stop_stream();
  // A frame to every live session as it stands; yields how many took it.
  std::size_t push_binary(const std::string& bytes);
  std::size_t push_text(const std::string& text);
  // Fyers' plan-limit frame (type 51), and a frame whose length field disagrees with its size.
  std::size_t push_plan_limit();
  std::size_t push_malformed();
  std::size_t ping(const std::string& payload);
  // A close frame (1000) to every live session.
  std::size_t close_sessions();
  // Tears every session down without a close frame.
  void drop();

  struct State;

 private:
  std::shared_ptr<State> s_;
  FakeServer* server_;
};

}  // namespace testing::fakes::fyers
