// The browser shell: the embedded front end over HTTP on a loopback port, the bridge over a
// WebSocket on the same origin, windows as browser windows.
#include "platform/shell/bridge.h"
#include "platform/shell/main_loop.h"
#include "platform/shell/shell_assets.h"

#include "foundation/src/crypto/crypto.h"
#include "foundation/src/json/json.h"
#include "foundation/src/net/router.h"
#include "foundation/src/net/server.h"
#include "foundation/src/net/url.h"
#include "foundation/src/net/websocket.h"

#include <boost/asio/signal_set.hpp>
#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <set>

namespace platform::shell {
namespace {

namespace net = foundation::net;
namespace rt = foundation::runtime;
using nlohmann::json;

// How long a window the pages created stays known after its last page left, so that a reload
// (which closes the socket before the new document opens one) finds it again.
constexpr auto kReloadGrace = std::chrono::seconds(10);

// A browser page: one bridge socket.
class SocketPage final : public Page {
 public:
  SocketPage(std::string label, net::WebSocket ws) : Page(std::move(label)), ws_(std::move(ws)) {}

 protected:
  // The result of try_send is discarded: a text the socket does not take is lost without word to
  // the sender. The end of the connection is noticed by the receive loop in session.
  void post(std::string text) override { (void)ws_.try_send(net::Message::text(std::move(text))); }

 private:
  net::WebSocket ws_;
};

// Searches a lower-case copy and inserts into the original. Lowering byte by byte keeps every
// offset the same, so "<HEAD>" is found and its spelling kept. The tag goes right after the
// opening head tag, ahead of the document's own scripts there.
std::string inject_bridge_script(std::string_view html) {
  static constexpr std::string_view kTag = "<script src=\"/__halvex/bridge.js\"></script>";
  std::string lower(html);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string out(html);
  auto head = lower.find("<head");
  while (head != std::string::npos) {
    const char next = head + 5 < lower.size() ? lower[head + 5] : '\0';
    // The character after "<head" must end the tag name, otherwise "<header>" would be taken for
    // the head.
    if (next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '\r') break;
    head = lower.find("<head", head + 5);
  }
  if (head != std::string::npos) {
    const auto close = lower.find('>', head);
    if (close != std::string::npos) {
      out.insert(close + 1, kTag);
      return out;
    }
  }
  // No head element: the script goes first, where the parser's implied head begins.
  const auto doctype = lower.find("<!doctype");
  // The script must follow the doctype, as anything but blanks or comments before it puts browsers
  // in quirks mode. For "<!doctype html><p>" the ">" is at 14, so the tag goes in at 15. If the
  // doctype has no ">", npos + 1 wraps to 0 and the tag goes first.
  const auto at = doctype == std::string::npos ? 0 : lower.find('>', doctype) + 1;
  out.insert(at, kTag);
  return out;
}

// One object is the shell, the handle given to the program and the host of its own bridge. run()
// holds the calling thread in the main loop while the server and the page sessions run on the
// runtime's executor, so the window records they share are guarded by mu_. A window here is a
// known label, whether or not a page is connected.
class BrowserShell final : public Shell, public AppHandle, public BridgeHost {
 public:
  BrowserShell(ShellConfig config, rt::Runtime& runtime, BrowserShellOptions options)
      : config_(std::move(config)),
        runtime_(runtime),
        options_(std::move(options)),
        bridge_(config_, *this) {}

  ~BrowserShell() override { stop_.cancel(); }

