// The Zerodha, Kotak, Dhan and Fyers rigs. Each starts its back end through the adapter the
// desktop shell uses, against its fake program, with its endpoints pointed at the fake as the
// program's settings point them, and signs in as a user would: Kite and Fyers through the fake's
// login page, Kotak and Dhan by themselves (TOTP and MPIN, TOTP and PIN).
#include "testing/contract/fake_program.h"
#include "testing/contract/rig.h"

#include "dhan-backend/src/lib/settings.h"
#include "foundation/src/json/json.h"
#include "foundation/src/net/http.h"
#include "foundation/src/net/http_client.h"
#include "foundation/src/net/url.h"
#include "fyers-backend/src/lib/settings.h"
#include "fyers-backend/src/market/registry.h"
#include "platform/tests/temp_env.h"
#include "quennovar-backend/src/adapters/dhan.h"
#include "quennovar-backend/src/adapters/fyers.h"
#include "quennovar-backend/src/adapters/kotak.h"
#include "quennovar-backend/src/adapters/zerodha.h"
#include "revud-iri-diradad/src/lib/config.h"
#include "testing/fakes/dhan/fake_dhan.h"
#include "testing/fakes/fyers/fake_fyers.h"
#include "testing/fakes/kotak/fake_kotak.h"
#include "testing/support/temp_dir.h"

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#ifndef HZ_FAKE_KITE
#error "HZ_FAKE_KITE names the fake-kite program"
#endif
#ifndef HZ_FAKE_KOTAK
#error "HZ_FAKE_KOTAK names the fake-kotak program"
#endif
#ifndef HZ_FAKE_DHAN
#error "HZ_FAKE_DHAN names the fake-dhan program"
#endif
#ifndef HZ_FAKE_FYERS
#error "HZ_FAKE_FYERS names the fake-fyers program"
#endif

namespace contract {

namespace rt = foundation::runtime;
namespace net = foundation::net;
namespace adapters = quennovar_backend::adapters;
using namespace std::chrono_literals;

std::string recording_path() {
  return HZ_CONTRACT_RECORDING;
}

namespace {

net::HttpClient plain_client() {
  net::HttpClientOptions o;
  o.use_environment_proxy = false;
  o.timeout = 10s;
  return *net::HttpClient::create(o);
}

// POST `url` with `body` (JSON when there is one); errors name the URL and status.
std::expected<void, std::string> post(rt::Runtime& rt, const std::string& url,
                                      const nlohmann::json& body = nullptr) {
  auto request = net::HttpRequest::post(url);
  if (!body.is_null()) {
    request.body = foundation::json::write(body);
    request.header("Content-Type", "application/json");
  }
  auto r = rt.block_on(plain_client().send(std::move(request)));
  if (!r) return std::unexpected(url + ": " + r.error().message);
  if (r->status != 200) {
    return std::unexpected(url + ": status " + std::to_string(r->status) + " " + r->body);
  }
  return {};
}

// The cancellations of a fake's GET /_fake/requests reply.
std::vector<Rig::Cancellation> cancellations_of(const nlohmann::json& seen) {
  std::vector<Rig::Cancellation> out;
  for (const auto& c : seen.value("cancellations", nlohmann::json::array())) {
    Rig::Cancellation one{c.value("order_id", ""), c.value("asked_ms", 0.0), std::nullopt};
    if (c.value("effective_ms", nlohmann::json()).is_number()) one.effective_ms = c["effective_ms"];
    out.push_back(std::move(one));
  }
  return out;
}

// GET `url` as JSON; errors name the URL.
std::expected<nlohmann::json, std::string> get_json(rt::Runtime& rt, const std::string& url) {
  auto r = rt.block_on(plain_client().send(net::HttpRequest::get(url)));
  if (!r || r->status != 200) return std::unexpected(url + ": no reply");
  auto parsed = foundation::json::parse(r->body);
  if (!parsed) return std::unexpected(url + ": " + parsed.error().message);
  return *parsed;
}

// POST `quotes` as [{"token", "last_price"}] to a fake's tick route; errors name the URL.
std::expected<void, std::string> post_quotes(
    rt::Runtime& rt, const std::string& url,
    const std::vector<std::pair<std::uint32_t, double>>& quotes) {
  nlohmann::json body = nlohmann::json::array();
  for (const auto& [token, price] : quotes)
    body.push_back({{"token", token}, {"last_price", price}});
  auto request = net::HttpRequest::post(url);
  request.body = foundation::json::write(body);
  request.header("Content-Type", "application/json");
  auto r = rt.block_on(plain_client().send(std::move(request)));
  if (!r || r->status != 200) return std::unexpected(url + ": refused");
  return {};
}

// The value of the `export NAME=VALUE` line `text`.
std::string exported(const std::string& text) {
  const auto eq = text.find('=');
  return eq == std::string::npos ? std::string() : text.substr(eq + 1);
}

// The back end's trading health; an empty object when it answers none.
nlohmann::json health_of(rt::Runtime& rt, adapters::BrokerRuntime& backend) {
  auto health = rt.block_on(backend.router(net::Request("GET", "/api/trading/health")));
  auto body = foundation::json::parse(health.body);
  return health.status == 200 && body && body->is_object() ? *body : nlohmann::json::object();
}

// Whether the back end's trading health says the order feed is up and the book reconciled.
bool trading_ready(rt::Runtime& rt, adapters::BrokerRuntime& backend) {
  const auto health = health_of(rt, backend);
  return health.value("connected", false) && health.value("synced", false);
}

// Whether the stream's snapshot says its feed is connected.
bool feed_connected(rt::Runtime& rt, adapters::BrokerRuntime& backend, std::uint8_t stream) {
  for (const auto& e : rt.block_on(backend.snapshot_provider(stream))) {
    if (e.value("event", "") == "connection_status" && e["data"].is_object() &&
        e["data"].value("connected", false)) {
      return true;
    }
  }
  return false;
}

// What both rigs share: the temporary folders, the fake, the runtime and its shutdown token.
class BaseRig : public Rig {
 public:
  adapters::BrokerRuntime& backend() override { return *runtime_; }
  adapters::BrokerRuntime release() override {
    auto r = std::move(*runtime_);
    runtime_.reset();
    return r;
  }
  ~BaseRig() override {
    if (runtime_ && rt_) (void)rt_->block_on(broker_core::runtime::stop_backend(release()));
  }

