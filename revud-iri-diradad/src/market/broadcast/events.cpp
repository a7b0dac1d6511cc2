/*
 * Turns decoded feed messages into JSON events on a module channel and works out the Greeks of
 * option legs. A message is dispatched by its type; a scrip tick is matched against the current
 * chain, an index tick yields a spot event and perhaps an at-the-money strike. Apart from the
 * message's own price, spot and option prices are read from the market state, so the results
 * reflect what is stored there at that moment. The Greeks go through years to expiry, the
 * at-the-money strike and a spot implied by parity before a volatility is solved.
 */
#include "revud-iri-diradad/src/market/broadcast/events.h"

#include "foundation/src/json/json.h"
#include "foundation/src/text/ascii.h"
#include "revud-iri-diradad/src/market/broadcast/snapshot.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <cmath>
#include <variant>

namespace revud_iri_diradad::market::broadcast {

namespace {

namespace payoff = broker_core::payoff;
namespace proto = feed::protocol;
using foundation::text::iequals;
using foundation::text::upper_ascii;
using nlohmann::json;

constexpr double kStrikeTolerance = 0.0001;
constexpr auto kTheta = payoff::ThetaRule::AnnualOver365;

// The price test of the Greeks: NaN is not "at most 0" and goes on.
bool at_most_zero(double price) {
  return price <= 0.0;
}

// The index of the first row within 0.0001 of `strike`, or the row count.
std::size_t row_at(const KotakChainState& chain, double strike) {
  std::size_t i = 0;
  // The negated comparison makes a NaN strike match no row, so the search ends at the row count.
  // Callers have to test for that value before they index with it.
  while (i < chain.rows.size() && !(std::abs(chain.rows[i].strike - strike) < kStrikeTolerance)) {
    ++i;
  }
  return i;
}

std::optional<double> positive(std::optional<double> p) {
  // Written as "not above 0" so that NaN is dropped along with zero and negative prices.
  if (!p || !(*p > 0.0)) return std::nullopt;
  return p;
}

std::optional<Greeks> greeks_at(double sigma, double spot, double strike, double years, double rate,
                                bool put) {
  auto g = payoff::compute_greeks(sigma, spot, strike, years, rate, put, kTheta);
  if (!g) return std::nullopt;
  return *g;
}

void send(const KotakMarketState& state, const module_events::ModuleChannel& channel,
          std::string_view name, json data) {
  // No receiver is not a failure: the event is simply gone.
  (void)channel.send(module_events::kotak_event_message(name, std::move(data), state.clock()));
}

// The keys of a chain leg shared by "option_chain_delta" and "oi_update".
json leg_data(const KotakChainState& chain, const KotakChainLeg& leg, std::string_view token) {
  json data = json::object();
  data["index"] = chain.underlying;
  data["expiry"] = chain.expiry;
  data["strike"] = foundation::json::finite_or_null(leg.strike);
  data["option_type"] = leg.option_type;
  data["instrument_id"] = kotak_token_json(token);
  return data;
}

// Publishes a quote or a last-price message: first the chain events if the token is a leg of the
// current chain, then the general price event. A quote adds the day's figures and a separate open
// interest event, which a last-price message has no fields for.
template <class M>
void publish_scrip(const KotakMarketState& state, const M& m,
                   const module_events::ModuleChannel& channel) {
  if (auto chain = state.kotak_chain_state_snapshot()) {
    // Segment and token form the key together, so an equal token in another segment does not hit
    // this leg.
    auto it = chain->token_index.find(
        std::pair<std::string_view, std::string_view>(m.exchange_segment, m.token));
    if (it != chain->token_index.end()) {
      // The reference points into the chain held by `chain`, which must stay in scope while the
      // leg is used.
      const KotakChainLeg& leg = it->second;
      auto greeks = kotak_leg_greeks_from_chain(state, *chain, leg.strike, leg.option_type, m.ltp);
      json delta = leg_data(*chain, leg, m.token);
      delta["price"] = foundation::json::finite_or_null(m.ltp);
      delta["last_trade_time"] = m.last_trade_time;
      // The discarded branch is not instantiated for `Ltp`, so that type need not have these
      // members.
      if constexpr (std::is_same_v<M, proto::Quote>) {
        delta["open"] = foundation::json::finite_or_null(m.open);
        delta["high"] = foundation::json::finite_or_null(m.high);
        delta["low"] = foundation::json::finite_or_null(m.low);
        delta["close"] = foundation::json::finite_or_null(m.close);
        delta["volume"] = m.volume;
        delta["average_trade_price"] = foundation::json::finite_or_null(m.average_trade_price);
      }
      // Without a result the key is left out, not sent as null.
      if (greeks) delta["greeks"] = payoff::greeks_to_json(*greeks);
      send(state, channel, "option_chain_delta", std::move(delta));
      if constexpr (std::is_same_v<M, proto::Quote>) {
        json oi = leg_data(*chain, leg, m.token);
        oi["open_interest"] = m.open_interest;
        send(state, channel, "oi_update", std::move(oi));
      }
    }
  }
  // Outside the chain test on purpose: tokens that belong to no chain are announced too.
  kotak_publish_market_data(state, m.token, m.ltp, channel);
}

void publish_index(const KotakMarketState& state, const proto::IndexTick& m,
                   const module_events::ModuleChannel& channel) {
  // Two lookups lead from the message's name to the published symbol; a name that fails either of
  // them produces no event.
  const auto feed_name = registry::kotak_index_feed_name(m.name);
  if (!feed_name) return;
  const auto symbol = registry::kotak_index_symbol_for_feed_name(*feed_name);
  if (!symbol) return;
  json spot = json::object();
  spot["index"] = std::string(*symbol);
  spot["spot"] = foundation::json::finite_or_null(m.ltp);
  spot["last_trade_time"] = m.timestamp;
  spot["open"] = foundation::json::finite_or_null(m.open);
  spot["high"] = foundation::json::finite_or_null(m.high);
  spot["low"] = foundation::json::finite_or_null(m.low);
  spot["close"] = foundation::json::finite_or_null(m.close);
  spot["change"] = foundation::json::finite_or_null(m.change);
  spot["change_percent"] = foundation::json::finite_or_null(m.change_percent);
  send(state, channel, "spot_update", std::move(spot));

  auto chain = state.kotak_chain_state_snapshot();
  // The spot event is already out here, so an index other than the chain's underlying still gets
  // its spot but no strike event.
  if (!chain || !iequals(chain->underlying, *symbol)) return;
  // Read from the state under the chain's own spot key, not taken from `m.ltp`; the strike event
  // can therefore differ from the spot event just sent if the state holds another price.
  const double price = state.kotak_last_price(chain->spot_segment, chain->spot_name).value_or(0.0);
  const auto parity = kotak_atm_strike_by_parity(*chain, state.kotak_chain_prices(*chain));
  // The parity strike wins; the row nearest to the spot is used only when parity yields none.
  const double atm = parity ? *parity : kotak_nearest_row_strike(*chain, price);
  json data = json::object();
  data["index"] = chain->underlying;
  data["expiry"] = chain->expiry;
  data["spot"] = foundation::json::finite_or_null(price);
  data["atm_strike"] = foundation::json::finite_or_null(atm);
  send(state, channel, "atm_strike_update", std::move(data));
}

// Compares an indicative close with the last price stored for the same token. With 24,000 stored
// and 24,120 indicated, the change is 120 and the percentage 0.5. Tokens that map to no index are
// ignored.
void publish_indicative_close(const KotakMarketState& state, const proto::IndicativeClose& m,
                              const module_events::ModuleChannel& channel) {
  const auto symbol = state.kotak_index_symbol_for_token(m.exchange_segment, m.token);
  if (!symbol) return;
  const double spot = state.kotak_last_price(m.exchange_segment, m.token).value_or(0.0);
  json close = json::object();
  close["underlying"] = upper_ascii(*symbol);
  close["spot"] = foundation::json::finite_or_null(spot);
  close["indicative_close"] = foundation::json::finite_or_null(m.price);
  close["change"] = foundation::json::finite_or_null(m.price - spot);
  // A missing last price was replaced by 0.0 above; the test avoids dividing by it and reports 0
  // percent.
  close["percent_change"] =
      foundation::json::finite_or_null(spot != 0.0 ? (m.price - spot) / spot * 100.0 : 0.0);
  close["source"] = "sfeed_cas";
  close["timestamp"] =
      std::chrono::floor<std::chrono::seconds>(state.clock().now()).time_since_epoch().count();
  json data = json::object();
  data["index"] = *symbol;
  data["close"] = std::move(close);
  send(state, channel, "cas_indicative_close_update", std::move(data));
}

}  // namespace

// Parses a whole token as a signed 64-bit number: "+42" gives 42 and "-5" gives -5, while an empty
// text, a lone "+", "12a" and a value out of range give nothing.
std::optional<std::int64_t> kotak_token_integer(std::string_view token) {
  std::string_view digits = token;
  // `std::from_chars` takes a minus sign but no plus sign, so the plus is removed by hand.
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    // "+-5" is not a number.
    if (!digits.empty() && digits.front() == '-') return std::nullopt;
  }
  if (digits.empty()) return std::nullopt;
  std::int64_t value = 0;
  const auto* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  // `ptr` short of the end means trailing characters; without this test "12a" would pass as 12.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

json kotak_token_json(std::string_view token) {
  if (auto v = kotak_token_integer(token)) return json(*v);
  return json(nullptr);
}

double kotak_years_to_expiry(registry::ExpiryDate date, foundation::runtime::SystemTime now) {
  // `sys_days` counts in UTC, so the cutoff is 10:00 UTC on the expiry date, which is 15:30 in
  // India.
  const auto cutoff = std::chrono::sys_days(date) + std::chrono::hours(10);
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(cutoff - now).count();
  // On whole seconds this is a plain lower bound: counts up to the minimum, including the negative
  // ones after the cutoff, become the minimum.
  if (seconds < kMinSecondsToExpiry + 1) seconds = kMinSecondsToExpiry;
  return static_cast<double>(seconds) / kSecondsPerYear;
}

double kotak_nearest_row_strike(const KotakChainState& chain, double spot) {
  const KotakChainRow* best = nullptr;
  double best_distance = 0.0;
  for (const auto& row : chain.rows) {
    const double d = std::abs(row.strike - spot);
    // The strict comparison lets the earlier row win a tie: for rows 22,500 and 22,550 in that
    // order, a spot of 22,525 gives 22,500. An empty chain gives 0.0.
    if (!best || d < best_distance) {
      best = &row;
      best_distance = d;
    }
  }
  return best ? best->strike : 0.0;
}

// Derives the spot from the call and put at `atm`, and falls back to the given `spot` when the row
// or either price is lacking. `prices` must run parallel to `chain.rows`, since one index serves
// both.
double kotak_parity_spot(const KotakChainState& chain, const std::vector<KotakRowPrices>& prices,
                         double atm, double spot, double rate, double years) {
  const std::size_t i = row_at(chain, atm);
  if (i == chain.rows.size()) return spot;
  const auto c = positive(prices[i].call);
  const auto p = positive(prices[i].put);
  if (!c || !p) return spot;
  // Strike plus call minus put is taken as the forward and discounted to today. With atm 22,500,
  // call 120, put 100, rate 0.06 and 0.01 years, 22,520 times exp(-0.0006) is about 22,506.49.
  const double s = std::exp(-rate * years) * (*c + atm - *p);
  return std::isfinite(s) && s > 0.0 ? s : spot;
}

void kotak_publish_market_data(const KotakMarketState& state, std::string_view token, double price,
                               const module_events::ModuleChannel& channel) {
  const auto id = kotak_token_integer(token);
  // Stricter than the chain events, which send null for a token that is no integer or a price that
  // is not finite: here nothing is sent. Infinity passes the test above 0, so it needs the finite
  // test as well.
  if (!id || !std::isfinite(price) || !(price > 0.0)) return;
  json tick = json::object();
  tick["instrument_token"] = *id;
  tick["last_price"] = price;
  json data = json::object();
  data["instrument_id"] = *id;
  data["price"] = price;
  data["tick"] = std::move(tick);
  send(state, channel, "market_data", std::move(data));
}

void kotak_publish_feed_updates(const KotakMarketState& state, const proto::SFeedMessage& message,
                                const module_events::ModuleChannel& channel) {
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, proto::Quote> || std::is_same_v<M, proto::Ltp>) {
          publish_scrip(state, m, channel);
        } else if constexpr (std::is_same_v<M, proto::IndexTick>) {
          publish_index(state, m, channel);
        } else if constexpr (std::is_same_v<M, proto::MarketStatus>) {
          json data = json::object();
          data["exchange_segment"] = m.exchange_segment;
          data["status_code"] = m.status_code;
          data["status"] = m.status_text;
          send(state, channel, "market_status", std::move(data));
        } else {
          publish_indicative_close(state, m, channel);
        }
      },
      message);
}

