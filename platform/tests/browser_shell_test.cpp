/*
 * Drives a browser shell end to end over real HTTP and WebSocket connections. The fixture runs the
 * shell's loop on its own thread, takes the announced URL through a promise, and derives the
 * origin and token from it for the later requests. Setup runs before the announcement, so a test
 * that has a URL can also use the app handle. Commands travel as JSON text over the bridge socket
 * to the invoke handler, and replies, events, zoom and focus messages come back the same way. The
 * run outcome arrives through a second promise once the loop has ended and can be taken once per
 * run.
 */
#include "platform/shell/shell.h"

#include "foundation/src/json/json.h"
#include "foundation/src/net/http_client.h"
#include "foundation/src/net/websocket.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <regex>
#include <thread>

namespace platform::shell::testing {
// The shell config stores only the address of this table, so it has to outlive every shell built
// from it.
const AssetTable& fixture_files();
}

namespace platform::shell {
namespace {

namespace net = foundation::net;
namespace rt = foundation::runtime;
using nlohmann::json;
using namespace std::chrono_literals;

// Given to the shell in start() and expected back unchanged as a header on the served pages.
constexpr const char* kCsp = "default-src 'self'";

// Runs a browser shell on a thread of its own (its run() is the main loop), with a program of
// three commands.
class BrowserShellTest : public ::testing::Test {
 protected:
  // Builds the shell, starts its loop and waits for the address. Pass expect_announce as false
  // when setup is meant to fail, or the call spends the full five seconds waiting for a URL that
  // never comes.
  void start(std::function<std::expected<void, std::string>(AppHandle&)> setup = nullptr,
             BrowserShellOptions options = {}, bool expect_announce = true) {
    ShellConfig config;
    config.product_name = "Halvex Zurove";
    config.version = "0.1.2";
    config.windows = {WindowConfig{.label = "main", .visible = false}};
    // The policy covers "main" and every label that begins with "chart-", which lets a test open
    // chart windows under labels of its choice. The result is dereferenced unchecked, so these
    // names must stay valid permissions.
    config.policy = *PermissionPolicy::build({{"default", {"main", "chart-*"}, {"core:default"}}});
    config.assets = &testing::fixture_files();
    config.content_security_policy = kCsp;
    // Set after the caller's options arrive, so it replaces any announce callback they carried. It
    // captures this, which is why the loop must be joined before the fixture goes away.
    options.announce = [this](const std::string& url) { announced.set_value(url); };
    shell = make_browser_shell(std::move(config), runtime, std::move(options));
    handlers.setup = [this, setup](AppHandle& app) -> std::expected<void, std::string> {
      // Stored before the test's own setup is called, so the handle is set even when that setup
      // fails.
      handle = &app;
      if (setup) return setup(app);
      return {};
    };
    // Returning true means the command was taken and inv.reply used. Returning false leaves the
    // answer to the shell, which then sends the "command ... not found" error.
    handlers.invoke = [this](AppHandle& app, Invocation& inv) {
      // Compares the calling thread with the one inside run(), to show that commands arriving over
      // the socket are handed to the main loop.
      main_thread_seen = std::this_thread::get_id() == loop_thread.get_id();
      if (inv.command == "echo") {
        // Sends back the window label next to the arguments, so a test can see which window the
        // shell assigned to the socket.
        inv.reply.ok(json{{"args", *inv.args}, {"window", inv.window}});
        return true;
      }
      if (inv.command == "announce") {
        app.emit("backend-log", "Starting broker backend");
        inv.reply.ok(nullptr);
        return true;
      }
      if (inv.command == "restart") {
        // The reply goes in before the restart is requested, since the request ends the loop.
        inv.reply.ok(nullptr);
        app.request_restart();
        return true;
      }
      return false;
    };
    handlers.run_event = [this](AppHandle&, RunEvent e) {
      if (e == RunEvent::kExit) exit_events++;
    };
    // The future is taken after the thread starts, which is fine: a promise keeps its value until
    // a future asks for it.
    loop_thread = std::thread([this] { outcome.set_value(shell->run(handlers)); });
    outcome_future = outcome.get_future();
    auto f = announced.get_future();
    // If nothing is announced within five seconds, url stays empty. origin() then returns an empty
    // string too, and the tests that assert on it stop there.
    if (expect_announce && f.wait_for(5s) == std::future_status::ready) url = f.get();
  }

