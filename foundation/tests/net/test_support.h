// Shared by the net tests: a server under test on an ephemeral loopback port, and a client that
// ignores any proxy of the machine's environment.
#pragma once

#include "foundation/src/net/http_client.h"
#include "foundation/src/net/server.h"

#include <gtest/gtest.h>

#include <chrono>

namespace foundation::net::test {

using namespace std::chrono_literals;

inline HttpClient direct_client(HttpClientOptions o = {}) {
  o.use_environment_proxy = false;
  auto c = HttpClient::create(std::move(o));
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// serve() running on `rt` until stop() (or destruction).
class ServerUnderTest {
 public:
  ServerUnderTest(runtime::Runtime& rt, Handler handler, ServerOptions options = {})
      : rt_(rt) {
    auto l = Listener::bind(rt.executor(), "127.0.0.1", 0);
    EXPECT_TRUE(l.has_value());
    port_ = l->port();
    task_ = runtime::spawn(rt.executor(), serve(*l, std::move(handler), std::move(options), stop_));
  }
  ~ServerUnderTest() { stop(); }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  [[nodiscard]] std::string ws_url(std::string_view path) const {
    return "ws://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Fires the stop token and waits for serve() to return.
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    stop_.cancel();
    (void)rt_.block_on(task_.join());
  }
  void fire_stop() { stop_.cancel(); }
  [[nodiscard]] bool finished() const { return task_.is_finished(); }

 private:
  runtime::Runtime& rt_;
  runtime::CancellationToken stop_;
  runtime::JoinHandle<void> task_;
  std::uint16_t port_ = 0;
  bool stopped_ = false;
};

}  // namespace foundation::net::test
