// testing::fakes::kite fake market: a small, made-up but self-consistent Indian index market for
// the standalone fake Kite, so that the terminal has something live to show.
//
// `MarketModel` is pure: its instruments and every price are functions of the day it was made
// for and of time.
//   - The instrument list has Kite's columns and the index rows the back end looks for (NIFTY 50,
//     NIFTY BANK, NIFTY FIN SERVICE, NIFTY MID SELECT, INDIA VIX, NIFTY NEXT 50 on NSE; SENSEX
//     and BANKEX on BSE, with Kite's own tokens), NIFTY options for the next three weekly expiries
//     (Tuesdays) and BANKNIFTY options for the next two monthly ones (the month's last Tuesday),
//     41 strikes each around 24,000 (step 50) and 52,000 (step 100), and their two nearest
//     monthly futures. Expiries count from the Indian date of the day, or from the next day once
//     that day's 15:30 cutoff has passed. Derivative tokens are (exchange token << 8) | 2, given
//     in list order, so the same day gives the same tokens.
//   - Each index wanders around its base as a sum of slow waves with per-index phases (bounded, so
//     a chain's strikes stay around its spot) plus a small jitter that changes every 250 ms; the
//     market never closes, so ticks flow whenever a test runs.
//   - Options are worth their Black-Scholes value of the spot (rate 6%, a volatility smile that
//     rises away from the money, time to the expiry's 15:30 cutoff over a 365-day year), rounded
//     to the 0.05 tick and at least one tick; futures the spot carried at the same rate.
//   - Open interest and volume move slowly with time; candles (minute to day) sample the same
//     path: past weekdays trade 09:15-15:30, the current day from 09:15 (midnight before that)
//     until now, so the previous trading day's daily candle is always there.
//
// `FakeMarket` runs a model against a FakeKite and a FakeTicker: it serves the list, streams
// every subscribed token a few times a second in the mode it was subscribed in, answers /quote
// and /instruments/historical from the model, and fills MARKET and marketable LIMIT orders at the
// simulated price after a short delay (limit orders that are not marketable wait until they are;
// an order for an instrument it does not list is rejected), with the order updates pushed on the
// ticker socket as Kite pushes them. The fake's trades and positions follow those fills, the
// positions marked at the simulated price. Stop and cover orders are never triggered.
//
// Thread safety: a MarketModel's prices never change once it is made (it keeps a cache of the
// day's range under a lock of its own), so any thread may read it; FakeMarket's members may be
// called from any thread.
#pragma once

#include "foundation/src/time/time.h"
#include "testing/fakes/kite/ticker_frames.h"
#include "testing/fakes/market_path.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace testing::fakes::kite {

class FakeKite;
class FakeTicker;

using foundation::time::SystemTime;

// One row of the instrument list (Kite's twelve columns) and what the model needs of it.
struct MarketInstrument {
  std::uint32_t instrument_token = 0;
  std::uint32_t exchange_token = 0;
  std::string tradingsymbol;
  std::string name;
  std::string expiry;  // YYYY-MM-DD, empty for indices
  double strike = 0.0;
  double tick_size = 0.0;
  std::uint32_t lot_size = 0;
  std::string instrument_type;  // EQ (indices), CE, PE, FUT
  std::string segment;          // INDICES, NFO-OPT, NFO-FUT
  std::string exchange;         // NSE, BSE, NFO
  std::size_t underlying = 0;   // the index whose spot prices it
};

struct Candle {
  SystemTime time;
  double open = 0, high = 0, low = 0, close = 0;
  std::uint64_t volume = 0;
  std::uint64_t oi = 0;
};

inline constexpr double kMarketRate = market_path::kRate;

class MarketModel {
 public:
  // The market of the day `today` falls in (Indian time).
  explicit MarketModel(SystemTime today);
  ~MarketModel();
  MarketModel(const MarketModel&) = delete;
  MarketModel& operator=(const MarketModel&) = delete;

