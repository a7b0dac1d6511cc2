// broker_core::market catalog_download: what every back end's catalog download tells its user,
// whatever its broker: the four ways a master's download fails, and the catalog progress record
// the master routes show while a download runs and after it ends; and the one way a catalog is
// saved, `catalog.json` in the account's folder replaced through the side file `catalog.pending`
// (synced, renamed over it, the folder synced), so a crash or a full disk leaves the old file
// readable.
//
// A failed download is told apart by the HTTP client's own error, never by its message: a body
// over the client's size bound (`TooLarge`) is the size text; a failure after the reply's status
// line had arrived (a body cut off or too slow) is the interrupted text; anything before it (no
// connection, no reply) is the failed text. A reply outside 200..299 is the rejected text.
//
// Thread safety: pure functions, except `write_catalog_file`, whose callers never run two on one
// folder at once (they hold their catalog load's lock).
#pragma once

#include "foundation/src/fs/fs.h"
#include "foundation/src/net/http_client.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace broker_core::market {

// A back end's sentences for the four outcomes.
struct CatalogDownloadTexts {
  std::string_view failed;       // not sent, or no reply
  std::string_view rejected;     // a status outside 200..299
  std::string_view interrupted;  // the body broke off
  std::string_view too_large;    // the body passed the bound
};

// The text of a download that yielded no response.
[[nodiscard]] std::string_view catalog_download_failure(const foundation::net::HttpError& error,
                                                        const CatalogDownloadTexts& texts);

// {"message": message, "percent": percent, "running": true, "stage": "download"}.
[[nodiscard]] nlohmann::json catalog_progress_started(std::string_view message, int percent);
// {"date": date, "exists": true, "message": "", "percent": 100, "running": false,
//  "stage": "complete"}.
[[nodiscard]] nlohmann::json catalog_progress_succeeded(std::string date);
// {"date": "", "exists": false, "message": text, "percent": 0, "running": false,
//  "stage": "failed"}.
[[nodiscard]] nlohmann::json catalog_progress_failed(std::string_view text);

inline constexpr std::string_view kCatalogFile = "catalog.json";

// Replaces `dir`/catalog.json with `bytes` through `dir`/catalog.pending.
[[nodiscard]] foundation::fs::Result<> write_catalog_file(
    const std::filesystem::path& dir, std::string_view bytes,
    foundation::fs::FileSystem& fs = foundation::fs::real_file_system());

}  // namespace broker_core::market