 protected:
  std::expected<void, std::string> start_adapter(rt::Runtime& rt,
                                                 adapters::BrokerAdapter& adapter) {
    rt_ = &rt;
    auto started = rt.block_on(adapter.start(adapters::new_shutdown_handle(token_)));
    if (!started) return std::unexpected(name() + " start: " + started.error());
    runtime_.emplace(std::move(*started));
    return {};
  }
  std::expected<void, std::string> wait_connected(std::chrono::milliseconds limit) {
    if (!testing_support::eventually(
            [&] {
              return feed_connected(*rt_, *runtime_, 0) && feed_connected(*rt_, *runtime_, 1);
            },
            limit)) {
      return std::unexpected(name() + ": the feeds did not connect within " +
                             std::to_string(limit.count()) + " ms");
    }
    return {};
  }

  testing_support::TempDir dir_;
  platform::testing::ScopedEnv data_home_{"XDG_DATA_HOME", (dir_.path() / "xdg").string()};
  std::optional<FakeProgram> fake_;
  rt::Runtime* rt_ = nullptr;
  rt::CancellationToken token_;
  std::optional<adapters::BrokerRuntime> runtime_;
};

// Every rule applies to the Zerodha back end. It retries a slice Kite refuses for margin (at
// once, and after a rejection reported on the order feed) at reduced quantities, so the rule of
// the partly filled order applies too.
class ZerodhaRig final : public BaseRig {
 public:
  std::string name() const override { return "zerodha"; }
  adapters::BrokerKind kind() const override { return adapters::BrokerKind::Zerodha; }

