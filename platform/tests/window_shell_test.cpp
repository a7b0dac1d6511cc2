// The window shell with a real WebKit view: needs a display (run under xvfb-run); skipped
// without one.
#include "platform/shell/shell.h"

#include "foundation/src/net/router.h"
#include "foundation/src/net/server.h"
#include "foundation/src/net/websocket.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

namespace platform::shell::testing {
const AssetTable& window_fixture_files();
}

namespace platform::shell {
namespace {

using nlohmann::json;

// The fixture pages report each step through the "report" command, and the invoke handler stores
// the reports and ends the run after the ninth distinct one. The results are checked only after
// the shell has returned and the local server has been told to stop.
TEST(WindowShell, PagesDriveTheBridgeInRealWebViews) {
  if (!window_shell_available()) GTEST_SKIP() << "no display";
  foundation::runtime::Runtime runtime(2);
  ShellConfig config;
  config.product_name = "Halvex Zurove";
  config.windows = {WindowConfig{.label = "main",
                                 .url = "/",
                                 .title = "Fixture",
                                 .width = 900,
                                 .height = 700,
                                 .min_width = 600,
                                 .min_height = 400,
                                 .visible = false}};
  // chart-1 is not among the configured windows; it gets its permissions because its label matches
  // chart-*.
  config.policy = *PermissionPolicy::build({{"default", {"main", "chart-*"}, {"core:default"}}});
  config.assets = &testing::window_fixture_files();
  // The port is a wildcard because the server binds later and its number is not known yet.
  config.content_security_policy =
      "default-src 'self'; connect-src 'self' http://127.0.0.1:* ws://127.0.0.1:*";
  auto shell = make_window_shell(config, runtime);
  ASSERT_NE(shell, nullptr);

  // A stand-in for the local API: what origin do the pages present, and may they reach it?
  namespace net = foundation::net;
  // Guards origins, which the route handlers fill on the runtime's threads and the test thread
  // reads at the end.
  std::mutex origins_mu;
  std::vector<std::string> origins;
  net::Router router;
  router.get("/api/ping", [&](net::Request r) -> foundation::runtime::Task<net::Response> {
    {
      std::lock_guard lk(origins_mu);
      origins.emplace_back(r.headers.get("Origin").value_or("none"));
    }
    auto res = net::Response::text(200, "pong");
    res.headers.set("Access-Control-Allow-Origin", "halvex://localhost");
    co_return res;
  });
  // A cross-origin request with a custom header such as x-halvex-session is preceded by an OPTIONS
  // preflight. This route leaves origins alone, so preflights do not change the expected count.
  router.route("OPTIONS", "/api/ping",
               [](net::Request) -> foundation::runtime::Task<net::Response> {
                 auto res = net::Response::empty(204);
                 res.headers.set("Access-Control-Allow-Origin", "halvex://localhost");
                 res.headers.set("Access-Control-Allow-Headers", "x-halvex-session");
                 co_return res;
               });
  router.get("/ws/market",
             net::websocket_route(
                 [&](net::Request r, net::WebSocket ws) -> foundation::runtime::Task<void> {
                   {
                     std::lock_guard lk(origins_mu);
                     origins.emplace_back(r.headers.get("Origin").value_or("none"));
                   }
                   (void)co_await ws.send(net::Message::text("hello"));
                   (void)co_await ws.receive();
                 }));
  // Port 0 lets the system pick a free port. It is read before the listener is moved into serve,
  // and reaches the page in the reply to "main loaded".
  auto listener = net::Listener::bind(runtime.executor(), "127.0.0.1", 0);
  ASSERT_TRUE(listener.has_value());
  const auto api_port = listener->port();
  foundation::runtime::CancellationToken stop_api;
  auto api = foundation::runtime::spawn(
      runtime.executor(), net::serve(std::move(*listener), router.handler(), {}, stop_api));

  std::map<std::string, json> reports;  // "label step" -> arguments
  bool setup_ran = false;
  bool report_before_setup = false;
  std::atomic<bool> done{false};
  AppHandle* handle = nullptr;
  ShellHandlers h;
  h.setup = [&](AppHandle& app) -> std::expected<void, std::string> {
    handle = &app;
    setup_ran = true;
    EXPECT_TRUE(app.has_window("main"));
    EXPECT_EQ(app.page_origins(), std::vector<std::string>{"halvex://localhost"});
    EXPECT_TRUE(app.show_window("main").has_value());
    EXPECT_TRUE(app.set_zoom("main", 1.25).has_value());
    EXPECT_FALSE(app.set_zoom("nowhere", 1.0).has_value());
    return {};
  };
  // Takes only "report" and returns false for other commands.
  h.invoke = [&](AppHandle& app, Invocation& inv) {
    if (inv.command != "report") return false;
    if (!setup_ran) report_before_setup = true;
    const json& a = *inv.args;
    const std::string key = a["label"].get<std::string>() + " " + a["step"].get<std::string>();
    // A repeated step overwrites its entry, so the size counts distinct steps and not calls.
    reports[key] = a;
    // The first report carries a channel id. The message sent on it must come back as the "main
    // channel" report with payload {"n": 1}.
    if (key == "main loaded") {
      inv.reply.channel(a["onEvent"]["__channel"].get<std::uint64_t>()).send(json{{"n", 1}});
    }
    inv.reply.ok(key == "main loaded" ? json{{"port", api_port}} : json(nullptr));
    // The nine keys are the ones checked after the run: seven more from main besides "main
    // loaded", and "chart-1 loaded". done is set before the exit request so that the watchdog does
    // not ask for exit code 1.
    if (reports.size() == 9) {
      done = true;
      app.request_exit(0);
    }
    return true;
  };
  int exits = 0;
  h.run_event = [&](AppHandle&, RunEvent) { ++exits; };
  // Waits at most 300 times 100 ms, about 30 seconds, then requests an exit so that a stuck page
  // fails the check on done instead of blocking run.
  std::thread watchdog([&] {
    for (int i = 0; i < 300 && !done; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!done && handle) handle->request_exit(1);
  });
  const auto outcome = shell->run(h);
  watchdog.join();
  // The server task ends only through this token; the wait for it is limited to two seconds.
  stop_api.cancel();
  (void)runtime.block_on(foundation::runtime::timeout(std::chrono::seconds(2), api.join()));

  EXPECT_FALSE(outcome.start_error.has_value());
  EXPECT_FALSE(report_before_setup);
  EXPECT_EQ(exits, 1);
  EXPECT_TRUE(done) << json(reports).dump();
  EXPECT_EQ(reports["main loaded"]["href"], "/");
  // The policy grants main only core:default, and the refusal must reach the page as this text.
  EXPECT_EQ(reports["main refused"]["error"],
            "plugin:window|close not allowed for the window `main`");
  EXPECT_TRUE(reports.contains("main created"));
  EXPECT_EQ(reports["chart-1 loaded"]["href"], "/chart-window?x=1");
  EXPECT_EQ(reports["main pong"]["payload"], (json{{"from", "chart-1"}}));
  EXPECT_EQ(reports["main channel"]["payload"], (json{{"n", 1}}));
  // Compares the whole object, so an additional field in the report also fails.
  EXPECT_EQ(reports["main fetched"], (json{{"step", "fetched"},
                                           {"label", "main"},
                                           {"href", "/"},
                                           {"status", 200},
                                           {"body", "pong"}}));
  EXPECT_EQ(reports["main socket"]["data"], "hello");
  // A request outside the connect-src list must fail in the page, and the violation must name that
  // directive.
  EXPECT_EQ(reports["main outside"]["error"], "TypeError");
  EXPECT_EQ(reports["main outside"]["directive"], "connect-src");
  std::lock_guard lk(origins_mu);
  // One entry comes from the ping request and one from the socket handshake; both must present the
  // page's origin.
  EXPECT_EQ(origins, (std::vector<std::string>{"halvex://localhost", "halvex://localhost"}));
}

}  // namespace
}  // namespace platform::shell
