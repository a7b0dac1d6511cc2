// testing::fakes::kotak fake order feed: a loopback stand-in for Kotak's order-feed WebSocket.
//
// A session's first text frame must be exactly the handshake line
// {type:cn,Authorization:<token>,Sid:<sid>,src:WEB} of the session the fake login issued. A
// matching line is answered by the acknowledgement script: its `before` frames (junk, other
// types) and then its `ack` (by default the published acknowledgement; none is silence); any
// other first frame is answered {"type":"cn","ak":"no"}. Acknowledged sessions then receive the
// text frames a test pushes. The socket answers pings; the fake records every frame it
// receives, and can drop every session or stall every upgrade.
//
// Thread safety: every member may be called from any thread while the fake runs.
#pragma once

#include "testing/fakes/fake_server.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testing::fakes::kotak {

struct OrderFeedAckScript {
  std::vector<std::string> before;  // text frames sent ahead of the acknowledgement
  std::optional<std::string> ack;   // none: silence

  // The published acknowledgement, nothing before it.
  [[nodiscard]] static OrderFeedAckScript published();
  // {"type":"cn","ak":<ak>}.
  [[nodiscard]] static OrderFeedAckScript answering(std::string ak);
};

class FakeOrderFeed {
 public:
  // A feed on a loopback server of its own that accepts `token` and `sid`.
  FakeOrderFeed(std::string token, std::string sid);
  // A feed at `path` of `server` (the fake login's `rtUrl`); `token` and `sid` yield the
  // session's values now.
  FakeOrderFeed(FakeServer& server, std::string path, std::function<std::string()> token,
                std::function<std::string()> sid);
  ~FakeOrderFeed();
  FakeOrderFeed(const FakeOrderFeed&) = delete;
  FakeOrderFeed& operator=(const FakeOrderFeed&) = delete;

  // "ws://127.0.0.1:<port><path>".
  [[nodiscard]] std::string url() const;

  void set_ack(OrderFeedAckScript script);

  // Every text frame received (all sessions, arrival order).
  [[nodiscard]] std::vector<std::string> texts() const;
  // Upgrades accepted so far, and the moment each began.
  [[nodiscard]] std::size_t sessions() const;
  [[nodiscard]] std::vector<std::chrono::steady_clock::time_point> session_starts() const;
  bool wait_for_sessions(std::size_t n, std::chrono::milliseconds limit) const;
  bool wait_for_acknowledged(std::size_t n, std::chrono::milliseconds limit) const;

  // One text frame to every acknowledged live session; yields how many took it.
  std::size_t push_text(const std::string& text);
  // Tears every session down without a close frame.
  void drop();
  // Answers every upgrade with `status` (> 0); 0 accepts again.
  void refuse_upgrade(int status);

  struct State;

 private:
  void install(FakeServer& server);
  std::shared_ptr<State> s_;
  std::unique_ptr<FakeServer> own_;
  FakeServer* server_;
  std::string path_;
};

}  // namespace testing::fakes::kotak
