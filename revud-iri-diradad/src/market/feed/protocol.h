// revud_iri_diradad::market::feed::protocol: the binary frames of Kotak's market feed (SFeed).
//
// One binary WebSocket message holds one or more back-to-back frames, each starting with a
// 9-byte little-endian header (length, code, segment id, level, flags). `kotak_decode_sfeed_frames`
// walks them in order and yields one `SFeedMessage` per frame it understands: scrip quotes
// (levels 4, 8, 16, with depth), briefs (level 1), index values (7207), exchange status (105,
// 6511, 6521) and closing-auction indicative closes (104). Prices are divided by the frame
// segment's divisor (100 when the map has none). The decoder never fails: a frame too short for
// its record, an unknown level or an all-zero indicative close is left out and the walk goes on;
// a length below 9 or a frame running past the message ends the walk, keeping what came before.
//
// `KotakCandle` is one historical candle and its JSON form.
//
// Thread safety: everything here is pure; the decoder keeps no state and takes no lock.
#pragma once

#include <boost/container/small_vector.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace revud_iri_diradad::market::feed::protocol {

// Segment id -> price divisor, as the feed's authentication replies announce them.
using PriceDivisors = std::map<std::uint8_t, std::uint32_t>;

struct SFeedDepthLevel {
  std::int64_t quantity = 0;
  double price = 0.0;
  std::uint32_t orders = 0;
  friend bool operator==(const SFeedDepthLevel&, const SFeedDepthLevel&) = default;
};

// One side of a quote's depth. The feed sends five levels a side, which are kept inline so that
// a quote decodes without a heap allocation; a frame announcing more still yields them all.
using SFeedDepthList = boost::container::small_vector<SFeedDepthLevel, 5>;

// A scrip record of level 4, 8 or 16.
struct Quote {
  std::string exchange_segment;
  std::string token;
  std::uint8_t level = 0;
  double ltp = 0.0;
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  double average_trade_price = 0.0;
  std::int64_t volume = 0;
  std::int64_t last_trade_time = 0;  // Unix seconds
  std::uint32_t open_interest = 0;
  double change = 0.0;
  double change_percent = 0.0;
  SFeedDepthList bids;
  SFeedDepthList asks;
  friend bool operator==(const Quote&, const Quote&) = default;
};

// A scrip record of level 1.
struct Brief {
  std::string exchange_segment;
  std::string token;
  double ltp = 0.0;
  std::int64_t last_trade_time = 0;
  friend bool operator==(const Brief&, const Brief&) = default;
};

// An index value (code 7207); `change` is computed from the raw ltp and close.
struct Index {
  std::string exchange_segment;
  std::string token;
  std::string name;
  double ltp = 0.0;
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;  // the previous close
  double change = 0.0;
  double change_percent = 0.0;
  std::int64_t timestamp = 0;
  friend bool operator==(const Index&, const Index&) = default;
};

// An exchange status change (codes 105, 6511, 6521); its token is always empty.
struct Status {
  std::string exchange_segment;
  std::string token;
  std::uint16_t status_code = 0;
  std::string status_text;
  friend bool operator==(const Status&, const Status&) = default;
};

// A closing-auction indicative close (code 104); the two extra values are carried as sent.
struct IndicativeClose {
  std::string exchange_segment;
  std::string token;
  double price = 0.0;
  std::int64_t first_extra = 0;
  std::int64_t second_extra = 0;
  friend bool operator==(const IndicativeClose&, const IndicativeClose&) = default;
};

using SFeedMessage = std::variant<Quote, Brief, Index, Status, IndicativeClose>;

// The names the market-data side reads them by ("spot" is `ltp`, "feed mode" is `level`).
using Ltp = Brief;
using IndexTick = Index;
using MarketStatus = Status;

// The segment's text: "none", "nse_cm", "nse_fo", "cde_fo", "nse_com", "bse_cm", "bse_fo",
// "bse_cd", "bse_co", "mcx_fo", "ncd_co" for 0-10, else the byte as a signed decimal ("-56").
[[nodiscard]] std::string kotak_segment_name(std::uint8_t id);
// The id of one of those eleven names, exactly as written ("bse_co", not "bse_com"); else none.
[[nodiscard]] std::optional<std::uint8_t> kotak_segment_id(std::string_view name);

// The messages of one binary message, in frame order (see the top).
[[nodiscard]] std::vector<SFeedMessage> kotak_decode_sfeed_frames(std::span<const std::byte> bytes,
                                                                  const PriceDivisors& divisors);
// Appends to `out` instead (the caller may reuse its buffer).
void kotak_decode_sfeed_frames_into(std::span<const std::byte> bytes, const PriceDivisors& divisors,
                                    std::vector<SFeedMessage>& out);

// Text up to the first zero byte, invalid UTF-8 replaced by U+FFFD, Unicode white space trimmed.
[[nodiscard]] std::string kotak_fixed_text(std::span<const std::byte> bytes);

// One historical candle: `timestamp` in milliseconds since the Unix epoch.
struct KotakCandle {
  std::int64_t timestamp = 0;
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  double volume = 0.0;
  friend bool operator==(const KotakCandle&, const KotakCandle&) = default;
};

// {"close", "high", "low", "open", "timestamp", "volume"}; a value that is not finite is null.
[[nodiscard]] nlohmann::json kotak_candle_to_json(const KotakCandle& candle);

}  // namespace revud_iri_diradad::market::feed::protocol
