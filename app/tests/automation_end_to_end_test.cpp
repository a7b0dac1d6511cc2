// The road of a stop-loss through the whole program, in process: the desktop's back-end task
// starts the real front door and Zerodha back end over the fake Kite and its ticker, and the
// automation runtime loop beside them. The user signs in through the browser login; a short
// NIFTY option position sits at the broker; its stop is saved and the engine armed through the
// automation commands. A price beyond the stop on the ticker becomes exactly one exit order at
// Kite; once Kite fills it (order status and postback), the stop leaves the automation document
// and the engine stays armed.
//
// The loop runs on the real clock here (the back-end task gives it the program's clocks), so
// every wait polls with a generous deadline.
#include "app/src/automation/commands.h"
#include "app/src/automation/model/position.h"
#include "app/src/automation/runtime_loop.h"
#include "app/src/automation/state.h"
#include "app/src/automation/store.h"
#include "app/src/backend_task.h"
#include "app/src/broker_profile_store.h"
#include "app/src/runtime_state.h"
#include "app/tests/fake_shell.h"
#include "app/tests/polling.h"
#include "foundation/src/json/json.h"
#include "foundation/src/net/http_client.h"
#include "foundation/src/net/server.h"
#include "platform/tests/temp_env.h"
#include "quennovar-backend/src/adapters/zerodha.h"
#include "testing/fakes/kite/fake_kite.h"
#include "testing/fakes/kite/fake_ticker.h"
#include "testing/fakes/kite/ticker_frames.h"
#include "zerodha-backend/src/lib/start.h"
#include "zerodha-backend/src/market/storage.h"
#include "zerodha-backend/tests/test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace app {
namespace {

namespace rt = foundation::runtime;
namespace net = foundation::net;
namespace au = app::automation;
namespace kite = ::testing::fakes::kite;
using namespace std::chrono_literals;
using nlohmann::json;

// Everything here runs on real time across several tasks and sockets; the machine may be loaded.
constexpr auto kPatience = 60s;

constexpr std::uint32_t kToken = 12345602;   // an NFO option (segment byte 2)
constexpr std::int64_t kShortQuantity = 75;  // one lot

// Polls with a deadline that a loaded machine meets.
template <class F>
bool wait_until(F done) {
  return testing::wait_until(std::move(done), kPatience);
}
using testing::free_port;

// An expiry four weeks ahead (an ISO date), so that the contract is live whatever today is.
std::string future_expiry() {
  const std::time_t t = std::time(nullptr) + 28 * 24 * 3600;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[16];
  std::strftime(out, sizeof out, "%Y-%m-%d", &tm);
  return out;
}

class AutomationEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)zerodha_backend::testing::global_logs_dir();
    app_.local_data_dir = tmp_.path() / "local";
    app_.shell = &shell_;
    app_.states.manage(state_);
    app_.states.manage(automation_);
    state_->launch.server.kite_callback_port = free_port(runtime_.executor());
    state_->launch.server.shutdown_grace = 1s;
    kite_.set_redirect_url(
        "http://127.0.0.1:" + std::to_string(state_->launch.server.kite_callback_port) +
        "/api/auth/kite/callback");
    ticker_.set_token_check([this](std::string_view token) { return kite_.session_valid(token); });

    // The instrument at the broker and in the saved master.
    option_.instrument_token = kToken;
    option_.exchange_token = kToken >> 8;
    option_.tradingsymbol = "NIFTY24000CE";
    option_.name = "NIFTY";
    option_.expiry = future_expiry();
    option_.strike = 24000.0;
    option_.tick_size = 0.05;
    option_.lot_size = 75;
    option_.instrument_type = "CE";
    option_.segment = "NFO-OPT";
    option_.exchange = "NFO";
    std::ostringstream csv;
    csv << "instrument_token,exchange_token,tradingsymbol,name,last_price,expiry,strike,"
           "tick_size,lot_size,instrument_type,segment,exchange\n"
        << option_.instrument_token << ',' << option_.exchange_token << ',' << option_.tradingsymbol
        << ",\"NIFTY\",0," << *option_.expiry << ",24000,0.05,75,CE,"
        << "NFO-OPT,NFO\n";
    kite_.set_instruments_csv(csv.str());
    // The master saved on an earlier day, where the back end looks instruments up.
    auto store = zerodha_backend::market::open_instrument_store(app_.local_data_dir / "data" /
                                                                "zerodha" / "instruments.sqlite");
    ASSERT_TRUE(store.has_value());
    const zerodha_backend::market::MasterGeneration generation{"2026-12-16T03:00:00+00:00",
                                                               std::string(64, 'a'), 1};
    ASSERT_TRUE(zerodha_backend::market::replace_master(*store, {&option_, 1}, generation));

    state_->launch.zerodha = [this](zerodha_backend::app::ZerodhaSettings settings) {
      auto services = zerodha_backend::lib::default_backend_services();
      services.kite_endpoints.api_url = kite_.base_url();
      services.kite_endpoints.login_url = kite_.base_url();
      services.kite_endpoints.ticker_url = ticker_.url();
      services.kite_client_options.http.use_environment_proxy = false;
      services.kite_client_options.http.timeout = 10s;
      services.load_master = [this](const std::filesystem::path&) {
        return std::expected<std::vector<zerodha_backend::app::MasterInstrument>,
                             zerodha_backend::error::ApiError>(
            std::vector<zerodha_backend::app::MasterInstrument>{option_});
      };
      return std::unique_ptr<quennovar_backend::adapters::BrokerAdapter>(
          std::make_unique<quennovar_backend::adapters::ZerodhaAdapter>(std::move(settings),
                                                                        std::move(services)));
    };

    Credentials c(Broker::Zerodha);
    c.set("api_key", kite_.options().api_key);
    c.set("api_secret", kite_.options().api_secret);
    const auto profiles = app_.local_data_dir / "broker-profiles";
    ASSERT_TRUE(save_broker_profile(profiles, std::move(c)));
    ASSERT_TRUE(write_active_broker(profiles, Broker::Zerodha));
  }

  void TearDown() override {
    stop_backend(*state_);
    EXPECT_TRUE(wait_until([&] { return !state_->is_running(); }));
  }

  std::uint16_t port() {
    std::lock_guard lk(state_->reserved_mu);
    return state_->reserved.port.value_or(0);
  }

  net::HttpResponse send(net::HttpRequest request) {
    request.timeout = 20s;
    const std::string url = request.url;
    auto r = runtime_.block_on(client_.send(std::move(request)));
    if (!r) ADD_FAILURE() << url << ": " << r.error().message;
    return r ? std::move(*r) : net::HttpResponse{};
  }
  // The page: on the back-end port, with the session token.
  net::HttpResponse page(std::string method, std::string_view path) {
    net::HttpRequest request(std::move(method),
                             "http://127.0.0.1:" + std::to_string(port()) + std::string(path));
    request.header("x-halvex-session", state_->session_token);
    return send(std::move(request));
  }
  // The user signs in: the page asks for the login, the browser follows Kite's login page back
  // to the callback listener.
  void sign_in() {
    auto login = page("POST", "/api/auth/kite/login");
    ASSERT_EQ(login.status, 200) << login.body;
    auto url = json::parse(login.body)["login_url"].get<std::string>();
    auto kite_page = send(net::HttpRequest::get(url));
    ASSERT_EQ(kite_page.status, 302);
    auto done =
        send(net::HttpRequest::get(std::string(kite_page.headers.get("Location").value_or(""))));
    ASSERT_EQ(done.status, 200) << done.body;
  }

  // The short position: a sell of one lot that Kite filled earlier today.
  void hold_short_position() { fill_at_kite("SELL", 90.0); }

  // One lot of the option bought or sold at Kite and filled; Kite's positions follow the fills.
  void fill_at_kite(std::string side, double price) {
    kite_.derive_positions_from_fills();
    json order = {{"exchange", "NFO"},
                  {"tradingsymbol", option_.tradingsymbol},
                  {"instrument_token", kToken},
                  {"product", "NRML"},
                  {"order_type", "MARKET"},
                  {"transaction_type", side},
                  {"validity", "DAY"},
                  {"variety", "regular"},
                  {"status", "COMPLETE"},
                  {"quantity", kShortQuantity},
                  {"filled_quantity", kShortQuantity},
                  {"pending_quantity", 0},
                  {"cancelled_quantity", 0},
                  {"price", 0},
                  {"trigger_price", 0},
                  {"average_price", price}};
    ASSERT_FALSE(kite_.add_order(order.dump()).empty());
  }

  template <class F>
  auto with_record(F f) {
    std::lock_guard lk(automation_->mu);
    return f(automation_->state);
  }
  bool armed() {
    return with_record([](const au::AutomationState& s) { return s.session.has_value(); });
  }
  std::string reason() {
    return with_record([](const au::AutomationState& s) { return s.reason; });
  }
  // The engine's view of the short position, once a ready pass holds it.
  std::optional<au::model::Position> engine_short_position() {
    return engine_position(-kShortQuantity);
  }
  // The engine's view of the option with `net` units, once a ready pass holds it.
  std::optional<au::model::Position> engine_position(std::int64_t net) {
    return with_record([net](const au::AutomationState& s) -> std::optional<au::model::Position> {
      if (!s.ready) return std::nullopt;
      for (const auto& p : s.positions) {
        if (p.exchange_instrument_id == kToken && p.net_qty == net) return p;
      }
      return std::nullopt;
    });
  }
  std::optional<au::Journal> document(std::string_view account) {
    const auto path =
        au::automation_document_path(app_.local_data_dir, au::BrokerKind::Zerodha, account);
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    auto read = au::read_journal(s.str());
    return read ? std::optional<au::Journal>(std::move(*read)) : std::nullopt;
  }
  std::vector<net::Request> placements() { return kite_.requests_to("POST", "/orders/regular"); }

  // One price of the option on the ticker, to every session that streams it.
  std::size_t stream_price(double price) {
    kite::FullPacket packet;
    packet.quote.token = kToken;
    packet.quote.last_price = kite::wire_price(price, kToken);
    packet.quote.close = kite::wire_price(95.0, kToken);
    packet.exchange_timestamp = static_cast<std::uint32_t>(std::time(nullptr));
    return ticker_.stream(std::span<const kite::FullPacket>(&packet, 1));
  }

  zerodha_backend::testing::TempDir tmp_;
  // The saved Kite session's user key lives in the local application-data folder.
  platform::testing::ScopedEnv data_home_{"XDG_DATA_HOME", tmp_.path().string()};
  kite::FakeKite kite_;
  kite::FakeTicker ticker_{kite_.options().api_key, "no-session-yet"};
  zerodha_backend::app::MasterInstrument option_;
  rt::Runtime runtime_{3};
  testing::FakeShell shell_{runtime_};
  App app_;
  std::shared_ptr<RuntimeState> state_ = new_runtime_state();
  std::shared_ptr<au::Automation> automation_ = au::new_automation_state();
  net::HttpClient client_ = *net::HttpClient::create({.use_environment_proxy = false});
};

