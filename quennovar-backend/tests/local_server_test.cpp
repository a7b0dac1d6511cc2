// The launcher over real loopback sockets: the real Zerodha back end behind the front door, and
// small test back ends for what the Zerodha one does not have yet.
#include "quennovar-backend/src/api/local_server.h"

#include "foundation/src/json/json.h"
#include "foundation/src/net/http_client.h"
#include "foundation/src/net/router.h"
#include "foundation/src/net/websocket.h"
#include "quennovar-backend/src/adapters/dhan.h"
#include "quennovar-backend/src/adapters/fyers.h"
#include "quennovar-backend/src/adapters/kotak.h"
#include "quennovar-backend/src/adapters/zerodha.h"
#include "quennovar-backend/src/api/pipeline.h"
#include "testing/support/free_port.h"
#include "zerodha-backend/src/logging/logging.h"
#include "zerodha-backend/src/module_events/channel.h"
#include "zerodha-backend/tests/test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

namespace quennovar_backend::api {
namespace {

namespace net = foundation::net;
namespace rt = foundation::runtime;
namespace zb = zerodha_backend;
using adapters::BrokerAdapter;
using adapters::BrokerKind;
using adapters::BrokerRuntime;
using namespace std::chrono_literals;

// The fixture hands this token to each run it starts; send() repeats it in a header and socket()
// in the query string.
const std::string kServerToken = "c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00";

// A parse failure is recorded without ending the test, and the null JSON returned in its place
// lets the caller's comparison fail normally instead of reading an empty result.
nlohmann::json parse_body(std::string_view text) {
  auto v = foundation::json::parse(text);
  if (!v) ADD_FAILURE() << v.error().message << " in " << text;
  return v ? *v : nlohmann::json();
}

// True when a TCP connection to 127.0.0.1:`port` is refused (nothing listens there).
bool connection_refused(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Without a descriptor nothing was learnt about the port, so the answer is "not refused".
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Any connect error counts as refused. The result is stored before the descriptor is closed.
  const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
  ::close(fd);
  return refused;
}

using testing_support::free_port;

// What a capturing adapter saw of the runtime it handed over.
struct Captured {
  // Guards the fields below: start() fills them on the runtime while the test body reads them from
  // its own thread.
  std::mutex mu;
  adapters::EventSender market;
  adapters::EventSender trading;
  // Empty until an inner start() has succeeded, so a test that finds it set also knows the broker
  // came up.
  std::optional<rt::CancellationToken> broker_token;
};

// Starts `inner` and keeps a note of the runtime's streams and token; can hold the trading
// snapshot back until released.
class CapturingAdapter final : public BrokerAdapter {
 public:
  // Without `hold_trading` the inner snapshot provider is passed on untouched and the adapter only
  // records.
  CapturingAdapter(std::unique_ptr<BrokerAdapter> inner, std::shared_ptr<Captured> out,
                   std::optional<rt::watch::Receiver<bool>> hold_trading = std::nullopt)
      : inner_(std::move(inner)), out_(std::move(out)), hold_(std::move(hold_trading)) {}
  BrokerKind kind() const override { return inner_->kind(); }
  std::optional<std::uint16_t> callback_port() const override { return inner_->callback_port(); }
  rt::Task<std::expected<BrokerRuntime, std::string>> start(adapters::ShutdownHandle h) override {
    // A failed start goes back to the server unchanged, with nothing captured and nothing wrapped.
    auto started = co_await inner_->start(std::move(h));
    if (started) {
      std::lock_guard lk(out_->mu);
      out_->market = started->market_events;
      out_->trading = started->trading_events;
      out_->broker_token = started->token;
      if (hold_) {
        // The init-capture copies the inner provider before the assignment replaces it. Capturing
        // a reference to the field instead would make the wrapper call itself.
        started->snapshot_provider = [inner = started->snapshot_provider,
                                      hold = *hold_](std::uint8_t channel) {
          // The lambda is no coroutine itself: it passes its captures by value to a static one,
          // whose frame then owns copies. The waiting task therefore does not depend on the
          // lambda, or on this adapter, staying alive.
          return held_snapshot(inner, hold, channel);
        };
      }
    }
    co_return started;
  }

 private:
  static rt::Task<std::vector<nlohmann::json>> held_snapshot(adapters::SnapshotProvider inner,
                                                             rt::watch::Receiver<bool> hold,
                                                             std::uint8_t channel) {
    if (channel == adapters::kTradingChannel) {
      // The value is read again after each change, so the wait ends on true and not on just any
      // update. An error from changed() also ends it, and the snapshot is then taken rather than
      // held for good.
      while (hold.borrow() == false) {
        auto changed = co_await hold.changed();
        if (!changed) break;
      }
    }
    co_return co_await inner(channel);
  }