  std::expected<void, std::string> start(rt::Runtime& rt) override {
    auto fake = FakeProgram::start(HZ_FAKE_KITE, {"--market"}, 2);
    if (!fake) return std::unexpected(fake.error());
    fake_.emplace(std::move(*fake));
    rest_ = fake_->printed()[0];
    api_.emplace("HALVEX_KITE_API_URL", rest_);
    login_.emplace("HALVEX_KITE_LOGIN_URL", rest_);
    ticker_.emplace("HALVEX_KITE_TICKER_URL", fake_->printed()[1]);

    zerodha_backend::app::ZerodhaSettings s;
    s.interest_rate = 0.06;
    s.login_redirect_url = "http://127.0.0.1:3000/api/auth/kite/callback";
    s.data_dir = dir_.path() / "zerodha";
    s.session_dir = s.data_dir / "sessions";
    std::filesystem::create_directories(s.session_dir);
    s.api_key = "fake_kite_api_key";
    s.api_secret = "fake_kite_api_secret";
    s.bind_address = {"127.0.0.1", 49152};
    adapters::ZerodhaAdapter adapter(std::move(s));
    if (auto started = start_adapter(rt, adapter); !started) return started;

    // The Kite login as the page drives it: the login address from the back end, the fake's
    // login page, and its redirect back to the back end's callback.
    auto login = rt.block_on(runtime_->router(net::Request("POST", "/api/auth/kite/login")));
    auto url = foundation::json::parse(login.body);
    if (login.status != 200 || !url || !(*url)["login_url"].is_string()) {
      return std::unexpected("zerodha login: " + std::to_string(login.status) + " " + login.body);
    }
    auto page = rt.block_on(
        plain_client().send(net::HttpRequest::get((*url)["login_url"].get<std::string>())));
    const auto back = page ? page->headers.get("Location") : std::nullopt;
    if (!back) return std::unexpected("zerodha login: the fake's login page did not redirect");
    const std::string location(*back);
    const auto path = location.find("/api/auth/kite/callback");
    if (path == std::string::npos) return std::unexpected("zerodha login: redirect " + location);
    auto done = rt.block_on(runtime_->router(net::Request("GET", location.substr(path))));
    if (done.status != 200) {
      return std::unexpected("zerodha callback: " + std::to_string(done.status) + " " + done.body);
    }
    return wait_connected(30s);
  }

  // Kite carries market data and order updates over one ticker link per feed; the fake drops
  // every ticker session at once.
  std::expected<void, std::string> drop_feed(Stream) override {
    return post(*rt_, rest_ + "/_fake/ticker/drop");
  }
  // After a reconnect the market worker subscribes its instruments again and Kite answers with
  // their current quotes, which go out as fresh `market_data`; the trading link synchronises
  // the books again (`sync_status`, then the books).
  std::vector<std::string> reconnect_news(Stream stream) const override {
    if (stream == Stream::Market)
      return {"market_data", "option_chain_snapshot", "resync_required"};
    return {"sync_status", "orders_snapshot", "resync_required"};
  }

  std::expected<std::vector<std::uint32_t>, std::string> quoted_instruments() override {
    auto subs = get_json(*rt_, rest_ + "/_fake/ticker/subscriptions");
    if (!subs) return std::unexpected(subs.error());
    std::vector<std::uint32_t> out;
    // Options and futures only: an index's price goes out as a spot too.
    for (const auto& [token, mode] : subs->items()) {
      const auto id = static_cast<std::uint32_t>(std::stoul(token));
      if ((id & 0xffu) != 9) out.push_back(id);
    }
    return out;
  }
  std::expected<void, std::string> push_quotes(
      const std::vector<std::pair<std::uint32_t, double>>& quotes) override {
    return post_quotes(*rt_, rest_ + "/_fake/ticker/ticks", quotes);
  }
  // Kite's placements are forms; the fake lists their bodies and, in the same order, when each
  // arrived.
  std::expected<std::vector<Placement>, std::string> placements() override {
    auto seen = get_json(*rt_, rest_ + "/_fake/requests");
    if (!seen) return std::unexpected(seen.error());
    const auto& bodies = (*seen)["placements"];
    const auto& times = (*seen)["arrivals"]["POST /orders/regular"];
    std::vector<Placement> out;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      Placement p;
      for (const auto& [k, v] : net::parse_query(bodies[i].get<std::string>())) {
        if (k == "transaction_type") p.side = v;
        if (k == "quantity") p.quantity = std::stoll(v);
      }
      if (i < times.size()) p.at_ms = times[i].get<double>();
      out.push_back(std::move(p));
    }
    return out;
  }
  std::expected<std::vector<Cancellation>, std::string> cancellations() override {
    auto seen = get_json(*rt_, rest_ + "/_fake/requests");
    if (!seen) return std::unexpected(seen.error());
    return cancellations_of(*seen);
  }
  std::expected<void, std::string> lose_next_placement_reply() override {
    return post(*rt_, rest_ + "/_fake/faults",
                {{"method", "POST"}, {"path", "/orders/regular"}, {"drop", "after"}});
  }
  // A placement of unknown outcome holds every further placement of the login until the book
  // is reconciled.
  std::string unknown_exit_refusal() const override {
    return "Order outcome unknown; reconcile orders before retrying";
  }
  std::expected<void, std::string> fill_part_then_refuse_for_margin(const std::string& order_id,
                                                                    std::int64_t filled) override {
    if (auto part = post(*rt_, rest_ + "/_fake/orders/status",
                         {{"order_id", order_id},
                          {"status", "OPEN"},
                          {"filled_quantity", filled},
                          {"average_price", kRestingSellPrice}});
        !part) {
      return part;
    }
    return post(*rt_, rest_ + "/_fake/orders/status",
                {{"order_id", order_id},
                 {"status", "REJECTED"},
                 {"filled_quantity", filled},
                 {"average_price", kRestingSellPrice},
                 {"status_message",
                  "Insufficient funds. Required margin is 95417.84 but available margin is "
                  "74251.80."}});
  }
  std::expected<void, std::string> confirm_cancellations_after(
      std::chrono::milliseconds delay) override {
    return post(*rt_, rest_ + "/_fake/cancellations", {{"confirm_after_ms", delay.count()}});
  }