// Gathers the inputs for a leg's Greeks from the market state and gives up when the leg price or
// the stored spot is not positive, or the chain has no parsed expiry date.
std::optional<Greeks> kotak_leg_greeks_from_chain(const KotakMarketState& state,
                                                  const KotakChainState& chain, double strike,
                                                  std::string_view option_type, double price) {
  if (at_most_zero(price)) return std::nullopt;
  const auto spot = state.kotak_last_price(chain.spot_segment, chain.spot_name);
  if (!spot || !(*spot > 0.0)) return std::nullopt;
  if (!chain.expiry_date) return std::nullopt;
  const double years = kotak_years_to_expiry(*chain.expiry_date, state.clock().now());
  const double rate = state.risk_free_rate();
  // Read once and passed on, so that the at-the-money strike, the implied spot and the volatility
  // fallbacks all work on the same prices.
  const auto prices = state.kotak_chain_prices(chain);
  const auto parity = kotak_atm_strike_by_parity(chain, prices);
  const double atm = parity ? *parity : kotak_nearest_row_strike(chain, *spot);
  // The Greeks are computed against this implied spot; the stored one remains only as its
  // fallback.
  const double s = kotak_parity_spot(chain, prices, atm, *spot, rate, years);
  return kotak_leg_greeks(chain, prices, strike, option_type, price, s, atm, years, rate,
                          std::nullopt);
}

