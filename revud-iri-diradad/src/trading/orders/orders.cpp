/*
 * Builds Kotak order requests, sends them and interprets the replies. Payload structs become
 * ordered records or JSON text; placing, modifying and cancelling go out through the submitter's
 * limiter, while the book, single order and history reads use the REST client alone. Cancelling
 * all open orders fetches the book, filters it and sends one cancellation after another. Placing a
 * list runs each order as its own task, which reports through a shared queue, and ListStop settles
 * what is left when the list's own task goes early.
 */
#include "revud-iri-diradad/src/trading/orders/orders.h"

#include "foundation/src/json/json.h"
#include "foundation/src/json/members.h"
#include "foundation/src/log/log.h"
#include "foundation/src/runtime/channels.h"
#include "foundation/src/text/ascii.h"
#include "revud-iri-diradad/src/kotak/rest.h"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

namespace revud_iri_diradad::trading::orders {

namespace rt = foundation::runtime;
namespace flog = foundation::log;
namespace fjson = foundation::json;
using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "revud_iri_diradad::trading::orders";

using ResultSender = rt::mpsc::Sender<KotakPlacementResult>;
using ResultReceiver = rt::mpsc::Receiver<KotakPlacementResult>;
using foundation::text::lower_ascii;
using foundation::text::upper_ascii;

// Order numbers go into a URL path, so only ASCII letters and digits pass.
bool valid_order_number(std::string_view n) {
  // An empty number would leave the path of the whole order book with a trailing slash.
  if (n.empty()) return false;
  for (char c : n) {
    // Explicit ranges keep the test independent of the locale: "2401A7" passes, "24/01" and "24
    // 01" do not.
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

bool has_order_number(const json& item, std::string_view number) {
  if (!item.is_object()) return false;
  auto it = item.find("nOrdNo");
  // Only a JSON string can match; a numeric nOrdNo does not, even with the same digits.
  return it != item.end() && it->is_string() && it->get_ref<const std::string&>() == number;
}

// An outcome nobody will read any more: the list's own task is gone.
void log_orphaned(const KotakPlacementResult& r) {
  if (r.outcome) {
    flog::info(kTarget, "order answered after its list was stopped",
               {flog::text("operation", "order_mutation"), flog::number("position", r.position),
                flog::display("reply", foundation::json::write(*r.outcome))});
  } else {
    flog::warn(kTarget, "order failed after its list was stopped",
               {flog::text("operation", "order_mutation"), flog::number("position", r.position),
                flog::display("error", error::kotak_error_display(r.outcome.error()))});
  }
}

// The arguments are taken by value because the task can outlive the list that started it.
rt::Task<void> place_one(KotakOrderSubmitter submitter, KotakPlacePayload payload,
                         std::size_t position, rt::CancellationToken halt, ResultSender out) {
  auto outcome = co_await kotak_place_order(std::move(submitter), std::move(payload), halt);
  KotakPlacementResult result{position, std::move(outcome)};
  // The queue has a slot for each order of the list, so a refused send means that the receiving
  // end was closed. The result is passed without a move because it is still needed for the log.
  if (!out.try_send(result)) log_orphaned(result);
}

// Lives in the list's frame. When that frame goes before the list is done (its task was
// cancelled), it stops the orders not yet sent and logs every outcome left unread.
class ListStop {
 public:
  // Keeps a reference to the receiver, so it must be destroyed before the channel is.
  ListStop(rt::CancellationToken halt, ResultReceiver& results, std::size_t total)
      : halt_(std::move(halt)), results_(results), total_(total) {}
  // A copy would cancel the token and drain the queue a second time.
  ListStop(const ListStop&) = delete;
  ListStop& operator=(const ListStop&) = delete;
  ~ListStop() {
    if (done_) return;
    // Reaches the running tasks because each holds a copy of this token.
    halt_.cancel();
    // Closed before the drain below: an outcome that arrives later fails its send and is logged by
    // place_one, and one already queued is logged here. In the other order an outcome could slip
    // in between and stay unread.
    results_.close();
    // Stopped after 12 of 25 orders were started, this logs started 12 and not_started 13.
    flog::warn(kTarget, "order list stopped before its end",
               {flog::text("operation", "order_mutation"), flog::number("started", started_),
                flog::number("not_started", total_ - started_)});
    while (auto r = results_.try_recv()) log_orphaned(*r);
  }
  // Takes the count of orders started so far, not the index of the last one.
  void started(std::size_t n) { started_ = n; }
  // Must be called on the normal way out, or the destructor treats a finished list as a stopped
  // one.
  void done() { done_ = true; }

 private:
  rt::CancellationToken halt_;
  ResultReceiver& results_;
  std::size_t total_;
  std::size_t started_ = 0;
  bool done_ = false;
};

// The place request's keys in their fixed order.
constexpr std::array<std::pair<std::string_view, std::string KotakPlacePayload::*>, 13>
    kPlaceFields = {{{"am", &KotakPlacePayload::am},
                     {"dq", &KotakPlacePayload::dq},
                     {"es", &KotakPlacePayload::es},
                     {"mp", &KotakPlacePayload::mp},
                     {"pc", &KotakPlacePayload::pc},
                     {"pf", &KotakPlacePayload::pf},
                     {"pr", &KotakPlacePayload::pr},
                     {"pt", &KotakPlacePayload::pt},
                     {"qt", &KotakPlacePayload::qt},
                     {"rt", &KotakPlacePayload::rt},
                     {"tp", &KotakPlacePayload::tp},
                     {"ts", &KotakPlacePayload::ts},
                     {"tt", &KotakPlacePayload::tt}}};

}  // namespace

// Shares kPlaceFields with kotak_place_payload_json, so a key added there appears in both forms.
// The ordered type keeps the table's order.
nlohmann::ordered_json kotak_place_payload_record(const KotakPlacePayload& p) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [key, member] : kPlaceFields) out[std::string(key)] = p.*member;
  return out;
}