  std::unique_ptr<BrokerAdapter> inner_;
  std::shared_ptr<Captured> out_;
  std::optional<rt::watch::Receiver<bool>> hold_;
};

// A small back end of any kind, with a slow route and the Fyers callback route.
struct TestBroker {
  // Guards what the route handlers and the worker write. `main_port` is atomic because the worker
  // reads it before taking the lock, and `background` is set in start(), before the runtime is
  // handed to the server.
  std::mutex mu;
  // Method and full target with the query, such as "GET
  // /api/auth/fyers/callback?auth_code=a&state=s", so a test can see that the listener passed both
  // on intact.
  std::vector<std::string> callback_targets;
  // Steady-clock times, so comparing this one with `broker_cancelled_at` gives the true order even
  // if the wall clock is adjusted.
  std::optional<std::chrono::steady_clock::time_point> slow_done_at;
  std::optional<std::chrono::steady_clock::time_point> broker_cancelled_at;
  // The main port, set by the test once serving; whether it refused connections by the time
  // the broker was told to stop.
  std::atomic<std::uint16_t> main_port{0};
  // Stays empty when the worker found `main_port` still 0, which keeps "not checked" apart from
  // "checked and still open".
  std::optional<bool> main_refused_at_stop;
  // Lets a test join the background task after the run has ended and see that it was aborted, not
  // left running.
  rt::JoinHandle<void> background;
};

// Stands in for any broker kind without a network. Its start() builds two routes, silent event
// streams, an empty snapshot and two tasks: one that obeys the stop token and one that ignores it.
// Together they let a test observe both halves of a shutdown.
class TestAdapter final : public BrokerAdapter {
 public:
  TestAdapter(BrokerKind kind, std::optional<std::uint16_t> port, std::shared_ptr<TestBroker> b,
              rt::Duration start_delay = 0ms)
      : kind_(kind), port_(port), b_(std::move(b)), delay_(start_delay) {}
  BrokerKind kind() const override { return kind_; }
  std::optional<std::uint16_t> callback_port() const override { return port_; }
  rt::Task<std::expected<BrokerRuntime, std::string>> start(adapters::ShutdownHandle) override {
    // The delay comes before anything is built, so the server has no runtime to serve during it.
    // With 100ms a test can send a request while the broker is still starting.
    co_await rt::sleep(delay_);
    auto ex = co_await rt::asio::this_coro::executor;
    // The handlers and tasks capture this shared pointer and not `this`, so they stay valid after
    // the adapter is gone.
    auto b = b_;
    net::Router router;
    // At 300ms the handler is long enough for a stop to arrive while the request is in flight.
    router.get("/slow", [b](net::Request) -> rt::Task<net::Response> {
      co_await rt::sleep(300ms);
      {
        // Locked after the sleep and released before the reply, so the mutex is not held across a
        // suspension.
        std::lock_guard lk(b->mu);
        b->slow_done_at = std::chrono::steady_clock::now();
      }
      co_return net::Response::json(200, nlohmann::json{{"slow", true}});
    });
    // Registered for any method, because the callback listener is tested with both GET and POST.
    router.any("/api/auth/fyers/callback", [b](net::Request r) -> rt::Task<net::Response> {
      std::lock_guard lk(b->mu);
      b->callback_targets.push_back(r.method + " " + r.target());
      co_return net::Response::json(200, nlohmann::json{{"success", true}});
    });
    BrokerRuntime runtime;
    runtime.router = router.handler();
    // Only the sending halves are kept. This adapter publishes nothing itself, so the small
    // capacity of 16 is enough.
    runtime.market_events = rt::broadcast::channel<adapters::Envelope>(16).first;
    runtime.trading_events = rt::broadcast::channel<adapters::Envelope>(16).first;
    runtime.snapshot_provider = [](std::uint8_t) -> rt::Task<std::vector<nlohmann::json>> {
      // The coroutine lambda captures nothing, so calling it on the spot leaves its task with no
      // reference to a destroyed closure.
      return []() -> rt::Task<std::vector<nlohmann::json>> {
        co_return std::vector<nlohmann::json>{};
      }();
    };
    rt::CancellationToken token;
    // The runtime and the worker hold copies of one token, so cancelling the runtime's copy wakes
    // the worker.
    runtime.token = token;
    // The background task never looks at the token: the stop aborts it at its deadline.
    runtime.stop_deadline = 200ms;
    (void)runtime.tasks.spawn(ex, "worker", [b, token]() -> rt::Task<void> {
      co_await token.cancelled();
      // The port is probed at the moment of cancellation and before the lock is taken, so the
      // blocking connect does not hold up a handler that needs the mutex.
      const auto port = b->main_port.load();
      const std::optional<bool> refused =
          port ? std::optional<bool>(connection_refused(port)) : std::nullopt;
      std::lock_guard lk(b->mu);
      b->broker_cancelled_at = std::chrono::steady_clock::now();
      b->main_refused_at_stop = refused;
    });
    // An hour outlasts any test here, so if this task ends during one, it was aborted.
    b->background = *runtime.tasks.spawn(
        ex, "background", []() -> rt::Task<void> { co_await rt::sleep(std::chrono::hours(1)); });
    co_return runtime;
  }

 private:
  BrokerKind kind_;
  std::optional<std::uint16_t> port_;
  std::shared_ptr<TestBroker> b_;
  rt::Duration delay_;
};

// Each test gets its own runtime, data directory and token. The server runs as a task on the
// runtime while the test thread drives it through block_on(), so the helpers here belong on the
// test thread and not inside a coroutine. The usual order is start(), requests, cancel_.cancel(),
// finish().
class LocalServerTest : public ::testing::Test {
 protected:
  using Result = std::expected<void, std::string>;

