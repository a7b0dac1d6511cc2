#include "dhan-backend/src/routes/market.h"

#include "broker-core/src/contracts/names.h"
#include "dhan-backend/src/client/connect.h"
#include "dhan-backend/src/client/sender.h"
#include "dhan-backend/src/market/chains.h"
#include "dhan-backend/src/market/events.h"
#include "foundation/src/json/members.h"
#include "foundation/src/text/ascii.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace dhan_backend::routes {

namespace rt = foundation::runtime;
using nlohmann::json;
using Result = std::expected<json, std::string>;
using FeedTokens = std::expected<std::set<std::uint32_t>, std::string>;

namespace {

constexpr std::size_t kMaxSubscriptions = 12;
constexpr std::size_t kMaxPinTokens = 3000;
constexpr std::size_t kMaxPinOwnerBytes = 128;
constexpr std::size_t kMaxQuoteTokens = 1000;

json success() {
  json reply(json::value_t::object);
  reply["success"] = true;
  return reply;
}

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* text_member(const json& object, std::string_view key) {
  const json* value = member(object, key);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::ranges::find(list, value) != list.end();
}

// The swap, the 5,000 check and, when it fails, the restore, in one hold of the feed-change
// mutex; the market feed is told to resubscribe after a change that stands.
FeedTokens change_feed_set(const lib::DhanState& state, const std::function<void()>& swap,
                           const std::function<void()>& restore) {
  FeedTokens tokens;
  {
    std::lock_guard change(state.feed_change_mutex);
    swap();
    tokens = market::dhan_collect_feed_tokens(state);
    if (!tokens) {
      restore();
      return tokens;
    }
  }
  state.feed_resubscribe_signal.notify_all();
  return tokens;
}

// Replaces the list; on a failed check the old list is back.
FeedTokens replace_subscriptions(const lib::DhanState& state, std::vector<json> list) {
  std::vector<json> old;
  return change_feed_set(
      state,
      [&] {
        std::lock_guard lock(state.subscriptions_mutex);
        old = std::exchange(state.subscriptions, std::move(list));
      },
      [&] {
        std::lock_guard lock(state.subscriptions_mutex);
        state.subscriptions = std::move(old);
      });
}

// A number of Dhan's reply (a JSON number, or a decimal text) clamped to 0-4294967295.
std::uint32_t clamped_u32(const json* value) {
  const double number = value ? foundation::json::json_finite_number(*value) : 0.0;
  return static_cast<std::uint32_t>(std::clamp(number, 0.0, 4294967295.0));
}

double finite_price(const json* value) {
  return value ? foundation::json::json_finite_number(*value) : 0.0;
}

// The seed's steps after the list is set; the first failure is its text.
rt::Task<std::optional<std::string>> seed_chain(lib::SharedDhanState state, std::string underlying,
                                                std::string expiry) {
  std::optional<catalog::Instrument> index;
  {
    const lib::SharedCatalog installed = lib::dhan_catalog_snapshot(*state);
    for (const catalog::Instrument& in : installed->instruments) {
      if (in.segment == "IDX_I" && in.underlying == underlying) {
        index = in;
        break;
      }
    }
  }
  if (!index) co_return std::string("Dhan underlying index absent from catalog");
  json body(json::value_t::object);
  body["Expiry"] = expiry;
  body["UnderlyingScrip"] = index->security;
  body["UnderlyingSeg"] = index->segment;
  client::DhanRequest request(std::nullopt, client::DhanMethod::Post, state->client,
                              std::string(kOptionChainPath), std::move(body), std::nullopt, false);
  auto reply = co_await client::dhan_send_request(std::move(request));
  if (!reply) co_return std::move(reply.error());
  const json* data = member(*reply, "data");

  std::vector<market::Tick> ticks;
  const double spot = data ? finite_price(member(*data, "last_price")) : 0.0;
  if (spot > 0) {
    market::Tick tick;
    tick.instrument_token = index->token;
    tick.last_price = spot;
    ticks.push_back(tick);
  }
  const lib::SharedCatalog installed = lib::dhan_catalog_snapshot(*state);
  const json* chain = data ? member(*data, "oc") : nullptr;
  if (chain && chain->is_object()) {
    for (const auto& [strike, entry] : chain->items()) {
      for (const std::string_view side : {"ce", "pe"}) {
        const json* leg = member(entry, side);
        if (!leg) continue;
        const std::uint32_t security = clamped_u32(member(*leg, "security_id"));
        const auto record = std::ranges::find_if(installed->instruments, [&](const auto& in) {
          return in.security == security && in.underlying == underlying && in.expiry &&
                 *in.expiry == expiry && foundation::text::iequals(in.option, side);
        });
        if (record == installed->instruments.end()) continue;
        const double price = finite_price(member(*leg, "last_price"));
        if (!(price > 0)) continue;
        market::Tick tick;
        tick.instrument_token = record->token;
        tick.last_price = price;
        tick.volume = clamped_u32(member(*leg, "volume"));
        tick.oi = clamped_u32(member(*leg, "oi"));
        ticks.push_back(tick);
      }
    }
  }
  for (const market::Tick& tick : ticks) market::dhan_publish_ticks(*state, tick);
  market::dhan_publish_chain_analytics(*state);
  co_return std::nullopt;
}

// A pin token: a JSON integer from 0 to 2^32 - 1.
std::optional<std::uint32_t> pin_token(const json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n <= 4294967295ULL) return static_cast<std::uint32_t>(n);
  } else if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= 0 && n <= 4294967295LL) return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}

}  // namespace