// Appends to `out` without clearing it, so a caller can write several payloads into one string.
std::expected<void, std::string> kotak_place_payload_json(const KotakPlacePayload& payload,
                                                          std::string& out) {
  // The record's text without building the record (a batch writes one per slice): the same keys
  // in the same order, each value quoted by the JSON writer itself.
  out.push_back('{');
  for (std::size_t i = 0; i < kPlaceFields.size(); ++i) {
    // A comma goes before each field except the first, which leaves none at the end:
    // {"am":"NO","dq":"0", and so on up to "tt".
    if (i > 0) out.push_back(',');
    out.push_back('"');
    out.append(kPlaceFields[i].first);
    out.append("\":");
    out.append(foundation::json::quote(payload.*kPlaceFields[i].second));
  }
  out.push_back('}');
  // No step above reports a failure, which is why kotak_place_order can discard this result.
  return {};
}

rt::Task<std::expected<json, KotakError>> kotak_place_order(KotakOrderSubmitter submitter,
                                                            KotakPlacePayload payload,
                                                            rt::CancellationToken halt) {
  std::string text;
  (void)kotak_place_payload_json(payload, text);
  std::string path(kPlaceOrderPath);
  // The token is not checked here but passed on to the REST call.
  co_return co_await kotak::kotak_post_order_json(submitter.rest, std::move(path), std::move(text),
                                                  submitter.limiter, std::move(halt));
}

// The keys keep the order of these assignments, which differs from the alphabetical order of the
// place request.
nlohmann::ordered_json kotak_modify_payload_record(const KotakModifyPayload& p) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["no"] = p.no;
  out["am"] = p.am;
  out["mp"] = p.mp;
  out["pt"] = p.pt;
  out["dq"] = p.dq;
  out["pr"] = p.pr;
  out["qt"] = p.qt;
  out["vd"] = p.vd;
  out["tp"] = p.tp;
  return out;
}

nlohmann::ordered_json kotak_cancel_payload_record(const KotakCancelPayload& p) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["am"] = p.am;
  out["on"] = p.on;
  // Left out when empty, so an ordinary cancellation carries just "am" and "on".
  if (!p.ts.empty()) out["ts"] = p.ts;
  return out;
}