  // The desktop shell sets the process-wide logging up before any back end starts.
  void SetUp() override { (void)zb::testing::global_logs_dir(); }

  void TearDown() override {
    // Cancelling must come first, or the join would wait for a server nobody told to stop. This
    // also covers tests that left early through a failed ASSERT; valid() covers those that failed
    // before start() set `run_`.
    cancel_.cancel();
    if (run_.valid()) (void)runtime_.block_on(run_.join());
  }

  zb::app::ZerodhaSettings zerodha_settings() {
    zb::app::ZerodhaSettings s;
    s.interest_rate = 0.06;
    s.login_redirect_url = "http://127.0.0.1:3000/api/auth/kite/callback";
    // Everything the back end stores goes under the fixture's temporary directory, so runs do not
    // share sessions.
    s.data_dir = data_.path() / "zerodha";
    s.session_dir = s.data_dir / "sessions";
    std::filesystem::create_directories(s.session_dir);
    s.bind_address = {"127.0.0.1", port_};
    return s;
  }

  // Zerodha services whose worker keeps the back end's state for the test.
  zb::lib::BackendServices zerodha_services() {
    zb::lib::BackendServices services;
    // Nothing here may reach the real Kite: a loopback port where nobody listens.
    services.kite_endpoints = {"http://127.0.0.1:1", "http://127.0.0.1:1", "ws://127.0.0.1:1"};
    // The lambda keeps `this`, so the run has to end before the fixture is destroyed; the join in
    // TearDown() sees to that. The stored state is what zerodha_state() waits for.
    services.workers = [this](zb::app::ZerodhaState state) -> rt::Task<void> {
      {
        std::lock_guard lk(mu_);
        state_ = state;
      }
      co_await state.token.cancelled();
      // Reached only when the worker resumes after cancellation. A worker that was aborted, or one
      // that never started, leaves the flag false.
      zerodha_worker_ended_ = true;
    };
    return services;
  }

  std::unique_ptr<BrokerAdapter> zerodha_adapter() {
    return std::make_unique<adapters::ZerodhaAdapter>(zerodha_settings(), zerodha_services());
  }

  // Port 0 lets the system pick a free port, and binding here, before the server task exists,
  // means `port_` is known at once and early clients can already connect. To start again within a
  // test, finish() the old run first and replace `cancel_` if it was cancelled, since `run_` and
  // `port_` are overwritten.
  void start(std::unique_ptr<BrokerAdapter> adapter, LocalServerOptions options = {}) {
    auto listener = net::Listener::bind(runtime_.executor(), "127.0.0.1", 0);
    ASSERT_TRUE(listener) << listener.error().message;
    port_ = listener->port();
    run_ = rt::spawn(
        runtime_.executor(),
        run_local_server(*listener, kServerToken, std::move(adapter), cancel_, std::move(options)));
  }

  // value() expects the task to have run to its end, so this suits runs that return a result. A
  // test that aborts the run joins `run_` itself and inspects the error.
  Result finish() { return runtime_.block_on(run_.join()).value(); }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Pass false for `with_token` to send the request exactly as built, as the refusal and
  // callback-listener checks need. The 10s limit turns a hung server into an error result instead
  // of a stuck test.
  std::expected<net::HttpResponse, net::HttpError> send(net::HttpRequest request,
                                                        bool with_token = true) {
    if (with_token) request.header("x-halvex-session", kServerToken);
    request.timeout = 10s;
    return runtime_.block_on(client_.send(std::move(request)));
  }
  std::expected<net::HttpResponse, net::HttpError> get(std::string path, bool with_token = true) {
    return send(net::HttpRequest::get(base() + path), with_token);
  }

  // WebSocket paths take the token from the query, unlike API paths, where `?session=` earns a
  // 401. A failed connection is recorded and yields an empty socket.
  net::WebSocket socket(std::string_view path) {
    auto ws =
        runtime_.block_on(net::connect_websocket("ws://127.0.0.1:" + std::to_string(port_) +
                                                 std::string(path) + "?session=" + kServerToken));
    if (!ws) ADD_FAILURE() << "connect: " << ws.error().message;
    return ws ? *ws : net::WebSocket();
  }

  // Returns one of three things: the parsed JSON of the next text frame, the string "closed" for a
  // close frame, or null after a timeout or receive error, which is also recorded as a failure.
  // Other frame kinds are skipped, and each one restarts the 5s wait.
  nlohmann::json next_event(const net::WebSocket& ws) {
    for (;;) {
      auto frame = runtime_.block_on(rt::timeout(5s, ws.receive()));
      // Two layers can fail: the outer one is the timeout, the inner one the receive itself.
      if (!frame || !*frame) {
        ADD_FAILURE() << "no event";
        return nullptr;
      }
      if ((*frame)->kind == net::FrameKind::Close) return "closed";
      if ((*frame)->kind != net::FrameKind::Text) continue;
      return parse_body((*frame)->data);
    }
  }

