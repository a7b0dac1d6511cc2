#include "zerodha-backend/src/trading/execution/validation.h"

#include "zerodha-backend/src/market/storage.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>
#include <utility>

namespace zerodha_backend::trading::execution {

namespace rt = foundation::runtime;

namespace {

constexpr std::string_view kMismatch =
    "Instrument token/exchange does not match the current master";
constexpr std::string_view kProtection =
    "Market protection requires MARKET/SL-M and -1 or a percentage in (0,100]";

bool one_of(std::string_view v, std::initializer_list<std::string_view> set) {
  for (auto s : set) {
    if (v == s) return true;
  }
  return false;
}

bool derivative_exchange(std::string_view exchange) {
  return one_of(exchange, {"NFO", "BFO", "CDS", "BCD", "MCX"});
}

std::unexpected<ApiError> refuse(std::string_view text) {
  return std::unexpected(ApiError::input(std::string(text)));
}

// Runs a master read on the blocking pool; a job that dies is Storage "Order identity lookup
// failed".
template <class T, class Job>
rt::Task<std::expected<T, ApiError>> run_master_job(Job job) {
  using Result = std::expected<T, ApiError>;
  auto ex = co_await rt::asio::this_coro::executor;
  auto handle = rt::spawn(ex, [job = std::move(job)]() mutable -> rt::Task<Result> {
    co_return co_await rt::spawn_blocking(std::move(job));
  });
  auto joined = co_await handle.join();
  if (!joined) co_return std::unexpected(ApiError::storage("Order identity lookup failed"));
  co_return std::move(*joined);
}

}  // namespace

bool tick_aligned(double value, double tick) {
  if (!std::isfinite(tick) || !(tick > 0.0)) return false;
  return std::fabs(std::round(value / tick) * tick - value) < tick * 1e-7;
}

std::expected<ValidatedLeg, ApiError> validate_order_intent(
    OrderIntent intent, const app::MasterInstrument& instrument) {
  // 1-8: identity and the enumerated texts.
  if (intent.instrument_token != instrument.instrument_token ||
      intent.exchange != instrument.exchange) {
    return refuse(kMismatch);
  }
  if (!one_of(intent.transaction_type, {"BUY", "SELL"})) return refuse("Side must be BUY or SELL");
  const std::string_view type = intent.order_type;
  if (!one_of(type, {"SL", "SL-M", "LIMIT", "MARKET"})) return refuse("Unsupported order type");
  if (!one_of(intent.product, {"MIS", "CNC", "MTF", "NRML"})) return refuse("Unsupported product");
  if (derivative_exchange(intent.exchange) && !one_of(intent.product, {"MIS", "NRML"})) {
    return refuse("Derivative instruments require MIS or NRML");
  }
  if (!one_of(intent.validity, {"DAY", "IOC"})) return refuse("Supported validity is DAY or IOC");
  if (intent.exchange == "MCX" && intent.validity == "IOC") {
    return refuse("Kite requires DAY validity on MCX");
  }
  if (!one_of(intent.variety, {"regular", "amo"})) {
    return refuse("Placement supports regular and amo varieties");
  }
  // 9-10: quantity and price.
  const std::int64_t lot = instrument.lot_size;
  if (lot == 0 || intent.quantity <= 0 || intent.quantity % lot != 0) {
    return refuse("Quantity must be a positive multiple of the instrument lot size");
  }
  if (!std::isfinite(intent.price) || intent.price < 0.0) {
    return refuse("Price must be finite and nonnegative");
  }
  // 11-14: the prices each order type needs or refuses.
  const double tick = instrument.tick_size;
  const bool limit_priced = type == "LIMIT" || type == "SL";
  const bool stop = type == "SL" || type == "SL-M";
  if (limit_priced && !(intent.price > 0.0 && tick_aligned(intent.price, tick))) {
    return refuse("Limit price must be positive and aligned to the instrument tick size");
  }
  if (stop) {
    const auto& trigger = intent.trigger_price;
    if (!trigger || !std::isfinite(*trigger) || !(*trigger > 0.0) ||
        !tick_aligned(*trigger, tick)) {
      return refuse("Stop order requires a positive tick-aligned trigger price");
    }
    if (type == "SL") {
      const bool beyond =
          intent.transaction_type == "BUY" ? intent.price >= *trigger : intent.price <= *trigger;
      if (!beyond)
        return refuse("Stop limit price must be beyond the trigger in the order direction");
    }
  } else if (intent.trigger_price && *intent.trigger_price != 0.0) {
    return refuse("Trigger price is only valid for stop orders");
  }
  // 15-17.
  if (intent.disclosed_quantity &&
      (*intent.disclosed_quantity < 0 || *intent.disclosed_quantity > intent.quantity)) {
    return refuse("Disclosed quantity must lie within the order quantity");
  }
  if (const auto& pct = intent.market_protection_pct) {
    const bool in_range = std::isfinite(*pct) && (*pct == -1.0 || (*pct > 0.0 && *pct <= 100.0));
    if (!in_range) return refuse(kProtection);
    if (type != "MARKET" && type != "SL-M") return refuse(kProtection);
  }

  ValidatedLeg leg;
  if (intent.trigger_price && *intent.trigger_price > 0.0) leg.trigger_price = intent.trigger_price;
  leg.disclosed_quantity = intent.disclosed_quantity;
  if (type == "MARKET" || type == "SL-M")
    leg.market_protection = intent.market_protection_pct.value_or(-1.0);
  leg.freeze_limits = std::move(intent.freeze_limits);
  leg.exchange = instrument.exchange;
  leg.tradingsymbol = instrument.tradingsymbol;
  leg.product = std::move(intent.product);
  leg.transaction_type = std::move(intent.transaction_type);
  leg.order_type = std::move(intent.order_type);
  leg.validity = std::move(intent.validity);
  leg.variety = std::move(intent.variety);
  leg.name = instrument.name;
  leg.quantity = intent.quantity;
  leg.price = intent.price;
  leg.tick_size = instrument.tick_size;
  leg.instrument_token = instrument.instrument_token;
  leg.lot_size = instrument.lot_size;
  leg.exit_position = intent.exit_position;
  return leg;
}

std::expected<ValidatedLeg, ApiError> lookup_and_validate_leg(const app::ZerodhaState& state,
                                                              OrderIntent intent) {
  const market::InstrumentStore store(state.instruments_path);
  auto row = market::lookup_instrument_by_token(store, intent.instrument_token);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return refuse("Instrument is absent from the master");
  return validate_order_intent(std::move(intent), **row);
}

rt::Task<std::expected<ValidatedLeg, ApiError>> validate_leg_in_master(OrderIntent intent,
                                                                       app::ZerodhaState state) {
  auto job = [state = std::move(state),
              intent = std::move(intent)]() mutable -> std::expected<ValidatedLeg, ApiError> {
    return lookup_and_validate_leg(state, std::move(intent));
  };
  co_return co_await run_master_job<ValidatedLeg>(std::move(job));
}

rt::Task<std::expected<MasterRows, ApiError>> lookup_master_rows(std::vector<std::uint32_t> tokens,
                                                                 app::ZerodhaState state) {
  auto job = [path = state.instruments_path,
              tokens = std::move(tokens)]() -> std::expected<MasterRows, ApiError> {
    auto rows = market::lookup_instruments_by_tokens(market::InstrumentStore(path), tokens);
    if (!rows) return std::unexpected(std::move(rows.error()));
    MasterRows out;
    for (auto& r : *rows) {
      const std::uint32_t token = r.instrument_token;
      out.insert_or_assign(token, std::move(r));
    }
    return out;
  };
  co_return co_await run_master_job<MasterRows>(std::move(job));
}

std::expected<ValidatedLeg, ApiError> validate_against_rows(OrderIntent intent,
                                                            const MasterRows& rows) {
  const auto it = rows.find(intent.instrument_token);
  if (it == rows.end()) return refuse("Instrument is absent from the master");
  return validate_order_intent(std::move(intent), it->second);
}

std::string form_decimal(double value) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc{}) return "0";
  std::string text(buf, end);
  if (text == "-0") return "0";
  return text;
}

kite::FormFields kite_order_form(const ValidatedLeg& leg) {
  kite::FormFields form;
  form.reserve(12);
  form.emplace_back("exchange", leg.exchange);
  form.emplace_back("tradingsymbol", leg.tradingsymbol);
  form.emplace_back("product", leg.product);
  form.emplace_back("transaction_type", leg.transaction_type);
  form.emplace_back("order_type", leg.order_type);
  form.emplace_back("quantity", std::to_string(leg.quantity));
  form.emplace_back("validity", leg.validity);
  form.emplace_back("autoslice", "false");
  if (leg.order_type == "LIMIT" || leg.order_type == "SL") {
    form.emplace_back("price", form_decimal(leg.price));
  }
  if (leg.trigger_price) form.emplace_back("trigger_price", form_decimal(*leg.trigger_price));
  if (leg.disclosed_quantity) {
    form.emplace_back("disclosed_quantity", std::to_string(*leg.disclosed_quantity));
  }
  if (leg.market_protection) {
    form.emplace_back("market_protection", form_decimal(*leg.market_protection));
  }
  return form;
}

}  // namespace zerodha_backend::trading::execution
