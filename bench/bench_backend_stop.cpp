// Wall time of a back end's stop, each back end started in a temporary folder on this disk:
//   - a normal stop of the Kotak, the Zerodha and the Fyers back end (nothing in flight);
//   - a Kotak stop with an order on the wire (the fake Kotak answers it 1 s after it arrived)
//     while the market-feed consumer is in the middle of a stream of quote messages (each one's
//     tick row queued for the tick recorder, which is committing a batch) and the market relay
//     has a burst of 20,000 events to forward. The stop waits for the order's answer, so its
//     outcome is logged, and ends under its deadline (5 s).
//   - a Fyers stop with an order on the wire (signed in to the fake Fyers, its order socket up,
//     the fake answering an order cancel 1 s after it arrived).
// Median and maximum over 15 runs each (5 for the loaded stop), and for the loaded stop how many
// orders had their outcome logged by the time the stop returned. Not a Google Benchmark: each
// figure is one stop of a freshly started back end.
// Run: build/default/bench/bench_backend_stop
#include "broker-core/src/limiter/rate_limiter.h"
#include "broker-core/src/runtime/backend.h"
#include "foundation/src/log/log.h"
#include "foundation/src/runtime/channels.h"
#include "foundation/src/runtime/runtime.h"
#include "fyers-backend/src/client/client.h"
#include "fyers-backend/src/lib/start.h"
#include "revud-iri-diradad/src/lib/start.h"
#include "revud-iri-diradad/src/market/feed/client.h"
#include "revud-iri-diradad/src/market/feed/protocol.h"
#include "revud-iri-diradad/src/market/registry.h"
#include "revud-iri-diradad/src/trading/batch/execute.h"
#include "revud-iri-diradad/src/trading/orders/orders.h"
#include "testing/fakes/fyers/fake_fyers.h"
#include "testing/fakes/fyers/fake_fyers_book.h"
#include "testing/fakes/fyers/fake_order_socket.h"
#include "testing/fakes/kotak/fake_kotak.h"
#include "testing/fakes/kotak/fake_kotak_trading.h"
#include "zerodha-backend/src/lib/start.h"

#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace rt = foundation::runtime;
namespace fs = std::filesystem;
namespace flog = foundation::log;
namespace fk = testing::fakes::kotak;
namespace reg = revud_iri_diradad::market::registry;
namespace proto = revud_iri_diradad::market::feed::protocol;
namespace lib = revud_iri_diradad::lib;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

fs::path scratch_dir(const char* name) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return fs::path(tmpl);
}

[[noreturn]] void fail(const char* what, const std::string& why) {
  std::fprintf(stderr, "%s failed: %s\n", what, why.c_str());
  std::exit(1);
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  std::printf("%-40s n=%2zu  median %8.2f ms  max %8.2f ms\n", what, ms.size(), ms[ms.size() / 2],
              ms.back());
}

revud_iri_diradad::KotakConfig kotak_config(const fs::path& dir) {
  auto config = revud_iri_diradad::desktop_kotak_config("key", "+910000000000", "YX1AB",
                                                        "JBSWY3DPEHPK3PXP", "1234", dir, 54321);
  config.login_base_url = "http://127.0.0.1:1";  // the back end's own sign-in stays off the net
  return config;
}

// The stop as the front door runs it; yields whether it had to abort anything.
template <class Runtime>
bool stop(rt::Runtime& runtime, Runtime backend) {
  auto r = runtime.block_on(broker_core::runtime::stop_backend(std::move(backend)));
  return !r.aborted.empty();
}

double kotak_normal_stop(rt::Runtime& runtime) {
  auto dir = scratch_dir("stop-kotak");
  rt::CancellationToken front;
  broker_core::limiter::RateLimiter limiter{front};
  auto started = runtime.block_on(lib::kotak_start_backend(kotak_config(dir), limiter, nullptr));
  if (!started) fail("Kotak start", started.error().message);
  runtime.block_on(rt::sleep(50ms));
  const auto t0 = Clock::now();
  const bool aborted = stop(runtime, std::move(*started));
  const double took = ms_since(t0);
  if (aborted) std::puts("  (a normal Kotak stop aborted tasks)");
  fs::remove_all(dir);
  return took;
}

