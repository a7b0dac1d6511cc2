// A scriptable fake HTTP and WebSocket server for tests.
//
// It runs in-process on its own small runtime, on an ephemeral loopback port (plain or TLS), and
// dispatches by exact method and path (the query is ignored) with a table of its own, so it does
// not depend on the router under test. For each route it answers a canned reply (JSON, CSV,
// HTML, text, any status) or a function of the request, and it can be told to wait before
// answering, to stall (never answer), to send its body slowly, to cut the body off, or to drop
// the connection. WebSocket endpoints accept (or refuse with a status) the upgrade, send frames
// when a client connects, answer frames (echo or a function), and push frames on demand. Every
// request and every frame received is recorded. Unknown paths are answered 404 with no body.
//
// Replies queued with `enqueue` are served once each, in order, before the route's standing
// reply (for sequences such as 500, 500, 200). A guard, when set, is asked first about every
// request and may answer it itself (a peer's authorization check).
//
// A reply with a `gate` is held until the test opens the gate: the test sees how many requests
// are held at once and chooses when, and in which order, they are answered, instead of judging
// concurrency by arrival times.
//
// Thread safety: every member may be called from any thread while the server runs. Destroying
// the server closes every connection at once.
#pragma once

#include "foundation/src/net/http.h"
#include "foundation/src/net/server.h"
#include "foundation/src/net/websocket.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing::fakes {

// Holds the replies that carry it until open() (a held connection keeps no thread).
class FakeGate {
 public:
  FakeGate();
  ~FakeGate();
  FakeGate(const FakeGate&) = delete;
  FakeGate& operator=(const FakeGate&) = delete;

  // Lets every held reply go, and every later one at once.
  void open();
  [[nodiscard]] bool is_open() const;
  // Replies held now.
  [[nodiscard]] std::size_t held() const;
  // Blocks the calling thread until at least `n` replies are held; false when `limit` passed
  // first.
  [[nodiscard]] bool wait_for_held(std::size_t n, std::chrono::milliseconds limit) const;

  struct State;

 private:
  friend struct FakeGateAccess;
  std::shared_ptr<State> s_;
};

struct FakeReply {
  int status = 200;
  foundation::net::Headers headers;
  std::string body;
  std::chrono::milliseconds delay{0};           // before the answer starts
  bool stall = false;                           // never answer; hold the connection open
  bool drop = false;                            // close the connection without an answer
  std::size_t chunk_bytes = 0;                  // > 0: send the body in pieces of this size ...
  std::chrono::milliseconds chunk_interval{0};  // ... each after this pause
  std::optional<std::size_t> drop_after_bytes;  // close after this many body bytes
  std::shared_ptr<FakeGate> gate;               // held until this opens, then as above
  // Set: the body, sent from this shared text in pieces rather than copied for each request.
  std::shared_ptr<const std::string> shared_body;

  // The length of the body that is sent, shared or not.
  [[nodiscard]] std::size_t body_size() const {
    return shared_body ? shared_body->size() : body.size();
  }

  [[nodiscard]] static FakeReply json(std::string text, int status = 200);
  [[nodiscard]] static FakeReply csv(std::string text, int status = 200);
  [[nodiscard]] static FakeReply csv(std::shared_ptr<const std::string> text, int status = 200);
  [[nodiscard]] static FakeReply html(std::string text, int status = 200);
  [[nodiscard]] static FakeReply text(std::string text, int status = 200);
  [[nodiscard]] static FakeReply status_only(int status);
  // The body read from a file (a fixture), with the given content type.
  [[nodiscard]] static FakeReply file(const std::string& path, std::string content_type,
                                      int status = 200);
};

using FakeResponder = std::function<FakeReply(const foundation::net::Request&)>;
// Asked about every HTTP request before its route: a reply answers it in place of the route (a
// queued reply stays queued), nothing lets the route answer. A peer's own checks, such as its
// authorization, go here.
using FakeGuard = std::function<std::optional<FakeReply>(const foundation::net::Request&)>;

struct FakeSocketScript {
  int refuse_status = 0;  // > 0: answer the upgrade with this status (401, 403, 500 ...)
  std::string refuse_body;
  std::vector<foundation::net::Message> on_open;  // sent as soon as a client is connected
  bool echo = false;                              // answer text and binary frames in kind
  // Frames to send back for each frame received (pings and pongs included).
  std::function<std::vector<foundation::net::Message>(const foundation::net::Message&)> on_message;
  foundation::net::WsOptions options;
  // Per upgrade request: a status > 0 refuses it with that status and `refuse_body`.
  std::function<int(const foundation::net::Request&)> refuse_for;
  // Per upgrade request: true leaves it unanswered until the server stops (a handshake that
  // never completes). Asked before `refuse_for`.
  std::function<bool(const foundation::net::Request&)> stall_for;
  // Per session: called with its upgrade request once it is accepted (before `on_open`), with
  // every frame it receives (after `on_message`), and once when it ends.
  std::function<void(const foundation::net::Request&, const foundation::net::WebSocket&)> on_accept;
  std::function<void(const foundation::net::WebSocket&, const foundation::net::Message&)> on_frame;
  std::function<void(const foundation::net::WebSocket&)> on_end;
};

// A request with the steady-clock instant it was read.
struct RecordedRequest {
  foundation::net::Request request;
  std::chrono::steady_clock::time_point arrived;
};

struct RecordedFrame {
  std::string path;
  foundation::net::Message message;
};

class FakeServer {
 public:
  struct Options {
    std::optional<foundation::net::ServerTls> tls;  // serve https:// and wss://
  };
  FakeServer();
  explicit FakeServer(Options options);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // "http://127.0.0.1:<port>" (https with TLS).
  [[nodiscard]] std::string base_url() const;
  // "ws://127.0.0.1:<port><path>" (wss with TLS).
  [[nodiscard]] std::string ws_url(std::string_view path) const;

  // The standing reply of METHOD PATH (a later call replaces it).
  void on(std::string method, std::string path, FakeReply reply);
  void on(std::string method, std::string path, FakeResponder responder);
  // The standing responder of every METHOD path starting with `prefix` that has no exact route
  // (the longest matching prefix wins).
  void on_prefix(std::string method, std::string prefix, FakeResponder responder);
  // A one-time reply, served before the standing one.
  void enqueue(std::string method, std::string path, FakeReply reply);
  // A WebSocket endpoint on PATH (GET upgrades).
  void on_socket(std::string path, FakeSocketScript script);
  // The guard of every HTTP request that is not a WebSocket endpoint's (a later call replaces it).
  void guard(FakeGuard guard);

  // Everything received so far, in arrival order.
  [[nodiscard]] std::vector<foundation::net::Request> requests() const;
  // The same with their arrival instants.
  [[nodiscard]] std::vector<RecordedRequest> recorded_requests() const;
  [[nodiscard]] std::vector<RecordedFrame> frames() const;
  [[nodiscard]] std::size_t connections_accepted() const;
  // Waits until at least `n` requests (frames) were recorded; false when `limit` passed first.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const;
  bool wait_for_frames(std::size_t n, std::chrono::milliseconds limit) const;
  bool wait_for_sockets(std::string_view path, std::size_t n,
                        std::chrono::milliseconds limit) const;

  // Queues `m` to every live session on PATH; yields how many took it.
  std::size_t push(std::string_view path, const foundation::net::Message& m);
  // Tears down every live session on PATH (no close frame).
  void drop_sockets(std::string_view path);
  [[nodiscard]] std::size_t live_sockets(std::string_view path) const;

  struct Shared;

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace testing::fakes
