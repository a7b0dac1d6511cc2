// revud_iri_diradad::trading::orders reports: the order and position reports of Kotak's order
// feed, read from its JSON text frames.
//
// A frame is an object with the exact "type" "order" or "position" and a "data" member; other
// members are ignored. `OrderData` reads 21 optional fields (texts only from JSON strings,
// integers only from JSON integers within the signed 64-bit range); `PositionData` 13 optional
// texts, a number there being a read failure. A missing key and null both leave a field absent,
// unknown keys are skipped, and a "data" array is read by position (exactly 21 or 13 values).
// One bad field discards the whole report. Reading is silent: the feed drops what does not read.
//
// Thread safety: plain values and pure functions.
#pragma once

#include "revud-iri-diradad/src/market/routes/position.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace revud_iri_diradad::trading::orders {

// Kotak's order report. `instrument` is never read from a report; the order-feed consumer fills
// it from the instrument registry.
struct OrderData {
  std::optional<std::string> nOrdNo, exOrdId, ordSt, avgPrc;
  std::optional<std::int64_t> qty, fldQty, unFldSz;
  std::optional<std::string> trnsTp, prcTp, prod, exSeg, sym, trdSym, tok, ordDtTm;
  std::optional<std::int64_t> updRecvTm, boeSec;
  std::optional<std::string> exCfmTm, prc, trgPrc, rejRsn;
  std::optional<market::routes::InstrumentDescriptor> instrument;
  friend bool operator==(const OrderData&, const OrderData&) = default;
};

// Kotak's position report; numbers stay text, whoever uses them parses them.
struct PositionData {
  std::optional<std::string> actId, sym, exSeg, prod, flBuyQty, flSellQty, buyAmt, sellAmt, posFlg,
      sqrFlg, lotSz, multiplier, hsUpTm;
  friend bool operator==(const PositionData&, const PositionData&) = default;
};

// One text frame of the order feed: its "type" ("order" or "position") and its "data".
struct OrderFeedMessage {
  std::string type;
  nlohmann::json data;
};

inline constexpr std::string_view kOrderMessageType = "order";
inline constexpr std::string_view kPositionMessageType = "position";

// The frame, or none for text that is not a JSON object, a "type" that is not exactly "order"
// or "position", or a missing "data".
[[nodiscard]] std::optional<OrderFeedMessage> read_order_feed_message(std::string_view text);
// A report from an object (by key) or an array (by position); none on any read failure.
[[nodiscard]] std::optional<OrderData> read_order_data(const nlohmann::json& value);
[[nodiscard]] std::optional<PositionData> read_position_data(const nlohmann::json& value);

// The report passed on as JSON: all 21 keys, absent ones null, and "instrument" with its five
// keys only when the details are present.
[[nodiscard]] nlohmann::json order_data_json(const OrderData& order);

}  // namespace revud_iri_diradad::trading::orders
