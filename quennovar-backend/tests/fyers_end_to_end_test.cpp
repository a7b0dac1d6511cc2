// A saved Fyers account behind the front door, against the fake Fyers over real sockets: the
// browser sign-in through the front door and its callback listener, the order socket keeping
// the trading page true through an outage of its own, and the stop that ends every task without
// a secret of the session in the log.
#include "quennovar-backend/src/adapters/fyers.h"

#include "foundation/src/json/json.h"
#include "foundation/src/log/log.h"
#include "foundation/src/net/http_client.h"
#include "foundation/src/net/websocket.h"
#include "quennovar-backend/src/api/local_server.h"
#include "quennovar-backend/tests/eventually.h"
#include "testing/fakes/fyers/fake_fyers.h"
#include "testing/fakes/fyers/fake_fyers_book.h"
#include "testing/fakes/fyers/fake_hsm.h"
#include "testing/fakes/fyers/fake_order_socket.h"
#include "testing/support/free_port.h"
#include "testing/support/fyers_front_door.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <functional>

namespace quennovar_backend::adapters::fyers_end_to_end {
namespace {

namespace fs = std::filesystem;
namespace net = foundation::net;
namespace rt = foundation::runtime;
namespace flog = foundation::log;
namespace fake = testing::fakes::fyers;
using json = nlohmann::json;
using namespace std::chrono_literals;
using tests::eventually;

// The server is started with this session token, and the requests here present the same one: as
// the x-halvex-session header over HTTP and as ?session= on the two streams.
const std::string kToken = "f7e1f7e1f7e1f7e1f7e1f7e1f7e1f7e1f7e1f7e1f7e1f7e1f7e1f7e1f7e1f7e1";
using testing_support::fyers::kCall;

// The fixture owns the fakes, a captured log and the server task. A test calls start() first and
// then drives the server only through its port, as a page would.
class FyersEndToEndTest : public ::testing::Test {
 protected:
  FyersEndToEndTest()
      : dir_(fs::temp_directory_path() /
             ("fyers-e2e-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name())),
        book_(fake_.account().client_id),
        socket_(fake_, book_),
        hsm_(fake_) {
    // The name is built from the process id and the test name, so a directory left by an earlier
    // process with the same id is cleared before the server reads a saved account from it.
    fs::remove_all(dir_);
    book_.serve(fake_);
    capture_ = std::make_shared<flog::CaptureSink>();
    // Installed before any server task exists and at Trace, so the search for secrets in the first
    // test also covers the start and the most detailed records.
    flog::logger().install(capture_, flog::Filter(flog::Level::Trace));
  }
  ~FyersEndToEndTest() override {
    // The order matters: the client socket goes while the runtime still lives, the server is
    // cancelled and joined, and only then are the log sink and the directory it may use taken
    // away. The join is bounded, so a server that hangs cannot hang the test run too.
    trading_.reset();
    cancel_.cancel();
    if (run_.valid()) (void)runtime_.block_on(rt::timeout(10s, run_.join()));
    flog::logger().reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Binding port 0 lets the system choose, and port_ is read back from the listener before the
  // server gets it, so tests running side by side don't collide on a port.
  void start() {
    auto listener = net::Listener::bind(runtime_.executor(), "127.0.0.1", 0);
    ASSERT_TRUE(listener);
    port_ = listener->port();
    callback_port_ = testing_support::free_port(runtime_.executor());
    ASSERT_NE(callback_port_, 3000);
    auto s =
        testing_support::fyers::front_door_settings(fake_, hsm_, socket_, callback_port_, dir_);
    run_ = rt::spawn(runtime_.executor(),
                     api::run_local_server(*listener, kToken,
                                           make_fyers_adapter(std::move(s), nullptr), cancel_));
  }

  // Gives nullopt only when no reply came. A reply with an error status is still a reply and is
  // handed back for the caller to judge.
  std::optional<net::HttpResponse> send(net::HttpRequest request, bool with_token) {
    if (with_token) request.header("x-halvex-session", kToken);
    request.timeout = 5s;
    auto r = runtime_.block_on(client_.send(std::move(request)));
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  // Null stands for both no reply and a body that isn't JSON, which is why the tests poll with
  // is_object() until the server answers. The HTTP status is not looked at.
  json get(const std::string& path) {
    auto r = send(net::HttpRequest::get("http://127.0.0.1:" + std::to_string(port_) + path), true);
    if (!r) return nullptr;
    auto v = foundation::json::parse(r->body);
    return v ? *v : json();
  }

  // The browser's sign-in; yields the callback's status.
  int sign_in() {
    auto r =
        testing_support::fyers::sign_in(runtime_, client_, port_, kToken, fake_, callback_port_);
    // A failed sign-in is recorded here without stopping the test and then yields 0, which is no
    // HTTP status, so a caller's comparison with 200 fails as well.
    EXPECT_TRUE(r) << r.error();
    return r.value_or(0);
  }

  // An ASSERT returns only from this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE;
  // otherwise they would go on to read an empty trading_.
  void open_trading_socket() {
    auto ws = runtime_.block_on(net::connect_websocket("ws://127.0.0.1:" + std::to_string(port_) +
                                                       "/ws/trading?session=" + kToken));
    ASSERT_TRUE(ws) << ws.error().message;
    trading_.emplace(std::move(*ws));
  }
  // The next event on the trading socket that `match` accepts (null after `limit`); every event
  // read on the way is kept in `seen_`.
  json next_event(const std::function<bool(const json&)>& match,
                  std::chrono::milliseconds limit = 10s) {
    // The deadline is fixed once, so a steady flow of events that don't match cannot stretch the
    // wait beyond `limit`.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto frame = runtime_.block_on(trading_->receive_until(until));
      if (!frame) return nullptr;
      if (frame->kind != net::FrameKind::Text) continue;
      auto event = foundation::json::parse(frame->data);
      if (!event) continue;
      // Recorded before the match, so the accepted event is in seen_ too. Events are consumed as
      // they are read: one passed over here is gone for a later call, so successive calls also
      // assert the order of arrival.
      seen_.push_back((*event)["event"].get<std::string>());
      if (match(*event)) return *event;
    }
  }
  // The name is captured by value because the predicate outlives the argument. An event without an
  // "event" field compares as empty text and is passed over.
  static std::function<bool(const json&)> named(std::string name) {
    return [name](const json& e) { return e.value("event", "") == name; };
  }

  // Members are built in this order and destroyed in reverse. The book, order socket and market
  // socket take fake_ or its account, so it precedes them, and all the fakes precede runtime_, so
  // they are still there while its tasks wind down.
  fs::path dir_;
  fake::FakeFyers fake_;
  fake::FakeFyersBook book_;
  fake::FakeOrderSocket socket_;
  fake::FakeHsm hsm_;
  std::shared_ptr<flog::CaptureSink> capture_;
  rt::Runtime runtime_{3};
  net::HttpClient client_ = [] {
    net::HttpClientOptions o;
    // The requests go to loopback, so a proxy configured in the environment of the test machine
    // must not catch them.
    o.use_environment_proxy = false;
    return net::HttpClient::create(std::move(o)).value();
  }();
  rt::CancellationToken cancel_;
  rt::JoinHandle<std::expected<void, std::string>> run_;
  std::uint16_t port_ = 0;
  std::uint16_t callback_port_ = 0;
  std::vector<std::string> seen_;
  // After the runtime: a socket must not outlive the runtime it runs on.
  std::optional<net::WebSocket> trading_;
};

// Covers the whole life of a session in one pass: signed out, signed in, order socket, trading
// stream, stop, and finally the search of the log.
TEST_F(FyersEndToEndTest, ABrowserSignInThroughTheFrontDoorConnectsTheOrderSocket) {
  start();
  ASSERT_TRUE(eventually([&] { return get("/api/session").is_object(); }));
  const json before = get("/api/session");
  EXPECT_EQ(before["broker"], "fyers");
  EXPECT_EQ(before["logged_in"], false);
  // No order socket session may exist before the sign-in, so the one awaited below can only come
  // from it.
  EXPECT_EQ(socket_.sessions(), 0u);

  EXPECT_EQ(sign_in(), 200);
  const json status = get("/api/auth/fyers/status");
  EXPECT_EQ(status["logged_in"], true);
  EXPECT_EQ(status["user_id"], fake_.account().client_id);
  const json session = get("/api/session");
  EXPECT_EQ(session["broker"], "fyers");
  EXPECT_EQ(session["logged_in"], true);
  ASSERT_TRUE(socket_.wait_for_subscribed(1, 10s));
  ASSERT_EQ(socket_.authorizations().size(), 1u);
  // The socket authorises with the app id and the access token joined by a colon. Comparing with
  // the first issued token proves that it uses the token this sign-in obtained.
  EXPECT_EQ(socket_.authorizations()[0],
            fake_.account().app_id + ":" + fake_.issued_tokens().at(0));

  // The trading stream opens with the snapshot (its watermark kept by the front door); an
  // order update of the socket reaches it normalised.
  ASSERT_NO_FATAL_FAILURE(open_trading_socket());
  ASSERT_FALSE(next_event(named("sync_status")).is_null());
  // Fatal, because the next check builds a range of three events from the start of seen_ and would
  // run past the end of a shorter one.
  ASSERT_GE(seen_.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(seen_.begin(), seen_.begin() + 3),
            (std::vector<std::string>{"orders_snapshot", "position", "sync_status"}));
  const auto id = book_.place(fake::FakeFyersOrder{kCall, 75, 1, 1, "INTRADAY", 100.0, "t"});
  json order;
  // At most ten pushes with a wait of one second each. Repeating the push is harmless to the
  // check, since any event with this order id satisfies it.
  for (int i = 0; i < 10 && order.is_null(); ++i) {
    // The socket's hub subscription may land just after the upgrade: push until it shows.
    ASSERT_GE(socket_.push_order(id), 1u);
    order = next_event(
        [&](const json& e) {
          return e.value("event", "") == "order" && e["data"].value("order_id", "") == id;
        },
        1s);
  }
  ASSERT_FALSE(order.is_null()) << testing::PrintToString(seen_);
  EXPECT_EQ(order["data"]["status"], "OPEN");
  EXPECT_EQ(order["data"]["quantity"], 75);

  // The test stops the server itself rather than leaving it to the destructor, so that what is
  // logged during the stop is captured and can be searched below.
  cancel_.cancel();
  auto ended = runtime_.block_on(rt::timeout(10s, run_.join()));
  EXPECT_TRUE(ended.has_value()) << "the front door did not stop within its deadline";
  // Logging is taken off the sink before its events are read, so the list searched is final.
  flog::logger().reset();
  // The stop ended every task in time, and nothing of the session is in the log.
  std::vector<std::string> secrets = fake_.issued_codes();
  // Authorisation codes, access tokens and the app secret are all searched for. Taking them from
  // the fake covers each one it handed out, including any from a repeated exchange.
  for (const auto& t : fake_.issued_tokens()) secrets.push_back(t);
  secrets.push_back(fake_.account().app_secret);
  for (const auto& e : capture_->events()) {
    EXPECT_NE(e.message, "Backend tasks did not stop in time") << e.field("tasks").value_or("");
    for (const auto& secret : secrets) {
      // A substring search also finds a secret inside a longer text, such as a URL or a header.
      // For a field, the failure names its key and not its value.
      EXPECT_EQ(e.message.find(secret), std::string::npos) << e.message;
      for (const auto& f : e.fields) EXPECT_EQ(f.value.find(secret), std::string::npos) << f.key;
    }
  }
}

TEST_F(FyersEndToEndTest, AFillDuringAnOrderSocketOutageReachesThePageAfterTheReconnect) {
  start();
  ASSERT_TRUE(eventually([&] { return get("/api/session").is_object(); }));
  // Placed before the sign-in, so the order is already open at Fyers when the session begins and
  // its fill is the only change during the outage.
  const auto id = book_.place(fake::FakeFyersOrder{kCall, 75, 1, 1, "INTRADAY", 100.0, "t"});
  ASSERT_EQ(sign_in(), 200);
  ASSERT_TRUE(socket_.wait_for_subscribed(1, 10s));
  ASSERT_NO_FATAL_FAILURE(open_trading_socket());
  ASSERT_FALSE(next_event(named("sync_status")).is_null());

  // The socket drops and is refused; the order fills meanwhile, seen only in Fyers' reports.
  socket_.hold_down(true);
  // A missing "connected" counts as true here and as false in the wait for the reconnect, so an
  // event without the field can't pass for either change.
  const json lost = next_event([](const json& e) {
    return e.value("event", "") == "connection_status" &&
           e["data"].value("connected", true) == false;
  });
  ASSERT_FALSE(lost.is_null()) << testing::PrintToString(seen_);
  EXPECT_EQ(lost["data"]["status"], "Waiting for Fyers order feed");
  // Filled only after the page was told of the loss and while the socket is still refused, so the
  // order stream has no chance to deliver it.
  ASSERT_TRUE(book_.fill(id, 75, 101.0));
  socket_.hold_down(false);

  // It comes back by itself after its pause, and the reconciliation shows the fill.
  const auto sessions = socket_.sessions();
  ASSERT_TRUE(socket_.wait_for_sessions(sessions + 1, 10s));
  // The clock starts when the new session is seen. The fill, the position and the status must all
  // arrive within five seconds of this moment, whatever the single waits below would allow.
  const auto reconnected = std::chrono::steady_clock::now();
  const json complete = next_event(
      [&](const json& e) {
        if (e.value("event", "") == "order") {
          return e["data"].value("order_id", "") == id &&
                 e["data"].value("status", "") == "COMPLETE";
        }
        return false;
      },
      5s);
  ASSERT_FALSE(complete.is_null()) << testing::PrintToString(seen_);
  EXPECT_EQ(complete["data"]["filled_quantity"], 75);
  // Read after the completed order, so a position event that came before it doesn't count.
  const json position = next_event(named("position"), 5s);
  ASSERT_FALSE(position.is_null()) << testing::PrintToString(seen_);
  ASSERT_EQ(position["data"]["positions"].size(), 1u) << position.dump();
  EXPECT_EQ(position["data"]["positions"][0]["net_qty"], 75) << position.dump();
  // This must follow the fill and the position: a "connected" sent earlier would have been
  // consumed by the waits above, and this one would time out. The page is thus told it is
  // connected only once its data is true again.
  const json back = next_event([](const json& e) {
    return e.value("event", "") == "connection_status" &&
           e["data"].value("connected", false) == true;
  });
  ASSERT_FALSE(back.is_null()) << testing::PrintToString(seen_);
  EXPECT_EQ(back["data"]["status"], "Connected");
  EXPECT_LT(std::chrono::steady_clock::now() - reconnected, 5s);
}

// After the sign-in the market socket subscribes what the catalog streams; prices reach
// /ws/market, and a drop of the socket recovers by itself and says so on the stream.
TEST_F(FyersEndToEndTest, PricesReachTheMarketStreamAndComeBackAfterADrop) {
  start();
  ASSERT_TRUE(eventually([&] { return get("/api/session").is_object(); }));
  ASSERT_EQ(sign_in(), 200);
  // Not a plain ASSERT: on failure the captured records from Info upwards are joined with their
  // error fields, because the reason for a missing subscription shows only in the log.
  if (!hsm_.wait_for_subscribed(1, 10s)) {
    std::string seen;
    for (const auto& e : capture_->events()) {
      if (e.level >= flog::Level::Info)
        seen += e.message + " " + e.field("error").value_or("") + "\n";
    }
    FAIL() << hsm_.sessions() << " sessions, " << hsm_.subscribed().size() << " topics\n" << seen;
  }
  auto ws = runtime_.block_on(net::connect_websocket("ws://127.0.0.1:" + std::to_string(port_) +
                                                     "/ws/market?session=" + kToken));
  ASSERT_TRUE(ws) << ws.error().message;
  std::vector<std::string> statuses;
  std::vector<std::string> notes;
  std::size_t prices = 0;
  // The condition is tested before each read, so one that already holds returns true without
  // reading. False means the deadline passed or the socket gave no more frames. The counters keep
  // their values between calls.
  auto read_until = [&](const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      auto frame = runtime_.block_on(ws->receive_until(until));
      if (!frame) return false;
      if (frame->kind != net::FrameKind::Text) continue;
      auto env = foundation::json::parse(frame->data);
      if (!env) continue;
      if ((*env)["event"] == "market_data") ++prices;
      if ((*env)["event"] == "notification") notes.push_back((*env)["data"].value("message", ""));
      if ((*env)["event"] == "connection_status") {
        statuses.push_back((*env)["data"].value("status", ""));
      }
    }
    return true;
  };
  // The stream's hub subscription may land just after the upgrade: push until prices show.
  bool priced = false;
  // Ten rounds of half a second, so about five seconds at most before the test gives up.
  for (int i = 0; i < 10 && !priced; ++i) {
    hsm_.push_prices();
    priced = read_until([&] { return prices > 0; }, 500ms);
  }
  ASSERT_TRUE(priced);

  hsm_.drop();
  ASSERT_TRUE(read_until([&] { return !statuses.empty(); }, 5s));
  EXPECT_EQ(statuses.back(), "Waiting for Fyers market feed");
  const auto dropped = std::chrono::steady_clock::now();
  // The total since the fake started: the first session and the one opened after the drop.
  ASSERT_TRUE(hsm_.wait_for_sessions(2, 10s));
  // Calling back() on statuses is valid here because the wait after the drop returned only once it
  // held an entry.
  const bool reconnected = read_until([&] { return statuses.back() == "Connected"; }, 10s);
  if (!reconnected) {
    std::string seen;
    for (const auto& e : capture_->events()) {
      if (e.level >= flog::Level::Info)
        seen += e.message + " " + e.field("error").value_or("") + "\n";
    }
    FAIL() << testing::PrintToString(statuses) << testing::PrintToString(notes) << hsm_.sessions()
           << " sessions\n"
           << seen;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, 6s);
  // Without the reset, a price counted before the drop would satisfy the condition at once, and
  // the loop would pass without reading anything from the new session.
  prices = 0;
  bool again = false;
  for (int i = 0; i < 10 && !again; ++i) {
    hsm_.push_prices();
    again = read_until([&] { return prices > 0; }, 500ms);
  }
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace quennovar_backend::adapters::fyers_end_to_end
