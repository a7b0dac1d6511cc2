// dhan_backend::client connect: what the connect task does each pass, the catalog refresh it and
// the catalog download route share, and the error report every task uses.
//
// A pass: under `login_lock`, the valid session or a new login; the sign-in reported true or
// false (a failure also reported as the back end's error); an inactive data plan reported on
// every pass without a download; and, once per Indian date (a new date at 18:30 UTC), the
// catalog refresh with its `catalog_progress` records. The task runs a pass at once and then one
// 30 s after the last ended, with no back-off and no limit, until the back end's token fires.
//
// The refresh: GET of the scrip master on the download's own client (bounded at exactly
// 100,000,000 bytes), the parse on the blocking pool, then under `catalog_refresh_lock` the new
// catalog installed (from then on every reader sees it), serialised from the installed immutable
// catalog and written to `catalog.json` through the side file, the default NIFTY chain when there
// is no subscription, and the market feed told to resubscribe. A failed write keeps the new
// catalog in memory and skips the chain and the resubscription.
//
// Thread safety: any task; the state's locks as state.h says.
#pragma once

#include "dhan-backend/src/lib/state.h"
#include "dhan-backend/src/lib/tasks.h"
#include "foundation/src/runtime/runtime.h"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace dhan_backend::client {

inline constexpr std::string_view kInactivePlanText =
    "Dhan market data subscription is inactive. Activate the data plan before charts and "
    "price-based automation can run.";
inline constexpr std::string_view kCatalogDownloadFailedText = "Dhan catalog download failed";
inline constexpr std::string_view kCatalogRejectedText = "Dhan catalog server rejected request";
inline constexpr std::string_view kCatalogInterruptedText = "Dhan catalog download interrupted";
inline constexpr std::string_view kCatalogTooLargeText = "Dhan catalog exceeded size limit";
inline constexpr std::string_view kCatalogParserFailedText = "Dhan catalog parser failed";
inline constexpr std::string_view kCatalogSerializeFailedText = "Dhan catalog serialization failed";
inline constexpr std::string_view kCatalogSaveFailedText = "Dhan catalog cache could not be saved";

// The start record's `percent`: the connect task's 5, the catalog download route's 0.
inline constexpr int kConnectRefreshPercent = 5;
inline constexpr int kRouteRefreshPercent = 0;

// {"instrument_count": n, "success": true}, or the failure text (also in `catalog_progress`).
[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, std::string>>
dhan_refresh_catalog(lib::SharedDhanState state, int start_percent);

// `text` becomes the back end's last error and is published as "notification"
// {"message": text, "type": "error"} on the market stream.
void dhan_report_error(const lib::DhanState& state, std::string_view text);

// One pass of the connect task (steps 2-9).
[[nodiscard]] foundation::runtime::Task<void> dhan_connect_pass(
    lib::SharedDhanState state, const lib::SignInReporter& reporter);

}  // namespace dhan_backend::client