nlohmann::ordered_json kotak_history_payload_record(const KotakHistoryPayload& p) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["nOrdNo"] = p.nOrdNo;
  return out;
}

nlohmann::ordered_json kotak_margin_payload_record(const KotakMarginPayload& p) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["brkName"] = p.brkName;
  out["brnchId"] = p.brnchId;
  out["exSeg"] = p.exSeg;
  out["prc"] = p.prc;
  out["prcTp"] = p.prcTp;
  out["prod"] = p.prod;
  out["qty"] = p.qty;
  out["tok"] = p.tok;
  out["trnsTp"] = p.trnsTp;
  return out;
}

nlohmann::ordered_json kotak_limits_payload_record(const KotakLimitsPayload& p) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["seg"] = p.seg;
  out["exch"] = p.exch;
  out["prod"] = p.prod;
  return out;
}

// Only these exact statuses, in any letter case, count as final. A missing or unknown status gives
// false, so kotak_cancel_each_open_order still tries to cancel such an order.
bool kotak_order_is_terminal(const json& order) {
  if (!order.is_object()) return false;
  auto it = order.find("ordSt");
  if (it == order.end() || !it->is_string()) return false;
  const auto status = lower_ascii(it->get_ref<const std::string&>());
  return status == "complete" || status == "completed" || status == "rejected" ||
         status == "canceled" || status == "cancelled";
}

// Looks for three kinds of sign in turn, and one is enough. The result decides which cancellation
// payload an order gets.
bool kotak_order_is_amo(const json& order) {
  if (!order.is_object()) return false;
  const auto text = [&](const char* key) { return fjson::string_member(order, key); };
  if (const auto* t = text("ordGenTp"); t && lower_ascii(*t) == "amo") return true;
  // A substring test, because the status can hold more words around it: "After Market Order Req
  // Received" matches.
  if (const auto* t = text("ordSt"); t && lower_ascii(*t).find("after market") != std::string::npos)
    return true;
  // A key with another text, such as "NO", does not settle the matter; the next key is still
  // tried.
  for (const char* key : {"amo", "am", "amoFlg"}) {
    const auto* t = text(key);
    if (!t) continue;
    const auto upper = upper_ascii(*t);
    if (upper == "Y" || upper == "YES" || upper == "TRUE") return true;
  }
  return false;
}

rt::Task<std::expected<json, KotakError>> kotak_fetch_order_book(kotak::KotakRestClient rest) {
  auto base = co_await kotak::kotak_session_base_url(rest);
  std::string url = base + std::string(kOrderBookPath);
  auto reply = co_await kotak::kotak_send_request(rest, std::move(url));
  // An account without orders is reported as an error of kind NoData. It becomes an empty "data"
  // list here, so cancelling all orders then ends with two zero counts instead of a failure.
  if (!reply && reply.error().kind() == KotakError::Kind::NoData) {
    co_return json{{"data", json::array()}};
  }
  co_return reply;
}

// Accepts an object with a "data" array or a bare array. Another shape is an error and not an
// empty list, so that an unexpected reply is not mistaken for a book without orders.
std::expected<std::vector<json>, KotakError> kotak_order_book_list(const json& reply) {
  const json* list = nullptr;
  if (reply.is_object()) {
    if (auto it = reply.find("data"); it != reply.end() && it->is_array()) list = &*it;
  } else if (reply.is_array()) {
    list = &reply;
  }
  if (!list) return std::unexpected(KotakError::kotak("Unexpected Kotak order book response"));
  // The entries are copied, so the list stays valid after the reply is gone.
  return std::vector<json>(list->begin(), list->end());
}

