/*
 * Answers order, lookup, funds and margin requests from a shared State, and plays out fills and
 * cancellations on the book and the order feed. Each handler takes its queued fault and settings
 * under the State mutex, lets go, and then acts on the book; an alert follows once the book has
 * changed. Delayed work goes through State::at to one worker thread, which runs it when due. The
 * mutex is not recursive, so at() and the timed functions, which may lock it themselves, must run
 * with it free.
 */
#include "testing/fakes/dhan/fake_orders.h"

#include "testing/fakes/dhan/fake_dhan.h"

#include <algorithm>
#include <utility>

namespace testing::fakes::dhan {

namespace net = foundation::net;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct FakeDhanOrderEngine::State {
  FakeDhanBook* book = nullptr;
  FakeDhanOrderFeed* feed = nullptr;
  std::function<std::string()> client_id;

  mutable std::mutex mu;
  std::condition_variable wake;
  bool stopping = false;
  // Kept in the order added, not sorted by time; run() searches for the earliest entry on each
  // pass.
  std::vector<std::pair<Clock::time_point, std::function<void()>>> timed;
  std::optional<std::chrono::milliseconds> fill_delay;
  // Zero ends the order within the DELETE call itself, while an empty value leaves it working for
  // good.
  std::optional<std::chrono::milliseconds> cancel_delay = std::chrono::milliseconds(0);
  std::deque<FakePlaceFault> place_faults;
  std::size_t cancel_refusals = 0;
  std::deque<FakeLookup> lookups;
  bool lookup_fails = false;
  FakeFunds funds;
  bool other_client = false;
  std::vector<json> placements;
  std::vector<Clock::time_point> placement_times;
  std::vector<FakeCancellation> cancellations;

  void at(Clock::time_point when, std::function<void()> fn) {
    {
      std::lock_guard lock(mu);
      timed.emplace_back(when, std::move(fn));
    }
    // Wakes the worker even if it is already waiting for a later entry, so that it works out its
    // next deadline again.
    wake.notify_all();
  }

  void fill_and_alert(const std::string& id, std::optional<std::int64_t> quantity) {
    if (book->fill(id, quantity)) feed->send_alert(id);
  }

  // The engine lock is not held across these steps, so another thread may end the order after the
  // first check. The result of finish() therefore decides whether the rejection is reported; a
  // part fill made before it stays.
  bool refuse_for_margin(const std::string& id, std::int64_t filled) {
    if (!book->order(id) || book->ended(id)) return false;
    if (filled > 0) fill_and_alert(id, filled);
    if (!book->finish(id, "REJECTED", std::string(kMarginRefusal))) return false;
    feed->send_alert(id);
    return true;
  }

  static constexpr std::string_view kMarginRefusal =
      "RMS:Margin Exceeds, Required Margin is more than available";

