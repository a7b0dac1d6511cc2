#include "broker-core/src/feed/chains.h"

#include "broker-core/src/events/envelope.h"
#include "broker-core/src/market/derived.h"
#include "broker-core/src/payoff/pricing.h"
#include "foundation/src/json/json.h"
#include "foundation/src/time/time.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <concepts>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace broker_core::feed {

namespace {

namespace bm = broker_core::market;
using foundation::json::finite_or_null;
using nlohmann::json;

// A member read as text: a missing or non-text value is the empty text.
std::string_view text_of(const json& value, std::string_view key) {
  if (!value.is_object()) return {};
  const auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

bool is_option_type(std::string_view type) {
  return type == "CE" || type == "PE";
}

// One side (CE or PE) of a snapshot row, as the chain's legs of that side leave it in master
// order: every leg sets its id and lot, a leg whose quote is shown its price, open interest,
// receive time and Greeks too.
struct RowSide {
  std::uint32_t listed = bm::kNoRow;  // the last leg seen: its id and lot are written
  std::uint32_t quoted = bm::kNoRow;  // the last leg whose quote is shown
  double price = 0.0;
  std::optional<std::uint32_t> oi;
  std::optional<std::int64_t> received_ms;
};

struct RowParts {
  double strike = 0.0;
  RowSide ce;
  RowSide pe;
};

// The straddle of a row whose two sides show a finite price (NaN when not, written as null).
double row_straddle(const RowParts& parts) {
  const bool both = parts.ce.quoted != bm::kNoRow && parts.pe.quoted != bm::kNoRow &&
                    std::isfinite(parts.ce.price) && std::isfinite(parts.pe.price);
  return both ? parts.ce.price + parts.pe.price : std::numeric_limits<double>::quiet_NaN();
}

template <std::integral T>
void append_digits(std::string& out, T value) {
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

constexpr std::string_view kNull = "null";

// The member names of one side, each with the comma before it (but the first member of a row),
// and the runs of members a side often writes with null values, each as one text.
struct SideNames {
  std::string_view greeks, id, lot, oi, price, received_at;
  std::string_view greeks_null, oi_null, price_null, received_null, unlisted;
};
constexpr SideNames kCallNames{R"("ce_greeks":)",
                               R"(,"ce_id":)",
                               R"(,"ce_lot":)",
                               R"(,"ce_oi":)",
                               R"(,"ce_price":)",
                               R"(,"ce_received_at":)",
                               R"("ce_greeks":null)",
                               R"(,"ce_oi":null)",
                               R"(,"ce_price":null)",
                               R"(,"ce_received_at":null)",
                               R"(,"ce_id":null,"ce_price":null)"};
constexpr SideNames kPutNames{R"(,"pe_greeks":)",
                              R"(,"pe_id":)",
                              R"(,"pe_lot":)",
                              R"(,"pe_oi":)",
                              R"(,"pe_price":)",
                              R"(,"pe_received_at":)",
                              R"(,"pe_greeks":null)",
                              R"(,"pe_oi":null)",
                              R"(,"pe_price":null)",
                              R"(,"pe_received_at":null)",
                              R"(,"pe_id":null,"pe_price":null)"};

// The row's text as the writer writes its object: members in ascending name order, each value
// in the writer's form (a non-finite float as null). The Greeks are valued once a side, for the
// leg whose quote the side shows.
void append_chain_row(std::string& out, const bm::MarketIndex& index, const RowParts& parts,
                      const std::optional<bm::PricingContext>& context,
                      bm::SolvedVolatilities& solved) {
  using foundation::json::write_float_to;
  out += '{';
  // The row's first member is written without the comma before it.
  const auto first_member = [](std::string_view names, bool first) {
    return first ? names.substr(1) : names;
  };
  const auto side = [&](const RowSide& s, const SideNames& names, bool first) {
    const bool listed = s.listed != bm::kNoRow;
    const bool quoted = s.quoted != bm::kNoRow;
    if (!listed && !quoted) {
      out += first_member(names.unlisted, first);
      return;
    }
    if (quoted) {
      const auto g = context ? bm::option_leg_greeks(*context, s.quoted, solved) : std::nullopt;
      if (g) {
        out += names.greeks;
        broker_core::payoff::append_greeks_text(out, *g);
      } else {
        out += names.greeks_null;
      }
    }
    // Without Greeks before it, the id is the row's first member.
    out += first_member(names.id, first && !quoted);
    if (listed) {
      append_digits(out, index.row(s.listed).instrument_token);
      out += names.lot;
      append_digits(out, index.row(s.listed).lot_size);
    } else {
      out += kNull;
    }
    if (!quoted) {
      out += names.price_null;
      return;
    }
    if (s.oi) {
      out += names.oi;
      append_digits(out, *s.oi);
    } else {
      out += names.oi_null;
    }
    out += names.price;
    write_float_to(out, s.price);
    if (s.received_ms) {
      out += names.received_at;
      append_digits(out, *s.received_ms);
    } else {
      out += names.received_null;
    }
  };
  side(parts.ce, kCallNames, true);
  side(parts.pe, kPutNames, false);
  const double straddle = row_straddle(parts);
  if (std::isfinite(straddle)) {
    out += std::string_view(R"(,"straddle":)");
    write_float_to(out, straddle);
    out += std::string_view(R"(,"strike":)");
  } else {
    out += std::string_view(R"(,"straddle":null,"strike":)");
  }
  write_float_to(out, parts.strike);
  out += '}';
}

// What one chain's snapshot gives the analytics besides its data.
struct SnapshotData {
  json data;
  std::optional<double> atm_straddle;
};

SnapshotData snapshot_data(const bm::MarketIndex& index, const bm::QuoteCache& quotes,
                           const json& selection, foundation::runtime::SystemTime now,
                           ChainLegQuotes shown) {
  const std::string_view underlying = text_of(selection, "underlying");
  const std::string_view expiry = text_of(selection, "expiry");
  const bm::LegGroup* group = index.group(underlying, std::optional<std::string_view>(expiry));
  const std::optional<bm::PricingContext> context =
      bm::underlying_pricing_context(index, quotes, underlying, expiry, kChainRiskFreeRate, now);

  // The rows by strike key ascending. The group holds exactly the CE and PE rows with a strike,
  // by strike ascending (so by key ascending, equal keys side by side), each strike's rows in
  // master order: a row's strike is its first leg's in master order, and a side shows its last
  // leg's id and lot and the quote of its last leg with a shown tick, as a walk in master order
  // leaves them, without sorting the legs.
  thread_local std::vector<RowParts> rows;
  rows.clear();
  if (group) {
    std::int64_t row_key = 0;
    std::uint32_t row_first = bm::kNoRow;
    for (const auto& [strike, members] : group->legs) {
      const std::int64_t key = chain_strike_key(strike);
      for (const std::uint32_t i : members) {
        const bm::MasterInstrument& in = index.row(i);
        if (!in.strike || !is_option_type(in.instrument_type)) continue;
        if (rows.empty() || key != row_key) {
          rows.emplace_back();
          row_key = key;
          row_first = bm::kNoRow;
        }
        RowParts& row = rows.back();
        if (i < row_first) {
          row_first = i;
          row.strike = *in.strike;
        }
        RowSide& side = in.instrument_type == "CE" ? row.ce : row.pe;
        if (side.listed == bm::kNoRow || i > side.listed) side.listed = i;
        if (side.quoted != bm::kNoRow && i < side.quoted) continue;
        const bm::Tick* tick = quotes.tick(in.instrument_token);
        if (!tick) continue;
        if (shown == ChainLegQuotes::PricedTick && !(tick->last_price > 0)) continue;
        side.quoted = i;
        side.price = tick->last_price;
        side.oi = tick->oi;
        const auto received = quotes.received_at(in.instrument_token);
        side.received_ms =
            received ? std::optional<std::int64_t>(foundation::time::unix_millis(*received))
                     : std::nullopt;
      }
    }
  }

  // The rows go out as the one text the writer would make of them: a chain of a hundred strikes
  // is thousands of members, and as JSON nodes they were most of the pass and of every copy of
  // the event after it.
  thread_local std::string text;
  text.assign(1, '[');
  // A leg whose own price gives no volatility borrows its partner's: solved once for both.
  bm::SolvedVolatilities solved;
  solved.reserve(2 * rows.size());
  for (const RowParts& parts : rows) {
    if (text.size() > 1) text += ',';
    append_chain_row(text, index, parts, context, solved);
  }
  text += ']';

  const auto forward = bm::synthetic_forward_from_chain(index, quotes, underlying, expiry);
  SnapshotData out;
  if (forward && std::isfinite(forward->first)) {
    // The first row at exactly the ATM strike, as a reader of the rows finds it.
    for (const RowParts& parts : rows) {
      if (parts.strike != forward->first) continue;
      const double straddle = row_straddle(parts);
      if (std::isfinite(straddle)) out.atm_straddle = straddle;
      break;
    }
  }
  out.data = json{{"atm_strike", forward ? finite_or_null(forward->first) : json()},
                  {"expiry", expiry},
                  {"index", underlying},
                  {"rows", foundation::json::embed_record_text(text)},
                  {"synthetic_futures", forward ? finite_or_null(forward->second) : json()}};
  return out;
}

}  // namespace

std::int64_t chain_strike_key(double strike) {
  const double scaled = std::round(strike * 100.0);  // halves away from zero
  if (std::isnan(scaled)) return 0;
  if (scaled >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (scaled <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(scaled);
}

std::vector<json> chain_selections(const bm::MarketIndex& index, std::vector<json> chains,
                                   const std::set<std::uint32_t>& pinned) {
  const std::vector<std::uint32_t> tokens(pinned.begin(), pinned.end());
  return chain_selections(index, std::move(chains), tokens);
}

std::vector<json> chain_selections(const bm::MarketIndex& index, std::vector<json> chains,
                                   std::span<const std::uint32_t> pinned) {
  // The pinned rows in master order, found through the rows of each token; a row met twice (its
  // token listed twice) names a chain already added.
  std::vector<std::uint32_t> pinned_rows;
  for (const std::uint32_t token : pinned) {
    for (std::uint32_t i = index.first_row_of_token(token); i != bm::kNoRow;
         i = index.next_row_of_token(i)) {
      pinned_rows.push_back(i);
    }
  }
  // Rows of ascending tokens mostly come in master order already.
  if (!std::ranges::is_sorted(pinned_rows)) std::ranges::sort(pinned_rows);
  // The (underlying, expiry) pairs of the chains that name both as texts, then of those added.
  using Pair = std::pair<std::string_view, std::string_view>;
  std::vector<Pair> named;
  for (const json& chain : chains) {
    if (!chain.is_object()) continue;
    const auto u = chain.find("underlying");
    const auto e = chain.find("expiry");
    if (u != chain.end() && u->is_string() && e != chain.end() && e->is_string()) {
      named.emplace_back(u->get_ref<const std::string&>(), e->get_ref<const std::string&>());
    }
  }
  std::vector<Pair> added;
  for (const std::uint32_t i : pinned_rows) {
    const bm::MasterInstrument& row = index.row(i);
    if (!is_option_type(row.instrument_type) || !row.expiry) continue;
    const Pair pair(row.name, *row.expiry);
    if (std::ranges::find(named, pair) != named.end() ||
        std::ranges::find(added, pair) != added.end()) {
      continue;
    }
    added.push_back(pair);
  }
  chains.reserve(chains.size() + added.size());
  for (const auto& [underlying, expiry] : added) {
    chains.push_back(json{{"expiry", expiry}, {"underlying", underlying}});
  }
  return chains;
}

std::vector<std::uint32_t> chain_quote_tokens(const bm::MarketIndex& index,
                                              std::span<const json> selections) {
  std::vector<std::uint32_t> tokens;
  for (const json& selection : selections) {
    const std::string_view underlying = text_of(selection, "underlying");
    const std::string_view expiry = text_of(selection, "expiry");
    if (const bm::LegGroup* group =
            index.group(underlying, std::optional<std::string_view>(expiry))) {
      bm::append_chain_quote_tokens(index, *group, tokens);
    } else {
      bm::append_index_quote_token(index, underlying, tokens);
    }
  }
  return tokens;
}

json chain_snapshot_data(const bm::MarketIndex& index, const bm::QuoteCache& quotes,
                         const json& selection, foundation::runtime::SystemTime now,
                         ChainLegQuotes shown) {
  return snapshot_data(index, quotes, selection, now, shown).data;
}

std::vector<ChainSnapshot> chain_snapshots(
    const bm::MarketIndex& index, const bm::QuoteCache& quotes, std::mutex& quotes_mutex,
    const std::shared_ptr<const foundation::runtime::Clock>& clock,
    std::span<const json> selections, ChainLegQuotes shown) {
  // What to copy, and room for the copies, made before the lock: a heap node made under it for
  // every copied quote, and the master rows read for their tokens, were most of its hold.
  const std::vector<std::uint32_t> tokens = chain_quote_tokens(index, selections);
  thread_local bm::QuoteCache::CopiedQuotes copies;  // room kept from this thread's last pass
  copies.reserve(tokens.size());
  foundation::runtime::SystemTime now;
  {
    std::lock_guard quotes_lock(quotes_mutex);
    now = clock->now();
    quotes.copy_quotes_to(tokens, copies);
  }
  bm::QuoteCache copied(clock);
  copied.take_copied_quotes(copies);
  std::vector<ChainSnapshot> snapshots;
  snapshots.reserve(selections.size());
  for (const json& selection : selections) {
    SnapshotData made = snapshot_data(index, copied, selection, now, shown);
    snapshots.push_back(
        ChainSnapshot{events::event_envelope("option_chain_snapshot", std::move(made.data), *clock),
                      made.atm_straddle});
  }
  return snapshots;
}

std::vector<json> chain_snapshot_envelopes(
    const bm::MarketIndex& index, const bm::QuoteCache& quotes, std::mutex& quotes_mutex,
    const std::shared_ptr<const foundation::runtime::Clock>& clock,
    std::span<const json> selections, ChainLegQuotes shown) {
  return snapshot_envelopes(chain_snapshots(index, quotes, quotes_mutex, clock, selections, shown));
}

std::vector<json> snapshot_envelopes(std::vector<ChainSnapshot> snapshots) {
  std::vector<json> envelopes;
  envelopes.reserve(snapshots.size());
  for (ChainSnapshot& snapshot : snapshots) envelopes.push_back(std::move(snapshot.envelope));
  return envelopes;
}

void publish_chain_analytics(std::vector<ChainSnapshot> snapshots,
                             const events::EventSender& market,
                             const std::shared_ptr<const charts::ChartRecorder>& recorder,
                             const foundation::runtime::Clock& clock) {
  for (ChainSnapshot& snapshot : snapshots) {
    json& data = snapshot.envelope["data"];
    const json index = data["index"];
    const json expiry = data["expiry"];
    const json& atm = data["atm_strike"];
    const json& forward = data["synthetic_futures"];
    if (atm.is_number() && forward.is_number()) {
      events::publish_event(market, "atm_strike_update",
                            json{{"atm_strike", atm}, {"expiry", expiry}, {"index", index}}, clock);
      events::publish_event(market, "synthetic_futures_update",
                            json{{"expiry", expiry}, {"index", index}, {"price", forward}}, clock);
      if (snapshot.atm_straddle) {
        const auto now = clock.now();
        json straddle{
            {"expiry", expiry},
            {"strike", atm},
            {"time", foundation::time::format_rfc3339(now, foundation::time::Offset::Utc)},
            {"underlying", index},
            {"value", *snapshot.atm_straddle}};
        charts::ChartRecord record;
        record.kind = charts::kChartKindAtm;
        record.record_key =
            std::string(index.is_string() ? index.get_ref<const std::string&>() : "") + ":" +
            (expiry.is_string() ? expiry.get_ref<const std::string&>() : "");
        record.ts = foundation::time::unix_millis(now);
        record.payload = straddle;
        events::publish_event(market, "atm_straddle_update", std::move(straddle), clock);
        charts::record_chart_event(recorder, std::move(record));
      }
    }
    events::publish_event(market, "option_chain_snapshot", std::move(data), clock);
  }
}

json chain_index_spots(const bm::MarketIndex& index, const bm::QuoteCache& quotes) {
  json spots = json::object();
  for (const std::uint32_t i : index.index_rows()) {
    const bm::MasterInstrument& row = index.row(i);
    if (const bm::Tick* tick = quotes.tick(row.instrument_token)) {
      spots[row.name] = finite_or_null(tick->last_price);
    }
  }
  return spots;
}

json describe_chain_selection(const bm::MarketIndex& index, const json& subscription) {
  const std::string_view underlying = text_of(subscription, "underlying");
  const auto expiry_it =
      subscription.is_object() ? subscription.find("expiry") : subscription.end();
  const std::optional<std::string_view> expiry =
      expiry_it != subscription.end() && expiry_it->is_string()
          ? std::optional<std::string_view>(expiry_it->get_ref<const std::string&>())
          : std::nullopt;
  if (!subscription.is_object() || subscription.find("underlying") == subscription.end() ||
      !subscription.find("underlying")->is_string()) {
    return nullptr;
  }
  // The group of (underlying, expiry) holds every CE and PE row of them, with a strike or not.
  const bm::LegGroup* group = index.group(underlying, expiry);
  if (!group) return nullptr;
  std::uint32_t first = bm::kNoRow;
  for (const auto& [strike, rows] : group->legs) {
    if (!rows.empty()) first = std::min(first, rows.front());
  }
  if (!group->strikeless.empty()) first = std::min(first, group->strikeless.front());
  if (first == bm::kNoRow) return nullptr;
  const bm::MasterInstrument& in = index.row(first);
  const auto bound = [&](std::string_view key) {
    const auto it = subscription.find(key);
    return it == subscription.end() ? json() : *it;
  };
  return json{{"exchange", in.exchange}, {"expiry", foundation::json::text_or_null(in.expiry)},
              {"lot_size", in.lot_size}, {"lower_strike", bound("strike_min")},
              {"master_name", in.name},  {"tick_size", finite_or_null(in.tick_size)},
              {"underlying", in.name},   {"upper_strike", bound("strike_max")}};
}

std::vector<std::string> chain_option_expiries(std::span<const bm::MasterInstrument> rows,
                                               std::string_view underlying,
                                               std::string_view today) {
  std::vector<std::string> expiries;
  for (const bm::MasterInstrument& row : rows) {
    if (row.name != underlying || !is_option_type(row.instrument_type)) continue;
    if (row.expiry && *row.expiry >= today) expiries.push_back(*row.expiry);
  }
  std::ranges::sort(expiries);
  const auto [first, last] = std::ranges::unique(expiries);
  expiries.erase(first, last);
  return expiries;
}

}  // namespace broker_core::feed
