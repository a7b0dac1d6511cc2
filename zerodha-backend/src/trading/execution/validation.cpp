/*
 * Checks order intents against the instrument master and writes validated legs as Kite form
 * fields. Master reads block, so the two coroutines run them on the blocking pool through
 * run_master_job. A single leg can be looked up and validated in one job; for several,
 * lookup_master_rows fetches the rows once and validate_against_rows then checks each intent
 * without further reads.
 */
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
  // This covers only a job that did not finish. An error the job itself returned is inside
  // `joined` and passes through unchanged.
  if (!joined) co_return std::unexpected(ApiError::storage("Order identity lookup failed"));
  co_return std::move(*joined);
}

}  // namespace

// Reads the master on the calling thread, so a coroutine should go through validate_leg_in_master
// instead.
std::expected<ValidatedLeg, ApiError> lookup_and_validate_leg(const app::ZerodhaState& state,
                                                              OrderIntent intent) {
  const market::InstrumentStore store(state.instruments_path);
  auto row = market::lookup_instrument_by_token(store, intent.instrument_token);
  if (!row) return std::unexpected(std::move(row.error()));
  // The outer result says whether the read worked, the inner one whether the token was found;
  // absence is therefore an input error, not a storage error.
  if (!*row) return refuse("Instrument is absent from the master");
  return validate_order_intent(std::move(intent), **row);
}

rt::Task<std::expected<ValidatedLeg, ApiError>> validate_leg_in_master(OrderIntent intent,
                                                                       app::ZerodhaState state) {
  // The job owns its state and intent because it runs on another thread, apart from this
  // coroutine's frame.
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
      // If a token comes back twice the last row wins. A token without a row is simply missing
      // from the map, and validate_against_rows reports it.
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

// Fixed notation gives the shortest digits that read back to the same double, without an exponent:
// 0.05 becomes "0.05" and 1e20 is written out in full. The buffer is large enough for the longest
// finite values. Negative zero is sent as "0".
std::string form_decimal(double value) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc{}) return "0";
  std::string text(buf, end);
  if (text == "-0") return "0";
  return text;
}

// Eight fields are always present and up to four are optional, hence the reserve of 12. Slices are
// cut locally, so autoslice is sent as "false".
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
  // Tests presence, not value, so a disclosed quantity of 0 is still sent.
  if (leg.disclosed_quantity) {
    form.emplace_back("disclosed_quantity", std::to_string(*leg.disclosed_quantity));
  }
  if (leg.market_protection) {
    form.emplace_back("market_protection", form_decimal(*leg.market_protection));
  }
  return form;
}

}  // namespace zerodha_backend::trading::execution
