// The Fyers rig with the local API: requests through the Fyers router in-process, and the
// browser sign-in against the fake (its login page, then the callback).
#pragma once

#include "fyers-backend/src/routes/frame.h"
#include "fyers-backend/tests/backend_rig.h"

#include "foundation/src/json/json.h"
#include "foundation/src/net/http_client.h"
#include "foundation/src/net/url.h"

#include <nlohmann/json.hpp>

#include <map>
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

class FyersRoutesRig : public FyersRig {
 protected:
  RouteReply call(std::string method, std::string target, std::string body = {}) {
    net::Request request(std::move(method), std::move(target));
    request.body = std::move(body);
    auto response =
        rt_.block_on(fyers_backend::routes::handle_fyers_request(state_, std::move(request)));
    RouteReply reply{response.status, response.body, {}};
    if (auto parsed = foundation::json::parse(response.body)) reply.body = std::move(*parsed);
    return reply;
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

inline nlohmann::json error_body(std::string_view text) {
  return nlohmann::json{{"error", text}, {"success", false}};
}

}  // namespace fyers_test