rt::Task<std::expected<json, KotakError>> kotak_fetch_order(kotak::KotakRestClient rest,
                                                            std::string order_number) {
  // Tested before any request, since the number becomes part of the path.
  if (!valid_order_number(order_number)) {
    co_return std::unexpected(KotakError::input("Invalid Kotak order ID"));
  }
  auto base = co_await kotak::kotak_session_base_url(rest);
  std::string url = base + std::string(kOrderBookPath) + "/" + order_number;
  auto reply = co_await kotak::kotak_send_request(rest, std::move(url));
  // Unlike in kotak_fetch_order_book, a NoData error is passed on here like the others.
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // Points into `reply`, which must stay in place until the matching item is copied out. The order
  // may be in "data" or at the top level, alone or in an array.
  const json* searched = &*reply;
  if (reply->is_object()) {
    if (auto it = reply->find("data"); it != reply->end()) searched = &*it;
  }
  if (searched->is_array()) {
    for (const auto& item : *searched) {
      // The number is compared even though the request named it, so a reply about another order
      // ends as not found.
      if (has_order_number(item, order_number)) co_return item;
    }
  } else if (has_order_number(*searched, order_number)) {
    co_return *searched;
  }
  co_return std::unexpected(KotakError::not_found());
}

// A read that changes no order, so it takes the plain REST client and passes no limiter.
rt::Task<std::expected<json, KotakError>> kotak_order_history(kotak::KotakRestClient rest,
                                                              std::string order_number) {
  // Arguments are bound first: GCC 12 destroys a temporary made inside a co_await twice.
  KotakHistoryPayload payload{std::move(order_number)};
  auto record = kotak_history_payload_record(payload);
  std::string path(kOrderHistoryPath);
  co_return co_await kotak::kotak_post_form(std::move(rest), std::move(path), std::move(record));
}

rt::Task<std::expected<json, KotakError>> kotak_modify_order(KotakOrderSubmitter submitter,
                                                             KotakModifyPayload payload) {
  auto record = kotak_modify_payload_record(payload);
  std::string path(kModifyOrderPath);
  co_return co_await kotak::kotak_post_order_form(submitter.rest, std::move(path),
                                                  std::move(record), submitter.limiter);
}

rt::Task<std::expected<json, KotakError>> kotak_cancel_order(KotakOrderSubmitter submitter,
                                                             KotakCancelPayload payload) {
  // Three cases: "NO" passes with or without a symbol, "YES" needs a symbol, and any other `am` is
  // refused. A refusal comes before anything is sent.
  const bool accepted = payload.am == "NO" || (payload.am == "YES" && !payload.ts.empty());
  if (!accepted) {
    co_return std::unexpected(
        KotakError::input("A Kotak AMO cancellation requires the order's trading symbol"));
  }
  auto record = kotak_cancel_payload_record(payload);
  std::string path(kCancelOrderPath);
  co_return co_await kotak::kotak_post_order_form(submitter.rest, std::move(path),
                                                  std::move(record), submitter.limiter);
}

KotakCancelPayload kotak_cancel_payload_for_order(const json& order, std::string order_number) {
  KotakCancelPayload p;
  p.on = std::move(order_number);
  // An entry that is not a JSON object also takes this branch, so the lookup of "trdSym" below
  // runs on an object.
  if (!kotak_order_is_amo(order)) {
    p.am = "NO";
    return p;
  }
  p.am = "YES";
  // Without a text symbol `ts` stays empty, and kotak_cancel_order then refuses this payload.
  if (auto it = order.find("trdSym"); it != order.end() && it->is_string()) {
    p.ts = it->get<std::string>();
  }
  return p;
}

rt::Task<std::expected<std::vector<KotakCancelResult>, KotakError>> kotak_cancel_each_open_order(
    KotakOrderSubmitter submitter) {
  auto book = co_await kotak_fetch_order_book(submitter.rest);
  if (!book) co_return std::unexpected(std::move(book.error()));
  auto list = kotak_order_book_list(*book);
  if (!list) co_return std::unexpected(std::move(list.error()));
  std::vector<KotakCancelResult> results;
  // Cancels one order at a time. A failed cancellation is recorded and the loop goes on, so one
  // refusal does not shield the orders after it.
  for (const auto& order : *list) {
    if (!order.is_object()) continue;
    auto number = order.find("nOrdNo");
    // Without a text number there is nothing to cancel by, and no result is recorded. A book of
    // five entries with two complete and one lacking a number gives two results.
    if (number == order.end() || !number->is_string()) continue;
    if (kotak_order_is_terminal(order)) continue;
    std::string order_number = number->get<std::string>();
    // The number is copied into the payload because it is also needed for the result below.
    auto payload = kotak_cancel_payload_for_order(order, order_number);
    auto reply = co_await kotak_cancel_order(submitter, std::move(payload));
    results.push_back(KotakCancelResult{std::move(order_number), std::move(reply)});
  }
  co_return results;
}