  // Ends a shell that a test left running, so that the join cannot hang. After finish() the future
  // is no longer valid, because get() consumed it, and no exit is requested from a loop that has
  // already ended. A std::thread destroyed while joinable would terminate the whole test binary.
  void TearDown() override {
    if (handle && outcome_future.valid() &&
        outcome_future.wait_for(0s) != std::future_status::ready) {
      handle->request_exit(0);
    }
    if (loop_thread.joinable()) loop_thread.join();
  }

  // Waits for a run that has already been told to end; it requests nothing itself. Call it once
  // per start(), as it joins the thread and consumes the future.
  RunOutcome finish() {
    EXPECT_EQ(outcome_future.wait_for(5s), std::future_status::ready);
    loop_thread.join();
    return outcome_future.get();
  }

  std::string origin() const {
    std::smatch m;
    std::regex re("^(http://127\\.0\\.0\\.1:[0-9]+)/\\?hz_token=([0-9a-f]{64})&hz_label=main$");
    return std::regex_match(url, m, re) ? m[1].str() : "";
  }
  // The 9 is the length of "hz_token=", and the 64 matches the digit count that origin() requires.
  std::string token() const { return url.substr(url.find("hz_token=") + 9, 64); }

  net::HttpResponse get(const std::string& path, const std::string& method = "GET") {
    // Proxy settings from the environment are ignored, so the request goes straight to the
    // loopback address.
    auto client = net::HttpClient::create({.use_environment_proxy = false});
    net::HttpRequest req;
    req.method = method;
    req.url = origin() + path;
    auto r = runtime.block_on(client->send(req));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r ? *r : net::HttpResponse{};
  }

  std::expected<net::WebSocket, net::WsConnectError> connect(const std::string& query,
                                                             const std::string& from_origin) {
    net::WsConnectOptions o;
    o.headers.set("Origin", from_origin);
    std::string ws_url = origin();
    ws_url.replace(0, 4, "ws");
    return runtime.block_on(net::connect_websocket(ws_url + "/__halvex/bridge?" + query, o));
  }

  // Returns the next message on the socket without matching ids, so the socket must have no unread
  // message when this is called.
  json exchange(const net::WebSocket& ws, const json& msg) {
    EXPECT_TRUE(ws.try_send(net::Message::text(foundation::json::write(msg))).has_value());
    return next(ws);
  }
  json next(const net::WebSocket& ws) {
    auto got = runtime.block_on(rt::timeout(3s, ws.receive()));
    // A timeout, an ended connection or a frame that is not text becomes the string "no message",
    // which makes the caller's comparison fail instead of blocking.
    if (!got || !*got || (*got)->kind != net::FrameKind::Text) return json("no message");
    return *foundation::json::parse((*got)->data);
  }