  [[nodiscard]] const std::vector<MarketInstrument>& instruments() const { return rows_; }
  [[nodiscard]] const MarketInstrument* find(std::uint32_t token) const;
  [[nodiscard]] const MarketInstrument* find(std::string_view exchange,
                                             std::string_view tradingsymbol) const;
  // The instrument list as Kite's CSV (header first, "\n" line ends), with the prices of the
  // moment the model was made for.
  [[nodiscard]] std::string csv() const;

  // The index spot of underlying `u` at `t`.
  [[nodiscard]] double spot(std::size_t u, SystemTime t) const;
  // The instrument's price at `t` (options rounded to the tick); none for an unknown token.
  [[nodiscard]] std::optional<double> price(std::uint32_t token, SystemTime t) const;
  // The volatility the model prices `row` with when the spot is `spot`.
  [[nodiscard]] double volatility(const MarketInstrument& row, double spot, SystemTime t) const;
  [[nodiscard]] std::uint64_t open_interest(const MarketInstrument& row, SystemTime t) const;
  // Traded today until `t`.
  [[nodiscard]] std::uint64_t volume(const MarketInstrument& row, SystemTime t) const;

  // Candles of `minutes` (1440: daily) whose start lies in [from, to], no later than `now`;
  // sessions as described above. Unknown token: none.
  [[nodiscard]] std::vector<Candle> candles(std::uint32_t token, int minutes, SystemTime from,
                                            SystemTime to, SystemTime now) const;
  // Today's session open, high and low until `now`, and the previous session's close.
  [[nodiscard]] std::optional<Candle> day_so_far(std::uint32_t token, SystemTime now) const;

  // The ticker's full packets of an instrument or an index at `now`.
  [[nodiscard]] FullPacket full_packet(const MarketInstrument& row, SystemTime now) const;
  [[nodiscard]] IndexFullPacket index_packet(const MarketInstrument& row, SystemTime now) const;
  // Kite's /quote object of the instrument at `now`, as JSON text.
  [[nodiscard]] std::string quote_json(const MarketInstrument& row, SystemTime now) const;

 private:
  struct Underlying;
  struct Session {
    SystemTime open;
    SystemTime close;
  };
  [[nodiscard]] double value_at(const MarketInstrument& row, double spot, SystemTime t) const;
  [[nodiscard]] std::vector<Session> sessions(SystemTime from, SystemTime to, SystemTime now) const;
  [[nodiscard]] Candle sample(const MarketInstrument& row, SystemTime start, SystemTime end,
                              int stride) const;

  struct DayRange {
    double open = 0, high = 0, low = 0;
  };
  // The spot's range from `open` (today's) until `now`.
  [[nodiscard]] DayRange spot_day(std::size_t u, SystemTime open, SystemTime now) const;

  SystemTime made_for_;
  std::vector<MarketInstrument> rows_;
  std::unordered_map<std::uint32_t, std::size_t> by_token_;
  std::vector<Underlying> underlyings_;
  // What spot_day has sampled so far, per underlying: it is asked for every packet.
  struct DayCache {
    std::int64_t open_ms = -1;
    std::int64_t until_ms = -1;
    DayRange range;
  };
  mutable std::mutex day_mu_;
  mutable std::unordered_map<std::size_t, DayCache> day_cache_;
};

struct FakeMarketOptions {
  std::chrono::milliseconds tick_period{250};
  std::chrono::milliseconds fill_delay{500};
};

class FakeMarket {
 public:
  // Serves the model's list on `kite` at once and starts streaming; `kite` and `ticker` must
  // outlive this object.
  FakeMarket(FakeKite& kite, FakeTicker& ticker, FakeMarketOptions options = {});
  ~FakeMarket();
  FakeMarket(const FakeMarket&) = delete;
  FakeMarket& operator=(const FakeMarket&) = delete;

  [[nodiscard]] const MarketModel& model() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace testing::fakes::kite
