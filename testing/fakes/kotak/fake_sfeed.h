// testing::fakes::kotak fake SFeed: a loopback stand-in for Kotak's market feed WebSocket.
//
// A session first sends its authentication frame. The fake checks `auth` (the sid its login
// issued), `user` (the client code) and the fixed keys ("format" "native_batch", "source"
// "NEOTRADEAPI", "sdk_version" 2, "sessionValidation" false, "conn_req_time" a number,
// "sdk_date" a text), accepting both the platform/version pair "NEOTRADEAPI"/"1.0" and that of
// Kotak's own client, "Web"/"1.2.3". A frame that fails the checks is answered 1120. A valid one
// is answered by the authentication script: the text replies it lists (by default Kotak's
// published 1119 sample, then a 1117 with "format" "native_batch"), optionally followed by a
// close; an empty script is silence.
//
// After authentication it reads subscribe, unsubscribe and "subscribeExchange" frames and
// answers each subscribe with a 1109 reply as the acknowledgement script says: {"error_code",
// "data"} with the keys upper-cased, Kotak's published form {"message", "trading_symbols"}, or
// neither; for all of the frame's items, the first n, or none (silence). It streams binary
// messages (built with sfeed_frames) to authenticated sessions, records every frame it receives,
// answers pings (the socket does), and can drop every session or refuse the upgrade.
//
// Thread safety: every member may be called from any thread while the fake runs.
#pragma once

#include "testing/fakes/fake_server.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testing::fakes::kotak {

struct SfeedAuthScript {
  std::vector<std::string> replies;  // text frames sent after a valid authentication frame
  bool close_after = false;          // then a close frame
  // How long the replies take after the frame arrived (a slow authentication; the session
  // reads nothing meanwhile).
  std::chrono::milliseconds delay{0};

  // Kotak's published 1119 sample then a 1117 with this format.
  [[nodiscard]] static SfeedAuthScript standard(std::string format = "native_batch");
  // The published 1119 sample and nothing after it, as Kotak's production feed answers.
  [[nodiscard]] static SfeedAuthScript published_1119_only();
};

struct SfeedAckScript {
  enum class Form { ErrorCodeData, TradingSymbols, Neither };
  Form form = Form::ErrorCodeData;
  nlohmann::json error_code = 0;             // null: the member is left out
  std::optional<std::size_t> confirm_first;  // only the first n items; nullopt: all
  bool silent = false;                       // no reply at all
};

class FakeSfeed {
 public:
  // A feed on a loopback server of its own that accepts `sid` and `ucc`.
  FakeSfeed(std::string sid, std::string ucc);
  // A feed at `path` of `server` (the fake login's `feedUrl`); `sid` yields the sid accepted now.
  FakeSfeed(FakeServer& server, std::string path, std::function<std::string()> sid,
            std::string ucc);
  ~FakeSfeed();
  FakeSfeed(const FakeSfeed&) = delete;
  FakeSfeed& operator=(const FakeSfeed&) = delete;

  // "ws://127.0.0.1:<port><path>".
  [[nodiscard]] std::string url() const;

  void set_auth(SfeedAuthScript script);
  void set_ack(SfeedAckScript script);
  // Answers every upgrade with `status` (> 0); 0 accepts again.
  void refuse_upgrade(int status);

  // Every text frame received (all sessions, arrival order).
  [[nodiscard]] std::vector<std::string> texts() const;
  bool wait_for_texts(std::size_t n, std::chrono::milliseconds limit) const;
  // Upgrade attempts accepted so far, and the moment each began.
  [[nodiscard]] std::size_t sessions() const;
  [[nodiscard]] std::vector<std::chrono::steady_clock::time_point> session_starts() const;
  bool wait_for_sessions(std::size_t n, std::chrono::milliseconds limit) const;
  [[nodiscard]] std::size_t authenticated_sessions() const;
  bool wait_for_authenticated(std::size_t n, std::chrono::milliseconds limit) const;

  // One binary message to every authenticated live session; yields how many took it.
  std::size_t push_binary(const std::string& bytes);
  std::size_t push_text(const std::string& text);
  // Tears every session down without a close frame.
  void drop();

  struct State;

 private:
  void install(FakeServer& server);
  std::shared_ptr<State> s_;
  std::unique_ptr<FakeServer> own_;
  FakeServer* server_;
  std::string path_;
};

}  // namespace testing::fakes::kotak