 private:
  std::string rest_;
  std::optional<platform::testing::ScopedEnv> api_, login_, ticker_;
};

// Every rule applies to the Kotak back end. It places a slice that Kotak rejected for margin
// again at smaller quantities, so the rule of the partly filled order applies too.
class KotakRig final : public BaseRig {
 public:
  std::string name() const override { return "kotak"; }
  adapters::BrokerKind kind() const override { return adapters::BrokerKind::Kotak; }

  std::expected<void, std::string> start(rt::Runtime& rt) override {
    auto fake = FakeProgram::start(HZ_FAKE_KOTAK, {}, 1);
    if (!fake) return std::unexpected(fake.error());
    fake_.emplace(std::move(*fake));
    rest_ = fake_->printed()[0];
    const testing::fakes::kotak::FakeKotakAccount account;
    auto config = revud_iri_diradad::desktop_kotak_config(
        account.consumer_key, account.mobile_number, account.ucc, account.totp_secret, account.mpin,
        dir_.path() / "kotak", 54321);
    config.login_base_url = rest_;
    config.base_url_override = rest_;
    auto adapter = adapters::make_kotak_adapter(std::move(config), [](bool) {});
    if (auto started = start_adapter(rt, *adapter); !started) return started;
    return wait_connected(60s);
  }

  std::expected<void, std::string> drop_feed(Stream stream) override {
    return post(
        *rt_, rest_ + (stream == Stream::Market ? "/_fake/sfeed/drop" : "/_fake/order_feed/drop"));
  }
  std::vector<std::string> reconnect_news(Stream) const override { return {"resync_required"}; }

