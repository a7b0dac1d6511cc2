// fyers_backend::market catalog_load: the catalog load after each sign-in and on the master
// route: Fyers' six public symbol masters downloaded and parsed one after another, every record
// given its stable token through the identity registry, the new catalog installed whole and
// saved to `catalog.json`, the default NIFTY chain formed when there is none, and the catalog
// marked ready; the progress record shows the load while it runs and how it ended.
//
// One load at a time (`catalog_load_lock`; a second caller waits, then loads in full). The
// download, the parse and the catalog's indexes are built off every lock; `execution_lock` is
// taken only from the install to the end, so an order batch waits for a pointer swap and a save,
// never for a download. `catalog.json` is replaced through the side file `catalog.pending`
// (synced, renamed over it, the folder synced), so a crash or a full disk leaves the previous file
// readable; its text is made from the new catalog, which never changes, off every lock.
//
// A failure before the install keeps the previous catalog; a failed save leaves the new one
// installed but unsaved; `catalog_ready` stays false after any failure.
//
// Thread safety: any task; the state's locks as state.h says.
#pragma once

#include "foundation/src/fs/fs.h"
#include "foundation/src/runtime/runtime.h"
#include "fyers-backend/src/state/state.h"

#include <nlohmann/json.hpp>

#include <array>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace fyers_backend::market {

// The masters, in download (and catalog) order.
inline constexpr std::array<std::string_view, 6> kFyersMasterSegments = {
    "NSE_CM", "NSE_FO", "BSE_CM", "BSE_FO", "MCX_COM", "NSE_CD"};

inline constexpr std::string_view kCatalogDownloadFailedText = "Fyers catalog download failed";
inline constexpr std::string_view kCatalogRejectedText = "Fyers catalog download rejected";
inline constexpr std::string_view kCatalogInterruptedText = "Fyers catalog download interrupted";
inline constexpr std::string_view kCatalogTooLargeText = "Fyers catalog exceeded size limit";
inline constexpr std::string_view kCatalogParserFailedText = "Fyers catalog parser failed";
inline constexpr std::string_view kCatalogSerializeFailedText =
    "Fyers catalog serialization failed";
inline constexpr std::string_view kCatalogSaveFailedText = "Fyers catalog cache could not be saved";

// The symbol-details base URL + "/" + segment + "_sym_master.json".
[[nodiscard]] std::string fyers_master_url(std::string_view base, std::string_view segment);

// The whole load (see the top): {"instrument_count": n, "success": true}, or the failure text,
// which is also the failed progress record's message. `fs` takes every file write of the load.
[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, std::string>>
fyers_load_catalog(std::shared_ptr<state::FyersState> state,
                   foundation::fs::FileSystem& fs = foundation::fs::real_file_system());

}  // namespace fyers_backend::market
