#include "testing/fakes/dhan/fake_dhan.h"

#include "foundation/src/net/url.h"
#include "foundation/src/time/time.h"
#include "testing/fakes/dhan/fake_scrip_master.h"
#include "testing/fakes/totp_check.h"

#include <atomic>
#include <random>
#include <utility>

namespace testing::fakes::dhan {

namespace net = foundation::net;
namespace ftime = foundation::time;
using nlohmann::json;

struct FakeDhan::State {
  mutable std::mutex mu;
  FakeDhanOptions options;
  std::string token;
  std::size_t logins = 0;
  std::size_t profile_checks = 0;
  std::size_t downloads = 0;
  std::mt19937_64 random{std::random_device{}()};
};

namespace {

std::string expiry_text(const FakeDhanOptions& o) {
  const auto at = o.clock->now() + o.token_lifetime;
  switch (o.expiry_form) {
    case ExpiryForm::Offset:
      return ftime::format_rfc3339(at, ftime::Offset::Ist);
    case ExpiryForm::Utc:
      return ftime::format_rfc3339(at, ftime::Offset::UtcZ);
    case ExpiryForm::NaiveIndian:
      return ftime::format_pattern(ftime::to_civil(at, ftime::Offset::Ist), "%Y-%m-%dT%H:%M:%S");
  }
  return {};
}

FakeReply login(FakeDhan::State& s, const net::Request& r) {
  const auto pairs = net::parse_query(r.query().value_or(""));
  std::lock_guard lock(s.mu);
  const auto& a = s.options.account;
  const bool shaped = pairs.size() == 3 && pairs[0].first == "dhanClientId" &&
                      pairs[1].first == "pin" && pairs[2].first == "totp" && r.body.empty();
  if (!shaped || pairs[0].second != a.client_id || pairs[1].second != a.pin ||
      !totp_code_matches(a.totp_secret, pairs[2].second, *s.options.clock)) {
    return FakeDhan::error_reply(401, "DH-905", "Invalid Pin or Totp");
  }
  s.token = "fake-dhan-token-" + std::to_string(s.random());
  ++s.logins;
  return FakeReply::json(json{{"accessToken", s.token},
                              {"dhanClientId", a.client_id},
                              {"expiryTime", expiry_text(s.options)}}
                             .dump());
}

FakeReply profile(FakeDhan::State& s, const net::Request& r) {
  std::lock_guard lock(s.mu);
  ++s.profile_checks;
  const auto token = r.headers.get("access-token");
  if (s.token.empty() || !token || *token != s.token) {
    return FakeDhan::error_reply(401, "DH-901",
                                 "Client ID or user generated access token is invalid or expired.");
  }
  const auto& a = s.options.account;
  return FakeReply::json(json{{"activeSegment", "Equity, Derivative, Currency, Commodity"},
                              {"dataPlan", a.data_plan},
                              {"dataValidity", "2099-12-31 23:59:59.0"},
                              {"ddpi", "Active"},
                              {"dhanClientId", a.client_id},
                              {"mtf", "Active"},
                              {"tokenValidity", expiry_text(s.options)}}
                             .dump());
}

}  // namespace

FakeReply FakeDhan::error_reply(int status, std::string_view code, std::string_view message) {
  return FakeReply::json(json{{"errorCode", std::string(code)},
                              {"errorMessage", std::string(message)},
                              {"errorType", "Invalid_Authentication"}}
                             .dump(),
                         status);
}

FakeDhan::FakeDhan(FakeDhanOptions options)
    : s_(std::make_shared<State>()), server_(std::make_unique<FakeServer>()) {
  s_->options = std::move(options);
  auto s = s_;
  server_->on("POST", std::string(kLoginPath), [s](const net::Request& r) { return login(*s, r); });
  server_->on("GET", "/v2/profile", [s](const net::Request& r) { return profile(*s, r); });
  server_->on("GET", std::string(kScripMasterPath), generated_reply());
  server_->on("GET", "/v2/orders", FakeReply::json("[]"));
  charts_.install(*server_);
  // Dhan's own check of every REST call but the profile: both headers of the last login.
  server_->guard([s](const net::Request& r) -> std::optional<FakeReply> {
    const auto path = r.path();
    if (path == std::string_view(kScripMasterPath)) {
      std::lock_guard lock(s->mu);
      ++s->downloads;
      return std::nullopt;
    }
    if (!path.starts_with("/v2/") || path == "/v2/profile") return std::nullopt;
    std::lock_guard lock(s->mu);
    const auto token = r.headers.get("access-token");
    const auto client = r.headers.get("client-id");
    if (s->token.empty() || !token || *token != s->token || !client ||
        *client != s->options.account.client_id) {
      return error_reply(401, "DH-901",
                         "Client ID or user generated access token is invalid or expired.");
    }
    return std::nullopt;
  });
}

FakeReply FakeDhan::generated_reply() {
  return FakeReply::csv(generated_dhan_scrip_master_csv());
}

FakeDhan::~FakeDhan() = default;

FakeDhanAccount FakeDhan::account() const {
  std::lock_guard lock(s_->mu);
  return s_->options.account;
}
void FakeDhan::set_account(FakeDhanAccount account) {
  std::lock_guard lock(s_->mu);
  s_->options.account = std::move(account);
}
void FakeDhan::set_token_lifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(s_->mu);
  s_->options.token_lifetime = lifetime;
}
void FakeDhan::set_expiry_form(ExpiryForm form) {
  std::lock_guard lock(s_->mu);
  s_->options.expiry_form = form;
}

std::string FakeDhan::base_url() const {
  return server_->base_url();
}
std::string FakeDhan::login_url() const {
  return base_url() + std::string(kLoginPath);
}
std::string FakeDhan::rest_base_url() const {
  return base_url() + "/v2";
}
std::string FakeDhan::scrip_master_url() const {
  return base_url() + std::string(kScripMasterPath);
}
FakeServer& FakeDhan::server() {
  return *server_;
}
FakeDhanCharts& FakeDhan::charts() {
  return charts_;
}

void FakeDhan::on_rest(std::string method, std::string path, FakeReply reply) {
  server_->on(std::move(method), "/v2" + path, std::move(reply));
}
void FakeDhan::enqueue_rest(std::string method, std::string path, FakeReply reply) {
  server_->enqueue(std::move(method), "/v2" + path, std::move(reply));
}
void FakeDhan::enqueue_login(FakeReply reply) {
  server_->enqueue("POST", std::string(kLoginPath), std::move(reply));
}
void FakeDhan::enqueue_profile(FakeReply reply) {
  server_->enqueue("GET", "/v2/profile", std::move(reply));
}
void FakeDhan::serve_scrip_master(FakeReply reply) {
  server_->on("GET", std::string(kScripMasterPath), std::move(reply));
}

std::string FakeDhan::access_token() const {
  std::lock_guard lock(s_->mu);
  return s_->token;
}
std::size_t FakeDhan::logins() const {
  std::lock_guard lock(s_->mu);
  return s_->logins;
}
std::size_t FakeDhan::profile_checks() const {
  std::lock_guard lock(s_->mu);
  return s_->profile_checks;
}
std::size_t FakeDhan::scrip_master_downloads() const {
  std::lock_guard lock(s_->mu);
  return s_->downloads;
}
std::vector<RecordedRequest> FakeDhan::requests_to(std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_->recorded_requests()) {
    if (r.request.path() == path) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace testing::fakes::dhan