  std::expected<std::vector<std::uint32_t>, std::string> quoted_instruments() override {
    auto status = get_json(*rt_, rest_ + "/_fake/status");
    if (!status) return std::unexpected(status.error());
    std::vector<std::uint32_t> out;
    for (const auto& s : status->value("subscriptions", nlohmann::json::array())) {
      const auto text = s.is_string() ? s.get<std::string>() : std::string();
      if (text.starts_with("nse_fo|"))
        out.push_back(static_cast<std::uint32_t>(std::stoul(text.substr(7))));
    }
    return out;
  }
  std::expected<void, std::string> push_quotes(
      const std::vector<std::pair<std::uint32_t, double>>& quotes) override {
    return post_quotes(*rt_, rest_ + "/_fake/sfeed/ticks", quotes);
  }
  std::expected<std::vector<Placement>, std::string> placements() override {
    auto seen = get_json(*rt_, rest_ + "/_fake/requests");
    if (!seen) return std::unexpected(seen.error());
    std::vector<Placement> out;
    for (const auto& p : (*seen)["placements"]) {
      const auto& j = p["jdata"];
      const auto qt = j.is_object() ? j.value("qt", "0") : "0";
      out.push_back({j.is_object() && j.value("tt", "") == "S" ? "SELL" : "BUY",
                     std::stoll(qt.empty() ? "0" : qt), p.value("at_ms", 0.0)});
    }
    return out;
  }
  std::expected<std::vector<Cancellation>, std::string> cancellations() override {
    auto seen = get_json(*rt_, rest_ + "/_fake/requests");
    if (!seen) return std::unexpected(seen.error());
    return cancellations_of(*seen);
  }
  std::expected<void, std::string> lose_next_placement_reply() override {
    return post(*rt_, rest_ + "/_fake/faults",
                {{"path", "/quick/order/rule/ms/place"}, {"drop", "after"}});
  }
  // The exit registry counts an exit of unknown outcome against its position until a book read
  // or a positions refresh settles it.
  std::string unknown_exit_refusal() const override {
    return "kotak api error: Exit quantity exceeds the current position after pending orders";
  }
  // Kotak reports an order in its own keys on the order feed.
  std::expected<void, std::string> fill_part_then_refuse_for_margin(const std::string& order_id,
                                                                    std::int64_t filled) override {
    if (auto part = post(*rt_, rest_ + "/_fake/orders/report",
                         {{"nOrdNo", order_id}, {"ordSt", "open"}, {"fldQty", filled}});
        !part) {
      return part;
    }
    return post(*rt_, rest_ + "/_fake/orders/report",
                {{"nOrdNo", order_id},
                 {"ordSt", "rejected"},
                 {"fldQty", filled},
                 {"unFldSz", 0},
                 {"rejRsn", "RMS:Margin Exceeds,Cash Available:0.00,Margin Required:93155.25"}});
  }
  std::expected<void, std::string> confirm_cancellations_after(
      std::chrono::milliseconds delay) override {
    return post(*rt_, rest_ + "/_fake/cancellations", {{"confirm_after_ms", delay.count()}});
  }

 private:
  std::string rest_;
};

// The Dhan rig. The back end signs in by itself and streams its default chain (NIFTY's nearest
// expiry, lot 75); after a reconnect of the market feed it republishes the chain snapshots
// (within 500 ms of the feed being back), after one of the order feed the reconciliation's
// snapshots. Dhan retries no slice refused for margin, so the rule of the partly filled order
// has nothing to act on.
class DhanRig final : public BaseRig {
 public:
  std::string name() const override { return "dhan"; }
  adapters::BrokerKind kind() const override { return adapters::BrokerKind::Dhan; }

  std::expected<void, std::string> start(rt::Runtime& rt) override {
    // The base URL, then the five `export HALVEX_DHAN_...=URL` lines in their order.
    auto fake = FakeProgram::start(HZ_FAKE_DHAN, {}, 6);
    if (!fake) return std::unexpected(fake.error());
    fake_.emplace(std::move(*fake));
    const auto& printed = fake_->printed();
    rest_ = printed[0];
    const auto url = [&](std::size_t line) { return exported(printed[line]); };
    const testing::fakes::dhan::FakeDhanAccount account;
    auto settings = dhan_backend::lib::dhan_config_from_credentials(
        account.client_id, account.pin, account.totp_secret, dir_.path() / "dhan");
    if (!settings) return std::unexpected("dhan settings: " + settings.error());
    settings->login_url = url(1);
    settings->rest_base_url = url(2);
    settings->scrip_master_url = url(3);
    settings->market_feed_url = url(4);
    settings->order_update_url = url(5);
    auto adapter = adapters::make_dhan_adapter(std::move(*settings), [](bool) {});
    if (auto started = start_adapter(rt, *adapter); !started) return started;
    // The trading stream's snapshot is the book (orders, positions, sync status), not the order
    // feed's flag; the trading health says whether that feed is up and the book reconciled.
    if (!testing_support::eventually(
            [&] { return feed_connected(rt, *runtime_, 0) && trading_ready(rt, *runtime_); },
            60s)) {
      return std::unexpected(std::string("dhan: the feeds did not connect within 60000 ms"));
    }
    return {};
  }

