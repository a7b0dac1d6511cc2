// A started back end's router served as the desktop's front door serves it: the front router
// over its streams, behind the session gate, on a loopback port; with a page's HTTP client and
// trading-stream helpers for the tests that call it. Stopped when it goes.
//
// Thread safety: one test thread calls it; the server runs on the given runtime.
#pragma once

#include "desktop-gateway/src/session_gate.h"
#include "foundation/src/json/json.h"
#include "foundation/src/net/http_client.h"
#include "foundation/src/net/server.h"
#include "foundation/src/net/websocket.h"
#include "quennovar-backend/src/api/front_router.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quennovar_backend::tests {

class GatedFrontDoor {
 public:
  struct Answer {
    int status = 0;
    std::optional<std::string> allow;
    nlohmann::json body;
  };

  GatedFrontDoor(foundation::runtime::Runtime& runtime, adapters::BrokerKind kind,
                 foundation::net::Handler router, api::FrontSocketState sockets, std::string token)
      : runtime_(runtime), token_(std::move(token)) {
    auto front = api::build_front_router(kind, std::move(router), std::move(sockets));
    auto gated =
        foundation::net::wrap(desktop_gateway::session_gate({token_, false}), std::move(front));
    auto listener = foundation::net::Listener::bind(runtime.executor(), "127.0.0.1", 0);
    if (!listener) {
      ADD_FAILURE() << "no loopback listener";
      return;
    }
    port_ = listener->port();
    server_ = foundation::runtime::spawn(runtime.executor(),
                                         foundation::net::serve(*listener, gated, {}, stop_));
  }
  ~GatedFrontDoor() {
    stop_.cancel();
    if (server_.valid()) {
      (void)runtime_.block_on(
          foundation::runtime::timeout(std::chrono::seconds(5), server_.join()));
    }
  }
  GatedFrontDoor(const GatedFrontDoor&) = delete;
  GatedFrontDoor& operator=(const GatedFrontDoor&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }

  // `method` `path` with the session token and, when given, a JSON body.
  Answer send(std::string method, std::string path, std::optional<std::string> json_body = {}) {
    auto request =
        foundation::net::HttpRequest::get("http://127.0.0.1:" + std::to_string(port_) + path);
    request.method = std::move(method);
    request.header("x-halvex-session", token_);
    if (json_body) {
      request.header("Content-Type", "application/json");
      request.body = std::move(*json_body);
    }
    request.timeout = std::chrono::seconds(10);
    auto r = runtime_.block_on(client_.send(std::move(request)));
    if (!r) return {0, std::nullopt, "no reply: " + r.error().message};
    auto v = foundation::json::parse(r->body);
    Answer a{r->status, std::nullopt, v ? *v : nlohmann::json(r->body)};
    if (auto allow = r->headers.get("Allow")) a.allow = std::string(*allow);
    return a;
  }
  nlohmann::json get(std::string path) { return send("GET", std::move(path)).body; }

  // A client of the stream at `path` (/ws/market or /ws/trading).
  foundation::net::WebSocket socket(std::string_view path) {
    auto ws = runtime_.block_on(foundation::net::connect_websocket(
        "ws://127.0.0.1:" + std::to_string(port_) + std::string(path) + "?session=" + token_));
    if (!ws) ADD_FAILURE() << "connect: " << ws.error().message;
    return ws ? std::move(*ws) : foundation::net::WebSocket();
  }

  // The events other than heartbeats that `ws` receives until it stays quiet for `quiet`.
  std::vector<nlohmann::json> events(const foundation::net::WebSocket& ws,
                                     foundation::runtime::Duration quiet) {
    std::vector<nlohmann::json> out;
    for (;;) {
      auto frame = runtime_.block_on(foundation::runtime::timeout(quiet, ws.receive()));
      if (!frame || !*frame) return out;
      if ((*frame)->kind != foundation::net::FrameKind::Text) continue;
      auto v = foundation::json::parse((*frame)->data);
      if (v && (*v)["event"] != "heartbeat") out.push_back(*v);
    }
  }

 private:
  foundation::runtime::Runtime& runtime_;
  std::string token_;
  foundation::runtime::CancellationToken stop_;
  foundation::runtime::JoinHandle<void> server_;
  std::uint16_t port_ = 0;
  foundation::net::HttpClient client_ =
      *foundation::net::HttpClient::create({.use_environment_proxy = false});
};

}  // namespace quennovar_backend::tests
