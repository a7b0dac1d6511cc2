// The fake Kotak's account paths: the trade book, the holdings, the funds and limits, and the
// margin check of one prospective order.
//
// GET /quick/user/trades and GET /portfolio/v1/holdings answer the published trade_book.json and
// holdings.json. POST /quick/user/limits and POST /quick/user/check-margin read the request's
// jData first, as Kotak does, and answer limits.json and check_margin.json when it reads; a
// jData that does not (missing, not an object, a required key absent or not a text) is refused
// in Kotak's envelope: HTTP 200, `stat` "Not_Ok", `stCode` 1009, the fault in `errMsg`.
//   limits: `seg`, `exch` and `prod`, all required.
//   check-margin: `exSeg`, `prc`, `prcTp`, `prod`, `qty`, `tok` and `trnsTp` required;
//   `brkName`, `brnchId` and `trgPrc` optional, so both our request and Kotak's own client's
//   (which sends `trgPrc` and leaves out the branch keys) are accepted.
// Every request is recorded by the fake (`rest_calls`); `jdata_text` gives the jData exactly as
// it was sent, key order and all.
//
// Failures on request: `enqueue_rest` with `no_records()` (Kotak's "no data" answer), an HTTP
// status or a dropped connection (all in fake_kotak_trading.h) answers the next request of a
// path before the standing reply.
//
// Thread safety: as FakeKotak's.
#pragma once

#include "testing/fakes/kotak/fake_kotak.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace testing::fakes::kotak {

inline constexpr const char* kTradesPath = "/quick/user/trades";
inline constexpr const char* kHoldingsPath = "/portfolio/v1/holdings";
inline constexpr const char* kLimitsPath = "/quick/user/limits";
inline constexpr const char* kCheckMarginPath = "/quick/user/check-margin";

// The four paths as described at the top, as standing replies.
void serve_portfolio_samples(FakeKotak& kotak);

// The `jData` form field of the call, form-decoded but not parsed; none when there is none.
[[nodiscard]] std::optional<std::string> jdata_text(const RestCall& call);

// What is wrong with a limits or check-margin jData (the value of `errMsg`); none when it reads.
[[nodiscard]] std::optional<std::string> limits_jdata_fault(
    const std::optional<nlohmann::json>& jdata);
[[nodiscard]] std::optional<std::string> check_margin_jdata_fault(
    const std::optional<nlohmann::json>& jdata);

}  // namespace testing::fakes::kotak
