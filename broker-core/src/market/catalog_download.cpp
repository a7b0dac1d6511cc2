/*
 * Turns the outcome of a catalog download into the sentence and JSON progress record shown to the
 * user, and saves the downloaded bytes. The two end records report whether a catalog exists, and
 * the write goes through a side file before it replaces the catalog.
 */
#include "broker-core/src/market/catalog_download.h"

namespace broker_core::market {

std::string_view catalog_download_failure(const foundation::net::HttpError& error,
                                          const CatalogDownloadTexts& texts) {
  // Size is tested before status: an oversized body can come with a nonzero status too, and the
  // next test would then call it interrupted. The returned view points at the caller's text and
  // owns nothing.
  if (error.kind == foundation::net::HttpError::Kind::TooLarge) return texts.too_large;
  if (error.status != 0) return texts.interrupted;
  return texts.failed;
}

nlohmann::json catalog_progress_started(std::string_view message, int percent) {
  return nlohmann::json{{"message", std::string(message)},
                        {"percent", percent},
                        {"running", true},
                        {"stage", "download"}};
}

nlohmann::json catalog_progress_succeeded(std::string date) {
  return nlohmann::json{{"date", std::move(date)}, {"exists", true},   {"message", ""},
                        {"percent", 100},          {"running", false}, {"stage", "complete"}};
}

nlohmann::json catalog_progress_failed(std::string_view text) {
  return nlohmann::json{{"date", ""},   {"exists", false},  {"message", std::string(text)},
                        {"percent", 0}, {"running", false}, {"stage", "failed"}};
}

foundation::fs::Result<> write_catalog_file(const std::filesystem::path& dir,
                                            std::string_view bytes,
                                            foundation::fs::FileSystem& fs) {
  foundation::fs::ReplaceOptions options;
  options.side = foundation::fs::SideName::replace_extension(".pending");
  return foundation::fs::replace_file(dir / kCatalogFile, bytes, options, fs);
}

}  // namespace broker_core::market
