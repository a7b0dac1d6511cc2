// The Fyers rig with the local API: requests through the Fyers router in-process, and the
// browser sign-in against the fake (its login page, then the callback).
#pragma once

#include "fyers-backend/src/routes/frame.h"
#include "fyers-backend/tests/backend_rig.h"

#include "foundation/src/json/json.h"
#include "foundation/src/net/http_client.h"
#include "foundation/src/net/server.h"
#include "foundation/src/net/url.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace fyers_test {

namespace net = foundation::net;

struct RouteReply {
  int status = 0;
  std::string text;
  nlohmann::json body;
};

// The query pairs of `url` as a map (the last of a key wins).
inline std::map<std::string, std::string> query_of(std::string_view url) {
  std::map<std::string, std::string> out;
  const auto mark = url.find('?');
  if (mark == std::string_view::npos) return out;
  for (auto& [key, value] : net::parse_query(url.substr(mark + 1))) out[key] = value;
  return out;
}

// One request through the Fyers router's handler, run on `runtime`.
inline RouteReply route_reply(foundation::runtime::Runtime& runtime,
                              std::shared_ptr<fyers_backend::state::FyersState> state,
                              std::string method, std::string target, std::string body = {}) {
  net::Request request(std::move(method), std::move(target));
  request.body = std::move(body);
  auto response = runtime.block_on(
      fyers_backend::routes::handle_fyers_request(std::move(state), std::move(request)));
  RouteReply reply{response.status, response.body, {}};
  if (auto parsed = foundation::json::parse(response.body)) reply.body = std::move(*parsed);
  return reply;
}

class FyersRoutesRig : public FyersRig {
 protected:
  RouteReply call(std::string method, std::string target, std::string body = {}) {
    return route_reply(rt_, state_, std::move(method), std::move(target), std::move(body));
  }

  // GET /api/auth/fyers/login; its state.
  std::string start_login() {
    auto reply = call("GET", "/api/auth/fyers/login");
    EXPECT_EQ(reply.status, 200) << reply.text;
    return query_of(reply.body.value("login_url", "")).at("state");
  }

  // The fake's login page for `login_url`: the redirect's target (empty when none).
  std::string visit_login_page(const std::string& login_url) {
    net::HttpClientOptions o;
    o.use_environment_proxy = false;
    auto browser = net::HttpClient::create(std::move(o));
    if (!browser) return {};
    auto page = rt_.block_on(browser->send(net::HttpRequest::get(login_url)));
    if (!page || page->status != 302) return {};
    return std::string(page->headers.get("location").value_or(""));
  }

  // A whole browser sign-in in-process: login, the fake's page, then the callback with the
  // redirect's query.
  RouteReply sign_in_through_browser() {
    auto login = call("GET", "/api/auth/fyers/login");
    const auto back = visit_login_page(login.body.value("login_url", ""));
    const auto mark = back.find('?');
    return call("GET", "/api/auth/fyers/callback" +
                           (mark == std::string::npos ? std::string() : back.substr(mark)));
  }
};

// The Fyers router served on a loopback port as the front door serves it, and a page's HTTP
// client to it; stopped when it goes.
class LoopbackApi {
 public:
  LoopbackApi(foundation::runtime::Runtime& runtime,
              std::shared_ptr<fyers_backend::state::FyersState> state)
      : runtime_(runtime) {
    auto listener = net::Listener::bind(runtime.executor(), "127.0.0.1", 0);
    net::HttpClientOptions o;
    o.use_environment_proxy = false;
    auto page = net::HttpClient::create(std::move(o));
    if (!listener || !page) return;
    local_ = "http://127.0.0.1:" + std::to_string(listener->port());
    page_.emplace(std::move(*page));
    server_.emplace(foundation::runtime::spawn(
        runtime.executor(),
        net::serve(std::move(*listener), fyers_backend::routes::fyers_router(std::move(state)), {},
                   stop_)));
  }
  ~LoopbackApi() {
    stop_.cancel();
    if (server_) {
      (void)runtime_.block_on(
          foundation::runtime::timeout(std::chrono::seconds(5), server_->join()));
    }
  }
  LoopbackApi(const LoopbackApi&) = delete;
  LoopbackApi& operator=(const LoopbackApi&) = delete;

  [[nodiscard]] bool ok() const { return server_.has_value(); }
  [[nodiscard]] std::string url(std::string_view path) const { return local_ + std::string(path); }
  [[nodiscard]] std::expected<net::HttpResponse, net::HttpError> send(net::HttpRequest request) {
    return runtime_.block_on(page_->send(std::move(request)));
  }

 private:
  foundation::runtime::Runtime& runtime_;
  foundation::runtime::CancellationToken stop_;
  std::string local_;
  std::optional<net::HttpClient> page_;
  std::optional<foundation::runtime::JoinHandle<void>> server_;
};

inline nlohmann::json error_body(std::string_view text) {
  return nlohmann::json{{"error", text}, {"success", false}};
}

}  // namespace fyers_test