double zerodha_normal_stop(rt::Runtime& runtime) {
  auto dir = scratch_dir("stop-zerodha");
  zerodha_backend::app::ZerodhaSettings s;
  s.interest_rate = 0.06;
  s.login_redirect_url = "http://127.0.0.1:3000/api/auth/kite/callback";
  s.data_dir = dir / "zerodha";
  s.session_dir = s.data_dir / "sessions";
  s.bind_address = {"127.0.0.1", 49152};
  rt::CancellationToken front;
  zerodha_backend::lib::BackendServices services;
  auto started = runtime.block_on(zerodha_backend::lib::start_zerodha_backend(
      std::move(s), broker_core::limiter::RateLimiter(front), std::move(services)));
  if (!started) fail("Zerodha start", started.error());
  runtime.block_on(rt::sleep(50ms));
  const auto t0 = Clock::now();
  const bool aborted = stop(runtime, std::move(*started));
  const double took = ms_since(t0);
  if (aborted) std::puts("  (a normal Zerodha stop aborted tasks)");
  fs::remove_all(dir);
  return took;
}

namespace ff = testing::fakes::fyers;

fyers_backend::lib::FyersSettings fyers_settings(const ff::FakeFyers& fake, const fs::path& dir) {
  fyers_backend::lib::FyersSettings s;
  s.app_id = fake.account().app_id;
  s.app_secret = fake.account().app_secret;
  s.client_id = fake.account().client_id;
  s.redirect_uri = fake.account().redirect_uri;
  s.account_dir = dir / "accounts" / s.client_id;
  s.rest_base_url = fake.api_url();
  s.data_base_url = fake.data_url();
  s.symbol_details_base_url = fake.base_url() + "/sym_details";
  s.market_socket_url = fake.ws_url("/hsm/v1-5/prod");
  s.order_socket_url = fake.ws_url("/trade/v3");
  return s;
}

double fyers_normal_stop(rt::Runtime& runtime) {
  auto dir = scratch_dir("stop-fyers");
  ff::FakeFyers fake;
  rt::CancellationToken front;
  auto started = runtime.block_on(fyers_backend::lib::start_fyers_backend(
      fyers_settings(fake, dir), broker_core::limiter::RateLimiter(front), nullptr));
  if (!started) fail("Fyers start", started.error());
  runtime.block_on(rt::sleep(50ms));
  const auto t0 = Clock::now();
  const bool aborted = stop(runtime, std::move(*started));
  const double took = ms_since(t0);
  if (aborted) std::puts("  (a normal Fyers stop aborted tasks)");
  fs::remove_all(dir);
  return took;
}

// One stop with an order on the wire: its wall time, and whether the order's outcome was logged
// by the time it returned.
struct LoadedStop {
  double ms = 0;
  bool outcome_logged = false;
};

