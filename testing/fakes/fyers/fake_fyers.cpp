#include "testing/fakes/fyers/fake_fyers.h"

#include "foundation/src/fs/fs.h"
#include "foundation/src/json/json.h"

#include <filesystem>
#include <mutex>
#include <set>

namespace testing::fakes::fyers {

namespace net = foundation::net;
using nlohmann::json;

struct FakeFyers::State {
  FakeFyersAccount account;
  mutable std::mutex mu;
  std::set<std::string> tokens;
};

namespace {

bool under_fyers_api(std::string_view path) {
  return path.starts_with("/api/v3/") || path.starts_with("/data/");
}

// The sign-in's own calls: the browser page and the token exchange carry no access token.
bool signs_in(std::string_view path) {
  return path == "/api/v3/generate-authcode" || path == "/api/v3/validate-authcode";
}

FyersRestCall call_of(const net::Request& r, std::chrono::steady_clock::time_point arrived) {
  return {r.method,
          std::string(r.path()),
          r.query() ? std::optional<std::string>(std::string(*r.query())) : std::nullopt,
          r.headers,
          r.body,
          arrived};
}

FakeReply json_reply(const json& body, int status) {
  return FakeReply::json(foundation::json::write(body), status);
}

}  // namespace

FakeFyers::FakeFyers(FakeFyersAccount account)
    : s_(std::make_shared<State>()), server_(std::make_unique<FakeServer>()) {
  s_->account = std::move(account);
  server_->guard([s = s_](const net::Request& r) -> std::optional<FakeReply> {
    const auto path = r.path();
    if (!under_fyers_api(path) || signs_in(path)) return std::nullopt;
    const auto given = r.headers.get("authorization");
    if (!given) return fyers_auth_refusal();
    std::lock_guard lk(s->mu);
    for (const auto& token : s->tokens) {
      const std::string expected =
          path == "/data/symbol-token" ? token : s->account.app_id + ":" + token;
      if (*given == expected) return std::nullopt;
    }
    return fyers_auth_refusal();
  });
}

FakeFyers::~FakeFyers() = default;

const FakeFyersAccount& FakeFyers::account() const {
  return s_->account;
}
std::string FakeFyers::base_url() const {
  return server_->base_url();
}
std::string FakeFyers::api_url() const {
  return server_->base_url() + "/api/v3";
}
std::string FakeFyers::data_url() const {
  return server_->base_url() + "/data";
}
std::string FakeFyers::ws_url(std::string_view path) const {
  return server_->ws_url(path);
}
FakeServer& FakeFyers::server() {
  return *server_;
}

void FakeFyers::accept_access_token(std::string token) {
  std::lock_guard lk(s_->mu);
  s_->tokens.insert(std::move(token));
}

void FakeFyers::revoke_access_tokens() {
  std::lock_guard lk(s_->mu);
  s_->tokens.clear();
}

void FakeFyers::on_rest(std::string method, std::string path, FakeReply reply) {
  server_->on(std::move(method), std::move(path), std::move(reply));
}

void FakeFyers::on_rest(std::string method, std::string path,
                        std::function<FakeReply(const FyersRestCall&)> responder) {
  server_->on(std::move(method), std::move(path),
              [responder = std::move(responder)](const net::Request& r) {
                return responder(call_of(r, std::chrono::steady_clock::now()));
              });
}

void FakeFyers::enqueue_rest(std::string method, std::string path, FakeReply reply) {
  server_->enqueue(std::move(method), std::move(path), std::move(reply));
}

std::vector<FyersRestCall> FakeFyers::rest_calls() const {
  std::vector<FyersRestCall> out;
  for (const auto& recorded : server_->recorded_requests()) {
    out.push_back(call_of(recorded.request, recorded.arrived));
  }
  return out;
}

std::vector<FyersRestCall> FakeFyers::rest_calls(std::string_view path) const {
  std::vector<FyersRestCall> out;
  for (const auto& recorded : server_->recorded_requests()) {
    if (recorded.request.path() == path) out.push_back(call_of(recorded.request, recorded.arrived));
  }
  return out;
}

FakeReply fyers_ok(json members, int status) {
  json body = {{"code", 200}, {"message", ""}, {"s", "ok"}};
  if (members.is_object()) {
    for (auto& [key, value] : members.items()) body[key] = value;
  }
  return json_reply(body, status);
}

FakeReply fyers_error(int code, std::string message, int status) {
  return json_reply({{"code", code}, {"message", std::move(message)}, {"s", "error"}}, status);
}

FakeReply fyers_auth_refusal() {
  return fyers_error(-16, "Could not authenticate the user", 401);
}

FakeReply fyers_without_status(json body, int status) {
  return json_reply(body, status);
}

FakeReply fyers_html_502() {
  return FakeReply::html(
      "<html><head><title>502 Bad Gateway</title></head><body><center><h1>502 Bad "
      "Gateway</h1></center></body></html>",
      502);
}

FakeReply fyers_cut_off(json body) {
  auto reply = json_reply(body, 200);
  reply.drop_after_bytes = reply.body.size() / 2;
  return reply;
}

FakeReply fyers_stall() {
  FakeReply reply;
  reply.stall = true;
  return reply;
}

FakeReply fyers_dropped() {
  FakeReply reply;
  reply.drop = true;
  return reply;
}

FakeReply fyers_closed_after(FakeReply reply) {
  reply.drop_after_bytes = reply.body.size();
  return reply;
}

FakeReply fyers_held(FakeReply reply, std::shared_ptr<FakeGate> gate) {
  reply.gate = std::move(gate);
  return reply;
}

std::string fixture(std::string_view name) {
  auto text = foundation::fs::read_file(std::filesystem::path(HZ_FYERS_FIXTURES_DIR) / name);
  return text ? std::move(*text) : std::string();
}

}  // namespace testing::fakes::fyers
