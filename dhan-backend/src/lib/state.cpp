/*
 * Builds and reads the state that the tasks of one back end share. An installed catalog is built
 * whole from its records, with index, rows and expiries derived once, and is then shared through a
 * pointer. Lookups copy that pointer under a short lock and search after releasing it, so an
 * install can swap in a new catalog while older readers finish on the one they hold. The remaining
 * functions read single fields under their own mutex or publish events.
 */
#include "dhan-backend/src/lib/state.h"

#include "broker-core/src/feed/chains.h"

#include "broker-core/src/events/event.h"
#include "dhan-backend/src/normalize/positions.h"
#include "foundation/src/time/time.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace dhan_backend::lib {

namespace {

// Keeps the order of the records, so a position found in one list is valid in the other.
std::vector<broker_core::market::MasterInstrument> kite_rows(
    const std::vector<catalog::Instrument>& records) {
  std::vector<broker_core::market::MasterInstrument> rows;
  rows.reserve(records.size());
  for (const auto& record : records) rows.push_back(normalize::dhan_kite_instrument(record));
  return rows;
}

SharedCatalog empty_catalog() {
  // One instance serves each state built before an install, which is possible because the catalog
  // is immutable. It also keeps the catalog pointers from being null.
  static const SharedCatalog empty =
      std::make_shared<const DhanInstalledCatalog>(std::vector<catalog::Instrument>{});
  return empty;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // Adds 32 to A-Z alone, so 'A' (65) becomes 'a' (97) and other bytes stay as they are,
    // whatever the locale.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

// Members are initialised in the order the struct declares them, and each step reads an earlier
// one: the index and rows need the records, and the market index refers to the finished rows.
// Reordering the fields would read unbuilt members.
DhanInstalledCatalog::DhanInstalledCatalog(std::vector<catalog::Instrument> records)
    : instruments(std::move(records)),
      index(catalog::dhan_build_token_index(instruments)),
      rows(kite_rows(instruments)),
      market(rows) {
  // Views into the records while collecting: a contract's underlying repeats thousands of times
  // and its expiries a dozen.
  std::unordered_map<std::string_view, std::set<std::string_view>> seen;
  for (const auto& record : instruments) {
    if (record.expiry && (record.option == "CE" || record.option == "PE")) {
      // The set sorts and drops repeats: a CE and a PE record with the same expiry leave one
      // entry.
      seen[record.underlying].insert(*record.expiry);
    }
  }
  for (const auto& [underlying, expiries] : seen) {
    option_expiries.emplace(std::string(underlying),
                            std::vector<std::string>(expiries.begin(), expiries.end()));
  }
}

// The quote cache is given the `clock` member and `catalog_index` copies `catalog`, so both
// sources must stay declared ahead of their users.
DhanState::DhanState(std::shared_ptr<const client::DhanClient> rest,
                     std::shared_ptr<const foundation::runtime::Clock> wall_clock)
    : client(std::move(rest)),
      clock(std::move(wall_clock)),
      catalog(empty_catalog()),
      catalog_index(catalog),
      catalog_progress(dhan_initial_catalog_progress()),
      quotes(clock) {}

nlohmann::json dhan_initial_catalog_progress() {
  return nlohmann::json{{"message", ""}, {"percent", 0}, {"running", false}, {"stage", "idle"}};
}

SharedCatalog dhan_catalog_snapshot(const DhanState& state) {
  std::lock_guard catalog_lock(state.catalog_mutex);
  return state.catalog;
}

std::size_t dhan_catalog_size(const DhanState& state) {
  std::lock_guard catalog_lock(state.catalog_mutex);
  return state.catalog->instruments.size();
}

void dhan_install_catalog(const DhanState& state, SharedCatalog installed) {
  SharedCatalog previous;
  {
    std::lock_guard catalog_lock(state.catalog_mutex);
    std::lock_guard index_lock(state.index_mutex);
    // The old pointer moves to `previous`, declared outside the block so that it outlives both
    // guards.
    previous = std::exchange(state.catalog, installed);
    state.catalog_index = std::move(installed);
  }
  // The last reader of the old catalog frees it, outside the locks (this one, mostly).
}

std::expected<catalog::Instrument, std::string> dhan_catalog_instrument(const DhanState& state,
                                                                        std::uint32_t token) {
  SharedCatalog records;
  SharedCatalog indexed;
  {
    std::lock_guard catalog_lock(state.catalog_mutex);
    // Holding both locks together guarantees a matching pair; an index from one catalog would
    // point at the wrong positions in another's records.
    std::lock_guard index_lock(state.index_mutex);
    records = state.catalog;
    indexed = state.catalog_index;
  }
  return catalog::dhan_catalog_instrument(records->instruments, indexed->index, token);
}

std::vector<std::string> dhan_option_expiries(const DhanState& state, std::string_view underlying) {
  const std::string today =
      foundation::time::format_date(foundation::time::ist_date(state.clock->now()));
  const SharedCatalog installed = dhan_catalog_snapshot(state);
  const auto it = installed->option_expiries.find(underlying);
  if (it == installed->option_expiries.end()) return {};
  const auto& all = it->second;
  // Dates written as YYYY-MM-DD sort as text in calendar order. With expiries on the 2nd, 9th and
  // 16th of a month and today the 9th, the 9th and the 16th remain, so a contract still counts on
  // its expiry day.
  return std::vector<std::string>(std::ranges::lower_bound(all, today), all.end());
}

bool dhan_data_plan_active(const nlohmann::json& profile) {
  if (!profile.is_object()) return false;
  const auto plan = profile.find("dataPlan");
  // The type check must come before `get_ref`, which throws on a value that is not a string.
  // "ACTIVE" passes; "active " with a trailing space does not.
  return plan != profile.end() && plan->is_string() &&
         ascii_iequals(plan->get_ref<const std::string&>(), "active");
}

void dhan_publish_event(const DhanState& state, std::uint8_t channel, std::string_view name,
                        nlohmann::json data) {
  const auto& sender = channel == kMarketChannel ? state.market_events : state.trading_events;
  broker_core::events::publish_event(sender, name, std::move(data), *state.clock);
}

std::vector<std::string> dhan_pending_unknown_ids(const DhanState& state) {
  std::vector<std::string> ids;
  std::lock_guard trading_lock(state.trading_mutex);
  ids.reserve(state.book.pending_intents.size());
  // Copies the ids alone, so the caller can work through them without the trading lock.
  for (const auto& [id, intent] : state.book.pending_intents) ids.push_back(id);
  return ids;  // the journal's map is ordered by the ids' bytes
}

std::string dhan_last_error(const DhanState& state) {
  std::lock_guard error_lock(state.error_mutex);
  // The returned copy is made before the guard is released, so a concurrent writer cannot change
  // it midway.
  return state.last_error;
}

}  // namespace dhan_backend::lib