  // Polls up to 500 times at 5ms, about 2.5 seconds, because the worker stores the state from a
  // runtime thread some time after start() returns. The caller gets a copy, and nullopt if the
  // worker never ran.
  std::optional<zb::app::ZerodhaState> zerodha_state() {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lk(mu_);
        if (state_) return state_;
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  // Declared first and so destroyed last: the directory is still there while the runtime below is
  // torn down.
  zb::testing::TempDir data_;
  rt::Runtime runtime_{3};
  rt::CancellationToken cancel_;
  rt::JoinHandle<Result> run_;
  std::uint16_t port_ = 0;
  // Environment proxies are ignored so that loopback requests go straight to the server under
  // test.
  net::HttpClient client_ = *net::HttpClient::create({.use_environment_proxy = false});
  // Guards `state_`, which the worker writes and the test thread reads.
  std::mutex mu_;
  std::optional<zb::app::ZerodhaState> state_;
  std::atomic<bool> zerodha_worker_ended_{false};
};

const char* kServerLeg =
    R"({"exchange":"NFO","instrument_token":501,"transaction_type":"BUY","product":"NRML",)"
    R"("order_type":"MARKET","quantity":75})";

// An order body of exactly `size` bytes: one valid leg and padding.
std::string order_body_of_size(std::size_t size) {
  // The head is 139 bytes and the closing quote and brace take 2, so a size of 1,000 gets 859
  // padding characters. `size` must be at least 141, or the unsigned subtraction wraps round.
  std::string head = R"({"orders":[)" + std::string(kServerLeg) + R"(],"pad":")";
  std::string body = head + std::string(size - head.size() - 2, 'x') + "\"}";
  return body;
}

// Walks one server from the outside in: token check, capabilities, preflight, the broker's own
// origin guard, order-body checks and the callback listener, then a clean stop.
TEST_F(LocalServerTest, ZerodhaBehindTheGateServesHealthCapabilitiesAndRefusals) {
  // A free port replaces the default 3000, so the test does not depend on that port being
  // available.
  const auto callback = free_port(runtime_.executor());
  start(zerodha_adapter(), {.kite_callback_port = callback});

  auto health = get("/health");
  ASSERT_TRUE(health) << health.error().message;
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(parse_body(health->body), parse_body(R"({"success":true})"));

  // No token, a wrong token, the token in the query of an API path.
  for (auto [path, token] :
       {std::pair<std::string, bool>{"/health", false},
        std::pair<std::string, bool>{"/health?session=" + kServerToken, false}}) {
    // Neither request gets the header from send(). The second one carries the right token in its
    // query and must still be refused.
    auto refused = get(path, token);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401) << path;
    EXPECT_TRUE(refused->body.empty());
    EXPECT_FALSE(refused->headers.contains("Access-Control-Allow-Origin"));
  }
  auto wrong =
      send(net::HttpRequest::get(base() + "/health").header("x-halvex-session", "x"), false);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);

