/*
 * Fetches one option chain over REST and turns its rows into seeded quotes. The subscription's
 * underlying is resolved to an index symbol through the catalog, and a first request obtains the
 * list of expiries. The wanted date is matched to that list to find the expiry's code, and a
 * second request is sent only when this code differs from the first entry's. Each usable row then
 * becomes a `Tick` for `fyers_seed_quote`, and the chain analytics are published once at the end.
 * An error return comes before the first quote is seeded, so a failed fetch leaves the quotes as
 * they were.
 */
#include "fyers-backend/src/market/chain_fetch.h"

#include "foundation/src/text/numbers.h"
#include "foundation/src/time/time.h"
#include "fyers-backend/src/client/client.h"
#include "fyers-backend/src/lib/json_text.h"
#include "fyers-backend/src/market/chains.h"
#include "fyers-backend/src/market/events.h"

#include <cmath>
#include <limits>
#include <optional>

namespace fyers_backend::market {

namespace rt = foundation::runtime;
using nlohmann::json;
using Fetched = std::expected<void, std::string>;

namespace {

// `fyers_is_data_path` compares the whole path with this same text; if the two differed,
// `fyers_acquire_rate_limit` would count the request in the general bucket.
constexpr std::string_view kChainPath = "/options-chain-v3";
constexpr int kStrikeCount = 20;

// A number, or a text holding a decimal number; none otherwise.
std::optional<double> number_of(const json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    return foundation::text::parse_decimal_double(value.get_ref<const std::string&>());
  }
  return std::nullopt;
}

// A present "oi" or "volume": its value clamped to 0..4,294,967,295, 0 when unusable.
std::uint32_t count_of(const json& value) {
  const std::optional<double> v = number_of(value);
  // An infinity is unusable too and gives 0, not the maximum.
  if (!v || !std::isfinite(*v) || *v <= 0) return 0;
  constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
  // The bound is tested before the cast because converting a double that does not fit the integer
  // type is undefined. Fractions are cut off: 12.7 gives 12, while 5,000,000,000 gives
  // 4,294,967,295.
  return *v >= kMax ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(*v);
}

// The YYYY-MM-DD of an expiryData "date" written day-month-year; none when it is no such date.
std::optional<std::string> expiry_date(const json& entry) {
  const auto date = entry.find("date");
  if (date == entry.end() || !date->is_string()) return std::nullopt;
  auto parsed = foundation::time::parse_pattern(date->get_ref<const std::string&>(), "%d-%m-%Y");
  if (!parsed) return std::nullopt;
  // Rewritten so that it can be compared as text with the subscription's expiry: "28-11-2030"
  // becomes "2030-11-28".
  return foundation::time::format_date(parsed->civil.date);
}

std::string expiry_code(const json& entry) {
  const auto code = entry.find("expiry");
  // A missing field is passed on as a null pointer, so both cases take their text from the same
  // helper.
  return lib::fyers_json_text(code == entry.end() ? nullptr : &*code);
}

// `code` selects the expiry. It is empty in the first request, when no code is known yet, and
// otherwise comes from an `expiryData` entry of that first reply.
rt::Task<std::expected<json, std::string>> request_chain(std::shared_ptr<state::FyersState> state,
                                                         std::string symbol, std::string code) {
  json parameters = {{"greeks", "1"},
                     {"strikecount", kStrikeCount},
                     {"symbol", std::move(symbol)},
                     {"timestamp", std::move(code)}};
  return client::fyers_send_request(std::nullopt, "GET", std::move(state), std::string(kChainPath),
                                    std::move(parameters), false);
}

// The quote of one row, or none for a row to skip.
std::optional<Tick> quote_of(const json& row, const state::FyersCatalog& catalog) {
  if (!row.is_object()) return std::nullopt;
  const auto symbol = row.find("symbol");
  if (symbol == row.end() || !symbol->is_string()) return std::nullopt;
  // The pointer leads into `catalog`, so the caller keeps its snapshot alive during the call; the
  // tick takes only the token from it.
  const Instrument* instrument = catalog.symbols.find(symbol->get_ref<const std::string&>());
  if (!instrument) return std::nullopt;
  const auto ltp = row.find("ltp");
  if (ltp == row.end()) return std::nullopt;
  const std::optional<double> price = number_of(*ltp);
  if (!price || !std::isfinite(*price) || *price <= 0) return std::nullopt;
  Tick tick;
  tick.instrument_token = instrument->token;
  tick.last_price = *price;
  tick.tradable = false;
  // An absent field leaves the tick's member at its default, whereas a present but unusable one
  // sets it to 0.
  if (const auto oi = row.find("oi"); oi != row.end()) tick.oi = count_of(*oi);
  if (const auto volume = row.find("volume"); volume != row.end()) tick.volume = count_of(*volume);
  return tick;
}

}  // namespace

