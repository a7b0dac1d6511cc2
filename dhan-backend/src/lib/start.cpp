/*
 * Assembles a running back end from saved files, a REST client and background tasks. Everything
 * that can fail with a text comes first; the shared state is then filled, the tasks are spawned
 * over it and the frame is finished with a router, a snapshot provider and the stop steps. The
 * router and snapshot closures hold the state strongly, while the client's order gate holds it
 * weakly.
 */
#include "dhan-backend/src/lib/start.h"

#include "broker-core/src/charts/charts.h"
#include "broker-core/src/orders/journal.h"
#include "dhan-backend/src/catalog/catalog.h"
#include "dhan-backend/src/lib/shutdown.h"
#include "dhan-backend/src/lib/snapshot.h"
#include "dhan-backend/src/routes/frame.h"
#include "foundation/src/fs/fs.h"
#include "foundation/src/net/router.h"

#include <filesystem>
#include <utility>

namespace dhan_backend::lib {

namespace rt = foundation::runtime;
namespace charts = broker_core::charts;

namespace {

// Given to both the journal loader and the chart store.
constexpr std::string_view kBrokerName = "Dhan";
constexpr std::string_view kLogTarget = "dhan_backend";

// The catalog of `catalog.json`, the empty one when the file is missing or unusable.
SharedCatalog read_installed_catalog(const std::filesystem::path& dir) {
  // Stays empty when the file cannot be read, so a missing file and an unusable one end in the
  // same empty catalog below.
  std::optional<std::vector<catalog::Instrument>> records;
  try {
    if (auto bytes = foundation::fs::read_file(catalog::dhan_catalog_path(dir))) {
      records = catalog::dhan_read_catalog_json(*bytes);
    }
  } catch (...) {
    records.reset();  // out of memory for a huge file: no catalog, as for any unusable one
  }
  return std::make_shared<const DhanInstalledCatalog>(records ? std::move(*records)
                                                              : std::vector<catalog::Instrument>{});
}

// Under the trading lock: the book epoch while both feeds are up and the book is synchronised.
client::OrderGateProbe order_gate_probe(const SharedDhanState& state) {
  // The state owns the client and the client keeps this probe, so a strong pointer here would form
  // a cycle that is never freed. Once the state is gone the probe answers nullopt.
  return [weak = std::weak_ptr<const DhanState>(state)]() -> std::optional<std::uint64_t> {
    const auto held = weak.lock();
    if (!held) return std::nullopt;
    std::lock_guard trading_lock(held->trading_mutex);
    // All three conditions must hold at once: with epoch 7, both feeds up and the book synced the
    // answer is 7; with the order feed down it is nullopt, whatever the epoch.
    if (!held->market_feed_connected.load() || !held->order_feed_connected.load() ||
        !held->book.synced) {
      return std::nullopt;
    }
    return held->book.book_epoch;
  };
}

// The default chain: NIFTY at its nearest live expiry, when the catalog lists one.
void subscribe_default_chain(const DhanState& state) {
  const auto expiries = dhan_option_expiries(state, "NIFTY");
  if (expiries.empty()) return;
  std::lock_guard subscriptions_lock(state.subscriptions_mutex);
  // Replaces the whole list. The start calls this before it spawns the tasks that share the state,
  // so there is no earlier choice to overwrite.
  state.subscriptions = {nlohmann::json{{"expiry", expiries.front()}, {"underlying", "NIFTY"}}};
}

broker_core::runtime::FrameEnd<const DhanState> dhan_frame_end(SharedDhanState state,
                                                               DhanStopParts& parts) {
  broker_core::runtime::FrameEnd<const DhanState> end;
  end.router = foundation::net::Router()
                   .fallback([state](foundation::net::Request request) {
                     return routes::handle_dhan_request(state, std::move(request));
                   })
                   .handler();
  // The captured state lives in the closure and not in the coroutine's own frame, so the closure
  // must outlive each task it returns.
  end.snapshot = [state](std::uint8_t channel) -> rt::Task<std::vector<nlohmann::json>> {
    co_return dhan_socket_snapshot(*state, channel);
  };
  end.stop = dhan_stop_steps(parts);
  // Moved last, because the router and snapshot closures above copy the pointer.
  end.state = std::move(state);
  return end;
}

}  // namespace

rt::Task<std::expected<DhanBrokerRuntime, std::string>> start_dhan_backend(
    DhanSettings settings, broker_core::limiter::RateLimiter order_slot_limiter,
    SignInReporter reporter, DhanStartOptions options) {
  // The token, the group and the module channels; released without its end (a failed start), it
  // aborts whatever was spawned into it.
  broker_core::runtime::BackendFrame frame(std::move(order_slot_limiter), options.frame);
  // A copy is needed because `settings` is moved into the REST client below, while the folder is
  // used by the steps in between.
  const std::filesystem::path dir = settings.data_dir;

  if (!co_await broker_core::runtime::create_account_folder(dir)) {
    co_return std::unexpected(std::string("Unable to create Dhan data directory"));
  }

  auto read_catalog = [dir] { return read_installed_catalog(dir); };
  SharedCatalog installed = co_await rt::spawn_blocking(std::move(read_catalog));

  auto load_journal = [dir] { return broker_core::orders::load_pending_intents(dir, kBrokerName); };
  auto journal = co_await rt::spawn_blocking(std::move(load_journal));
  // Unlike an unusable catalog, an unreadable journal ends the start: going on with an empty one
  // would lose track of the pending intents it records.
  if (!journal) co_return std::unexpected(std::move(journal.error()));

  auto store = co_await charts::open_chart_store_on_pool(dir / charts::kChartStoreFile,
                                                         options.clock, kBrokerName, kLogTarget);
  if (!store) co_return std::unexpected(std::move(store.error()));
  client::DhanClientTimes times;
  times.clock = options.clock;
  times.monotonic = options.monotonic_clock;
  times.mutations = frame.mutation_tasks();
  // The client takes over the settings here; later readers reach them through the state's
  // `settings()`. It shares the frame's token and limiter.
  auto rest = client::dhan_build_rest_client(std::move(settings), frame.token(), frame.limiter(),
                                             std::move(times));
  if (!rest) co_return std::unexpected(std::move(rest.error()));

  // Nothing can fail from here on.
  auto ex = co_await rt::asio::this_coro::executor;
  // Spawned after the last early return, and it takes ownership of the opened store.
  auto recorder = charts::spawn_chart_recorder(std::move(*store), frame.token(), ex, frame.tasks());

  auto state = std::make_shared<DhanState>(std::move(*rest), options.clock);
  state->market_events = frame.market_events();
  state->trading_events = frame.trading_events();
  state->tasks = frame.tasks();
  state->token = frame.token();
  state->mutations = frame.mutation_tasks();
  state->chart_recorder = recorder;
  // Both pointers get the same catalog, so positions in the token index match the records.
  state->catalog = installed;
  state->catalog_index = std::move(installed);
  state->book.pending_intents = std::move(*journal);
  const SharedDhanState shared = state;
  // Must follow the creation of the state, which the probe observes, and comes before the connect
  // task and the feeds can use the client.
  shared->client->install_order_gate_probe(order_gate_probe(shared));
  subscribe_default_chain(*shared);

  const rt::TaskGroup& tasks = frame.tasks();
  DhanStopParts parts(frame.token(), frame.limiter());
  parts.connect = tasks.spawn(ex, "connect", dhan_connect(shared, std::move(reporter)));
  // Created before the market feed is spawned, because the feed and the stop step must share this
  // one record; the feed would otherwise be handed a null pointer.
  parts.market_close = std::make_shared<feeds::DhanMarketFeedClose>();
  parts.market_feed =
      tasks.spawn(ex, "market feed",
                  feeds::dhan_run_market_feed(shared, options.market_feed, parts.market_close));
  parts.order_feed = tasks.spawn(ex, "order updates", feeds::dhan_run_order_feed(shared));
  parts.chart_recorder = std::move(recorder);
  // Building the frame end empties the handles out of `parts`, so nothing may use them afterwards.
  co_return std::move(frame).finish(ex, dhan_frame_end(shared, parts));
}

}  // namespace dhan_backend::lib
