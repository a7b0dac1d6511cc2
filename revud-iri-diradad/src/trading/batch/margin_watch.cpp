#include "revud-iri-diradad/src/trading/batch/margin_watch.h"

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

constexpr std::string_view kTarget = "revud_iri_diradad::trading::batch";

}  // namespace

rt::Task<void> kotak_margin_retry_task(
    MarginWatchEntry entry, std::shared_ptr<const market::registry::InstrumentRegistry> registry,
    KotakOrderSubmitter submitter, SharedMarginWatchMap watch) {
  const std::uint32_t start = kotak_margin_retry_start_attempt(entry);
  auto placed = co_await place_order_with_margin_retry(entry.leg, std::move(registry),
                                                       std::move(submitter), start);
  if (!placed) {
    flog::error(kTarget, "margin retry exhausted",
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
  auto ex = co_await rt::asio::this_coro::executor;
  for (;;) {
    auto received = co_await events.recv_until(deadline);
    if (!received) co_return;  // the window ran out, or closed / fell behind
    const module_events::KotakEventPtr event = std::move(*received);
    if (!event || event->event != "order" || !event->data.is_object()) continue;
    const std::string* number = fjson::string_member(event->data, "nOrdNo");
    if (!number) continue;
    std::optional<MarginWatchEntry> entry;
    {
      auto guard = co_await watch->mutex.lock();
      auto it = watch->entries.find(*number);
      if (it != watch->entries.end()) {
        entry = std::move(it->second);
        watch->entries.erase(it);
      }
    }
    if (!entry) continue;
    // An absent reason or status reads as empty text, as kotak_is_margin_rejection takes it.
    const std::string reason = fjson::string_member_or(event->data, "rejRsn");
    const std::string status = fjson::string_member_or(event->data, "ordSt");
    if (!kotak_is_margin_rejection(reason, status)) continue;
    flog::warn(kTarget, "margin rejection detected via WebSocket, scheduling retry",
               {flog::text("operation", "margin_retry"), flog::text("order_id", *number),
                flog::text("reason", reason), flog::text("status", status)});
    rt::spawn(ex, kotak_margin_retry_task(std::move(*entry), registry, submitter, watch));
  }
}

}  // namespace revud_iri_diradad::trading::batch
