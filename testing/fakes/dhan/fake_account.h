// The fake Dhan's account: one order book from which the trade book and the day's positions
// follow, in Dhan's REST spelling (camelCase keys, the shapes of the published samples), so that
// fills, trades and day quantities agree unless a test says otherwise.
//
// Orders are seeded working (PENDING, nothing filled) by a test or a control route; a fill makes
// one trade (a fresh exchange trade id) and moves the order to PART_TRADED or TRADED. Positions
// are one row per segment, security and product, with the day's buy and sell quantities and
// their averages.
//
// Faults a test may turn on: positions that lag the last trade, a trade of an order missing from
// the book, one execution reported twice, an object instead of an array for one book, and every
// row of another client account.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing::fakes::dhan {

struct FakeDhanOrderSeed {
  std::string exchange_segment = "NSE_EQ";
  std::string security_id = "11536";
  std::string trading_symbol = "TCS";
  std::string product_type = "INTRADAY";
  std::string transaction_type = "BUY";
  std::string order_type = "LIMIT";
  std::int64_t quantity = 1;
  double price = 0.0;
  std::string correlation_id;
};

// The three books the account answers for.
enum class FakeDhanBookKind { Orders, Positions, Trades };

struct FakeDhanAccountFaults {
  bool positions_lag = false;                    // positions leave out the last trade
  bool orphan_trade = false;                     // a trade of an order the book does not hold
  bool duplicate_execution = false;              // the last trade reported twice
  std::optional<FakeDhanBookKind> object_reply;  // this book answers {} instead of an array
  bool other_client = false;                     // every row of another client account
};

class FakeDhanBook {
 public:
  explicit FakeDhanBook(std::string client_id);

  // A working order; answers its id ("5200000001", "5200000002", ...).
  std::string seed(FakeDhanOrderSeed seed);
  // A working order from a REST order row (its `orderId`, segment, security, symbol, product,
  // side, type, quantity, price and `correlationId`); answers its id.
  std::string seed_row(const nlohmann::json& row);
  // Fills `quantity` (all that is left when none) at `price` (the order's price when none).
  // False for an unknown id or an order with nothing left.
  bool fill(std::string_view order_id, std::optional<std::int64_t> quantity = std::nullopt,
            std::optional<double> price = std::nullopt);

  // Ends a working order with `status` ("CANCELLED", "REJECTED", "EXPIRED") and the reason
  // Dhan gives in `omsErrorDescription`. False for an unknown id or an order already ended.
  bool finish(std::string_view order_id, std::string status, std::string reason = {});
  // Applies a modification of a working order: its type, price and the quantity still to fill
  // (the total becomes filled + `remaining`). False for an unknown id or an order already ended.
  bool modify(std::string_view order_id, std::string order_type, std::int64_t remaining,
              double price);
  // The id of the first order tagged `correlation_id`.
  [[nodiscard]] std::optional<std::string> find_by_correlation(
      std::string_view correlation_id) const;
  // True for a known order that has ended (traded in full, cancelled, rejected, expired).
  [[nodiscard]] bool ended(std::string_view order_id) const;

  // A new trading day: the order book and the trade book start empty.
  void new_day();
  void set_faults(FakeDhanAccountFaults faults);
  void set_client_id(std::string client_id);

  // The replies, faults applied.
  [[nodiscard]] nlohmann::json orders() const;
  [[nodiscard]] std::optional<nlohmann::json> order(std::string_view order_id) const;
  [[nodiscard]] nlohmann::json positions() const;
  [[nodiscard]] nlohmann::json trades() const;
  // The order as the order-update socket spells it (PascalCase, exchange and segment codes).
  [[nodiscard]] std::optional<nlohmann::json> alert(std::string_view order_id) const;

 private:
  struct Order {
    FakeDhanOrderSeed seed;
    std::string id;
    std::int64_t filled = 0;
    double average = 0.0;
    std::string status = "PENDING";
    std::string reason;
    std::string update_time;
  };
  struct Trade {
    std::string order_id;
    std::string trade_id;
    std::int64_t quantity = 0;
    double price = 0.0;
    std::string time;
  };
  [[nodiscard]] nlohmann::json order_row(const Order& o) const;
  [[nodiscard]] std::string row_client() const;

  mutable std::mutex mu_;
  std::string client_id_;
  FakeDhanAccountFaults faults_;
  std::vector<Order> orders_;
  std::vector<Trade> trades_;
  std::uint64_t next_order_ = 5200000001;
  std::uint64_t next_trade_ = 9100000001;
  std::uint64_t clock_ = 0;  // one second per change, from 09:15:00
};

}  // namespace testing::fakes::dhan
