// The Zerodha, Kotak and Dhan rigs. Each starts its back end through the adapter the desktop
// shell uses, against its fake program, with its endpoints pointed at the fake as the program's
// settings point them, and signs in as a user would: Kite through the fake's login page, Kotak
// and Dhan by themselves (TOTP and MPIN, TOTP and PIN).
#include "testing/contract/fake_program.h"
#include "testing/contract/rig.h"

#include "dhan-backend/src/lib/settings.h"
#include "foundation/src/json/json.h"
#include "foundation/src/net/http.h"
#include "foundation/src/net/http_client.h"
#include "foundation/src/net/url.h"
#include "platform/tests/temp_env.h"
#include "quennovar-backend/src/adapters/dhan.h"
#include "quennovar-backend/src/adapters/kotak.h"
#include "quennovar-backend/src/adapters/zerodha.h"
#include "revud-iri-diradad/src/lib/config.h"
#include "testing/fakes/dhan/fake_dhan.h"
#include "testing/fakes/kotak/fake_kotak.h"
#include "testing/support/temp_dir.h"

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
    const auto url = [&](std::size_t line) {
      const auto& text = printed[line];
      const auto eq = text.find('=');
      return eq == std::string::npos ? std::string() : text.substr(eq + 1);
    };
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
            [&] { return feed_connected(rt, *runtime_, 0) && trading_ready(); }, 60s)) {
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
  bool trading_ready() {
    auto health = rt_->block_on(runtime_->router(net::Request("GET", "/api/trading/health")));
    auto body = foundation::json::parse(health.body);
    return health.status == 200 && body && body->is_object() && body->value("connected", false) &&
           body->value("synced", false);
  }

  std::string rest_;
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

}  // namespace contract
