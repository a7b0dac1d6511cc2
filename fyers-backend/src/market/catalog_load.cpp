#include "fyers-backend/src/market/catalog_load.h"

#include "broker-core/src/market/catalog_download.h"
#include "foundation/src/time/time.h"
#include "fyers-backend/src/market/chains.h"
#include "fyers-backend/src/market/registry.h"
#include "fyers-backend/src/market/symbol_master.h"

#include <optional>
#include <utility>
#include <vector>

namespace fyers_backend::market {

namespace rt = foundation::runtime;
namespace net = foundation::net;
using nlohmann::json;
using Loaded = std::expected<json, std::string>;

namespace {

constexpr broker_core::market::CatalogDownloadTexts kDownloadTexts{
    kCatalogDownloadFailedText, kCatalogRejectedText, kCatalogInterruptedText,
    kCatalogTooLargeText};
constexpr std::string_view kRegistryUnavailableText = "Fyers instrument registry unavailable";
constexpr int kStartedPercent = 5;

void set_progress(state::FyersState& state, json record) {
  std::lock_guard lk(state.catalog_progress_mu);
  state.catalog_progress = std::move(record);
}

std::string today(const state::FyersState& state) {
  return foundation::time::format_date(foundation::time::ist_date(state.clock->now()));
}

using Records = std::vector<Instrument>;
using Parsed = std::expected<Records, std::string>;

// Step 3 for one segment: its records, or the failure text.
rt::Task<Parsed> download_master(std::shared_ptr<state::FyersState> state,
                                 std::string_view segment) {
  const auto& client = *state->client;
  auto answered = co_await client.masters_http.send(
      net::HttpRequest::get(fyers_master_url(client.settings.symbol_details_base_url, segment)));
  if (!answered) {
    co_return std::unexpected(std::string(
        broker_core::market::catalog_download_failure(answered.error(), kDownloadTexts)));
  }
  if (answered->status < 200 || answered->status > 299) {
    co_return std::unexpected(std::string(kDownloadTexts.rejected));
  }
  auto body = std::make_shared<std::string>(std::move(answered->body));
  auto parse = [body]() -> std::optional<Parsed> {
    try {
      auto parsed = fyers_parse_symbol_master(*body);
      body->clear();
      body->shrink_to_fit();
      return parsed;
    } catch (...) {
      return std::nullopt;
    }
  };
  auto parsed = co_await rt::spawn_blocking(std::move(parse));
  if (!parsed) co_return std::unexpected(std::string(kCatalogParserFailedText));
  co_return std::move(*parsed);
}

// Steps 3-13; the caller writes the final progress record.
rt::Task<Loaded> load_steps(std::shared_ptr<state::FyersState> state,
                            foundation::fs::FileSystem* fs) {
  auto records = std::make_shared<Records>();
  for (const std::string_view segment : kFyersMasterSegments) {
    auto master = co_await download_master(state, segment);
    if (!master) co_return std::unexpected(std::move(master.error()));
    if (records->empty()) {
      *records = std::move(*master);
    } else {
      records->insert(records->end(), std::make_move_iterator(master->begin()),
                      std::make_move_iterator(master->end()));
    }
  }

  // Steps 4-6, then the new catalog with its indexes, all off every lock.
  const std::filesystem::path dir = state->client->settings.account_dir;
  auto tokens = [records, dir, fs]() -> std::expected<void, std::string> {
    try {
      return fyers_refresh_identity_registry(dir, *records, *fs);
    } catch (...) {
      return std::unexpected(std::string(kRegistryUnavailableText));
    }
  };
  auto tokened = co_await rt::spawn_blocking(std::move(tokens));
  if (!tokened) co_return std::unexpected(std::move(tokened.error()));
  auto build = [records]() -> std::shared_ptr<const state::FyersCatalog> {
    return state::fyers_build_catalog(std::move(*records));
  };
  std::shared_ptr<const state::FyersCatalog> installed =
      co_await rt::spawn_blocking(std::move(build));
  // The catalog's text is made from the catalog about to be installed, which never changes: the
  // same bytes as after the install, without a batch waiting for them. A failure still lets the
  // install happen first, as if it had come after it.
  auto serialise = [installed]() -> std::optional<std::string> {
    try {
      return fyers_catalog_json(installed->records);
    } catch (...) {
      return std::nullopt;
    }
  };
  auto text = co_await rt::spawn_blocking(std::move(serialise));

  // Steps 7-13 under the execution lock: no batch sees the swap half done or the save pending.
  std::shared_ptr<const state::FyersCatalog> replaced;
  Loaded result;
  {
    auto executing = co_await state->execution_lock.lock();
    replaced = state::fyers_swap_catalog(*state, installed);
    const std::size_t count = installed->records.size();
    auto save = [dir, fs, bytes = std::move(text)]() -> std::optional<std::string> {
      if (!bytes) return std::string(kCatalogSerializeFailedText);
      if (!broker_core::market::write_catalog_file(dir, *bytes, *fs)) {
        return std::string(kCatalogSaveFailedText);
      }
      return std::nullopt;
    };
    if (auto failed = co_await rt::spawn_blocking(std::move(save))) {
      result = std::unexpected(std::move(*failed));
    } else {
      // A route's change of the streamed set is never interleaved with the default chain.
      std::lock_guard change(state->feed_change_mu);
      fyers_subscribe_default_chain(*state);
      state->feed_generation.notify_all();
      state->catalog_ready.store(true);
      result = json{{"instrument_count", count}, {"success", true}};
    }
  }
  // The replaced catalog is freed on the blocking pool, after the execution lock.
  auto drop = [replaced = std::move(replaced)]() mutable { replaced.reset(); };
  co_await rt::spawn_blocking(std::move(drop));
  co_return result;
}

}  // namespace

std::string fyers_master_url(std::string_view base, std::string_view segment) {
  std::string url(base);
  url += '/';
  url += segment;
  url += "_sym_master.json";
  return url;
}

rt::Task<Loaded> fyers_load_catalog(std::shared_ptr<state::FyersState> state,
                                    foundation::fs::FileSystem& fs) {
  auto loading = co_await state->catalog_load_lock.lock();
  state->catalog_ready.store(false);
  set_progress(*state, broker_core::market::catalog_progress_started(
                           "Downloading Fyers instrument catalog", kStartedPercent));
  auto result = co_await load_steps(state, &fs);
  set_progress(*state, result ? broker_core::market::catalog_progress_succeeded(today(*state))
                              : broker_core::market::catalog_progress_failed(result.error()));
  co_return result;
}

}  // namespace fyers_backend::market