// Signed in, with an order cancel on the wire (the one order mutation that goes out without the
// feeds' readiness).
LoadedStop fyers_wire_stop(rt::Runtime& runtime, const std::shared_ptr<flog::CaptureSink>& logs) {
  auto dir = scratch_dir("stop-fyers-wire");
  ff::FakeFyers fake;
  ff::FakeFyersBook book(fake.account().client_id);
  book.serve(fake);
  ff::FakeOrderSocket socket(fake, book);
  rt::CancellationToken front;
  auto started = runtime.block_on(fyers_backend::lib::start_fyers_backend(
      fyers_settings(fake, dir), broker_core::limiter::RateLimiter(front), nullptr));
  if (!started) fail("Fyers start", started.error());
  const auto state = std::const_pointer_cast<fyers_backend::state::FyersState>(started->state);
  const std::string token = "bench-access-token";
  fake.accept_access_token(token);
  runtime.block_on(fyers_backend::state::fyers_store_session(
      state->client,
      fyers_backend::state::FyersSession(
          token, "bench-hsm-key", nlohmann::json{{"fy_id", fake.account().client_id}},
          fyers_backend::state::fyers_next_session_generation(),
          std::chrono::system_clock::now() + std::chrono::hours(8))));
  auto gate = std::make_shared<testing::fakes::FakeGate>();
  fake.enqueue_rest("DELETE", std::string(ff::kFakeOrderSyncPath),
                    ff::fyers_held(ff::fyers_ok({{"id", "88"}}), gate));
  auto placing = rt::spawn(runtime.executor(), fyers_backend::client::fyers_send_request(
                                                   std::nullopt, "DELETE", state, "/orders/sync",
                                                   nlohmann::json{{"id", "88"}}, true));
  if (!gate->wait_for_held(1, 10s)) fail("Fyers placement", "it never reached the fake");
  std::thread answer([gate] {
    std::this_thread::sleep_for(1s);
    gate->open();
  });
  logs->clear();
  const auto t0 = Clock::now();
  const bool aborted = stop(runtime, std::move(*started));
  LoadedStop out;
  out.ms = ms_since(t0);
  answer.join();
  (void)runtime.block_on(placing.join());
  for (const auto& e : logs->events()) {
    if (e.message == "Fyers order request answered") out.outcome_logged = true;
  }
  if (aborted) std::puts("  (the Fyers stop with an order on the wire aborted tasks)");
  fs::remove_all(dir);
  return out;
}

proto::Quote quote_message(std::int64_t n) {
  proto::Quote q;
  q.exchange_segment = "nse_cm";
  q.token = std::to_string(1000 + n % 50);
  q.level = 4;
  q.ltp = 100.0 + static_cast<double>(n % 100) / 20.0;
  q.open = q.high = q.low = q.close = q.ltp;
  q.volume = 1000 + n;
  q.last_trade_time = 1'772'680'500 + n;
  return q;
}

// Stands in for the feed worker: quote messages into the consumer's queue until the back end's
// token is cancelled, then the queue's sender goes, as the worker's does at the stop.
rt::Task<void> feed_quotes(rt::mpsc::Sender<proto::SFeedMessage> sender,
                           rt::CancellationToken token, std::shared_ptr<std::atomic<long>> sent) {
  for (std::int64_t n = 0; !token.is_cancelled(); ++n) {
    // Named first: GCC 12 copies an aggregate temporary inside a co_await expression bit by bit.
    proto::SFeedMessage message = quote_message(n);
    if (!co_await sender.send(std::move(message))) co_return;
    sent->fetch_add(1);
  }
}

rt::Task<rt::mpsc::Sender<proto::SFeedMessage>> take_feed_sender(lib::SharedKotakAppState state) {
  auto guard = co_await state->market_feed->mutex.lock();
  co_return *state->market_feed->value.message_sender;
}