  auto caps = get("/api/capabilities");
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->status, 200);
  EXPECT_EQ(parse_body(caps->body),
            parse_body(R"({"order_execution":true,"automation":true,"charts":true,)"
                       R"("updates_enabled":false})"));

  // Browsers do not put custom headers on a preflight, so it has to be answered without the token;
  // hence the false passed to send().
  net::HttpRequest preflight;
  preflight.method = "OPTIONS";
  preflight.url = base() + "/api/trading/orders";
  preflight.header("Origin", "http://127.0.0.1:3001")
      .header("Access-Control-Request-Method", "POST");
  auto pre = send(std::move(preflight), false);
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 200);
  EXPECT_EQ(pre->headers.get("Access-Control-Allow-Origin"), "http://127.0.0.1:3001");
  EXPECT_EQ(pre->headers.get("Access-Control-Allow-Methods"), "GET,POST,PUT,DELETE,OPTIONS");

  // The back end's own guard still stands behind the front door.
  auto foreign =
      send(net::HttpRequest::get(base() + "/health").header("Origin", "https://evil.example"));
  ASSERT_TRUE(foreign);
  // send() added the valid token, so the request passed the gate and the 403 is about its origin.
  // A missing token would give 401.
  EXPECT_EQ(foreign->status, 403);

  // /api/session reaches the Kite status route and comes back shaped.
  auto session = get("/api/session?x=1");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->status, 200);
  auto body = parse_body(session->body);
  EXPECT_EQ(body["success"], true);
  EXPECT_EQ(body["broker"], "zerodha");
  // The test settings contain no API credentials, so the shaped reply must report neither
  // credentials nor a login.
  EXPECT_EQ(body["credentials_configured"], false);
  EXPECT_EQ(body["logged_in"], false);

  // Order bodies: the account check, the 2 MiB cap (read by the server from the head), and the
  // gate before any body is read.
  auto with_client =
      send(net::HttpRequest::post(base() + "/api/trading/orders")
               .json_text(R"({"client_id":"AB1","orders":[)" + std::string(kServerLeg) + "]}"));
  ASSERT_TRUE(with_client);
  // The leg itself is valid; naming a `client_id` in the body is what gets the order refused.
  EXPECT_EQ(with_client->status, 400);
  EXPECT_EQ(parse_body(with_client->body)["error"], "Orders use the authenticated client account.");

  // This body and the next differ by a single byte on either side of the limit: exactly
  // kMaxOrderBodyBytes goes through, one more is refused.
  auto at_cap = send(net::HttpRequest::post(base() + "/api/trading/orders")
                         .json_text(order_body_of_size(kMaxOrderBodyBytes)));
  ASSERT_TRUE(at_cap) << at_cap.error().message;
  EXPECT_NE(at_cap->status, 400);  // read, checked and forwarded to the batch route
  // The batch route refuses the padding field in its own words, which need not be JSON.
  EXPECT_EQ(at_cap->body.find("The order request is too large."), std::string::npos);

  auto over_cap = send(net::HttpRequest::post(base() + "/api/trading/orders")
                           .header("Origin", "http://localhost:3001")
                           .json_text(order_body_of_size(kMaxOrderBodyBytes + 1)));
  ASSERT_TRUE(over_cap) << over_cap.error().message;
  EXPECT_EQ(over_cap->status, 400);
  EXPECT_EQ(parse_body(over_cap->body),
            parse_body(R"({"success":false,"error":"The order request is too large."})"));
  // The refusal still carries the CORS header; without it a browser page could not read the error
  // text.
  EXPECT_EQ(over_cap->headers.get("Access-Control-Allow-Origin"), "http://localhost:3001");

  auto anonymous = send(net::HttpRequest::post(base() + "/api/trading/orders")
                            .json_text(order_body_of_size(3 * 1024 * 1024)),
                        false);
  ASSERT_TRUE(anonymous) << anonymous.error().message;
  // The body is over the cap too, so a 401 rather than the size error shows that the token is
  // checked first.
  EXPECT_EQ(anonymous->status, 401);

  // The login-callback listener: one path, no token, straight to the Kite routes.
  auto cb = send(net::HttpRequest::get("http://127.0.0.1:" + std::to_string(callback) +
                                       "/api/auth/kite/callback?request_token=x&status=success"),
                 false);
  ASSERT_TRUE(cb) << cb.error().message;
  // With Kite unreachable the login cannot succeed, so the test only rules out the gate's 401 and
  // a missing route's 404.
  EXPECT_NE(cb->status, 401);
  EXPECT_NE(cb->status, 404);
  auto cb_other = send(
      net::HttpRequest::get("http://127.0.0.1:" + std::to_string(callback) + "/health"), false);
  ASSERT_TRUE(cb_other);
  EXPECT_EQ(cb_other->status, 404);
  auto main_cb = get("/api/auth/kite/callback?request_token=x", false);
  ASSERT_TRUE(main_cb);
  // The same path without a token is refused on the main port: the exemption belongs to the
  // callback listener alone.
  EXPECT_EQ(main_cb->status, 401);

  cancel_.cancel();
  EXPECT_TRUE(finish());
  EXPECT_TRUE(zerodha_worker_ended_);
  EXPECT_FALSE(get("/health"));  // the main listener is closed
  // Binding the port again proves that the listener was really released when the run returned.
  auto rebound = net::Listener::bind(runtime_.executor(), "127.0.0.1", callback);
  EXPECT_TRUE(rebound) << "the callback listener is still bound";
}

// Follows the event streams from broker to socket: the opening snapshot, the filter on old events,
// a client that lags too far, and the close on stop.
TEST_F(LocalServerTest, ZerodhaStreamsReachClientsWithSnapshotsWatermarkAndStop) {
  auto captured = std::make_shared<Captured>();
  // True while trading snapshots may be taken; the slow client below is held back before its own.
  auto [snapshots_flow, snapshots_flow_rx] = rt::watch::channel(true);
  start(std::make_unique<CapturingAdapter>(zerodha_adapter(), captured, snapshots_flow_rx),
        {.kite_callback_port = free_port(runtime_.executor())});

  auto trading = socket("/ws/trading");
  std::vector<std::string> names;
  // Exactly five events are read, so the next one on this socket is a live event and not a
  // leftover of the opening sequence.
  for (int i = 0; i < 5; ++i) names.push_back(next_event(trading)["event"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"connection_status", "orders_snapshot", "position",
                                             "sync_status", "heartbeat"}));

  // Trading events published by the back end's modules: stale ones are dropped.
  auto state = zerodha_state();
  ASSERT_TRUE(state);
  // The two fixed clocks stamp events far before and far after the snapshot, so the outcome does
  // not hang on the real time.
  rt::ManualClock past(foundation::time::parse_rfc3339("2000-01-01T00:00:00Z").value());
  rt::ManualClock future(foundation::time::parse_rfc3339("2100-01-01T00:00:00Z").value());
  zb::module_events::publish_event(state->trading_events, "order", {{"order_id", "old"}}, past);
  zb::module_events::publish_event(state->trading_events, "notification", {{"n", 1}}, past);
  zb::module_events::publish_event(state->trading_events, "order", {{"order_id", "new"}}, future);
  // The old order was sent first, so finding the notification here shows the order was dropped,
  // with no need to wait for an absence. The notification bears the same old stamp and still
  // arrives, so the filter does not apply to it.
  auto first = next_event(trading);
  EXPECT_EQ(first["event"], "notification");
  auto second = next_event(trading);
  EXPECT_EQ(second["event"], "order");
  EXPECT_EQ(second["data"]["order_id"], "new");

  auto market = socket("/ws/market");
  EXPECT_EQ(next_event(market)["event"], "connection_status");
  EXPECT_EQ(next_event(market)["event"], "heartbeat");

  // A client that falls more than the trading stream's 4,096 events behind.
  snapshots_flow.send(false);
  // This client's trading snapshot is held back, so it cannot drain its queue while events pile
  // up.
  auto slow = socket("/ws/trading");
  adapters::EventSender hub_trading;
  {
    std::lock_guard lk(captured->mu);
    hub_trading = captured->trading;
  }
  // Waits up to about a second for the second subscriber, the first being the `trading` socket.
  // Events sent before it subscribes would not count towards its backlog.
  for (int i = 0; i < 200 && hub_trading.receiver_count() < 2; ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(hub_trading.receiver_count(), 2u);
  // One immutable message is shared by the 4,200 sends instead of being built each time.
  auto tick =
      std::make_shared<const nlohmann::json>(nlohmann::json{{"event", "order"}, {"data", {}}});
  // 4,200 sends exceed the 4,096 the stream holds by 104, so the held client has lost events by
  // the time it may read. The release has to come after the loop, or the client could keep pace.
  for (int i = 0; i < 4200; ++i) (void)hub_trading.send(tick);
  snapshots_flow.send(true);
  std::vector<std::string> seen;
  for (;;) {
    auto e = next_event(slow);
    if (e.is_null()) break;
    // This check must come before the event name is read, because indexing a JSON string by key
    // throws.
    if (e == "closed") {
      seen.push_back("closed");
      break;
    }
    seen.push_back(e["event"].get<std::string>());
  }
  // The client still gets its full snapshot, then the resync notice and the close, with none of
  // the queued orders in between.
  EXPECT_EQ(seen, (std::vector<std::string>{"connection_status", "orders_snapshot", "position",
                                            "sync_status", "resync_required", "closed"}));

  // Stopping closes the live sockets, both listeners, then the broker.
  cancel_.cancel();
  EXPECT_EQ(next_event(market), "closed");
  EXPECT_TRUE(finish());
  EXPECT_TRUE(zerodha_worker_ended_);
  std::lock_guard lk(captured->mu);
  ASSERT_TRUE(captured->broker_token);
  EXPECT_TRUE(captured->broker_token->is_cancelled());
}