json dhan_subscriptions(const lib::DhanState& state) {
  json list(json::value_t::array);
  {
    std::lock_guard lock(state.subscriptions_mutex);
    for (const json& sub : state.subscriptions) list.push_back(sub);
  }
  json reply = success();
  reply["subscriptions"] = std::move(list);
  return reply;
}

Result dhan_replace_subscriptions(const DhanRouteContext& context) {
  const lib::DhanState& state = *context.state;
  const json* list = member(context.body, "subscriptions");
  if (!list || !list->is_array()) {
    return std::unexpected(std::string("A subscriptions array is required"));
  }
  if (list->size() > kMaxSubscriptions) {
    return std::unexpected(std::string("At most twelve chain subscriptions are supported"));
  }
  for (const json& sub : *list) {
    const std::string* underlying = text_member(sub, "underlying");
    if (!underlying) return std::unexpected(std::string("Underlying missing"));
    const std::string* expiry = text_member(sub, "expiry");
    if (!expiry || !contains(lib::dhan_option_expiries(state, *underlying), *expiry)) {
      return std::unexpected(std::string("Invalid Dhan subscription expiry"));
    }
  }
  auto changed = replace_subscriptions(state, list->get<std::vector<json>>());
  if (!changed) return std::unexpected(std::move(changed.error()));
  market::dhan_publish_chain_analytics(state);
  return success();
}

rt::Task<Result> dhan_option_chain_select(DhanRouteContext context) {
  const lib::DhanState& state = *context.state;
  const std::string* given = text_member(context.body, "underlying");
  if (!given) co_return std::unexpected(std::string("Underlying required"));
  const std::string underlying = broker_core::contracts::upper_full(*given);
  const std::vector<std::string> expiries = lib::dhan_option_expiries(state, underlying);
  std::string expiry;
  if (const std::string* chosen = text_member(context.body, "expiry")) {
    expiry = *chosen;
  } else if (expiries.empty()) {
    co_return std::unexpected(std::string("No active Dhan expiry available"));
  } else {
    expiry = expiries.front();
  }
  if (!contains(expiries, expiry)) {
    co_return std::unexpected(std::string("Selected Dhan expiry is absent from current catalog"));
  }
  json selection(json::value_t::object);
  selection["expiry"] = expiry;
  selection["underlying"] = underlying;
  std::vector<json> list;
  list.push_back(std::move(selection));
  auto changed = replace_subscriptions(state, std::move(list));
  if (!changed) co_return std::unexpected(std::move(changed.error()));
  if (auto failed = co_await seed_chain(context.state, underlying, expiry)) {
    client::dhan_report_error(state, *failed);
  }
  co_return market::dhan_option_chain_view(state);
}

