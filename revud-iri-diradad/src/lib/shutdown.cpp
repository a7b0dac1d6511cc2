#include "revud-iri-diradad/src/lib/shutdown.h"

#include "foundation/src/log/log.h"

namespace revud_iri_diradad::lib {

namespace rt = foundation::runtime;
namespace flog = foundation::log;

namespace {

rt::Task<void> abort_and_wait(std::optional<rt::JoinHandle<void>> task) {
  if (!task) co_return;
  task->abort();
  (void)co_await task->join();
}

}  // namespace

rt::Task<void> kotak_stop_tasks(KotakShutdownParts parts) {
  co_await parts.shutdown.cancelled();
  parts.limiter.shutdown_token().cancel();
  flog::info(kLogTarget, "shutdown signal received, stopping background tasks");

  // Gone before either client is locked: a start-up task inside a connect holds its mutex.
  co_await abort_and_wait(std::move(parts.startup_task));
  parts.scheduler.token.cancel();

  {
    auto guard = co_await parts.market_feed->mutex.lock();
    co_await market::feed::client::kotak_sfeed_disconnect(parts.market_feed->value);
  }
  {
    auto guard = co_await parts.order_feed->mutex.lock();
    co_await trading::feed::client::kotak_order_feed_shutdown(parts.order_feed->value);
  }

  // Their queues' senders are gone by now; both are aborted first, then awaited.
  if (parts.sfeed_consumer) parts.sfeed_consumer->abort();
  if (parts.order_feed_consumer) parts.order_feed_consumer->abort();
  co_await abort_and_wait(std::move(parts.sfeed_consumer));
  co_await abort_and_wait(std::move(parts.order_feed_consumer));
  // Nothing produces ticks any more: the recorder writes what is queued and ends.
  if (parts.tick_recorder) {
    parts.tick_recorder_token.cancel();
    co_await parts.tick_recorder->wait_stopped();
  }
  if (parts.position_refresh) co_await parts.position_refresh->stop();
  for (const auto& relay : parts.relays) relay.abort();
  flog::info(kLogTarget, "shutdown complete");
}

}  // namespace revud_iri_diradad::lib