TEST_F(AutomationEndToEnd, AStopBeyondItsPriceBecomesOneExitOrderAndItsFillClearsTheStop) {
  hold_short_position();
  start_backend(app_, state_);
  ASSERT_TRUE(state_->is_running());
  // Before the sign-in the engine waits for an account.
  ASSERT_TRUE(wait_until([&] { return reason() == au::kWaitingForAccount; })) << reason();
  sign_in();

  // The engine's first ready pass holds the broker's short position.
  ASSERT_TRUE(wait_until([&] { return engine_short_position().has_value(); })) << reason();
  const au::model::Position held = *engine_short_position();
  const std::string key = au::model::position_key(held);
  const std::string account = kite_.options().user_id;
  EXPECT_EQ(held.account_id, account);

  // The stop at 100 (confirmed by one tick beyond it), saved and armed from the main window.
  const json patch = {{"rowPatch", {{"rowSls", {{key, 100.0}}}}},
                      {"execution", {{"triggerTicks", 1}}}};
  auto saved = au::automation_save(*automation_, "main", account, patch);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  auto armed_view = au::automation_arm(*automation_, "main", account, true);
  ASSERT_TRUE(armed_view.has_value()) << armed_view.error();
  ASSERT_TRUE(armed());

  // The engine pins the option; the back end subscribes it at the ticker.
  ASSERT_TRUE(wait_until([&] { return ticker_.subscriptions().contains(kToken); })) << reason();
  EXPECT_TRUE(placements().empty());

  // The option trades beyond the stop until the exit order reaches Kite (a tick is sent again
  // while the engine works, as the market would), and on for a while after it: one order only.
  ASSERT_TRUE(wait_until([&] {
    (void)stream_price(101.0);
    return !placements().empty();
  })) << reason();
  const auto after_placement = std::chrono::steady_clock::now() + 2s;
  (void)wait_until([&] {
    (void)stream_price(101.5);
    return std::chrono::steady_clock::now() >= after_placement;
  });
  const auto placed = placements();
  ASSERT_EQ(placed.size(), 1u);
  const std::string form = placed[0].body;
  EXPECT_NE(form.find("transaction_type=BUY"), std::string::npos) << form;
  EXPECT_NE(form.find("quantity=" + std::to_string(kShortQuantity)), std::string::npos) << form;
  EXPECT_NE(form.find("tradingsymbol=" + option_.tradingsymbol), std::string::npos) << form;
  EXPECT_NE(form.find("exchange=NFO"), std::string::npos) << form;

  // The journal follows the order: pending with Kite's id.
  std::string order_id;
  for (const auto& o : kite_.orders()) {
    if (json::parse(o.json).value("transaction_type", "") == "BUY") order_id = o.order_id;
  }
  ASSERT_FALSE(order_id.empty());
  ASSERT_TRUE(wait_until([&] {
    auto d = document(account);
    return d && d->pending && d->pending->pending.ids == std::vector<std::string>{order_id};
  })) << reason();
  EXPECT_TRUE(document(account)->settings.rows.rowSls.contains(key));

  // Kite fills it and posts the update on its sockets (the back end's market and trading
  // connections both hear it).
  kite_.set_order_status(order_id, "COMPLETE", kShortQuantity, 101.0);
  ASSERT_GE(ticker_.send_order_postback(json::parse(kite_.order_record(order_id))), 1u);

  // The stop is gone from the document, nothing is pending, and the engine stays armed.
  ASSERT_TRUE(wait_until([&] {
    auto d = document(account);
    return d && !d->pending && !d->settings.rows.rowSls.contains(key);
  })) << reason();
  EXPECT_TRUE(armed()) << reason();
  EXPECT_EQ(placements().size(), 1u);
  EXPECT_FALSE(with_record([](const au::AutomationState& s) { return s.journal.queued; }));
}

