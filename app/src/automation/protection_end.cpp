/*
 * Finds row protection that has outlived its position and removes it. ended_protection only
 * compares: it gathers the keys of the row maps, reads the side each key has in the current and
 * the earlier positions, and lists those now flat or turned round. end_protection takes that list,
 * changes the journal first and touches the armed session only once the write has succeeded. The
 * runtime loop calls both in one locked section, so the rows compared are the rows erased.
 */
#include "app/src/automation/protection_end.h"

#include <map>
#include <set>
#include <string_view>

#include "foundation/src/log/log.h"

namespace app::automation {

namespace {

template <class Map>
void collect_keys(const Map& map, std::set<std::string>& keys) {
  for (const auto& [key, value] : map) keys.insert(key);
}

template <class Map>
bool same_entry(const Map& a, const Map& b, const std::string& key) {
  const auto x = a.find(key);
  const auto y = b.find(key);
  // Absent from both maps counts as unchanged, absent from one as a change. Returning here also
  // keeps an end iterator from being dereferenced below.
  if (x == a.end() || y == b.end()) return (x == a.end()) == (y == b.end());
  return x->second == y->second;
}

bool same_protection(const Protection& a, const Protection& b, const std::string& key) {
  return same_entry(a.rowSls, b.rowSls, key) && same_entry(a.rowTargets, b.rowTargets, key) &&
         same_entry(a.rowSlExitFractions, b.rowSlExitFractions, key) &&
         same_entry(a.rowTargetExitFractions, b.rowTargetExitFractions, key) &&
         same_entry(a.rowTrailingConfigs, b.rowTrailingConfigs, key);
}

// -1 short, 1 long, 0 flat or no row.
int side_of(const std::map<std::string, const model::Position*>& open, const std::string& key) {
  const auto it = open.find(key);
  if (it == open.end()) return 0;
  return it->second->net_qty > 0 ? 1 : -1;
}

std::map<std::string, const model::Position*> open_by_key(
    std::span<const model::Position> positions) {
  std::map<std::string, const model::Position*> out;
  for (const auto& p : positions) {
    // The map points into `positions`, so the caller's storage must outlive it. Of several open
    // rows with one key, emplace keeps the first.
    if (p.net_qty != 0) out.emplace(model::position_key(p), &p);
  }
  return out;
}

// Flat rows are searched too, unlike in open_by_key: a closed position may still be listed with
// quantity 0 and can then give its symbol.
std::string symbol_of(std::span<const model::Position> positions, const std::string& key) {
  for (const auto& p : positions) {
    if (model::position_key(p) == key) return p.trading_symbol;
  }
  return {};
}

}  // namespace

std::vector<EndedProtection> ended_protection(const Protection& rows,
                                              std::span<const model::Position> now,
                                              std::span<const model::Position> before,
                                              const Protection* rows_before) {
  // A key may stand in several maps but must be judged once; the set also gives the result its key
  // order.
  std::set<std::string> keys;
  collect_keys(rows.rowSls, keys);
  collect_keys(rows.rowTargets, keys);
  collect_keys(rows.rowSlExitFractions, keys);
  collect_keys(rows.rowTargetExitFractions, keys);
  collect_keys(rows.rowTrailingConfigs, keys);
  const auto open_now = open_by_key(now);
  const auto open_before = open_by_key(before);
  std::vector<EndedProtection> ended;
  for (const std::string& key : keys) {
    // Saved since the last pass: set for what the page shows now, which this pass's positions,
    // read before the save, may not show yet. The next pass decides.
    if (rows_before && !same_protection(rows, *rows_before, key)) continue;
    const int side = side_of(open_now, key);
    if (side == 0) {
      std::string symbol = symbol_of(now, key);
      if (symbol.empty()) symbol = symbol_of(before, key);
      ended.push_back({key, std::move(symbol), false});
      continue;
    }
    const int earlier = side_of(open_before, key);
    // With +50 before and -25 now the sides are 1 and -1, a flip. An earlier side of 0 leaves
    // nothing to compare, so a newly opened position keeps its protection.
    if (earlier == 0 || earlier == side) continue;
    ended.push_back({key, open_now.at(key)->trading_symbol, true});
  }
  return ended;
}

StoreResult end_protection(AutomationState& state, const std::vector<EndedProtection>& ended) {
  if (ended.empty()) return {};
  auto written = persist_journal(state, [&](Journal& j) {
    Protection& rows = j.settings.rows;
    for (const auto& e : ended) {
      rows.rowSls.erase(e.key);
      rows.rowTargets.erase(e.key);
      rows.rowSlExitFractions.erase(e.key);
      rows.rowTargetExitFractions.erase(e.key);
      rows.rowTrailingConfigs.erase(e.key);
    }
  });
  // After a failed write the rows still stand, so their trailing stops, live stops and
  // confirmations must stay with them.
  if (!written) return written;
  for (const auto& e : ended) {
    if (state.session) {
      state.session->trailing.erase(e.key);
      state.session->live_stops.erase(e.key);
      state.session->confirmations.erase("row:" + e.key + ":SL");
      state.session->confirmations.erase("row:" + e.key + ":TP");
    }
    foundation::log::info(
        kAutomationLogTarget,
        e.flipped ? "Protection removed: the position changed side"
                  : "Protection removed: the position was closed",
        {foundation::log::text("operation", "protection_end"),
         foundation::log::text("position", e.key), foundation::log::text("symbol", e.symbol)});
  }
  return {};
}

}  // namespace app::automation