rt::Task<Fetched> fyers_fetch_option_chain(std::shared_ptr<state::FyersState> state,
                                           json subscription) {
  const auto underlying = subscription.find("underlying");
  if (!subscription.is_object() || underlying == subscription.end() || !underlying->is_string()) {
    co_return std::unexpected(std::string(kMissingUnderlyingText));
  }
  std::optional<std::string> symbol;
  {
    // The snapshot lives only in this block. The symbol is copied out, so a replaced catalog is
    // not kept in memory during the requests below.
    const auto catalog = state::fyers_catalog_snapshot(*state);
    for (const Instrument& record : catalog->records) {
      // Other records can carry the same underlying, so the segment is tested as well; the first
      // match in catalog order wins.
      if (record.segment == "IDX_I" &&
          record.underlying == underlying->get_ref<const std::string&>()) {
        symbol = record.symbol;
        break;
      }
    }
  }
  if (!symbol) co_return std::unexpected(std::string(kIndexAbsentText));
  const auto expiry = subscription.find("expiry");
  if (expiry == subscription.end() || !expiry->is_string()) {
    co_return std::unexpected(std::string(kMissingExpiryText));
  }
  const std::string wanted = expiry->get<std::string>();

  auto first = co_await request_chain(state, *symbol, "");
  if (!first) co_return std::unexpected(std::move(first.error()));
  const auto data = first->find("data");
  // Points into `*first`, so it may be used only until that reply is moved into `reply`.
  const json* entries = nullptr;
  if (data != first->end() && data->is_object()) {
    const auto found = data->find("expiryData");
    if (found != data->end() && found->is_array() && !found->empty()) entries = &*found;
  }
  if (!entries) co_return std::unexpected(std::string(kExpiryUnavailableText));
  std::optional<std::string> chosen;
  for (const json& entry : *entries) {
    if (!entry.is_object()) continue;
    // An entry without a readable date yields an empty optional, which never equals `wanted`, so
    // it is passed over.
    if (expiry_date(entry) == wanted) {
      chosen = expiry_code(entry);
      break;
    }
  }
  if (!chosen) co_return std::unexpected(std::string(kExpiryUnavailableText));
  const std::string first_code = entries->front().is_object() ? expiry_code(entries->front()) : "";

  json reply;
  // The first reply is taken to hold the chain of the first listed expiry. With entries coded "A"
  // and "B", wanting "A" costs one request and wanting "B" costs two.
  if (*chosen == first_code) {
    reply = std::move(*first);
  } else {
    auto second = co_await request_chain(state, *symbol, *chosen);
    if (!second) co_return std::unexpected(std::move(second.error()));
    reply = std::move(*second);
  }

  // Taken afresh because a catalog load may have swapped the catalog while the requests were
  // waiting; the ticks get their tokens from this one.
  const auto catalog = state::fyers_catalog_snapshot(*state);
  const auto chain_data = reply.find("data");
  if (chain_data == reply.end() || !chain_data->is_object()) {
    co_return std::unexpected(std::string(kChainMissingText));
  }
  const auto rows = chain_data->find("optionsChain");
  if (rows == chain_data->end() || !rows->is_array()) {
    co_return std::unexpected(std::string(kChainMissingText));
  }
  // With no records no symbol could match, so the rows are skipped; the analytics are still
  // published.
  if (!catalog->records.empty()) {
    for (const json& row : *rows) {
      if (auto tick = quote_of(row, *catalog)) fyers_seed_quote(*state, *tick);
    }
    // A single row outside the list, read by the same rules; its absence is no error.
    if (const auto vix = chain_data->find("indiavixData"); vix != chain_data->end()) {
      if (auto tick = quote_of(*vix, *catalog)) fyers_seed_quote(*state, *tick);
    }
  }
  // Called after the loop, so the analytics are published once per fetch and not once per row.
  fyers_publish_chain_analytics(*state);
  co_return Fetched{};
}

}  // namespace fyers_backend::market