  RunOutcome run(ShellHandlers handlers) override {
    RunOutcome outcome;
    handlers_ = std::move(handlers);
    bridge_.set_program(&handlers_, this);

    // A token made here is 32 random bytes in hex, thus 64 characters. A given token of another
    // length is ignored and a fresh one made.
    if (options_.token && options_.token->size() == 64) {
      token_ = *options_.token;
    } else {
      auto bytes = foundation::crypto::random_bytes(32);
      if (!bytes) {
        outcome.start_error =
            "Unable to create the browser session token: " + bytes.error().message;
        return outcome;
      }
      token_ = foundation::crypto::to_hex(*bytes);
    }
    auto listener = net::Listener::bind(runtime_.executor(), "127.0.0.1", options_.port);
    // Port 0 already asks the system for a free port, so a second try makes sense only after a
    // fixed one failed.
    if (!listener && options_.port != 0) {
      // The earlier port is gone (a relaunch raced another program): take any.
      listener = net::Listener::bind(runtime_.executor(), "127.0.0.1", 0);
    }
    if (!listener) {
      outcome.start_error = "Unable to start the browser shell: " + listener.error().message;
      return outcome;
    }
    port_ = listener->port();
    origin_ = "http://127.0.0.1:" + std::to_string(port_);

    if (config_.assets) {
      if (const auto* index = config_.assets->find("/index.html")) {
        // Done once before serving starts, so the requests only read index_html_ and need no lock.
        index_html_ = inject_bridge_script(std::string_view(
            reinterpret_cast<const char*>(index->bytes.data()), index->bytes.size()));
      }
    }
    {
      std::lock_guard lk(mu_);
      // Windows from the configuration do not enter created_, so session never removes them when
      // their last page leaves.
      for (const auto& w : config_.windows) windows_.insert(w.label);
    }

    net::Router router;
    router.get("/__halvex/bridge.js",
               [this](net::Request r) { return serve_bridge_script(std::move(r)); });
    router.get("/__halvex/bridge", [this](net::Request r) { return open_bridge(std::move(r)); });
    router.fallback([this](net::Request r) { return serve_asset(std::move(r)); });
    net::ServerOptions server_options;
    server_options.body.max_bytes = 64 * 1024;
    server_options.shutdown_grace = std::chrono::milliseconds(300);
    server_ = rt::spawn(runtime_.executor(),
                        net::serve(std::move(*listener), router.handler(), server_options, stop_));

    boost::asio::signal_set signals(runtime_.context(), SIGINT, SIGTERM);
    signals.async_wait([this](const boost::system::error_code& ec, int) {
      // The wait also ends, with an error code, when signals.cancel is called below. That must not
      // count as a request to exit.
      if (!ec) request_exit(0);
    });

    std::optional<std::string> setup_error;
    // Setup runs as a task of the main loop, on the thread that later runs the program's commands.
    // Capturing locals by reference works because run() stays in this function until the loop
    // ends.
    loop_.post([&] {
      if (handlers_.setup) {
        auto done = handlers_.setup(*this);
        if (!done) {
          setup_error = done.error();
          // Leaves the loop before the address is announced, so a program whose setup failed never
          // invites a page.
          loop_.quit();
          return;
        }
      }
      const std::string url = origin_ + "/?hz_token=" + token_ + "&hz_label=main";
      if (options_.announce) {
        options_.announce(url);
      } else {
        std::printf("Halvex Zurove is running in browser mode. Open this address:\n%s\n",
                    url.c_str());
        std::fflush(stdout);
      }
    });
    loop_.run();

    if (setup_error) {
      outcome.setup_error = setup_error;
    } else if (handlers_.run_event) {
      // The exit event is sent only after a good setup; a program that failed to set up gets none.
      handlers_.run_event(*this, RunEvent::kExit);
    }
    boost::system::error_code ignored;
    signals.cancel(ignored);
    // Must come before the join below: the server ends on this token, and without it the join
    // would use up its two seconds. It also cuts short the sessions waiting out a reload.
    stop_.cancel();
    // Let the server close its sockets (so a relaunch can bind the port again), briefly.
    (void)runtime_.block_on(rt::timeout(std::chrono::seconds(2), server_.join()));
    outcome.exit_code = exit_code_;
    outcome.restart = restart_;
    // For port 51234 this is "51234:" and the token. make_browser_shell takes it apart, so the
    // relaunched shell can serve the same address with the same token.
    if (restart_) outcome.resume_state = std::to_string(port_) + ":" + token_;
    return outcome;
  }

  // --- AppHandle

  ShellKind kind() const override { return ShellKind::kBrowser; }

  bool has_window(std::string_view label) const override { return window_exists(label); }

  std::vector<std::string> window_labels() const override {
    std::lock_guard lk(mu_);
    return {windows_.begin(), windows_.end()};
  }

  std::vector<std::string> page_origins() const override { return {origin_}; }

  std::expected<void, std::string> show_window(std::string_view label) override {
    if (!window_exists(label)) return no_window(label);
    return {};  // a browser tab is shown by the user opening the address
  }

  std::expected<void, std::string> set_zoom(std::string_view label, double factor) override {
    if (!window_exists(label)) return no_window(label);
    {
      std::lock_guard lk(mu_);
      // Stored before it is sent. A page attaching at the same moment either gets the text below
      // or finds the factor in zoom_, because session attaches first and reads afterwards.
      zoom_[std::string(label)] = factor;
    }
    bridge_.send_to_label(label, zoom_text(factor));
    return {};
  }

  void emit(std::string_view event, const json& payload) override { bridge_.emit(event, payload); }
  void emit_to(std::string_view label, std::string_view event, const json& payload) override {
    bridge_.emit_to(label, event, payload);
  }
  ListenId listen(std::string event,
                  std::function<void(const json&, std::string_view)> h) override {
    return bridge_.listen(std::move(event), std::move(h));
  }
  void unlisten(ListenId id) override { bridge_.unlisten(id); }

