#include "revud-iri-diradad/src/trading/batch/margin_watch.h"

#include "broker-core/src/contracts/orders.h"
#include "broker-core/src/orders/batch_rules.h"
#include "foundation/src/json/members.h"
#include "foundation/src/log/log.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <utility>

namespace revud_iri_diradad::trading::batch {

namespace rt = foundation::runtime;
namespace flog = foundation::log;
namespace fjson = foundation::json;

namespace {

constexpr std::string_view kMarginTarget = "revud_iri_diradad::trading::batch";

}  // namespace

rt::Task<void> kotak_margin_retry_task(
    MarginWatchEntry entry, std::shared_ptr<const market::registry::InstrumentRegistry> registry,
    KotakOrderSubmitter submitter, SharedMarginWatchMap watch) {
  const std::uint32_t start = kotak_margin_retry_start_attempt(entry);
  auto placed = co_await place_order_with_margin_retry(entry.leg, std::move(registry),
                                                       std::move(submitter), start);
  if (!placed) {
    flog::error(kMarginTarget, "margin retry exhausted",
                {flog::text("operation", "margin_retry"),
                 flog::display("error", error::kotak_error_display(placed.error()))});
    co_return;
  }
  if (!placed->order_id) co_return;
  auto guard = co_await watch->mutex.lock();
  watch->entries.insert_or_assign(*placed->order_id,
                                  MarginWatchEntry{std::move(entry.leg), placed->attempt});
}

rt::Task<void> watch_order_feed_for_margin_rejection(
    module_events::ModuleReceiver events, SharedMarginWatchMap watch,
    std::shared_ptr<const market::registry::InstrumentRegistry> registry,
    KotakOrderSubmitter submitter, rt::Duration window) {
  const auto deadline = std::chrono::steady_clock::now() + window;
  // The back end's stop ends the watch at once: nothing is placed again once it stops.
  const rt::CancellationToken stop = submitter.rest.mutations.stop;
  auto ex = co_await rt::asio::this_coro::executor;
  for (;;) {
    auto raced = co_await rt::race(events.recv_until(deadline), stop.cancelled());
    if (raced.index() == 1) co_return;
    auto received = std::move(std::get<0>(raced));
    if (!received) co_return;  // the window ran out, or closed / fell behind
    const module_events::KotakEventPtr event = std::move(*received);
    if (!event || event->event != "order" || !event->data.is_object()) continue;
    const std::string* number = fjson::string_member(event->data, "nOrdNo");
    if (!number) continue;
    std::optional<MarginWatchEntry> entry;
    nlohmann::json report;
    {
      auto guard = co_await watch->mutex.lock();
      auto it = watch->entries.find(*number);
      if (it == watch->entries.end()) continue;
      // The report in the common order record: a member whose Kotak key the report lacks is
      // absent, so a report that does not say how much filled is no margin rejection.
      report = broker_core::contracts::normalize_kotak_order_update(event->data);
      const std::string* reported = fjson::string_member(report, "status");
      // The order stays watched until it is final: a report of its acknowledgement or of a
      // fill may come before the rejection.
      if (reported == nullptr || !broker_core::orders::is_final_order_status(*reported)) continue;
      entry = std::move(it->second);
      watch->entries.erase(it);
    }
    if (!entry) continue;
    // Only a rejection with nothing filled may be placed again: the rest of a partly filled
    // order placed again would buy or sell more than was asked.
    if (!broker_core::orders::is_margin_rejection_report(report, kKotakMarginMarkers)) {
      continue;
    }
    const std::string reason = fjson::string_member_or(event->data, "rejRsn");
    const std::string status = fjson::string_member_or(event->data, "ordSt");
    flog::warn(kMarginTarget, "margin rejection detected via WebSocket, scheduling retry",
               {flog::text("operation", "margin_retry"), flog::text("order_id", *number),
                flog::text("reason", reason), flog::text("status", status)});
    (void)submitter.rest.mutations.tasks.spawn(
        ex, "margin retry", kotak_margin_retry_task(std::move(*entry), registry, submitter, watch));
  }
}

}  // namespace revud_iri_diradad::trading::batch
