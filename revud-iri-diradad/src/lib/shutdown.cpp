#include "revud-iri-diradad/src/lib/shutdown.h"

#include "foundation/src/log/log.h"

namespace revud_iri_diradad::lib {

namespace rt = foundation::runtime;
namespace flog = foundation::log;

using broker_core::runtime::abort_and_wait;

broker_core::runtime::BackendStop kotak_stop_steps(KotakShutdownParts& parts) {
  broker_core::runtime::BackendStop stop;
  stop.steps.push_back([]() -> rt::Task<void> {
    flog::info(kLogTarget, "shutdown signal received, stopping background tasks");
    co_return;
  });
  // Gone before either client is locked: a start-up task inside a connect holds its mutex.
  stop.steps.push_back([startup = std::exchange(parts.startup_task, std::nullopt),
                        scheduler = parts.scheduler.token]() -> rt::Task<void> {
    co_await abort_and_wait(startup);
    scheduler.cancel();
  });
  stop.steps.push_back([market_feed = parts.market_feed]() -> rt::Task<void> {
    auto guard = co_await market_feed->mutex.lock();
    co_await market::feed::client::kotak_sfeed_disconnect(market_feed->value);
  });
  stop.steps.push_back([order_feed = parts.order_feed]() -> rt::Task<void> {
    auto guard = co_await order_feed->mutex.lock();
    co_await trading::feed::client::kotak_order_feed_shutdown(order_feed->value);
  });
  // Their queues' senders are gone by now; both are aborted first, then awaited. Then the
  // position re-seeds stop (a running one is aborted and awaited).
  stop.steps.push_back([sfeed = std::exchange(parts.sfeed_consumer, std::nullopt),
                        orders = std::exchange(parts.order_feed_consumer, std::nullopt),
                        refresh = parts.position_refresh]() -> rt::Task<void> {
    if (sfeed) sfeed->abort();
    if (orders) orders->abort();
    co_await abort_and_wait(sfeed);
    co_await abort_and_wait(orders);
    if (refresh) co_await refresh->stop();
  });
  // Nothing produces ticks any more: the recorder writes what is queued and ends.
  if (parts.tick_recorder) {
    stop.recorders.push_back(
        [recorder = parts.tick_recorder, token = parts.tick_recorder_token]() -> rt::Task<void> {
          token.cancel();
          co_await recorder->wait_stopped();
        });
  }
  stop.stopped = [] { flog::info(kLogTarget, "shutdown complete"); };
  return stop;
}

rt::Task<void> kotak_stop_tasks(KotakShutdownParts parts) {
  broker_core::runtime::BackendStop steps = kotak_stop_steps(parts);
  co_await broker_core::runtime::run_backend_stop(parts.shutdown, std::move(parts.limiter),
                                                  std::move(steps), std::move(parts.relays));
}

}  // namespace revud_iri_diradad::lib