  // Waits have no predicate because the loop checks everything again after each wake, spurious
  // ones included. Entries due at the same time run in the order added, as min_element yields the
  // first of equals. Once stopping is set the loop ends, and entries still waiting are not run.
  void run() {
    std::unique_lock lock(mu);
    while (!stopping) {
      if (timed.empty()) {
        wake.wait(lock);
        continue;
      }
      auto next = std::ranges::min_element(timed, {}, &decltype(timed)::value_type::first);
      if (next->first > Clock::now()) {
        // A copy: the list may grow while the lock is let go.
        const Clock::time_point when = next->first;
        wake.wait_until(lock, when);
        continue;
      }
      // Moved out and erased while the lock is held, since at() may reallocate the list once it is
      // free. The function then runs unlocked: a delayed cancellation locks the same mutex and
      // would deadlock otherwise.
      auto fn = std::move(next->second);
      timed.erase(next);
      lock.unlock();
      fn();
      lock.lock();
    }
  }
};

namespace {

// Lets a client send an id as text or as a number: 1333 and "1333" both give "1333". A missing key
// or another JSON type gives an empty string.
std::string text_of(const json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return it->dump();
  return {};
}

std::int64_t quantity_of(const json& body) {
  auto it = body.find("quantity");
  if (it == body.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  // The leading "0" makes empty or non-numeric text read as 0 instead of throwing: "" becomes "0",
  // and "75" becomes "075", which is read in base 10 as 75. A negative text such as "-5" becomes
  // "0-5" and also gives 0.
  if (it->is_string()) return std::stoll("0" + it->get<std::string>());
  return 0;
}

FakeReply placed(const std::string& id, bool numeric) {
  json ack{{"orderStatus", "TRANSIT"}};
  if (numeric) {
    // Needs an id that begins with digits, as stoull throws on other text.
    ack["orderId"] = std::stoull(id);
  } else {
    ack["orderId"] = id;
  }
  return FakeReply::json(ack.dump());
}

FakeReply place(FakeDhanOrderEngine::State& s, const net::Request& r) {
  json body = json::parse(r.body, nullptr, false);
  // A body that is not a JSON object is still recorded and placed, as an empty object.
  if (!body.is_object()) body = json::object();
  std::optional<FakePlaceFault> fault;
  std::optional<std::chrono::milliseconds> fill_delay;
  {
    // Recording the body and taking the fault under one lock keeps them paired when placements
    // arrive together: the first one recorded gets the first queued fault.
    std::lock_guard lock(s.mu);
    s.placements.push_back(body);
    s.placement_times.push_back(Clock::now());
    if (!s.place_faults.empty()) {
      fault = s.place_faults.front();
      s.place_faults.pop_front();
    }
    fill_delay = s.fill_delay;
  }
  // Without a fault the optional is empty and equals no enumerator, so each of these tests fails.
  // The five faults tested before the seed return with the book untouched.
  if (fault == FakePlaceFault::DropBeforePlaced) {
    FakeReply drop;
    drop.drop = true;
    return drop;
  }
  if (fault == FakePlaceFault::ServerErrorJson) {
    return FakeDhan::error_reply(500, "DH-908", "Internal server error");
  }
  if (fault == FakePlaceFault::ServerErrorHtml) {
    return FakeReply::html("<html><body>502 Bad Gateway</body></html>", 502);
  }
  if (fault == FakePlaceFault::SessionExpired) {
    return FakeDhan::error_reply(401, "DH-901",
                                 "Client ID or user generated access token is invalid or expired.");
  }
  if (fault == FakePlaceFault::Refused) {
    return FakeDhan::error_reply(400, "DH-905", "Invalid order request");
  }
  FakeDhanOrderSeed seed;
  seed.exchange_segment = text_of(body, "exchangeSegment");
  seed.security_id = text_of(body, "securityId");
  seed.trading_symbol = seed.security_id;
  seed.product_type = text_of(body, "productType");
  seed.transaction_type = text_of(body, "transactionType");
  seed.order_type = text_of(body, "orderType");
  seed.quantity = quantity_of(body);
  if (auto it = body.find("price"); it != body.end() && it->is_number()) {
    seed.price = it->get<double>();
  }
  seed.correlation_id = text_of(body, "correlationId");
  const std::string id = s.book->seed(std::move(seed));
  if (fault == FakePlaceFault::Rejected) {
    s.book->finish(id, "REJECTED", "Insufficient funds");
    // The alert goes out before the HTTP answer is returned, so a client may hear of the rejection
    // on the feed first.
    s.feed->send_alert(id);
    json ack{{"orderId", id}, {"orderStatus", "REJECTED"}};
    return FakeReply::json(ack.dump());
  }
  if (fault == FakePlaceFault::MarginAfterPartFill) {
    // Half is rounded down but is at least 1: a quantity of 75 fills 37, and a quantity of 1 fills
    // 1 instead of 0. The answer is the ordinary TRANSIT one, so only the feed or the book shows
    // the rejection. Returning here also means no timed fill is queued.
    s.refuse_for_margin(id, std::max<std::int64_t>(1, quantity_of(body) / 2));
    return placed(id, false);
  }
  const std::string type = text_of(body, "orderType");
  // The prefix covers both STOP_LOSS and STOP_LOSS_MARKET. The fill is queued before the remaining
  // faults are handled, so an order whose answer is dropped or lacks an id still fills on time.
  if (fill_delay && !type.starts_with("STOP_LOSS")) {
    // A plain pointer is enough because the function is stored inside this same State; a shared
    // pointer there would make State own itself.
    auto* state = &s;
    s.at(Clock::now() + *fill_delay, [state, id] { state->fill_and_alert(id, std::nullopt); });
  }
  if (fault == FakePlaceFault::DropAfterPlaced) {
    FakeReply drop;
    drop.drop = true;
    return drop;
  }
  if (fault == FakePlaceFault::NoOrderId) return FakeReply::json(R"({"orderStatus":"TRANSIT"})");
  return placed(id, fault == FakePlaceFault::NumericOrderId);
}

FakeReply cancel(FakeDhanOrderEngine::State& s, const net::Request& r) {
  const std::string id(r.path().substr(std::string_view("/v2/orders/").size()));
  std::optional<std::chrono::milliseconds> delay;
  {
    std::lock_guard lock(s.mu);
    // A queued refusal is used up before the order is looked at, so a request for an unknown or
    // ended order takes one too. Refused requests are not added to the cancellations.
    if (s.cancel_refusals > 0) {
      --s.cancel_refusals;
      return FakeDhan::error_reply(400, "DH-906", "Order cannot be cancelled");
    }
    delay = s.cancel_delay;
  }
  if (!s.book->order(id)) return FakeDhan::error_reply(404, "DH-906", "Order not found");
  if (s.book->ended(id)) {
    return FakeDhan::error_reply(400, "DH-906", "Order is already in a final state");
  }
  {
    std::lock_guard lock(s.mu);
    // Recorded before the order can end, because the ending step looks for this entry to fill in
    // its time.
    s.cancellations.push_back({id, Clock::now(), std::nullopt});
  }
  if (delay) {
    auto* state = &s;
    auto end = [state, id] {
      // If the book does not finish the order, for example because it has ended in the meantime,
      // no time is set and no alert is sent.
      if (state->book->finish(id, "CANCELLED")) {
        {
          std::lock_guard lock(state->mu);
          const auto now = Clock::now();
          // Stamps each open entry of the order, as it may be cancelled again while the delay
          // runs. With a delay of 200 ms and requests at 0 and 50 ms, both entries get the time of
          // the first ending, about 200 ms.
          for (auto& c : state->cancellations) {
            if (c.order_id == id && !c.effective) c.effective = now;
          }
        }
        state->feed->send_alert(id);
      }
    };
    if (delay->count() == 0) {
      // Runs on the request's thread, so the book and the feed show the end before the client gets
      // its answer.
      end();
    } else {
      s.at(Clock::now() + *delay, std::move(end));
    }
  }
  return FakeReply::json(json{{"orderId", id}, {"orderStatus", "CANCELLED"}}.dump());
}

// Dhan's PUT carries the quantity still to fill; the order answers "TRANSIT" as Dhan does.
FakeReply modify(FakeDhanOrderEngine::State& s, const net::Request& r) {
  const std::string id(r.path().substr(std::string_view("/v2/orders/").size()));
  json body = json::parse(r.body, nullptr, false);
  // The id in the body must match the one in the path, and the quantity must be a JSON integer;
  // text such as "75", which a placement accepts, is refused here.
  if (!body.is_object() || body.value("orderId", "") != id || !body.contains("quantity") ||
      !body["quantity"].is_number_integer()) {
    return FakeDhan::error_reply(400, "DH-905", "Invalid modification request");
  }
  if (!s.book->order(id)) return FakeDhan::error_reply(404, "DH-906", "Order not found");
  // A missing or non-numeric price is passed to the book as 0.0.
  const double price =
      body.contains("price") && body["price"].is_number() ? body["price"].get<double>() : 0.0;
  if (!s.book->modify(id, body.value("orderType", ""), body["quantity"].get<std::int64_t>(),
                      price)) {
    return FakeDhan::error_reply(400, "DH-906", "Order is already in a final state");
  }
  s.feed->send_alert(id);
  return FakeReply::json(json{{"orderId", id}, {"orderStatus", "TRANSIT"}}.dump());
}

FakeReply lookup(FakeDhanOrderEngine::State& s, const net::Request& r) {
  const std::string tag(r.path().substr(std::string_view("/v2/orders/external/").size()));
  FakeLookup mode = FakeLookup::Find;
  {
    std::lock_guard lock(s.mu);
    if (!s.lookups.empty()) {
      mode = s.lookups.front();
      s.lookups.pop_front();
    }
    // Checked after the queue is popped, so a lookup that fails this way still uses up a queued
    // mode.
    if (s.lookup_fails) mode = FakeLookup::Fail;
  }
  if (mode == FakeLookup::Fail) {
    FakeReply drop;
    drop.drop = true;
    return drop;
  }
  // Nothing leaves the id empty and so gets the same 404 as a tag the book does not know.
  auto id = mode == FakeLookup::Find ? s.book->find_by_correlation(tag) : std::nullopt;
  auto order = id ? s.book->order(*id) : std::nullopt;
  if (!order) return FakeDhan::error_reply(404, "DH-906", "Order not found");
  return FakeReply::json(order->dump());
}

FakeReply funds(FakeDhanOrderEngine::State& s) {
  // The lock is held while client_id() runs, so that callback must not call into this engine.
  std::lock_guard lock(s.mu);
  const auto& f = s.funds;
  json report{{"availabelBalance", f.available},
              {"blockedPayoutAmount", 0.0},
              {"collateralAmount", f.collateral},
              {"dhanClientId", s.other_client ? std::string("1000000777") : s.client_id()},
              {"receiveableAmount", 0.0},
              {"sodLimit", f.sod_limit},
              {"utilizedAmount", f.utilized},
              {"withdrawableBalance", f.available}};
  return FakeReply::json(report.dump());
}

// Depends on the quantity alone, not on price, side or the funds set for the account. A quantity
// of 75 gives span 12000, exposure 3000 and total 15000; brokerage is not part of the total.
FakeReply margin(const net::Request& r) {
  json body = json::parse(r.body, nullptr, false);
  const double units = body.is_object() ? static_cast<double>(quantity_of(body)) : 0.0;
  json answer{
      {"availableBalance", 98440.0},  {"brokerage", 20.0},    {"exposureMargin", 40.0 * units},
      {"insufficientBalance", 0.0},   {"leverage", "1.00"},   {"spanMargin", 160.0 * units},
      {"totalMargin", 200.0 * units}, {"variableMargin", 0.0}};
  return FakeReply::json(answer.dump());
}

}  // namespace

FakeDhanOrderEngine::FakeDhanOrderEngine(FakeServer& server, FakeDhanBook& book,
                                         FakeDhanOrderFeed& feed,
                                         std::function<std::string()> client_id)
    : s_(std::make_shared<State>()) {
  s_->book = &book;
  s_->feed = &feed;
  s_->client_id = std::move(client_id);
  // Handlers and worker share ownership of State, but it points to the book and the feed without
  // owning them, so both must outlive its use.
  auto s = s_;
  server.on("POST", "/v2/orders", [s](const net::Request& r) { return place(*s, r); });
  server.on_prefix("DELETE", "/v2/orders/", [s](const net::Request& r) { return cancel(*s, r); });
  server.on_prefix("PUT", "/v2/orders/", [s](const net::Request& r) { return modify(*s, r); });
  server.on_prefix("GET", "/v2/orders/external/",
                   [s](const net::Request& r) { return lookup(*s, r); });
  server.on("GET", "/v2/fundlimit", [s](const net::Request&) { return funds(*s); });
  server.on("POST", "/v2/margincalculator", [](const net::Request& r) { return margin(r); });
  // Started last, when the pointers that timed work relies on are set.
  worker_ = std::thread([s] { s->run(); });
}

FakeDhanOrderEngine::~FakeDhanOrderEngine() {
  {
    std::lock_guard lock(s_->mu);
    // Set under the lock so the worker cannot miss it between testing the flag and starting to
    // wait. The join then lasts until a function already running has returned.
    s_->stopping = true;
  }
  s_->wake.notify_all();
  worker_.join();
}

void FakeDhanOrderEngine::set_fill_delay(std::optional<std::chrono::milliseconds> delay) {
  std::lock_guard lock(s_->mu);
  // Read once per placement, so a change does not move or remove fills already queued.
  s_->fill_delay = delay;
}
void FakeDhanOrderEngine::set_cancel_delay(std::optional<std::chrono::milliseconds> delay) {
  std::lock_guard lock(s_->mu);
  // Applies to later requests only; an ending already queued keeps its time.
  s_->cancel_delay = delay;
}
void FakeDhanOrderEngine::fault_next_place(FakePlaceFault fault) {
  std::lock_guard lock(s_->mu);
  s_->place_faults.push_back(fault);
}
void FakeDhanOrderEngine::refuse_next_cancel() {
  std::lock_guard lock(s_->mu);
  // Calls add up: two of them refuse the next two cancellations.
  ++s_->cancel_refusals;
}
void FakeDhanOrderEngine::lookup_next(FakeLookup mode) {
  std::lock_guard lock(s_->mu);
  s_->lookups.push_back(mode);
}
void FakeDhanOrderEngine::set_lookup_fails(bool fails) {
  std::lock_guard lock(s_->mu);
  s_->lookup_fails = fails;
}
bool FakeDhanOrderEngine::lookup_fails() const {
  std::lock_guard lock(s_->mu);
  return s_->lookup_fails;
}
std::vector<FakePlaceFault> FakeDhanOrderEngine::queued_place_faults() const {
  std::lock_guard lock(s_->mu);
  return {s_->place_faults.begin(), s_->place_faults.end()};
}
void FakeDhanOrderEngine::set_funds(FakeFunds funds) {
  std::lock_guard lock(s_->mu);
  s_->funds = funds;
}
void FakeDhanOrderEngine::report_other_client(bool other) {
  std::lock_guard lock(s_->mu);
  s_->other_client = other;
}
bool FakeDhanOrderEngine::fill(std::string_view order_id, std::optional<std::int64_t> quantity) {
  const std::string id(order_id);
  if (!s_->book->fill(id, quantity)) return false;
  s_->feed->send_alert(id);
  return true;
}
bool FakeDhanOrderEngine::refuse_for_margin(std::string_view order_id, std::int64_t filled) {
  return s_->refuse_for_margin(std::string(order_id), filled);
}
std::vector<json> FakeDhanOrderEngine::placements() const {
  std::lock_guard lock(s_->mu);
  return s_->placements;
}
std::size_t FakeDhanOrderEngine::placements_of(std::string_view correlation_id) const {
  std::lock_guard lock(s_->mu);
  return static_cast<std::size_t>(std::ranges::count_if(s_->placements, [&](const json& b) {
    // Compares through text_of, so a numeric id matches its text form, and an empty argument
    // counts the placements without an id.
    return text_of(b, "correlationId") == correlation_id;
  }));
}
std::optional<Clock::time_point> FakeDhanOrderEngine::cancelled_at(
    std::string_view order_id) const {
  std::lock_guard lock(s_->mu);
  for (const auto& c : s_->cancellations) {
    // Skips entries still waiting for their end, so an acknowledged order that is still working
    // gives no time.
    if (c.order_id == order_id && c.effective) return c.effective;
  }
  return std::nullopt;
}
std::vector<Clock::time_point> FakeDhanOrderEngine::placement_times() const {
  std::lock_guard lock(s_->mu);
  return s_->placement_times;
}
std::vector<FakeCancellation> FakeDhanOrderEngine::cancellations() const {
  std::lock_guard lock(s_->mu);
  return s_->cancellations;
}

}  // namespace testing::fakes::dhan