  std::expected<void, std::string> drop_feed(Stream stream) override {
    return post(*rt_, rest_ + (stream == Stream::Market ? "/_fake/market_feed/drop"
                                                        : "/_fake/order_feed/drop"));
  }
  std::vector<std::string> reconnect_news(Stream stream) const override {
    if (stream == Stream::Market) return {"option_chain_snapshot"};
    return {"orders_snapshot"};
  }
  // The chain pass runs every 500 ms from the reconnect, so the snapshots come within one
  // period of it; the other half second is room for a loaded machine's scheduling.
  std::chrono::milliseconds reconnect_news_limit(Stream stream) const override {
    return stream == Stream::Market ? 1000ms : 15s;
  }

  // The options of the subscribed chain (segment NSE_FNO); indices go out as spots.
  std::expected<std::vector<std::uint32_t>, std::string> quoted_instruments() override {
    auto status = get_json(*rt_, rest_ + "/_fake/status");
    if (!status) return std::unexpected(status.error());
    std::vector<std::uint32_t> out;
    for (const auto& session : status->value("market_sessions", nlohmann::json::array())) {
      for (const auto& token : session.value("subscribed", nlohmann::json::array())) {
        const auto id = token.get<std::uint32_t>();
        if (id >> 28 == 2) out.push_back(id);
      }
    }
    return out;
  }
  std::expected<void, std::string> push_quotes(
      const std::vector<std::pair<std::uint32_t, double>>& quotes) override {
    return post_quotes(*rt_, rest_ + "/_fake/market_feed/ticks", quotes);
  }
  std::expected<std::vector<Placement>, std::string> placements() override {
    auto seen = get_json(*rt_, rest_ + "/_fake/requests");
    if (!seen) return std::unexpected(seen.error());
    std::vector<Placement> out;
    for (const auto& p : (*seen)["placements"]) {
      const auto& body = p["body"];
      const bool object = body.is_object();
      out.push_back({object ? body.value("transactionType", "") : "",
                     object ? body.value("quantity", std::int64_t{0}) : 0, p.value("at_ms", 0.0)});
    }
    return out;
  }
  std::expected<std::vector<Cancellation>, std::string> cancellations() override {
    auto seen = get_json(*rt_, rest_ + "/_fake/requests");
    if (!seen) return std::unexpected(seen.error());
    return cancellations_of(*seen);
  }
  // Dhan took the order and the answer is lost; the lookup by its tag that follows fails too, so
  // its outcome stays open.
  std::expected<void, std::string> lose_next_placement_reply() override {
    return post(*rt_, rest_ + "/_fake/place_fault",
                {{"fault", "drop-after-placed"}, {"lookup", "nothing"}});
  }
  // The journal entry of the lost order shuts the trading gate until a reconciliation finds it.
  std::string unknown_exit_refusal() const override {
    return "A Dhan order outcome is unknown. Reconcile the order book before sending more orders.";
  }
  std::expected<void, std::string> fill_part_then_refuse_for_margin(const std::string& order_id,
                                                                    std::int64_t filled) override {
    return post(*rt_, rest_ + "/_fake/margin_after_part_fill",
                {{"filled", filled}, {"order_id", order_id}});
  }
  std::expected<void, std::string> confirm_cancellations_after(
      std::chrono::milliseconds delay) override {
    return post(*rt_, rest_ + "/_fake/cancellations", {{"confirm_after_ms", delay.count()}});
  }
  std::optional<std::string> not_applicable(Scenario scenario) const override {
    if (scenario == Scenario::PartFillThenMarginRetry) {
      return "Dhan places no slice again after a margin rejection: nothing is ever placed again";
    }
    return std::nullopt;
  }

 private:
  std::string rest_;
};

// The Fyers rig. The user signs in through Fyers' login page (the fake's signs in at once and
// redirects to the registered callback); the catalog then loads from the fake's symbol masters
// and the default chain (NIFTY's nearest expiry, lot 75) is streamed. After a reconnect of the
// market socket the chain pass republishes the chain snapshots within 500 ms; after one of the
// order socket its acknowledged subscription runs a reconciliation, whose snapshots go out before
// the feed is announced connected again (it is announced only once the book is true).
// Fyers places no slice again after a margin rejection, so the rule of the partly filled order
// has nothing to act on.
class FyersRig final : public BaseRig {
 public:
  std::string name() const override { return "fyers"; }
  adapters::BrokerKind kind() const override { return adapters::BrokerKind::Fyers; }

