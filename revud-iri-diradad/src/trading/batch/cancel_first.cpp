/*
 * Cancels the working orders and, once the sweep reports them confirmed, hands back a newly read
 * order book to place against. The sweep's sequence is broker-core's; this code supplies its three
 * operations as closures that cancel a round, test whether given orders are final, and wait for
 * news. They share the view, the feed subscription and the open flag by reference, which works
 * because this coroutine awaits the sweep while its frame holds them. An order counts as final
 * when either the feed or the book says so.
 */
#include "revud-iri-diradad/src/trading/batch/cancel_first.h"

#include "broker-core/src/orders/cancel_first.h"
#include "foundation/src/json/members.h"
#include "foundation/src/log/log.h"
#include "revud-iri-diradad/src/trading/orders/orders.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>

namespace revud_iri_diradad::trading::batch {

namespace rt = foundation::runtime;
namespace flog = foundation::log;
namespace fjson = foundation::json;
namespace core = broker_core::orders;
using nlohmann::json;

namespace {

constexpr std::string_view kCancelTarget = "revud_iri_diradad::trading::batch";

// The sweep's own view: the orders seen final on the order feed and the latest book read.
struct SweepView {
  // Numbers are only added, so an order once reported final stays final for the whole sweep,
  // whatever a later book read shows.
  std::set<std::string, std::less<>> final_on_feed;
  std::vector<json> book;
};

// A failed fetch comes back as an error and not as an empty list, which would look like a book
// without orders.
rt::Task<std::expected<std::vector<json>, KotakError>> read_book(kotak::KotakRestClient rest) {
  auto reply = co_await orders::kotak_fetch_order_book(std::move(rest));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return orders::kotak_order_book_list(*reply);
}

// An order missing from the book is not final: absence proves nothing, so the result is false and
// the order still counts as open.
bool final_in(const std::vector<json>& book, const std::string& number) {
  return std::any_of(book.begin(), book.end(), [&number](const json& order) {
    const std::string* n = fjson::string_member(order, "nOrdNo");
    return n != nullptr && *n == number && orders::kotak_order_is_terminal(order);
  });
}

}  // namespace

rt::Task<std::expected<KotakCancelSweep, KotakError>> kotak_cancel_working_orders_first(
    lib::SharedKotakAppState state, rt::Duration poll) {
  // Subscribed before anything is cancelled, so no report of a cancellation is missed.
  auto reports = state->trading_events.subscribe();
  bool feed_open = true;
  SweepView view;
  core::CancelSweepPort<KotakError> port;
  port.cancel_working = [&state]() -> rt::Task<std::expected<core::CancelRound, KotakError>> {
    auto results = co_await orders::kotak_cancel_each_open_order(state->order_submitter);
    if (!results) co_return std::unexpected(std::move(results.error()));
    core::CancelRound round;
    for (auto& r : *results) {
      if (r.outcome) {
        round.acknowledged.push_back(std::move(r.order_number));
      } else {
        // A failed cancellation adds to the count but its number is not kept, and the round goes
        // on with the other orders. Only a failure of the whole request ends the round with an
        // error.
        ++round.failed;
        flog::warn(kCancelTarget, "working order not cancelled",
                   {flog::text("operation", "cancel_first"), flog::text("order_id", r.order_number),
                    flog::display("error", error::kotak_error_display(r.outcome.error()))});
      }
    }
    co_return round;
  };
  port.all_final =
      [&state, &view](
          const std::vector<std::string>& numbers) -> rt::Task<std::expected<bool, KotakError>> {
    // Reads `view` by reference, so the same test gives a new answer once the book has been
    // replaced below.
    const auto open = [&view](const std::string& n) {
      return !view.final_on_feed.contains(n) && !final_in(view.book, n);
    };
    // Spares a request when the feed and the last book already settle every number; an empty list
    // is settled at once. With 11 and 12 awaited and only 11 final on the feed, the book is read
    // and 12 must be final in it.
    if (std::none_of(numbers.begin(), numbers.end(), open)) co_return true;
    auto book = co_await read_book(state->rest);
    if (!book) co_return std::unexpected(std::move(book.error()));
    view.book = std::move(*book);
    co_return std::none_of(numbers.begin(), numbers.end(), open);
  };
  port.wait = [&state, &view, &reports, &feed_open,
               poll](rt::TimePoint deadline) -> rt::Task<core::CancelWait> {
    // The book is read again at the next poll; a final report on the feed comes sooner.
    const auto next = std::min(deadline, rt::TimePoint(std::chrono::steady_clock::now() + poll));
    for (;;) {
      // Looked at before each wait, so a shutdown that comes during one is noticed on the next
      // turn or the next call.
      if (state->order_limiter.shutdown_token().is_cancelled()) {
        co_return core::CancelWait::Stopped;
      }
      // A closed feed has no more reports to wait for, so the time until the next poll is slept
      // through; otherwise the book reads would follow one another without a gap.
      if (!feed_open) {
        co_await rt::sleep_until(next);
        break;
      }
      auto received = co_await reports.recv_until(next);
      if (!received) {
        if (received.error().kind == rt::broadcast::RecvError::Kind::Elapsed) break;
        // Fell behind (a report may be lost: the book read catches up) or closed (the book
        // reads go on alone).
        if (received.error().kind == rt::broadcast::RecvError::Kind::Closed) feed_open = false;
        co_return core::CancelWait::Report;
      }
      const auto& event = *received;
      // Other events and reports of orders still working do not end the wait. `next` stays fixed
      // meanwhile, so a busy feed does not push the next book read back.
      if (!event || event->event != "order" || !event->data.is_object()) continue;
      const std::string* number = fjson::string_member(event->data, "nOrdNo");
      if (number == nullptr || !orders::kotak_order_is_terminal(event->data)) continue;
      // Recorded without checking that the sweep awaits this order; an unrelated number only
      // causes one more check.
      view.final_on_feed.insert(*number);
      co_return core::CancelWait::Report;
    }
    // Reached when the pause has run out without a final report. With a poll of 1 s and the
    // deadline 5 s away this gives Report, a prompt to check again; with the deadline 0.4 s away,
    // `next` was the deadline itself and the result is Deadline.
    co_return std::chrono::steady_clock::now() >= deadline ? core::CancelWait::Deadline
                                                           : core::CancelWait::Report;
  };
  auto swept = co_await core::cancel_working_orders_first(std::move(port));
  if (!swept) co_return std::unexpected(std::move(swept.error()));
  if (*swept != core::CancelSweepEnd::Confirmed) {
    flog::warn(kCancelTarget, "working orders not confirmed cancelled; nothing placed",
               {flog::text("operation", "cancel_first")});
    // An unconfirmed sweep is a value and not an error, so callers have to look into the result
    // before they place anything.
    co_return KotakCancelSweep{};
  }
  // The book as it stands now: the exits are checked against the orders still working in it.
  auto book = co_await read_book(state->rest);
  // A failure here is returned although the cancellations have already gone through; they are not
  // undone.
  if (!book) co_return std::unexpected(std::move(book.error()));
  co_return KotakCancelSweep{true, std::move(*book)};
}

}  // namespace revud_iri_diradad::trading::batch