LoadedStop kotak_loaded_stop(rt::Runtime& runtime, const std::shared_ptr<flog::CaptureSink>& logs) {
  auto dir = scratch_dir("stop-kotak-loaded");
  fk::FakeKotak kotak;
  fk::script_place_orders(
      kotak, [](const nlohmann::json&) { return fk::late(fk::place_accepted("N1"), 1000ms); });
  rt::CancellationToken front;
  broker_core::limiter::RateLimiter limiter{front};
  auto started = runtime.block_on(lib::kotak_start_backend(kotak_config(dir), limiter, nullptr));
  if (!started) fail("Kotak start", started.error().message);
  lib::KotakBrokerRuntime backend = std::move(*started);
  revud_iri_diradad::KotakSession session;
  session.token = "trade-token-1";
  session.sid = "trade-sid-1";
  session.neo_fin_key = "neotradeapi";
  session.base_url = kotak.base_url();
  runtime.block_on(backend.state->session->store(session));
  reg::KotakInstrument row;
  row.instrument_token = "1";
  row.exchange_segment = "nse_fo";
  row.trading_symbol = "S1";
  row.instrument_name = "NIFTY";
  row.lot_size = 75;
  backend.state->market->kotak_install_registry(reg::kotak_build_registry({row}));

  // The consumer mid-stream: quotes keep coming until the stop.
  auto sent = std::make_shared<std::atomic<long>>(0);
  auto feed = backend.tasks.spawn(
      runtime.executor(), "bench feed",
      feed_quotes(runtime.block_on(take_feed_sender(backend.state)), backend.token, sent));
  if (!feed) std::abort();
  while (sent->load() < 5000) std::this_thread::sleep_for(1ms);

  // The order, on the wire when the stop comes.
  revud_iri_diradad::trading::routes::PlaceOrdersBody body;
  revud_iri_diradad::trading::routes::PlaceOrderRouteRequest leg;
  leg.instrument_token = "1";
  leg.exchange_segment = revud_iri_diradad::trading::orders::ExchangeSegment::NseFo;
  leg.product_type = revud_iri_diradad::trading::orders::ProductType::Nrml;
  leg.order_type = revud_iri_diradad::trading::orders::OrderType::Limit;
  leg.transaction_type = revud_iri_diradad::trading::orders::TransactionType::Buy;
  leg.price = 101.5;
  leg.quantity = 75;
  body.orders.push_back(leg);
  logs->clear();
  auto batch = rt::spawn(
      runtime.executor(),
      revud_iri_diradad::trading::batch::kotak_execute_order_batch(backend.state, std::move(body)));
  for (int i = 0; i < 2000 && kotak.rest_calls(fk::kPlaceOrderPath).empty(); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  // A burst on the market stream: the relay is busy when the stop comes.
  for (int i = 0; i < 20000; ++i) {
    (void)backend.state->market_events.send(revud_iri_diradad::module_events::kotak_event_message(
        "market_data", nlohmann::json{{"n", i}}));
  }
  const auto t0 = Clock::now();
  const bool aborted = stop(runtime, std::move(backend));
  LoadedStop out;
  out.ms = ms_since(t0);
  for (const auto& e : logs->events()) {
    if (e.message == "Kotak order request answered") out.outcome_logged = true;
  }
  (void)runtime.block_on(batch.join());
  if (aborted) std::puts("  (the loaded Kotak stop aborted tasks)");
  fs::remove_all(dir);
  return out;
}

}  // namespace

int main() {
  rt::Runtime runtime(4);
  std::vector<double> kotak, zerodha, loaded, fyers, fyers_wire;
  for (int i = 0; i < 15; ++i) kotak.push_back(kotak_normal_stop(runtime));
  for (int i = 0; i < 15; ++i) fyers.push_back(fyers_normal_stop(runtime));
  for (int i = 0; i < 15; ++i) zerodha.push_back(zerodha_normal_stop(runtime));
  // Installed only now: the Zerodha start refuses a process whose log sink is someone else's.
  auto logs = std::make_shared<flog::CaptureSink>();
  flog::logger().install(logs, flog::Filter(flog::Level::Info));
  int logged = 0;
  for (int i = 0; i < 5; ++i) {
    auto r = kotak_loaded_stop(runtime, logs);
    loaded.push_back(r.ms);
    logged += r.outcome_logged ? 1 : 0;
  }
  int fyers_logged = 0;
  for (int i = 0; i < 5; ++i) {
    auto r = fyers_wire_stop(runtime, logs);
    fyers_wire.push_back(r.ms);
    fyers_logged += r.outcome_logged ? 1 : 0;
  }
  report("Kotak normal stop", kotak);
  report("Zerodha normal stop", zerodha);
  report("Kotak stop, order on the wire + feed", loaded);
  std::printf("  order outcome logged by the stop's end: %d of %zu\n", logged, loaded.size());
  report("Fyers normal stop", fyers);
  report("Fyers stop, order on the wire", fyers_wire);
  std::printf("  order outcome logged by the stop's end: %d of %zu\n", fyers_logged,
              fyers_wire.size());
  flog::logger().reset();
}