  std::expected<void, std::string> start(rt::Runtime& rt) override {
    // The base URL, then the five `export HALVEX_FYERS_...=URL` lines in their order.
    auto fake = FakeProgram::start(HZ_FAKE_FYERS, {}, 6);
    if (!fake) return std::unexpected(fake.error());
    fake_.emplace(std::move(*fake));
    const auto& printed = fake_->printed();
    rest_ = printed[0];
    const testing::fakes::fyers::FakeFyersAccount account;
    auto settings = fyers_backend::lib::fyers_config_from_credentials(
        account.app_id, foundation::crypto::WipedString(account.app_secret), account.client_id,
        account.redirect_uri, dir_.path() / "fyers");
    if (!settings) return std::unexpected("fyers settings: " + settings.error());
    settings->rest_base_url = exported(printed[1]);
    settings->data_base_url = exported(printed[2]);
    settings->symbol_details_base_url = exported(printed[3]);
    settings->market_socket_url = exported(printed[4]);
    settings->order_socket_url = exported(printed[5]);
    registry_ = settings->account_dir / std::string(fyers_backend::market::kIdentityRegistryFile);
    auto adapter = adapters::make_fyers_adapter(std::move(*settings), nullptr);
    if (auto started = start_adapter(rt, *adapter); !started) return started;

    // The browser's sign-in: the login address from the back end, the fake's login page, and
    // its redirect to the callback.
    auto login = rt.block_on(runtime_->router(net::Request("GET", "/api/auth/fyers/login")));
    auto url = foundation::json::parse(login.body);
    if (login.status != 200 || !url || !url->is_object() || !(*url)["login_url"].is_string()) {
      return std::unexpected("fyers login: " + std::to_string(login.status) + " " + login.body);
    }
    auto page = rt.block_on(
        plain_client().send(net::HttpRequest::get((*url)["login_url"].get<std::string>())));
    const auto back = page ? page->headers.get("Location") : std::nullopt;
    if (!back) return std::unexpected("fyers login: the fake's login page did not redirect");
    const std::string location(*back);
    const auto path = location.find("/api/auth/fyers/callback");
    if (path == std::string::npos) return std::unexpected("fyers login: redirect " + location);
    auto done = rt.block_on(runtime_->router(net::Request("GET", location.substr(path))));
    if (done.status != 200) {
      return std::unexpected("fyers callback: " + std::to_string(done.status) + " " + done.body);
    }
    // The market stream's snapshot is the chain and the trading stream's the book; the trading
    // health tells both feeds (and whether the book is reconciled).
    if (!testing_support::eventually(
            [&] {
              return trading_ready(rt, *runtime_) &&
                     health_of(rt, *runtime_).value("market_feed_connected", false);
            },
            60s)) {
      return std::unexpected("fyers: the feeds did not connect within 60000 ms; trading health " +
                             foundation::json::write(health_of(rt, *runtime_)));
    }
    return {};
  }

  std::expected<void, std::string> drop_feed(Stream stream) override {
    return post(*rt_, rest_ + (stream == Stream::Market ? "/_fake/market_socket/drop"
                                                        : "/_fake/order_socket/drop"));
  }
  std::vector<std::string> reconnect_news(Stream stream) const override {
    if (stream == Stream::Market) return {"option_chain_snapshot"};
    return {"orders_snapshot"};
  }
  // The chain pass runs every 500 ms, so the snapshots come within one period of the reconnect;
  // the other half second is room for a loaded machine's scheduling.
  std::chrono::milliseconds reconnect_news_limit(Stream stream) const override {
    return stream == Stream::Market ? 1000ms : 15s;
  }
  bool news_before_connected(Stream stream) const override { return stream == Stream::Trading; }