  // Declared first and so destroyed last: the shell is built on this runtime and must be gone
  // before it.
  rt::Runtime runtime{2};
  std::unique_ptr<Shell> shell;
  ShellHandlers handlers;
  std::promise<std::string> announced;
  std::promise<RunOutcome> outcome;
  std::future<RunOutcome> outcome_future;
  std::thread loop_thread;
  std::string url;
  AppHandle* handle = nullptr;
  // Atomic because the shell's callbacks write these while the test thread reads them.
  std::atomic<int> exit_events{0};
  std::atomic<bool> main_thread_seen{false};
};

TEST_F(BrowserShellTest, AnnouncesALoopbackAddressWithTheToken) {
  start();
  ASSERT_FALSE(origin().empty()) << url;
  EXPECT_EQ(handle->page_origins(), std::vector<std::string>{origin()});
  handle->request_exit(0);
  const auto out = finish();
  EXPECT_FALSE(out.restart);
  EXPECT_FALSE(out.setup_error.has_value());
  EXPECT_EQ(exit_events.load(), 1);
}

TEST_F(BrowserShellTest, ServesTheFrontEndWithTheBridgeFirstInHead) {
  start();
  ASSERT_FALSE(origin().empty());
  // All three paths must yield the same kind of page, with or without a query. The bridge script
  // has to come directly after the head tag, ahead of the page's other content there.
  for (const char* path : {"/", "/chart-window?instrumentId=1&ownerId=x", "/app"}) {
    const auto r = get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.headers.get("Content-Type").value_or(""), "text/html; charset=utf-8") << path;
    EXPECT_EQ(r.headers.get("Content-Security-Policy").value_or(""), kCsp) << path;
    EXPECT_NE(r.body.find("<head><script src=\"/__halvex/bridge.js\"></script>\n    <meta"),
              std::string::npos)
        << r.body;
  }
  const auto sound = get("/sounds/order-filled.mp3");
  EXPECT_EQ(sound.status, 200);
  EXPECT_EQ(sound.headers.get("Content-Type").value_or(""), "audio/mpeg");
  EXPECT_EQ(sound.body.substr(0, 3), "ID3");
  const auto script = get("/__halvex/bridge.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.headers.get("Content-Type").value_or(""), "text/javascript; charset=utf-8");
  EXPECT_NE(script.body.find("window.__HALVEX__"), std::string::npos);
  EXPECT_EQ(get("/", "POST").status, 405);
}

TEST_F(BrowserShellTest, BridgeSocketNeedsTheTokenTheOriginAndAKnownWindow) {
  start();
  ASSERT_FALSE(origin().empty());
  std::string wrong = token();
  // Changes one character and keeps the length, so only the token's value is wrong: a leading "a"
  // becomes "b", and anything else becomes "a".
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  struct Case {
    std::string query;
    std::string from;
  };
  // Each case spoils one thing and keeps the rest valid. "chart-unknown" fits the policy's
  // "chart-*" pattern, yet no such window was created, so a matching label alone is not enough.
  const Case refused[] = {
      {"label=main", origin()},
      {"token=" + wrong + "&label=main", origin()},
      {"token=" + token() + "&label=main", "http://evil.example"},
      {"token=" + token() + "&label=main", "http://localhost:1"},
      {"token=" + token() + "&label=chart-unknown", origin()},
      {"token=" + token(), origin()},
  };
  for (const auto& c : refused) {
    auto ws = connect(c.query, c.from);
    ASSERT_FALSE(ws.has_value()) << c.query << " from " << c.from;
    EXPECT_EQ(ws.error().http_status, 403) << c.query;
  }
  // The same call with everything right succeeds, which shows that the refusals came from the
  // spoiled part.
  EXPECT_TRUE(connect("token=" + token() + "&label=main", origin()).has_value());
}

TEST_F(BrowserShellTest, InvokesEventsAndChartWindowsOverTheSocket) {
  start();
  ASSERT_FALSE(origin().empty());
  auto main = connect("token=" + token() + "&label=main", origin());
  ASSERT_TRUE(main.has_value());
  EXPECT_EQ(exchange(*main, {{"kind", "invoke"}, {"id", 1}, {"cmd", "echo"}, {"args", {{"x", 1}}}}),
            (json{{"kind", "reply"},
                  {"id", 1},
                  {"ok", true},
                  {"value", {{"args", {{"x", 1}}}, {"window", "main"}}}}));
  EXPECT_TRUE(main_thread_seen.load());
  // The handler returns false for "nope", so this error text comes from the shell and still
  // carries the caller's id.
  EXPECT_EQ(
      exchange(*main, {{"kind", "invoke"}, {"id", 2}, {"cmd", "nope"}}),
      (json{{"kind", "reply"}, {"id", 2}, {"ok", false}, {"error", "command nope not found"}}));

  // A chart window the page creates can connect under its label, and events reach it.
  EXPECT_EQ(exchange(*main, {{"kind", "create_window"},
                             {"id", 3},
                             {"label", "chart-7"},
                             {"options", {{"url", "/chart-window?ownerId=o"}}}}),
            (json{{"kind", "reply"}, {"id", 3}, {"ok", true}, {"value", nullptr}}));
  EXPECT_TRUE(handle->has_window("chart-7"));
  auto chart = connect("token=" + token() + "&label=chart-7", origin());
  ASSERT_TRUE(chart.has_value());
  EXPECT_TRUE(chart->try_send(net::Message::text(R"({"kind":"listen","event":"backend-log"})")));
  // listen has no reply; an echo round trip orders it before the emit.
  (void)exchange(*chart, {{"kind", "invoke"}, {"id", 1}, {"cmd", "echo"}});
  // The event is emitted before the reply, but main never sent a listen message, so the reply is
  // the first thing it receives.
  EXPECT_EQ(exchange(*main, {{"kind", "invoke"}, {"id", 4}, {"cmd", "announce"}}),
            (json{{"kind", "reply"}, {"id", 4}, {"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(
      next(*chart),
      (json{{"kind", "event"}, {"event", "backend-log"}, {"payload", "Starting broker backend"}}));
  // Zoom and focus reach the window's pages.
  handle->run_on_main([this] { (void)handle->set_zoom("main", 1.5); });
  EXPECT_EQ(next(*main), (json{{"kind", "zoom"}, {"factor", 1.5}}));
  // The chart asks for focus on another window: the reply goes to the chart's socket and the focus
  // message to main's.
  EXPECT_EQ(exchange(*chart, {{"kind", "set_focus"}, {"id", 2}, {"label", "main"}}),
            (json{{"kind", "reply"}, {"id", 2}, {"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(next(*main), (json{{"kind", "focus"}}));
}

TEST_F(BrowserShellTest, AReloadedChartWindowGetsItsBridgeBackUnderItsLabel) {
  start();
  auto main = connect("token=" + token() + "&label=main", origin());
  ASSERT_TRUE(main.has_value());
  EXPECT_EQ(exchange(*main, {{"kind", "create_window"},
                             {"id", 1},
                             {"label", "chart-9"},
                             {"options", {{"url", "/chart-window?ownerId=o"}}}}),
            (json{{"kind", "reply"}, {"id", 1}, {"ok", true}, {"value", nullptr}}));
  auto before = connect("token=" + token() + "&label=chart-9", origin());
  ASSERT_TRUE(before.has_value());
  (void)exchange(*before, {{"kind", "invoke"}, {"id", 1}, {"cmd", "echo"}});
  // The reload: the old document's socket goes, then the new document connects.
  (void)runtime.block_on(before->close(std::nullopt, 2s));
  (void)runtime.block_on(rt::timeout(3s, before->receive()));
  std::this_thread::sleep_for(200ms);  // the old session has ended by then
  // Token and label are the same as before the reload, so neither is used up by the first
  // connection.
  auto after = connect("token=" + token() + "&label=chart-9", origin());
  ASSERT_TRUE(after.has_value());
  const auto reply = exchange(*after, {{"kind", "invoke"}, {"id", 2}, {"cmd", "echo"}});
  EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
  EXPECT_EQ(reply.value("value", json::object()).value("window", ""), "chart-9") << reply.dump();
  // Closing the socket did not remove the window, otherwise the second connection would have had
  // no label to attach to.
  EXPECT_TRUE(handle->has_window("chart-9"));
}

TEST_F(BrowserShellTest, RestartEndsTheLoopAndHandsOnPortAndToken) {
  start();
  ASSERT_FALSE(origin().empty());
  auto main = connect("token=" + token() + "&label=main", origin());
  ASSERT_TRUE(main.has_value());
  (void)exchange(*main, {{"kind", "invoke"}, {"id", 1}, {"cmd", "restart"}});
  const auto out = finish();
  EXPECT_TRUE(out.restart);
  EXPECT_EQ(exit_events.load(), 1);
  const std::string port = origin().substr(origin().rfind(':') + 1);
  // The state handed on is the port, a colon and the token, for example "5000:" followed by the 64
  // digits.
  EXPECT_EQ(out.resume_state.value_or(""), port + ":" + token());

  // The next shell takes the same address again.
  const std::string old_url = url;
  // A promise gives out its future only once, so start() needs fresh ones for a second run. The
  // handle is cleared because it belongs to the first shell.
  announced = {};
  outcome = {};
  handle = nullptr;
  start(nullptr, BrowserShellOptions{.resume_state = out.resume_state});
  EXPECT_EQ(url, old_url);
}

TEST_F(BrowserShellTest, FailedSetUpEndsBeforeAnnouncing) {
  start(
      [](AppHandle&) -> std::expected<void, std::string> {
        return std::unexpected(std::string("Halvex Zurove is already running."));
      },
      {}, false);
  EXPECT_TRUE(url.empty());
  const auto out = finish();
  EXPECT_EQ(out.setup_error.value_or(""), "Halvex Zurove is already running.");
  // The exit event belongs to a run that got through setup, so a failed setup must not raise it.
  EXPECT_EQ(exit_events.load(), 0);
}

}  // namespace
}  // namespace platform::shell
