/*
 * Takes the back end from sign-in to a usable instrument catalog. A pass obtains a session, checks
 * the data plan and, unless the progress record already carries today's date, downloads, parses,
 * installs and saves the catalog. Failures travel upwards as `std::expected` texts: the refresh
 * wrapper writes them into `catalog_progress`, and the pass publishes them as the last error. The
 * `date` in that record decides whether a later pass downloads again. Large work runs through
 * `spawn_blocking`, and no `std::mutex` is held across a `co_await`.
 */
#include "dhan-backend/src/client/connect.h"

#include "dhan-backend/src/catalog/catalog.h"
#include "dhan-backend/src/client/login.h"
#include "foundation/src/time/time.h"

#include <exception>
#include <memory>
#include <utility>

namespace dhan_backend::client {

namespace rt = foundation::runtime;
namespace net = foundation::net;
using nlohmann::json;
using Refresh = std::expected<json, std::string>;

namespace {

// The date is the Indian one of the state's clock: 19:00 UTC on the 1st is 00:30 on the 2nd in
// India, so it gives the 2nd.
std::string today(const lib::DhanState& state) {
  return foundation::time::format_date(foundation::time::ist_date(state.clock->now()));
}

void set_progress(const lib::DhanState& state, json record) {
  std::lock_guard lock(state.progress_mutex);
  state.catalog_progress = std::move(record);
}

// A start record has no `date` and a failed one has an empty text, so both count as not refreshed
// and the next pass tries again. The type test must stay before `get_ref`, which throws on a value
// that is not a string.
bool refreshed_today(const lib::DhanState& state) {
  std::lock_guard lock(state.progress_mutex);
  const auto it = state.catalog_progress.find("date");
  return it != state.catalog_progress.end() && it->is_string() &&
         it->get_ref<const std::string&>() == today(state);
}

// The size limit is tested first, whatever status came with it. After that, a non-zero status is
// taken to mean that a reply had begun and then broke off.
std::string_view download_failure(const net::HttpError& error) {
  if (error.kind == net::HttpError::Kind::TooLarge) return kCatalogTooLargeText;
  if (error.status != 0) return kCatalogInterruptedText;
  return kCatalogDownloadFailedText;
}

// Steps 2-8; the caller writes the final progress record.
rt::Task<Refresh> refresh_steps(lib::SharedDhanState state) {
  const auto& client = *state->client;
  auto answered =
      co_await client.catalog_http.send(net::HttpRequest::get(client.settings.scrip_master_url));
  if (!answered) co_return std::unexpected(std::string(download_failure(answered.error())));
  if (answered->status < 200 || answered->status > 299) {
    co_return std::unexpected(std::string(kCatalogRejectedText));
  }
  using Parsed = std::expected<std::vector<catalog::Instrument>, std::string>;
  auto body = std::make_shared<std::string>(std::move(answered->body));
  // Two layers of failure come back: an empty optional when the parser threw, and an inner error
  // when it rejected the text itself. Catching here keeps the exception from leaving the pool job.
  auto parse = [body]() -> std::optional<Parsed> {
    try {
      auto parsed = catalog::dhan_parse_catalog_csv(*body);
      body->clear();
      body->shrink_to_fit();
      return parsed;
    } catch (...) {
      return std::nullopt;
    }
  };
  auto parsed = co_await rt::spawn_blocking(std::move(parse));
  body.reset();
  if (!parsed) co_return std::unexpected(std::string(kCatalogParserFailedText));
  if (!*parsed) co_return std::unexpected(std::move(parsed->error()));

  // Taken only after the download and the parse, so a slow transfer does not hold up another
  // refresh. It is then kept to the end of the coroutine, so two refreshes cannot interleave their
  // installs and file writes.
  auto held = co_await state->catalog_refresh_lock.lock();
  auto records = std::make_shared<std::vector<catalog::Instrument>>(std::move(**parsed));
  auto build = [records]() -> lib::SharedCatalog {
    return std::make_shared<const lib::DhanInstalledCatalog>(std::move(*records));
  };
  lib::SharedCatalog installed = co_await rt::spawn_blocking(std::move(build));
  lib::dhan_install_catalog(*state, installed);
  const std::size_t count = installed->instruments.size();

  // The installed catalog is immutable: its bytes are those the catalog lock would show.
  auto save = [installed, dir = client.settings.data_dir]() -> std::optional<std::string> {
    std::string bytes;
    try {
      bytes = catalog::dhan_serialize_instruments(installed->instruments);
    } catch (...) {
      return std::string(kCatalogSerializeFailedText);
    }
    if (!catalog::dhan_write_catalog_file(dir, bytes)) {
      return std::string(kCatalogSaveFailedText);
    }
    return std::nullopt;
  };
  // The failure record written for this error has an empty date, so the next pass downloads again
  // although the new catalog is already installed.
  if (auto failed = co_await rt::spawn_blocking(std::move(save))) {
    co_return std::unexpected(std::move(*failed));
  }
  {
    // The test and the set in one section, so a list the user made meanwhile stays.
    std::lock_guard change(state->feed_change_mutex);
    bool empty = false;
    {
      std::lock_guard lock(state->subscriptions_mutex);
      empty = state->subscriptions.empty();
    }
    if (empty) {
      // Looked up with `subscriptions_mutex` released; `feed_change_mutex` covers the gap between
      // the test and the set. Without a NIFTY expiry the list stays empty.
      const auto expiries = lib::dhan_option_expiries(*state, "NIFTY");
      if (!expiries.empty()) {
        std::lock_guard lock(state->subscriptions_mutex);
        state->subscriptions = {json{{"expiry", expiries.front()}, {"underlying", "NIFTY"}}};
      }
    }
  }
  state->feed_resubscribe_signal.notify_all();
  co_return json{{"instrument_count", count}, {"success", true}};
}

}  // namespace

void dhan_report_error(const lib::DhanState& state, std::string_view text) {
  {
    // Released before the event is published, so publishing does not run under `error_mutex`.
    std::lock_guard lock(state.error_mutex);
    state.last_error = std::string(text);
  }
  lib::dhan_publish_event(state, lib::kMarketChannel, "notification",
                          json{{"message", std::string(text)}, {"type", "error"}});
}

rt::Task<Refresh> dhan_refresh_catalog(lib::SharedDhanState state, int start_percent) {
  // Replaces the whole record, including the date of an earlier success. A refresh asked for by
  // the route that then fails therefore makes the next pass download again.
  set_progress(*state, json{{"message", "Downloading Dhan instrument catalog"},
                            {"percent", start_percent},
                            {"running", true},
                            {"stage", "download"}});
  auto result = co_await refresh_steps(state);
  if (result) {
    // The date is read at the end: a refresh begun at 23:59 Indian time and finished at 00:01
    // counts for the new day.
    set_progress(*state, json{{"date", today(*state)},
                              {"exists", true},
                              {"message", ""},
                              {"percent", 100},
                              {"running", false},
                              {"stage", "complete"}});
  } else {
    set_progress(*state, json{{"date", ""},
                              {"exists", false},
                              {"message", result.error()},
                              {"percent", 0},
                              {"running", false},
                              {"stage", "failed"}});
  }
  co_return result;
}

rt::Task<void> dhan_connect_pass(lib::SharedDhanState state, const lib::SignInReporter& reporter) {
  const auto client = state->client;
  std::expected<DhanSession, std::string> session;
  {
    // Held over both the look-up and the login, so a second task that waited here finds the
    // session the first one stored instead of logging in again. The scope ends before the reports
    // and the long refresh.
    auto held = co_await client->login_lock.lock();
    session = co_await dhan_current_session_task(client);
    if (!session) session = co_await dhan_login(client);
  }
  if (!session) {
    if (reporter) reporter(false);
    dhan_report_error(*state, session.error());
    co_return;
  }
  if (reporter) reporter(true);
  if (!lib::dhan_data_plan_active(session->profile)) {
    dhan_report_error(*state, kInactivePlanText);
    co_return;
  }
  if (refreshed_today(*state)) co_return;
  auto refreshed = co_await dhan_refresh_catalog(state, kConnectRefreshPercent);
  if (!refreshed) dhan_report_error(*state, refreshed.error());
}

}  // namespace dhan_backend::client