rt::Task<std::expected<json, KotakError>> kotak_cancel_all_open_orders(
    KotakOrderSubmitter submitter) {
  auto results = co_await kotak_cancel_each_open_order(std::move(submitter));
  // The call as a whole fails only when the book cannot be fetched or read; single failures go
  // into the summary.
  if (!results) co_return std::unexpected(std::move(results.error()));
  json cancelled = json::array();
  json failed = json::array();
  for (auto& r : *results) {
    if (r.outcome) {
      cancelled.push_back(std::move(*r.outcome));
    } else {
      failed.push_back(json{{"error", error::kotak_error_display(r.outcome.error())},
                            {"nOrdNo", std::move(r.order_number)}});
    }
  }
  json summary = json::object();
  // The counts are taken before the arrays are moved into the summary. Three accepted and one
  // refused give cancelled_count 3 and failed_count 1.
  summary["cancelled_count"] = cancelled.size();
  summary["failed_count"] = failed.size();
  summary["cancelled"] = std::move(cancelled);
  summary["failed"] = std::move(failed);
  co_return summary;
}

// Results come back in the order the orders finish, not in list order, so a caller matches them by
// `position`.
rt::Task<std::vector<KotakPlacementResult>> kotak_place_orders_concurrently(
    KotakOrderSubmitter submitter, std::vector<KotakPlacePayload> orders) {
  std::vector<KotakPlacementResult> results;
  const std::size_t total = orders.size();
  if (total == 0) co_return results;
  results.reserve(total);
  // Sized for one result per order, so neither a task nor a refusal finds the queue full.
  auto channel = rt::mpsc::channel<KotakPlacementResult>(total);
  ResultSender& sender = channel.first;
  ResultReceiver& receiver = channel.second;
  rt::CancellationToken halt;
  // Declared after the token and the channel and therefore destroyed before them, while the
  // receiver it drains still exists.
  ListStop stop(halt, receiver, total);
  auto ex = co_await rt::asio::this_coro::executor;
  std::size_t next = 0;
  // Each order runs in a task of its own in the back end's group, so an order once sent is never
  // abandoned with this task; they start in list order. Once the group is closed (the back end
  // is stopping) an order is not sent: it is answered at once with the stop's refusal.
  auto start_next = [&] {
    // The task gets its own copies of the token and the sender, so it does not depend on this
    // frame once started.
    auto spawned = submitter.rest.mutations.tasks.spawn(
        ex, "order list placement",
        place_one(submitter, std::move(orders[next]), next, halt, sender));
    if (!spawned) {
      KotakPlacementResult refused{
          next, std::unexpected(KotakError::auth(std::string(kStoppingOrderRefusal)))};
      (void)sender.try_send(std::move(refused));
    }
    // Advanced only after the spawn and the refusal, which both use `next` as the order's
    // position; afterwards it equals the number started.
    ++next;
    stop.started(next);
  };
  while (next < total && next < kPlaceConcurrency) start_next();
  // One result is awaited for each order, whether it was placed, failed or was refused.
  while (results.size() < total) {
    auto r = co_await receiver.recv();
    if (!r) break;  // cannot happen while `sender` lives here
    results.push_back(std::move(*r));
    // Each result frees one place, so at most kPlaceConcurrency orders are under way. With a limit
    // of 4 and 6 orders, the first two results start the fifth and sixth.
    if (next < total) start_next();
  }
  stop.done();
  co_return results;
}

}  // namespace revud_iri_diradad::trading::orders
