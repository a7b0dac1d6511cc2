// broker_core::market index: lookup tables over an instrument master for the tick path.
//
// A tick must cost work in proportion to the tick, not to the master or the chain, so the scans
// the chain rules are written with ("the first row whose token is ...", "the first call of that
// name, expiry and strike ...") are answered from tables built once per master. Every table keeps
// master order, so each lookup yields exactly the row the scan would find first.
//
// `MarketIndex` is immutable once built and refers to the rows it was built from: use it only
// while those rows stay unchanged (the back end's master lock held).
//
// Thread safety: `MarketIndex` is read-only.
#pragma once

#include "broker-core/src/market/instrument.h"
#include "broker-core/src/market/token_table.h"
#include "foundation/src/runtime/clock.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace broker_core::market {

inline constexpr std::uint32_t kNoRow = 0xffffffffu;

// 15:30:00 IST of an expiry written YYYY-MM-DD; none when it does not read as a date.
[[nodiscard]] std::optional<foundation::runtime::SystemTime> expiry_cutoff(std::string_view expiry);

// The rows sharing one (name, expiry or none), with their CE and PE legs arranged by strike.
struct LegGroup {
  std::string name;
  std::optional<std::string> expiry;
  // 15:30 IST of the expiry date; none when there is no expiry or it does not read as a date.
  std::optional<foundation::runtime::SystemTime> expires_at;
  // The chain of (name, expiry): CE/PE rows with an expiry and a finite strike above 0. Its
  // distinct strikes ascending, and a hash over its members in master order (token, type,
  // strike bits).
  std::vector<double> chain_strikes;
  std::uint64_t chain_fingerprint = 0;
  // Every CE/PE row with a strike (NaN aside), grouped by strike ascending, each list in master
  // order.
  std::vector<std::pair<double, std::vector<std::uint32_t>>> legs;
  // CE/PE rows without a strike, in master order.
  std::vector<std::uint32_t> strikeless;

  // The rows at exactly that strike (numeric equality), or an empty list.
  [[nodiscard]] const std::vector<std::uint32_t>& legs_at(double strike) const;
  // Of the chain's strikes the one nearest to `target`, the lower one on equal distance; none for
  // an empty chain.
  [[nodiscard]] std::optional<double> nearest_strike(double target) const;
};

class MarketIndex {
 public:
  explicit MarketIndex(const std::vector<MasterInstrument>& rows);
  MarketIndex(const MarketIndex&) = delete;
  MarketIndex& operator=(const MarketIndex&) = delete;

  [[nodiscard]] const std::vector<MasterInstrument>& rows() const { return *rows_; }
  [[nodiscard]] const MasterInstrument& row(std::uint32_t i) const { return (*rows_)[i]; }

  // The first row with the token, then the next one after `i` (kNoRow when none).
  [[nodiscard]] std::uint32_t first_row_of_token(std::uint32_t token) const;
  [[nodiscard]] std::uint32_t next_row_of_token(std::uint32_t i) const { return next_same_[i]; }
  // The canonical underlying of row i, as underlying_of_instrument gives it.
  [[nodiscard]] std::optional<std::string_view> underlying(std::uint32_t i) const;
  [[nodiscard]] bool is_index(std::uint32_t i) const { return is_index_[i] != 0; }
  // The first INDICES row whose canonical underlying is `underlying` (kNoRow when none).
  [[nodiscard]] std::uint32_t index_row(std::string_view underlying) const;
  // The INDICES rows in master order.
  [[nodiscard]] const std::vector<std::uint32_t>& index_rows() const { return index_rows_; }
  // The group of (name, expiry); nullptr when no row has them.
  [[nodiscard]] const LegGroup* group(std::string_view name,
                                      std::optional<std::string_view> expiry) const;
  // The group of row i's own (name, expiry).
  [[nodiscard]] const LegGroup& group_of_row(std::uint32_t i) const {
    return groups_[row_group_[i]];
  }

 private:
  struct GroupKeyHash {
    using is_transparent = void;
    std::size_t operator()(const std::tuple<std::string_view, bool, std::string_view>& k) const;
  };
  struct GroupKeyEq {
    using is_transparent = void;
    bool operator()(const std::tuple<std::string_view, bool, std::string_view>& a,
                    const std::tuple<std::string_view, bool, std::string_view>& b) const {
      return a == b;
    }
  };

  const std::vector<MasterInstrument>* rows_;
  TokenTable first_of_token_;
  std::vector<std::uint32_t> next_same_;
  std::vector<std::uint8_t> is_index_;
  std::vector<std::optional<std::string_view>> underlying_;
  std::vector<std::pair<std::string_view, std::uint32_t>> first_index_row_;
  std::vector<std::uint32_t> index_rows_;
  std::vector<LegGroup> groups_;
  std::vector<std::uint32_t> row_group_;
  // Views into groups_' own texts.
  std::unordered_map<std::tuple<std::string_view, bool, std::string_view>, std::uint32_t,
                     GroupKeyHash, GroupKeyEq>
      group_by_key_;
};

}  // namespace broker_core::market