std::optional<Greeks> kotak_leg_greeks(const KotakMarketState& state, const KotakChainState& chain,
                                       double strike, std::string_view option_type, double price,
                                       double spot, double atm, double years, double rate,
                                       std::optional<double> given_iv) {
  return kotak_leg_greeks(chain, state.kotak_chain_prices(chain), strike, option_type, price, spot,
                          atm, years, rate, given_iv);
}

std::optional<Greeks> kotak_leg_greeks(const KotakChainState& chain,
                                       const std::vector<KotakRowPrices>& prices, double strike,
                                       std::string_view option_type, double price, double spot,
                                       double atm, double years, double rate,
                                       std::optional<double> given_iv) {
  // The type is compared exactly, so lower-case "ce" gives no result.
  if (at_most_zero(price) || (option_type != "CE" && option_type != "PE")) return std::nullopt;
  const bool put = option_type == "PE";
  if (auto own = payoff::greeks_from_market_price(price, spot, strike, years, rate, put, kTheta)) {
    return *own;
  }
  if (given_iv) {
    if (auto g = greeks_at(*given_iv, spot, strike, years, rate, put)) return g;
  }
  if (const std::size_t same = row_at(chain, strike); same < chain.rows.size()) {
    // A call and a put at one strike share their volatility under put-call parity. For a put the
    // call's price is solved as a call, hence `!put`, and the Greeks are then taken for the put.
    if (auto p = positive(put ? prices[same].call : prices[same].put)) {
      auto iv = payoff::implied_volatility(*p, spot, strike, years, rate, !put);
      if (iv) {
        if (auto g = greeks_at(*iv, spot, strike, years, rate, put)) return g;
      }
    }
  }
  const std::size_t at = row_at(chain, atm);
  if (at == chain.rows.size()) return std::nullopt;
  std::optional<double> iv;
  if (auto c = positive(prices[at].call)) {
    // Solved at `atm`, the strike this price belongs to; the leg's own `strike` comes in only at
    // the final step.
    auto solved = payoff::implied_volatility(*c, spot, atm, years, rate, false);
    if (solved) iv = *solved;
  }
  // The put is consulted only when the call has no positive price or its volatility cannot be
  // solved.
  if (!iv) {
    if (auto p = positive(prices[at].put)) {
      auto solved = payoff::implied_volatility(*p, spot, atm, years, rate, true);
      if (solved) iv = *solved;
    }
  }
  if (!iv) return std::nullopt;
  // Applies the at-the-money volatility to the leg's strike, which treats volatility as equal
  // across strikes.
  return greeks_at(*iv, spot, strike, years, rate, put);
}

}  // namespace revud_iri_diradad::market::broadcast
