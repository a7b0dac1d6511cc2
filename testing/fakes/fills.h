// testing::fakes fills: what the fake brokers share about filling orders at a simulated price and
// the positions those fills make, so that every fake broker fills and sums the same way.
//
//   - `marketable`: a market order always fills; a limit order fills once the price reaches it
//     (a buy at or above its limit, a sell at or below); other orders wait.
//   - `FillSums`: one position's fills summed (bought and sold quantity and value), with the
//     figures a broker's position row shows: net quantity, average prices, and the profit of a
//     position opened today marked at a last price (realised on the closed part at the two
//     average prices).
//
// Thread safety: plain values; the caller guards them.
#pragma once

#include <algorithm>
#include <cstdint>

namespace testing::fakes {

[[nodiscard]] inline bool marketable(bool market, bool buy, double limit, double last) {
  return market || (buy ? limit >= last : limit <= last);
}

struct FillSums {
  std::int64_t buy = 0;
  std::int64_t sell = 0;
  double buy_value = 0.0;
  double sell_value = 0.0;

  void add(bool is_buy, std::int64_t quantity, double price) {
    const double value = static_cast<double>(quantity) * price;
    if (is_buy) {
      buy += quantity;
      buy_value += value;
    } else {
      sell += quantity;
      sell_value += value;
    }
  }
  [[nodiscard]] std::int64_t net() const { return buy - sell; }
  [[nodiscard]] double buy_price() const {
    return buy > 0 ? buy_value / static_cast<double>(buy) : 0.0;
  }
  [[nodiscard]] double sell_price() const {
    return sell > 0 ? sell_value / static_cast<double>(sell) : 0.0;
  }
  // What was paid and received, with what is held valued at `last`.
  [[nodiscard]] double pnl(double last) const {
    return sell_value - buy_value + static_cast<double>(net()) * last;
  }
  [[nodiscard]] double realised() const {
    return static_cast<double>(std::min(buy, sell)) * (sell_price() - buy_price());
  }
};

}  // namespace testing::fakes