// The broker starts before the callback port is bound, so a bind failure must also undo the start.
TEST_F(LocalServerTest, AnOccupiedCallbackPortStopsTheBrokerUnserved) {
  auto occupied = net::Listener::bind(runtime_.executor(), "127.0.0.1", 0);
  ASSERT_TRUE(occupied);
  start(zerodha_adapter(), {.kite_callback_port = occupied->port()});
  auto result = finish();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Kite login callback port " + std::to_string(occupied->port()) +
                                " is occupied. Close the application using that port and retry.");
  // The flag needs both a started worker and a cancelled token, so it shows the broker was up and
  // then stopped in order.
  EXPECT_TRUE(zerodha_worker_ended_);
  EXPECT_FALSE(get("/health"));
}

// The application's callback port: 3000 on loopback, held here (or by another program).
TEST_F(LocalServerTest, AnOccupiedKitePort3000EndsTheRunWithItsText) {
  // The bind result is deliberately not asserted: if it fails because the port is taken already,
  // the port is occupied all the same.
  auto holder = net::Listener::bind(runtime_.executor(), "127.0.0.1", adapters::kKiteCallbackPort);
  // With default options no override is given, so the callback port is the adapter's own.
  start(zerodha_adapter());
  auto result = finish();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Kite login callback port 3000 is occupied. Close the application using that port and "
            "retry.");
  EXPECT_TRUE(zerodha_worker_ended_);
  EXPECT_TRUE(connection_refused(port_));
}

TEST_F(LocalServerTest, AFailedStartReturnsItsTextAndBindsNothing) {
  // Occupying the callback port settles the order of steps: if the server bound it before starting
  // the broker, the run would report the occupied port and not the folder error.
  auto occupied = net::Listener::bind(runtime_.executor(), "127.0.0.1", 0);
  ASSERT_TRUE(occupied);
  const std::string redirect =
      "http://127.0.0.1:" + std::to_string(occupied->port()) + "/api/auth/fyers/callback";
  // The Fyers back end's own start failure: its account folder would lie under a file.
  const auto fyers_file =
      std::filesystem::temp_directory_path() / ("local-server-fyers-" + std::to_string(::getpid()));
  // A regular file in the middle of the path makes creating the folder fail whatever the user's
  // permissions. The process id keeps parallel test runs apart.
  std::ofstream(fyers_file) << "x";
  fyers_backend::lib::FyersSettings fyers;
  fyers.client_id = "XY01234";
  fyers.redirect_uri = redirect;
  fyers.account_dir = fyers_file / "accounts" / fyers.client_id;
  start(adapters::make_fyers_adapter(std::move(fyers), nullptr));
  auto result = finish();
  // Removed before the assertions, so a failing test leaves no file behind.
  std::filesystem::remove(fyers_file);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Unable to create Fyers data directory");
  EXPECT_FALSE(get("/health"));

  // The Dhan back end's own start failure: its data folder would lie under a file.
  cancel_ = rt::CancellationToken();
  const auto file =
      std::filesystem::temp_directory_path() / ("local-server-dhan-" + std::to_string(::getpid()));
  std::ofstream(file) << "x";
  dhan_backend::lib::DhanSettings settings;
  settings.client_id = "1000000001";
  settings.data_dir = file / "accounts" / settings.client_id;
  // A second run in the same test is fine here because finish() has already joined the first.
  start(adapters::make_dhan_adapter(std::move(settings), nullptr));
  auto dhan = finish();
  std::filesystem::remove(file);
  ASSERT_FALSE(dhan);
  EXPECT_EQ(dhan.error(), "Unable to create Dhan data directory");
  EXPECT_FALSE(get("/health"));
}