// The trader's daily walk on one weekly strike: a long protected by a stop and a target, closed
// by hand, then a short in the same contract. The short starts unprotected, and arming sends
// nothing whatever the price does.
TEST_F(AutomationEndToEnd, AShortAfterAProtectedLongInTheSameContractIsNotExitedOnArming) {
  start_backend(app_, state_);
  ASSERT_TRUE(state_->is_running());
  sign_in();
  fill_at_kite("BUY", 87.85);
  // Read as the page does, once the trading feed is up.
  ASSERT_TRUE(wait_until([&] { return page("GET", "/api/trading/positions").status == 200; }));
  ASSERT_TRUE(wait_until([&] { return engine_position(kShortQuantity).has_value(); })) << reason();
  const std::string key = au::model::position_key(*engine_position(kShortQuantity));
  const std::string account = kite_.options().user_id;
  const json patch = {{"rowPatch", {{"rowSls", {{key, 68.0}}}, {"rowTargets", {{key, 118.0}}}}},
                      {"execution", {{"triggerTicks", 1}}}};
  auto saved = au::automation_save(*automation_, "main", account, patch);
  ASSERT_TRUE(saved.has_value()) << saved.error();

  // Exit by hand, then a short of the same contract, each read back as the page does.
  fill_at_kite("SELL", 88.0);
  ASSERT_EQ(page("GET", "/api/trading/positions").status, 200);
  ASSERT_TRUE(wait_until([&] {
    auto d = document(account);
    return d && !d->settings.rows.rowSls.contains(key) &&
           !d->settings.rows.rowTargets.contains(key);
  })) << reason();
  fill_at_kite("SELL", 87.0);
  ASSERT_EQ(page("GET", "/api/trading/positions").status, 200);
  ASSERT_TRUE(wait_until([&] { return engine_short_position().has_value(); })) << reason();
  const json view = au::automation_get(*automation_);
  EXPECT_FALSE(view["settings"]["rows"]["rowSls"].contains(key));
  EXPECT_FALSE(view["settings"]["rows"]["rowTargets"].contains(key));

  const std::size_t placed = placements().size();
  auto armed_view = au::automation_arm(*automation_, "main", account, true);
  ASSERT_TRUE(armed_view.has_value()) << armed_view.error();
  const auto until = std::chrono::steady_clock::now() + 10s;
  (void)wait_until([&] {
    (void)stream_price(87.0);
    return std::chrono::steady_clock::now() >= until;
  });
  EXPECT_EQ(placements().size(), placed);
  EXPECT_TRUE(armed()) << reason();
}

}  // namespace
}  // namespace app
