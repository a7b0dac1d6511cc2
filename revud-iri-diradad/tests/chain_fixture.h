// A NIFTY option chain in a market state with a manual clock, and a receiver of the market
// channel, shared by the feed-event, snapshot and subscription tests.
#pragma once

#include "foundation/src/runtime/clock.h"
#include "revud-iri-diradad/src/market/broadcast/state.h"
#include "revud-iri-diradad/src/module_events/events.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace chain_fixture {

namespace rt = foundation::runtime;
using revud_iri_diradad::market::broadcast::KotakInstrument;
using revud_iri_diradad::market::broadcast::KotakMarketState;
namespace me = revud_iri_diradad::module_events;

// Monday 10 March 2025, 10:30 IST.
inline const rt::SystemTime kStart{
    std::chrono::sys_days(std::chrono::year(2025) / std::chrono::March / 10) +
    std::chrono::hours(5)};

// The market state's rate, and the years from kStart to 10:00 UTC of 27 March 2025.
inline constexpr double kRate = 0.06;
inline constexpr double kYears = (17 * 86400 + 5 * 3600) / 31'557'600.0;

inline KotakInstrument option(std::string token, double strike, std::string type,
                              std::optional<std::string> expiry = "27MAR2025",
                              std::string name = "NIFTY") {
  KotakInstrument i;
  i.instrument_token = std::move(token);
  i.exchange_segment = "nse_fo";
  i.trading_symbol = name + expiry.value_or("") + type + std::to_string(static_cast<int>(strike));
  i.instrument_name = std::move(name);
  i.option_type = std::move(type);
  i.strike_price = strike;
  i.expiry = std::move(expiry);
  i.lot_size = 75;
  return i;
}

// Calls and puts at each strike, tokens "<strike>1" (call) and "<strike>2" (put).
inline std::vector<KotakInstrument> chain_rows(const std::vector<double>& strikes,
                                               std::optional<std::string> expiry = "27MAR2025") {
  std::vector<KotakInstrument> rows;
  for (double k : strikes) {
    const auto s = std::to_string(static_cast<long long>(k));
    rows.push_back(option(s + "1", k, "CE", expiry));
    rows.push_back(option(s + "2", k, "PE", expiry));
  }
  return rows;
}

struct Market {
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>(kStart);
  std::shared_ptr<KotakMarketState> state = std::make_shared<KotakMarketState>(clock);
  me::ModuleChannel channel = me::new_kotak_module_channel();
  me::ModuleReceiver events = channel.subscribe();

  void install(std::vector<KotakInstrument> rows, std::string expiry = "27MAR2025") {
    state->kotak_install_registry(
        revud_iri_diradad::market::registry::kotak_build_registry(std::move(rows)));
    state->kotak_install_chain("NIFTY", std::move(expiry), "nse_fo");
  }
  void price(const std::string& segment, const std::string& token, double p) {
    state->kotak_record_quote(segment, token, p);
  }
  void spot(double p) { price("nse_cm", "Nifty 50", p); }

  // Every event sent so far, in order.
  std::vector<std::pair<std::string, nlohmann::json>> take() {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    while (auto e = events.try_recv()) out.emplace_back((*e)->event, (*e)->data);
    return out;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (auto& [name, data] : take()) out.push_back(name);
    return out;
  }
};

}  // namespace chain_fixture