// Shows both sides of the exemption: the callback listener forwards its path with no token,
// whatever the method, and nothing else, while the main port still asks for the token.
TEST_F(LocalServerTest, FyersCallbackListenerPassesItsOnePathUngated) {
  auto broker = std::make_shared<TestBroker>();
  const auto callback = free_port(runtime_.executor());
  start(std::make_unique<TestAdapter>(BrokerKind::Fyers, callback, broker));
  ASSERT_TRUE(get("/api/capabilities"));  // serving: the callback listener is bound by now
  const std::string cb = "http://127.0.0.1:" + std::to_string(callback);
  auto got =
      send(net::HttpRequest::get(cb + "/api/auth/fyers/callback?auth_code=a&state=s"), false);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status, 200);
  auto posted = send(net::HttpRequest::post(cb + "/api/auth/fyers/callback"), false);
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200);
  auto kite = send(net::HttpRequest::get(cb + "/api/auth/kite/callback"), false);
  ASSERT_TRUE(kite);
  EXPECT_EQ(kite->status, 404);
  auto main = get("/api/auth/fyers/callback?auth_code=a", false);
  ASSERT_TRUE(main);
  EXPECT_EQ(main->status, 401);
  std::lock_guard lk(broker->mu);
  // Exactly two entries: the request answered with 404 and the one answered with 401 did not reach
  // the broker.
  EXPECT_EQ(broker->callback_targets,
            (std::vector<std::string>{"GET /api/auth/fyers/callback?auth_code=a&state=s",
                                      "POST /api/auth/fyers/callback"}));
}

// Checks the stop sequence by its timing: requests in flight finish, the main listener closes, the
// broker is told to stop, and what ignores that is aborted.
TEST_F(LocalServerTest, StoppingLetsRequestsInFlightFinishBeforeTheBrokerStops) {
  auto broker = std::make_shared<TestBroker>();
  // Requests that arrive while the back end starts wait in the listener's backlog.
  start(std::make_unique<TestAdapter>(BrokerKind::Dhan, std::nullopt, broker, 100ms));
  auto early = get("/api/capabilities");
  ASSERT_TRUE(early) << early.error().message;
  EXPECT_EQ(early->status, 200);
  // Set only once a request has been served; the worker takes 0 to mean there is nothing to probe.
  broker->main_port = port_;

  // Spawned on the runtime rather than sent with get(), which would block this thread until the
  // reply and leave no moment to cancel in between.
  auto slow = rt::spawn(runtime_.executor(), [this]() {
    return client_.send(
        net::HttpRequest::get(base() + "/slow").header("x-halvex-session", kServerToken));
  });
  // Gives the request time to reach its handler. Of the handler's 300ms about 200ms are then left,
  // so the stop falls inside it.
  std::this_thread::sleep_for(100ms);
  cancel_.cancel();
  // Two outcomes are accepted: no connection at all, or a 503 if the server still took it.
  auto late = get("/api/capabilities");
  if (late) {
    EXPECT_EQ(late->status, 503);  // accepted before the stop took hold
  }

  auto slow_reply = runtime_.block_on(slow.join());
  // The first check covers the spawned task, the second the HTTP exchange.
  ASSERT_TRUE(slow_reply && *slow_reply);
  EXPECT_EQ((*slow_reply)->status, 200);
  EXPECT_TRUE(finish());

  std::lock_guard lk(broker->mu);
  ASSERT_TRUE(broker->slow_done_at && broker->broker_cancelled_at);
  EXPECT_LE(*broker->slow_done_at, *broker->broker_cancelled_at);
  // The main listener was closed before the broker was told to stop.
  EXPECT_EQ(broker->main_refused_at_stop, true);
  // This task ignores the token, so a cancelled join error shows that it was aborted once the
  // 200ms stop deadline had passed.
  auto background = runtime_.block_on(broker->background.join());
  ASSERT_FALSE(background);
  EXPECT_TRUE(background.error().cancelled());
}

