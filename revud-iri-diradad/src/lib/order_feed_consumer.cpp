#include "revud-iri-diradad/src/lib/order_feed_consumer.h"

#include "foundation/src/log/log.h"
#include "foundation/src/text/ascii.h"
#include "revud-iri-diradad/src/market/broadcast/events.h"

#include <nlohmann/json.hpp>

#include <variant>

namespace revud_iri_diradad::lib {

namespace rt = foundation::runtime;
namespace flog = foundation::log;
using foundation::text::iequals;
using foundation::text::upper_ascii;
using trading::feed::client::OrderData;
using trading::feed::client::OrderUpdate;
using trading::feed::client::PositionUpdate;

namespace {

constexpr std::string_view kTarget = "revud_iri_diradad";

void publish(const module_events::ModuleChannel& channel, std::string_view event,
             nlohmann::json data) {
  (void)channel.send(module_events::kotak_event_message(event, std::move(data)));
}

}  // namespace

std::string_view kotak_order_instrument_type(std::string_view segment) {
  if (iequals(segment, "nse_cm") || iequals(segment, "bse_cm")) {
    return "EQUITY";
  }
  if (iequals(segment, "bse_fo")) return "IO";
  return "OPTIDX";
}

std::optional<market::routes::InstrumentDescriptor> kotak_order_instrument(
    const market::registry::InstrumentRegistry& registry, const OrderData& order) {
  const std::string segment = order.exSeg.value_or("");
  const auto* row =
      market::registry::kotak_registry_by_symbol(registry, segment, order.trdSym.value_or(""));
  if (!row)
    row = market::registry::kotak_registry_by_token(registry, segment, order.tok.value_or(""));
  if (!row) return std::nullopt;
  // Clients compare option types as "CE"/"PE", whatever case the scrip master used (as the
  // position rows do).
  return market::routes::InstrumentDescriptor{
      row->strike_price.value_or(0.0), upper_ascii(row->option_type.value_or("")),
      row->expiry.value_or(""), row->instrument_name.value_or(""),
      std::string(kotak_order_instrument_type(segment))};
}

rt::Task<void> kotak_consume_order_feed(
    rt::mpsc::Receiver<trading::feed::client::OrderFeedEvent> messages, SharedKotakAppState state,
    module_events::ModuleChannel trading_events) {
  for (;;) {
    auto next = co_await messages.recv();
    if (!next) break;
    if (auto* update = std::get_if<OrderUpdate>(&*next)) {
      auto& order = update->data;
      if (!order.instrument) {
        if (const auto registry = state->market->kotak_registry_snapshot()) {
          order.instrument = kotak_order_instrument(*registry, order);
        }
      }
      publish(trading_events, "order", trading::orders::order_data_json(order));
      continue;
    }
    // A position report only says that something changed: the re-seed runs beside this task,
    // at most one at a time, and the order reports behind this one go on at once.
    state->position_refresh->request();
  }
  flog::info(kTarget, "order feed consumer stopped");
}

}  // namespace revud_iri_diradad::lib
