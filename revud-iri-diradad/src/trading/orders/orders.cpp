#include "revud-iri-diradad/src/trading/orders/orders.h"

#include "foundation/src/json/json.h"
#include "foundation/src/log/log.h"
#include "foundation/src/runtime/channels.h"
#include "revud-iri-diradad/src/kotak/rest.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace revud_iri_diradad::trading::orders {

namespace rt = foundation::runtime;
namespace flog = foundation::log;
using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "revud_iri_diradad::trading::orders";

using ResultSender = rt::mpsc::Sender<KotakPlacementResult>;
using ResultReceiver = rt::mpsc::Receiver<KotakPlacementResult>;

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

rt::Task<void> place_one(KotakOrderSubmitter submitter, KotakPlacePayload payload,
                         std::size_t position, rt::CancellationToken halt, ResultSender out) {
  auto outcome = co_await kotak_place_order(std::move(submitter), std::move(payload), halt);
  KotakPlacementResult result{position, std::move(outcome)};
  if (!out.try_send(result)) log_orphaned(result);
}

// Lives in the list's frame. When that frame goes before the list is done (its task was
// cancelled), it stops the orders not yet sent and logs every outcome left unread.
class ListStop {
 public:
  ListStop(rt::CancellationToken halt, ResultReceiver& results, std::size_t total)
      : halt_(std::move(halt)), results_(results), total_(total) {}
  ListStop(const ListStop&) = delete;
  ListStop& operator=(const ListStop&) = delete;
  ~ListStop() {
    if (done_) return;
    halt_.cancel();
    results_.close();
    flog::warn(kTarget, "order list stopped before its end",
               {flog::text("operation", "order_mutation"), flog::number("started", started_),
                flog::number("not_started", total_ - started_)});
    while (auto r = results_.try_recv()) log_orphaned(*r);
  }
  void started(std::size_t n) { started_ = n; }
  void done() { done_ = true; }

 private:
  rt::CancellationToken halt_;
  ResultReceiver& results_;
  std::size_t total_;
  std::size_t started_ = 0;
  bool done_ = false;
};

}  // namespace

nlohmann::ordered_json kotak_place_payload_record(const KotakPlacePayload& p) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["am"] = p.am;
  out["dq"] = p.dq;
  out["es"] = p.es;
  out["mp"] = p.mp;
  out["pc"] = p.pc;
  out["pf"] = p.pf;
  out["pr"] = p.pr;
  out["pt"] = p.pt;
  out["qt"] = p.qt;
  out["rt"] = p.rt;
  out["tp"] = p.tp;
  out["ts"] = p.ts;
  out["tt"] = p.tt;
  return out;
}

std::expected<void, std::string> kotak_place_payload_json(const KotakPlacePayload& payload,
                                                          std::string& out) {
  foundation::json::write_to(out, kotak_place_payload_record(payload));
  return {};
}

rt::Task<std::expected<json, KotakError>> kotak_place_order(KotakOrderSubmitter submitter,
                                                            KotakPlacePayload payload,
                                                            rt::CancellationToken halt) {
  co_return co_await kotak::kotak_post_order_form(submitter.rest, std::string(kPlaceOrderPath),
                                                  kotak_place_payload_record(payload),
                                                  submitter.limiter, std::move(halt));
}

rt::Task<std::vector<KotakPlacementResult>> kotak_place_orders_concurrently(
    KotakOrderSubmitter submitter, std::vector<KotakPlacePayload> orders) {
  std::vector<KotakPlacementResult> results;
  const std::size_t total = orders.size();
  if (total == 0) co_return results;
  results.reserve(total);
  auto channel = rt::mpsc::channel<KotakPlacementResult>(total);
  ResultSender& sender = channel.first;
  ResultReceiver& receiver = channel.second;
  rt::CancellationToken halt;
  ListStop stop(halt, receiver, total);
  auto ex = co_await rt::asio::this_coro::executor;
  std::size_t next = 0;
  // Each order runs in a task of its own, so an order once sent is never abandoned with this
  // task; they start in list order.
  auto start_next = [&] {
    rt::spawn(ex, place_one(submitter, std::move(orders[next]), next, halt, sender));
    ++next;
    stop.started(next);
  };
  while (next < total && next < kPlaceConcurrency) start_next();
  while (results.size() < total) {
    auto r = co_await receiver.recv();
    if (!r) break;  // cannot happen while `sender` lives here
    results.push_back(std::move(*r));
    if (next < total) start_next();
  }
  stop.done();
  co_return results;
}

}  // namespace revud_iri_diradad::trading::orders