// A request sent on an open keep-alive connection once the stop has begun gets the 503 and
// `Connection: close`, never a reset; every round is a fresh run.
TEST_F(LocalServerTest, ARequestOnAKeptAliveConnectionWhileStoppingGetsThe503) {
  for (int round = 0; round < 4; ++round) {
    auto broker = std::make_shared<TestBroker>();
    // The previous round cancelled its token, and a run given that one would begin already
    // stopped.
    cancel_ = rt::CancellationToken();
    start(std::make_unique<TestAdapter>(BrokerKind::Dhan, std::nullopt, broker));
    // A raw socket keeps both requests on one connection and shows the reply bytes as they were
    // sent.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // HTTP/1.1 keeps connections open by default, so no Connection header is needed for the reuse.
    const std::string request =
        "GET /api/capabilities HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "x-halvex-session: " +
        kServerToken + "\r\n\r\n";
    // Reads until `done` says the text is complete or the peer closes.
    auto read_reply = [fd](auto done) {
      std::string out;
      char buf[4096];
      // `done` is asked before each read, so a complete reply does not lead to another recv() that
      // would block on the open connection.
      while (!done(out)) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
      }
      return out;
    };
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the whole
    // test process.
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    const std::string first = read_reply([](const std::string& text) {
      const auto head_end = text.find("\r\n\r\n");
      const auto length_at = text.find("Content-Length: ");
      // Waiting for the end of the head also ensures that the length digits have arrived in full.
      if (head_end == std::string::npos || length_at == std::string::npos) return false;
      // 16 is the length of "Content-Length: ". With the head ending at offset 100 and a length of
      // 20, the reply is complete at 100 + 4 + 20 = 124 bytes.
      const auto length = std::stoul(text.substr(length_at + 16));
      return text.size() >= head_end + 4 + length;
    });
    ASSERT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
    // If the server had announced a close here, the second request would not be testing a
    // kept-alive connection.
    ASSERT_EQ(first.find("Connection: close"), std::string::npos) << first;

    cancel_.cancel();
    std::this_thread::sleep_for(20ms);  // the stop has taken hold
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    // Reads until the peer closes, so the server must not only announce the close but carry it
    // out.
    const std::string second = read_reply([](const std::string&) { return false; });
    ::close(fd);
    EXPECT_TRUE(second.starts_with("HTTP/1.1 503 Service Unavailable\r\n"))
        << round << ": " << second;
    EXPECT_NE(second.find("Connection: close\r\n"), std::string::npos) << second;
    EXPECT_NE(second.find("The active broker is stopping."), std::string::npos) << second;
    // Ends this round's run before the next start() overwrites `run_`.
    EXPECT_TRUE(finish());
  }
}

// Covers a run that is dropped instead of stopped: the broker's token and its tasks must still be
// released.
TEST_F(LocalServerTest, DroppingTheRunReleasesTheBroker) {
  auto broker = std::make_shared<TestBroker>();
  auto captured = std::make_shared<Captured>();
  start(std::make_unique<CapturingAdapter>(
      std::make_unique<TestAdapter>(BrokerKind::Kotak, std::nullopt, broker), captured));
  // Waits until the server is serving; an abort before the broker had started would leave nothing
  // captured to check.
  auto up = get("/api/capabilities");
  ASSERT_TRUE(up);
  run_.abort();
  auto ended = runtime_.block_on(run_.join());
  EXPECT_FALSE(ended);
  // The test does not cancel this token itself, so the aborted run did.
  EXPECT_TRUE(cancel_.is_cancelled());
  std::lock_guard lk(captured->mu);
  ASSERT_TRUE(captured->broker_token);
  EXPECT_TRUE(captured->broker_token->is_cancelled());
  auto background = runtime_.block_on(broker->background.join());
  ASSERT_FALSE(background);
  EXPECT_TRUE(background.error().cancelled());
}

TEST(Adapters, FyersCallbackPortFromTheRedirectUri) {
  struct Case {
    std::string uri;
    std::optional<std::uint16_t> port;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:3000/api/auth/fyers/callback", 3000},
      {"http://127.0.0.1:8081/api/auth/fyers/callback?x=1", 8081},
      {"http://127.0.0.1/api/auth/fyers/callback", std::nullopt},
      {"http://127.0.0.1:80/api/auth/fyers/callback", 80},
      {"http://[::1]:5000/cb", 5000},
      {"http://[::1]/cb", std::nullopt},
      {"http://user:pw@127.0.0.1:4000/cb", 4000},
      {"not a url", std::nullopt},
      {"http://127.0.0.1:99999/cb", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(adapters::fyers_callback_port(c.uri), c.port) << c.uri;
  fyers_backend::lib::FyersSettings fyers;
  fyers.redirect_uri = "http://127.0.0.1:3000/x";
  // The kind and callback port are known from the settings alone, so the adapters are queried
  // without being started.
  const auto adapter = adapters::make_fyers_adapter(std::move(fyers), nullptr);
  EXPECT_EQ(adapter->kind(), BrokerKind::Fyers);
  EXPECT_EQ(adapter->callback_port(), 3000);
  EXPECT_EQ(adapters::make_kotak_adapter({}, nullptr)->kind(), BrokerKind::Kotak);
  EXPECT_EQ(adapters::make_kotak_adapter({}, nullptr)->callback_port(), std::nullopt);
  EXPECT_EQ(adapters::make_dhan_adapter({}, nullptr)->kind(), BrokerKind::Dhan);
  EXPECT_EQ(adapters::make_dhan_adapter({}, nullptr)->callback_port(), std::nullopt);
  EXPECT_EQ(callback_port_occupied_text(BrokerKind::Fyers, 3000),
            "Fyers login callback port 3000 is occupied. Close the application using that port and "
            "retry.");
}

}  // namespace
}  // namespace quennovar_backend::api