Result dhan_pins(const DhanRouteContext& context) {
  const lib::DhanState& state = *context.state;
  const std::string* account = text_member(context.body, "account_id");
  if (!account || *account != state.settings().client_id) {
    return std::unexpected(std::string("Pins must use the authenticated Dhan client account"));
  }
  const std::string* owner = text_member(context.body, "owner");
  if (!owner || owner->empty() || owner->size() > kMaxPinOwnerBytes) {
    return std::unexpected(std::string("Invalid pin owner"));
  }
  const json* tokens = member(context.body, "tokens");
  if (!tokens || !tokens->is_array() || tokens->size() > kMaxPinTokens) {
    return std::unexpected(std::string("Invalid pin tokens"));
  }
  std::set<std::uint32_t> pinned;
  for (const json& value : *tokens) {
    const auto token = pin_token(value);
    if (!token) return std::unexpected(std::string("Invalid pin token"));
    if (auto found = lib::dhan_catalog_instrument(state, *token); !found) {
      return std::unexpected(std::move(found.error()));
    }
    pinned.insert(*token);
  }
  std::optional<std::set<std::uint32_t>> previous;
  FeedTokens counted;
  auto changed = change_feed_set(
      state,
      [&] {
        std::lock_guard lock(state.pins_mutex);
        auto [it, inserted] = state.pins.try_emplace(*owner);
        if (!inserted) previous = std::move(it->second);
        it->second = std::move(pinned);
      },
      [&] {
        std::lock_guard lock(state.pins_mutex);
        if (previous) {
          state.pins[*owner] = std::move(*previous);
        } else {
          state.pins.erase(*owner);
        }
      });
  if (!changed) return std::unexpected(std::move(changed.error()));
  counted = market::dhan_collect_feed_tokens(state);
  if (!counted) return std::unexpected(std::move(counted.error()));
  json reply = success();
  reply["count"] = counted->size();
  return reply;
}

rt::Task<Result> dhan_quotes(DhanRouteContext context) {
  const lib::DhanState& state = *context.state;
  auto tokens = market::parse_quote_tokens(query_text(context.query, "tokens"));
  if (!tokens) co_return std::unexpected(std::move(tokens.error()));
  if (tokens->empty() || tokens->size() > kMaxQuoteTokens) {
    co_return std::unexpected(std::string("Dhan quotes require 1–1,000 instruments"));
  }
  std::vector<catalog::Instrument> records;
  records.reserve(tokens->size());
  json body(json::value_t::object);
  for (const std::uint32_t token : *tokens) {
    auto found = lib::dhan_catalog_instrument(state, token);
    if (!found) co_return std::unexpected(std::move(found.error()));
    json& ids = body[found->segment];
    if (ids.is_null()) ids = json(json::value_t::array);
    ids.push_back(found->security);
    records.push_back(std::move(*found));
  }
  client::DhanRequest request(std::nullopt, client::DhanMethod::Post, state.client,
                              std::string(kQuotePath), std::move(body), std::nullopt, false);
  auto reply = co_await client::dhan_send_request(std::move(request));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const json* data = member(*reply, "data");
  json quotes(json::value_t::object);
  for (const catalog::Instrument& in : records) {
    const json* segment = data ? member(*data, in.segment) : nullptr;
    const json* entry = segment ? member(*segment, std::to_string(in.security)) : nullptr;
    json quote = entry && entry->is_object() ? *entry : json(json::value_t::object);
    quote["instrument_token"] = in.token;
    quotes[in.exchange + ":" + in.symbol] = std::move(quote);
  }
  json out = success();
  out["data"] = std::move(quotes);
  co_return out;
}

}  // namespace dhan_backend::routes