  void run_on_main(std::function<void()> fn) override { loop_.post(std::move(fn)); }
  void request_restart() override {
    // Set before the loop is told to quit, since run() reads the flag once the loop has ended. The
    // flag and the exit code are atomic because other threads may ask.
    restart_ = true;
    loop_.quit();
  }
  void request_exit(int code) override {
    exit_code_ = code;
    loop_.quit();
  }
  rt::Executor executor() override { return runtime_.executor(); }

  // --- BridgeHost

  bool window_exists(std::string_view label) const override {
    std::lock_guard lk(mu_);
    return windows_.contains(std::string(label));
  }

  std::expected<void, std::string> create_window(const WindowConfig& window,
                                                 const std::shared_ptr<Page>&) override {
    std::lock_guard lk(mu_);
    // The insert both checks and claims the label under one lock, so of two requests that passed
    // the bridge's earlier check only the first succeeds.
    if (!windows_.insert(window.label).second) {
      return std::unexpected("a window with the label `" + window.label + "` already exists");
    }
    // Marks the label as one that session may forget after its last page has gone.
    created_.insert(window.label);
    return {};  // the opener's bridge opens the browser window at the route
  }

  std::expected<void, std::string> focus_window(std::string_view label) override {
    if (!window_exists(label)) return no_window(label);
    // The page has to bring itself forward when it gets this text. Success means the window is
    // known, even if no page is attached to receive it.
    bridge_.send_to_label(label, foundation::json::write(json{{"kind", "focus"}}));
    return {};
  }

 private:
  static std::unexpected<std::string> no_window(std::string_view label) {
    return std::unexpected("no window with the label `" + std::string(label) + "`");
  }
  static std::string zoom_text(double factor) {
    return foundation::json::write(json{{"kind", "zoom"}, {"factor", factor}});
  }

  net::Response with_page_headers(net::Response r) const {
    if (!config_.content_security_policy.empty()) {
      r.headers.set("Content-Security-Policy", config_.content_security_policy);
    }
    r.headers.set("X-Content-Type-Options", "nosniff");
    r.headers.set("Referrer-Policy", "no-referrer");
    return r;
  }

  rt::Task<net::Response> serve_bridge_script(net::Request) {
    const auto script = bridge_script();
    net::Response r;
    r.body.assign(script.begin(), script.end());
    r.headers.set("Content-Type", "text/javascript; charset=utf-8");
    r.headers.set("Cache-Control", "no-cache");
    co_return with_page_headers(std::move(r));
  }

  rt::Task<net::Response> serve_asset(net::Request req) {
    if (req.method != "GET" && req.method != "HEAD") {
      auto r = net::Response::empty(405);
      r.headers.set("Allow", "GET, HEAD");
      co_return r;
    }
    // Without an asset table the hit is empty and every path ends in the 404 below.
    const auto hit = config_.assets ? config_.assets->lookup(req.target()) : AssetTable::Hit{};
    if (!hit.asset) co_return net::Response::text(404, "Not Found");
    net::Response r;
    // Tests the asset found, not the path asked for, so any address the lookup maps to the index
    // gets the page with the bridge script. No ETag is set here, because the asset's hash
    // describes the bytes before the script went in.
    if (hit.asset->path == "/index.html" && !index_html_.empty()) {
      r.body = index_html_;
      r.headers.set("Cache-Control", "no-cache");
    } else {
      r.body.assign(reinterpret_cast<const char*>(hit.asset->bytes.data()),
                    hit.asset->bytes.size());
      r.headers.set("Cache-Control", "no-cache");
      r.headers.set("ETag", "\"" + std::string(hit.asset->sha256.substr(0, 32)) + "\"");
    }
    r.headers.set("Content-Type", std::string(hit.content_type()));
    co_return with_page_headers(std::move(r));
  }

  // Checks the token, the origin and the label before the upgrade, so a refused request gets a
  // plain 403 and no session starts. A parameter given twice counts with its last value.
  rt::Task<net::Response> open_bridge(net::Request req) {
    std::string token, label;
    if (auto q = req.query()) {
      for (auto& [k, v] : net::parse_query(*q)) {
        if (k == "token") token = std::move(v);
        if (k == "label") label = std::move(v);
      }
    }
    // The token gates the bridge; the origin check keeps other sites' pages off it even if
    // they learned the token.
    const auto origin = req.headers.get("Origin");
    // The lengths are compared first, then the contents in constant time, so the time taken does
    // not show how many leading characters were right.
    const bool token_ok =
        token.size() == token_.size() && foundation::crypto::constant_time_equal(token, token_);
    // A request without an Origin header is refused as well; browsers send one when they open a
    // WebSocket.
    if (!token_ok || !origin || *origin != origin_) co_return net::Response::empty(403);
    if (!valid_name(label) || !window_exists(label)) co_return net::Response::empty(403);
    // The label is captured by value because the handler runs after this coroutine's locals may be
    // gone.
    co_return net::accept_websocket(
        req, [this, label](net::Request, net::WebSocket ws) { return session(label, ws); });
  }