  // The subscribed options, by the back end's tokens (its identity registry's, keyed by the
  // fyToken and symbol the fake lists with each topic).
  std::expected<std::vector<std::uint32_t>, std::string> quoted_instruments() override {
    auto quoted = get_json(*rt_, rest_ + "/_fake/market_socket/quoted");
    if (!quoted) return std::unexpected(quoted.error());
    std::ifstream in(registry_);
    std::stringstream text;
    text << in.rdbuf();
    auto registry = fyers_backend::market::fyers_read_identity_map(text.str());
    if (!registry) return std::unexpected("fyers identity registry: " + registry.error());
    std::vector<std::uint32_t> out;
    for (const auto& q : quoted->value("quoted", nlohmann::json::array())) {
      const auto key = q.value("fyToken", "") + ":" + q.value("symbol", "");
      const auto it = registry->find(key);
      if (it == registry->end()) continue;
      topics_[it->second] = q.value("topic", "");
      out.push_back(it->second);
    }
    return out;
  }
  std::expected<void, std::string> push_quotes(
      const std::vector<std::pair<std::uint32_t, double>>& quotes) override {
    nlohmann::json body = nlohmann::json::array();
    for (const auto& [token, price] : quotes) {
      const auto it = topics_.find(token);
      if (it == topics_.end())
        return std::unexpected("fyers: no topic for " + std::to_string(token));
      body.push_back({{"ltp", price}, {"topic", it->second}});
    }
    return post(*rt_, rest_ + "/_fake/market_socket/quotes", body);
  }
  std::expected<std::vector<Placement>, std::string> placements() override {
    auto seen = get_json(*rt_, rest_ + "/_fake/orders");
    if (!seen) return std::unexpected(seen.error());
    std::vector<Placement> out;
    for (const auto& p : seen->value("orders", nlohmann::json::array())) {
      const auto& body = p["body"];
      const bool object = body.is_object();
      const auto side = object ? body.value("side", 0) : 0;
      out.push_back({side == 1    ? "BUY"
                     : side == -1 ? "SELL"
                                  : "",
                     object ? body.value("qty", std::int64_t{0}) : 0, p.value("at_ms", 0.0)});
    }
    return out;
  }
  std::expected<std::vector<Cancellation>, std::string> cancellations() override {
    auto seen = get_json(*rt_, rest_ + "/_fake/cancellations");
    if (!seen) return std::unexpected(seen.error());
    return cancellations_of(*seen);
  }
  // Fyers took the order and the connection closed before its answer.
  std::expected<void, std::string> lose_next_placement_reply() override {
    return post(*rt_, rest_ + "/_fake/next_order/lose_answer");
  }
  // The journal entry of the lost order shuts the trading gate until the user reviewed it.
  std::string unknown_exit_refusal() const override {
    return "A Fyers order outcome is unknown. Reconcile the order book before sending more orders.";
  }
  std::expected<void, std::string> fill_part_then_refuse_for_margin(const std::string& order_id,
                                                                    std::int64_t filled) override {
    return post(*rt_, rest_ + "/_fake/next_order/partial_reject?filled=" + std::to_string(filled) +
                          "&id=" + order_id);
  }
  std::expected<void, std::string> confirm_cancellations_after(
      std::chrono::milliseconds delay) override {
    return post(*rt_, rest_ + "/_fake/cancel_delay?ms=" + std::to_string(delay.count()));
  }
  std::optional<std::string> not_applicable(Scenario scenario) const override {
    if (scenario == Scenario::PartFillThenMarginRetry) {
      return "Fyers places no slice again after a margin rejection: nothing is ever placed again";
    }
    return std::nullopt;
  }
  // Every fill is followed by a reconciliation (and one more when messages came meanwhile), and
  // one runs every 15 s; the gate refuses orders while one runs. Ready on two reads 250 ms
  // apart, so that the follow-up of a fill's has passed too.
  bool ready_for_orders() override {
    const auto ready = [&] {
      return trading_ready(*rt_, *runtime_) &&
             health_of(*rt_, *runtime_).value("market_feed_connected", false);
    };
    if (!ready()) return false;
    std::this_thread::sleep_for(250ms);
    return ready();
  }
  std::vector<std::pair<std::string, std::string>> unread_events() const override {
    return {{"depth_update",
             "the market socket's depth-only updates; the page shows no market depth, so it "
             "reads none and has no schema of them"}};
  }

 private:
  std::string rest_;
  std::filesystem::path registry_;
  // The fake's topic of each token quoted_instruments named.
  std::map<std::uint32_t, std::string> topics_;
};

}  // namespace

std::unique_ptr<Rig> zerodha_rig() {
  return std::make_unique<ZerodhaRig>();
}
std::unique_ptr<Rig> kotak_rig() {
  return std::make_unique<KotakRig>();
}
std::unique_ptr<Rig> dhan_rig() {
  return std::make_unique<DhanRig>();
}
std::unique_ptr<Rig> fyers_rig() {
  return std::make_unique<FyersRig>();
}

}  // namespace contract