  // Lives as long as one socket, plus the reload wait for a created window. The page and this loop
  // each hold the socket: the page writes to it from any thread while the loop reads.
  rt::Task<void> session(std::string label, net::WebSocket ws) {
    auto page = std::make_shared<SocketPage>(label, ws);
    bridge_.attach(page);
    std::optional<double> zoom;
    {
      std::lock_guard lk(mu_);
      if (auto it = zoom_.find(label); it != zoom_.end()) zoom = it->second;
    }
    // A new document starts at 100 %: only another factor needs telling.
    if (zoom && *zoom != 1.0) page->send(zoom_text(*zoom));
    for (;;) {
      auto msg = co_await ws.receive();
      if (!msg) break;
      if (msg->kind == net::FrameKind::Text) {
        // The next text is read only after this call returns, so one page's messages are handled
        // in the order they came.
        bridge_.receive(page, msg->data);
        foundation::crypto::wipe(msg->data);  // arguments may carry credentials
      } else if (msg->kind == net::FrameKind::Close) {
        break;
      }
    }
    // Closed first, so that a Reply or Channel still holding the page sends nothing more, then
    // taken out of the bridge.
    page->close();
    bridge_.detach(*page);
    bool created = false;
    {
      std::lock_guard lk(mu_);
      created = created_.contains(label);
    }
    // A reload closes the page's socket just before the new document opens its own: the window
    // stays known for a while, so the reloaded page gets its bridge back under its label.
    if (created) (void)co_await rt::race(rt::sleep(kReloadGrace), stop_.cancelled());
    // Read after the wait and before mu_ is taken, so this code does not hold both locks at once.
    // If a page reloads and its new socket opens a second later, the label is attached again by
    // now and the window stays; the new session makes the same check when it ends.
    const auto still_open = bridge_.attached_labels();
    std::lock_guard lk(mu_);
    // Tested again because another session of the same label may have removed the window during
    // the wait.
    if (created_.contains(label) &&
        std::find(still_open.begin(), still_open.end(), label) == still_open.end()) {
      created_.erase(label);
      // From here open_bridge refuses the label, and a page may create a window under it anew.
      windows_.erase(label);
    }
  }

  ShellConfig config_;
  rt::Runtime& runtime_;
  BrowserShellOptions options_;
  // Keeps references to config_ and to this object. It must stay declared after config_, so that
  // config_ is built before it and destroyed after it.
  Bridge bridge_;
  MainLoop loop_;
  ShellHandlers handlers_;
  rt::CancellationToken stop_;
  rt::JoinHandle<void> server_;
  std::string token_;
  std::uint16_t port_ = 0;
  std::string origin_;
  std::string index_html_;
  std::atomic<bool> restart_{false};
  std::atomic<int> exit_code_{0};

  // Guards windows_, created_ and zoom_. The bridge's page list has its own lock.
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> windows_;
  // The labels in windows_ that a page asked for, as opposed to the configured ones.
  std::set<std::string, std::less<>> created_;
  std::map<std::string, double, std::less<>> zoom_;
};

}  // namespace

std::unique_ptr<Shell> make_browser_shell(ShellConfig config, rt::Runtime& runtime,
                                          BrowserShellOptions options) {
  if (options.resume_state) {
    // "port:token" from the image that asked for the relaunch.
    const auto& s = *options.resume_state;
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
    // Accepts only a number followed by ":"; any other text, or a number too large for unsigned,
    // is ignored and the shell starts as if there were no state.
    if (ec == std::errc() && end != s.data() + s.size() && *end == ':') {
      // A port set by the caller wins over the resumed one. An unusable port such as 70000 is
      // skipped, yet the token after it is still taken.
      if (port > 0 && port < 65536 && options.port == 0) {
        options.port = static_cast<std::uint16_t>(port);
      }
      if (!options.token) options.token = std::string(end + 1, s.data() + s.size());
    }
  }
  return std::make_unique<BrowserShell>(std::move(config), runtime, std::move(options));
}

}  // namespace platform::shell
