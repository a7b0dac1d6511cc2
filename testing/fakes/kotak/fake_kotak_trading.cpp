/*
 * Builds canned trading replies and runs an in-memory order book that answers the place, modify,
 * cancel, history, order-book and positions paths of a FakeKotak. A POST to the book first waits
 * if its path is held, then passes the session check, then works on the shared State under its
 * mutex; a queued after-effect reply may replace the answer. Placed orders enter as open and trade
 * only when fill_due is called after trade_at. Fills are kept apart from the orders and summed
 * into positions on demand. Late cancellations run on threads that the destructor joins.
 */
#include "testing/fakes/kotak/fake_kotak_trading.h"

#include "foundation/src/json/json.h"
#include "foundation/src/json/members.h"
#include "foundation/src/net/url.h"
#include "testing/fakes/fills.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace testing::fakes::kotak {

using foundation::json::string_member_or;
using nlohmann::json;

namespace {
FakeReply json_reply(const json& body, int status = 200) {
  return FakeReply::json(foundation::json::write(body), status);
}
}  // namespace

std::string sent_jdata_text(const RestCall& call) {
  for (const auto& [k, v] : foundation::net::parse_query(call.body)) {
    if (k == "jData") return foundation::net::form_decode(v);
  }
  return {};
}

FakeReply place_accepted_numeric(std::int64_t order_number) {
  return json_reply({{"nOrdNo", order_number}, {"stCode", 200}, {"stat", "Ok"}});
}

// The text goes under `emsg` where place_refused puts it under `errMsg`; the rest of the envelope
// is the same, so a client that reads just one of the keys loses the reason.
FakeReply refused_emsg(std::string text) {
  return json_reply({{"emsg", std::move(text)}, {"stCode", 1009}, {"stat", "Not_Ok"}});
}

FakeReply refused_already_complete() {
  return fixture_reply("order_rejected_already_complete.json");
}

FakeReply error_envelope() {
  return fixture_reply("error_envelope.json");
}

FakeReply no_records() {
  return fixture_reply("no_data_5203.json");
}

FakeReply session_not_valid() {
  return json_reply({{"errMsg", "Invalid session"}, {"stCode", 1003}, {"stat", "Not_Ok"}});
}

FakeReply too_many_requests(std::optional<std::string> retry_after) {
  FakeReply r = json_reply({{"message", "Too many requests"}}, 429);
  if (retry_after) r.headers.add("retry-after", *retry_after);
  return r;
}

FakeReply html_page(int status) {
  return FakeReply::html("<html><body><h1>Service unavailable</h1></body></html>", status);
}

// The JSON content type is set although no body follows, so a client that trusts the header is
// made to parse an empty text.
FakeReply empty_body(int status) {
  FakeReply r = FakeReply::status_only(status);
  r.headers.add("content-type", "application/json");
  return r;
}

FakeReply place_accepted(std::string order_number) {
  return json_reply({{"nOrdNo", std::move(order_number)}, {"stCode", 200}, {"stat", "Ok"}});
}

FakeReply place_accepted_published() {
  return fixture_reply("place_order_response.json");
}

FakeReply place_accepted_without_number() {
  return json_reply({{"stCode", 200}, {"stat", "Ok"}});
}

FakeReply place_refused(std::string text) {
  return json_reply({{"errMsg", std::move(text)}, {"stCode", 1009}, {"stat", "Not_Ok"}});
}

FakeReply http_status(int status) {
  return json_reply({{"message", "status " + std::to_string(status)}}, status);
}

FakeReply dropped_after_request() {
  FakeReply r;
  r.drop = true;
  return r;
}

FakeReply late(FakeReply reply, std::chrono::milliseconds delay) {
  reply.delay = delay;
  return reply;
}

// The script gets a null json when the call has no parsed jData, so it must not assume an object.
void script_place_orders(FakeKotak& kotak, std::function<FakeReply(const json&)> script) {
  kotak.on_rest("POST", kPlaceOrderPath, [script = std::move(script)](const RestCall& call) {
    return script(call.jdata.value_or(json()));
  });
}

// --- the order book

struct FakeOrderBook::State {
  // Guards the fields below. Helpers that take a State& expect the caller to hold it already; it
  // is not recursive, so locking it again inside them would deadlock.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<json> book;
  std::set<std::pair<std::string, std::string>> sessions;  // (auth, sid)
  std::map<std::string, std::size_t> holds;                // path -> requests still to hold
  std::size_t holding = 0;
  // Grows with each release. A held request waits until this differs from the value it saw on
  // arrival, so a spurious wakeup does not let it go and an earlier release does not count.
  std::uint64_t release_round = 0;
  bool whole_book = false;
  std::uint64_t counter = 0;
  // Set while the book trades (trade_at).
  FakeKotakPriceSource prices;
  std::vector<json> carried;
  // One fill, copied out of its order so that later changes to the book, clear() included, leave
  // the positions as they were.
  struct Fill {
    std::string segment, symbol, product;
    bool buy = true;
    std::int64_t quantity = 0;
    double price = 0.0;
    FakeKotakInstrument instrument;
  };
  std::vector<Fill> fills;
  std::optional<FakeReply> place_reply;
  std::map<std::string, std::deque<FakeReply>> after_effect;  // path -> replies once it took effect
  std::chrono::milliseconds cancel_delay{0};
  std::function<void(const json&)> cancel_confirmed;
  std::vector<FakeOrderBook::Cancellation> cancellations;
  // Cancellations waiting for their confirmation, each on a thread of its own; the book's end
  // wakes them (`stopping`) and they end without taking effect.
  std::vector<std::thread> confirmations;
  std::condition_variable confirm_wake;
  bool stopping = false;

  // The reply that replaces `normal` once the request took effect, if one is queued for `path`.
  FakeReply after(const std::string& path, FakeReply normal) {
    // `normal` was computed before this call, so the request has already acted when its reply is
    // swapped. Each queued reply serves once, in the order queued: with two queued, the third
    // request gets `normal`.
    auto it = after_effect.find(path);
    if (it == after_effect.end() || it->second.empty()) return normal;
    FakeReply r = std::move(it->second.front());
    it->second.pop_front();
    return r;
  }

  // The counter is raised first, so the first number is 261216000000001. It is never reset, which
  // keeps generated numbers distinct even after clear().
  std::string fresh_number() { return std::to_string(261216000000000ULL + ++counter); }
  // Returns the first order with this number and compares texts only, so an order whose `nOrdNo`
  // is a JSON number is passed over. The pointer leads into `book`: use it under the lock and
  // before orders are added or cleared, as either can invalidate it.
  json* find(const std::string& number) {
    for (auto& o : book) {
      auto it = o.find("nOrdNo");
      if (it != o.end() && it->is_string() && it->get_ref<const std::string&>() == number) {
        return &o;
      }
    }
    return nullptr;
  }
};

namespace {

std::string lower(std::string t) {
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return t;
}

// An order whose `ordSt` is absent or not a text counts as open, and so does a status outside this
// list. Letter case does not matter: "Cancelled" is lowered first and matches.
bool closed(const json& order) {
  auto it = order.find("ordSt");
  if (it == order.end() || !it->is_string()) return false;
  const auto st = lower(it->get<std::string>());
  return st == "complete" || st == "completed" || st == "cancelled" || st == "canceled" ||
         st == "rejected";
}

bool after_market(const json& order) {
  auto it = order.find("ordGenTp");
  return it != order.end() && it->is_string() && lower(it->get<std::string>()) == "amo";
}

// "18-Dec-2026 09:58:48", as Kotak writes an order's time (Indian time).
std::string indian_time_text(std::chrono::system_clock::time_point at) {
  // 19800 seconds are the 5 hours 30 minutes that Indian time is ahead of UTC. With them added,
  // gmtime_r gives the Indian clock whatever the machine's own zone: 04:28:48 UTC prints as
  // 09:58:48.
  const std::time_t t = std::chrono::system_clock::to_time_t(at) + 19800;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%d-%b-%Y %H:%M:%S", &tm);
  return buf;
}

FakeReply refusal(std::string text, int code = 1004) {
  return json_reply({{"errMsg", std::move(text)}, {"stCode", code}, {"stat", "Not_Ok"}});
}

FakeReply accepted(const std::string& number) {
  return json_reply({{"nOrdNo", number}, {"stCode", 200}, {"stat", "Ok"}});
}

// Accepts digits only; a sign, a point or a space makes the whole result 0, as does an empty text.
// place refuses a 0 and modify takes it as no change, so "50" gives 50 while "-50" and "1.5" count
// as no quantity.
std::int64_t quantity_of(const std::string& text) {
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The session check of every trading request; none when it passes.
std::optional<FakeReply> check_session(const FakeKotak& kotak, const FakeOrderBook::State& s,
                                       const RestCall& call) {
  if (call.headers.get("neo-fin-key").value_or("") != kotak.account().neo_fin_key) {
    return json_reply({{"message", "Invalid neo-fin-key"}}, 401);
  }
  const std::string auth(call.headers.get("auth").value_or(""));
  const std::string sid(call.headers.get("sid").value_or(""));
  // Without the test for an empty sid, a request with no session headers would equal an empty
  // token and sid and pass. Pairs given to accept_session are tried next; `auth` and `sid` must
  // belong to the same pair.
  const bool issued =
      !kotak.session_sid().empty() && auth == kotak.session_token() && sid == kotak.session_sid();
  if (!issued && !s.sessions.contains({auth, sid})) return session_not_valid();
  return std::nullopt;
}

FakeReply place(FakeOrderBook::State& s, const json& j,
                const std::optional<FakeKotakInstrument>& instrument) {
  // Every one of these must be a text, so `qt` sent as the number 50 instead of "50" is refused.
  // The first bad key is the one named, and a refused order uses up no order number.
  for (const char* key : {"am", "dq", "es", "mp", "pc", "pr", "pt", "qt", "rt", "tp", "ts", "tt"}) {
    if (!j.contains(key) || !j[key].is_string()) {
      return refusal(std::string("Missing or invalid field: ") + key);
    }
  }
  const auto qty = quantity_of(string_member_or(j, "qt"));
  if (qty <= 0) return refusal("Invalid quantity");
  // Quantities are stored as numbers and prices as the texts sent: `qt` "25" gives `qty` 25,
  // `fldQty` 0 and `unFldSz` 25. Only an `am` of exactly "YES" marks the order as AMO, which
  // cancel and fill_due treat differently.
  json order = {{"nOrdNo", s.fresh_number()},
                {"ordSt", "open"},
                {"stat", "open"},
                {"trdSym", string_member_or(j, "ts")},
                {"exSeg", string_member_or(j, "es")},
                {"prod", string_member_or(j, "pc")},
                {"prcTp", string_member_or(j, "pt")},
                {"prc", string_member_or(j, "pr")},
                {"trgPrc", string_member_or(j, "tp")},
                {"trnsTp", string_member_or(j, "tt")},
                {"vldt", string_member_or(j, "rt")},
                {"qty", qty},
                {"fldQty", 0},
                {"unFldSz", qty},
                {"ordGenTp", string_member_or(j, "am") == "YES" ? "AMO" : "NA"}};
  if (instrument) order["tok"] = instrument->token;
  order["ordDtTm"] = indian_time_text(std::chrono::system_clock::now());
  // Copied out before the order is moved into the book.
  const std::string number = order["nOrdNo"];
  s.book.push_back(std::move(order));
  return accepted(number);
}

// The open order a modify or cancel names by `key`, or Kotak's refusal.
std::expected<json*, FakeReply> order_to_change(FakeOrderBook::State& s, const json& j,
                                                const char* key) {
  // A missing number and an unknown one both get code 1021, while a closed order gets the
  // already-complete fixture. On success the pointer is good only while the caller keeps the lock
  // and adds nothing to the book.
  const auto number = string_member_or(j, key);
  json* order = number.empty() ? nullptr : s.find(number);
  if (!order) return std::unexpected(refusal("Invalid order number", 1021));
  if (closed(*order)) return std::unexpected(refused_already_complete());
  return order;
}

FakeReply modify(FakeOrderBook::State& s, const json& j) {
  auto found = order_to_change(s, j, "no");
  if (!found) return found.error();
  json* order = *found;
  const auto number = string_member_or(j, "no");
  // A `qt` that is missing, zero or not all digits leaves the quantity alone. Otherwise the open
  // part is the new total less what is filled: a change to 75 with 25 filled leaves 50 open.
  if (auto q = quantity_of(string_member_or(j, "qt")); q > 0) {
    (*order)["qty"] = q;
    (*order)["unFldSz"] = q - order->value("fldQty", 0);
  }
  // Request keys stand on the left, the order's own keys on the right. A key that is absent or not
  // a text keeps the old value, so a modify may send only what changes.
  for (auto [from, to] :
       {std::pair{"pr", "prc"}, {"pt", "prcTp"}, {"tp", "trgPrc"}, {"vd", "vldt"}}) {
    if (j.contains(from) && j[from].is_string()) (*order)[to] = j[from];
  }
  return accepted(number);
}

FakeReply cancel(FakeOrderBook::State& s, const json& j) {
  auto found = order_to_change(s, j, "on");
  if (!found) return found.error();
  json* order = *found;
  const auto number = string_member_or(j, "on");
  // An AMO needs the request to mark it as one and to repeat its trading symbol exactly; other
  // orders need only the number. The refusal leaves the order open.
  if (after_market(*order)) {
    if (string_member_or(j, "am") != "YES" ||
        string_member_or(j, "ts") != order->value("trdSym", "")) {
      return refusal("Trading symbol required to cancel an AMO order");
    }
  }
  (*order)["ordSt"] = "cancelled";
  (*order)["stat"] = "cancelled";
  return accepted(number);
}

// A cancellation as the book takes it: at once, or, while cancellations are confirmed late,
// acknowledged now and applied on a thread of its own once the delay has passed. The caller
// holds the lock.
FakeReply cancel_taken(FakeOrderBook::State& s, const json& j) {
  const auto asked = std::chrono::steady_clock::now();
  auto found = order_to_change(s, j, "on");
  if (!found) return found.error();
  const auto number = string_member_or(j, "on");
  if (s.cancel_delay.count() <= 0) {
    FakeReply r = cancel(s, j);
    // cancel may still have refused, as for an AMO without its symbol, so only an order that ended
    // up cancelled is recorded. `*found` is still valid here because cancel changes the order in
    // place.
    if ((*found)->value("ordSt", "") == "cancelled")
      s.cancellations.push_back({number, asked, asked});
    return r;
  }
  // The thread keeps an index, not a reference, because later additions may move the entries in
  // memory. Entries are only appended, so the index stays right.
  const std::size_t at = s.cancellations.size();
  s.cancellations.push_back({number, asked, std::nullopt});
  // `j` is copied because the thread outlives the request. `s` is held by reference, which relies
  // on the book's destructor joining these threads before it lets go of the state.
  s.confirmations.emplace_back([&s, j, at, due = asked + s.cancel_delay] {
    std::function<void(const json&)> confirmed;
    json order;
    {
      std::unique_lock lk(s.mu);
      // Waits with the lock released. The result is the predicate's: true only when the book is
      // ending, false once `due` has come, and then the cancellation goes ahead.
      if (s.confirm_wake.wait_until(lk, due, [&] { return s.stopping; })) return;
      // Looked up afresh, since the order may have filled, been removed or moved in memory during
      // the wait. Two cancels of one order can both be acknowledged; the first to apply closes it
      // and the second stops here.
      auto still = order_to_change(s, j, "on");
      if (!still) return;  // it filled or went meanwhile
      (void)cancel(s, j);
      if ((*still)->value("ordSt", "") != "cancelled") return;
      s.cancellations[at].effective = std::chrono::steady_clock::now();
      confirmed = s.cancel_confirmed;
      order = **still;
    }
    // Runs after the lock is released and on a copy of the order, so the callback can call the
    // book's methods without deadlocking.
    if (confirmed) confirmed(order);
  });
  return accepted(number);
}

FakeReply history(FakeOrderBook::State& s, const json& j) {
  json* order = s.find(string_member_or(j, "nOrdNo"));
  if (!order) return no_records();
  // The list sits one level deeper than in book_reply, under `data` within `data`. It holds just
  // the order's present state, as the book keeps no earlier ones.
  return json_reply({{"data", {{"data", json::array({*order})}, {"stCode", 200}, {"stat", "Ok"}}}});
}

FakeReply book_reply(const std::vector<json>& orders) {
  if (orders.empty()) return no_records();
  return json_reply({{"data", orders}, {"stCode", 200}, {"stat", "Ok"}});
}

}  // namespace

FakeOrderBook::FakeOrderBook(FakeKotak& kotak) : kotak_(kotak), s_(std::make_shared<State>()) {
  // The handlers share ownership of the state, so it lives for as long as they are installed, even
  // past the end of this object.
  auto s = s_;
  FakeKotak* k = &kotak_;
  // Holds the request when a hold is armed for its path; waits without the book's lock held by
  // anyone else.
  auto wait_if_held = [s](const std::string& path) {
    std::unique_lock lk(s->mu);
    auto it = s->holds.find(path);
    // Each hold_next counts for one request and is used up on arrival: with two armed, the third
    // request passes. `holding` goes up before the wait so that a test can poll held() to learn
    // that the request has arrived.
    if (it == s->holds.end() || it->second == 0) return;
    --it->second;
    ++s->holding;
    const auto round = s->release_round;
    s->cv.wait(lk, [&] { return s->release_round != round; });
    --s->holding;
  };
  using Handler = FakeReply (*)(State&, const json&);
  const std::pair<const char*, Handler> posts[] = {
      {kModifyOrderPath, &modify},
      {kCancelOrderPath, &cancel_taken},
      {kOrderHistoryPath, &history},
  };
  for (auto [path, handler] : posts) {
    const std::string p = path;
    kotak_.on_rest("POST", p, [s, k, p, handler, wait_if_held](const RestCall& call) -> FakeReply {
      wait_if_held(p);
      // Locked only once the hold is over, so a held request blocks nobody and acts on the book as
      // it stands at release, not as it was on arrival.
      std::lock_guard lk(s->mu);
      if (auto refused = check_session(*k, *s, call)) return *refused;
      if (!call.jdata || !call.jdata->is_object()) return refusal("Invalid jData");
      // The handler runs first, as an argument, so a queued reply hides its result without undoing
      // it. The session and jData refusals above return earlier and use up no queued reply.
      return s->after(p, handler(*s, *call.jdata));
    });
  }
  kotak_.on_rest("POST", kPlaceOrderPath, [s, k, wait_if_held](const RestCall& call) -> FakeReply {
    wait_if_held(kPlaceOrderPath);
    // The price source is asked without the book's lock: it has locks of its own.
    std::optional<FakeKotakInstrument> instrument;
    FakeKotakPriceSource prices;
    {
      std::lock_guard lk(s->mu);
      prices = s->prices;
    }
    // This comes before the session check, so the source may be asked about a request that is then
    // refused. With no source or no instrument found, the order is still booked, only without
    // `tok`.
    if (prices && call.jdata && call.jdata->is_object()) {
      instrument = prices(string_member_or(*call.jdata, "es"), string_member_or(*call.jdata, "ts"));
    }
    std::lock_guard lk(s->mu);
    if (auto refused = check_session(*k, *s, call)) return *refused;
    // A standing place reply goes before the book: the jData is not looked at and no order is
    // stored.
    if (s->place_reply) return s->after(kPlaceOrderPath, *s->place_reply);
    if (!call.jdata || !call.jdata->is_object()) return refusal("Invalid jData");
    return s->after(kPlaceOrderPath, place(*s, *call.jdata, instrument));
  });
  kotak_.on_rest("GET", kOrderBookPath, [s, k](const RestCall& call) -> FakeReply {
    std::lock_guard lk(s->mu);
    if (auto refused = check_session(*k, *s, call)) return *refused;
    return book_reply(s->book);
  });
  // The slash keeps the one-order path apart from the whole-book path; whatever follows it is
  // taken as the order number.
  const std::string prefix = std::string(kOrderBookPath) + "/";
  kotak_.on_rest_prefix("GET", prefix, [s, k, prefix](const RestCall& call) -> FakeReply {
    std::lock_guard lk(s->mu);
    if (auto refused = check_session(*k, *s, call)) return *refused;
    if (s->whole_book) return book_reply(s->book);
    const json* order = s->find(call.path.substr(prefix.size()));
    if (!order) return no_records();
    return book_reply({*order});
  });
}

FakeOrderBook::~FakeOrderBook() {
  std::vector<std::thread> waiting;
  {
    std::lock_guard lk(s_->mu);
    // Armed holds are dropped so that no later request waits, and the ones waiting are let go. The
    // round must change before the notify, or the waiters would see the same round and sleep on.
    s_->holds.clear();
    ++s_->release_round;
    s_->cv.notify_all();
    s_->stopping = true;
    // The threads are taken out under the lock but joined outside it. Each needs this lock to wake
    // and finish, so joining while holding it would deadlock.
    waiting.swap(s_->confirmations);
  }
  s_->confirm_wake.notify_all();
  for (auto& t : waiting) t.join();
}

void FakeOrderBook::accept_session(std::string auth, std::string sid) {
  std::lock_guard lk(s_->mu);
  s_->sessions.insert({std::move(auth), std::move(sid)});
}

std::string FakeOrderBook::add(json order) {
  std::lock_guard lk(s_->mu);
  if (!order.contains("nOrdNo")) order["nOrdNo"] = s_->fresh_number();
  const json& n = order["nOrdNo"];
  std::string number = n.is_string() ? n.get<std::string>() : n.dump();
  s_->book.push_back(std::move(order));
  return number;
}

// An unknown number is silently ignored. No fill is recorded either, so setting `ordSt` to
// "complete" here does not change the positions.
void FakeOrderBook::set(const std::string& order_number, const std::string& key, json value) {
  std::lock_guard lk(s_->mu);
  if (json* o = s_->find(order_number)) (*o)[key] = std::move(value);
}

// Drops the orders only. Fills, carried positions and recorded cancellations stay, so positions()
// still shows what had traded.
void FakeOrderBook::clear() {
  std::lock_guard lk(s_->mu);
  s_->book.clear();
}

std::optional<json> FakeOrderBook::order(const std::string& order_number) const {
  std::lock_guard lk(s_->mu);
  if (json* o = s_->find(order_number)) return *o;
  return std::nullopt;
}

std::vector<json> FakeOrderBook::orders() const {
  std::lock_guard lk(s_->mu);
  return s_->book;
}

void FakeOrderBook::answer_one_order_with_book(bool whole_book) {
  std::lock_guard lk(s_->mu);
  s_->whole_book = whole_book;
}

void FakeOrderBook::fault_next(const std::string& method, const std::string& path,
                               FakeReply reply) {
  // Queued in the fake itself, to answer ahead of the book's handler, so the faulted request
  // leaves the book unchanged. With fault_next_after the book acts first and only the reply is
  // replaced.
  kotak_.enqueue_rest(method, path, std::move(reply));
}

void FakeOrderBook::fault_next_after(const std::string& path, FakeReply reply) {
  std::lock_guard lk(s_->mu);
  s_->after_effect[path].push_back(std::move(reply));
}

void FakeOrderBook::confirm_cancellations_after(std::chrono::milliseconds delay,
                                                std::function<void(const json&)> confirmed) {
  // Cancellations already waiting keep their due time but use the callback that is set when they
  // apply. With a delay of zero or less, cancellations take effect at once and the callback is not
  // called.
  std::lock_guard lk(s_->mu);
  s_->cancel_delay = delay;
  s_->cancel_confirmed = std::move(confirmed);
}

std::vector<FakeOrderBook::Cancellation> FakeOrderBook::cancellations() const {
  std::lock_guard lk(s_->mu);
  return s_->cancellations;
}

void FakeOrderBook::hold_next(const std::string& path) {
  std::lock_guard lk(s_->mu);
  ++s_->holds[path];
}

void FakeOrderBook::release_held() {
  std::lock_guard lk(s_->mu);
  // Frees the requests waiting now. Holds that are armed but not yet met stay armed.
  ++s_->release_round;
  s_->cv.notify_all();
}

std::size_t FakeOrderBook::held() const {
  std::lock_guard lk(s_->mu);
  return s_->holding;
}

namespace {

std::string amount_text(double v) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

double amount_of(const json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end()) return 0.0;
  if (it->is_number()) return it->get<double>();
  if (!it->is_string()) return 0.0;
  // strtod gives 0 for a text that does not start with a number, and the check after it turns
  // "inf" and "nan" into 0 too, so one bad field cannot spoil the sums.
  const double v = std::strtod(it->get_ref<const std::string&>().c_str(), nullptr);
  return std::isfinite(v) ? v : 0.0;
}

// The carried items, then one item per (segment, symbol, product) of the fills, in order of the
// first fill; a fill in a carried item's instrument adds to that item. The caller holds the lock.
std::vector<json> positions_of(const FakeOrderBook::State& s) {
  std::vector<json> items = s.carried;
  std::vector<std::pair<std::size_t, FillSums>> sums;  // item index, fills
  auto same = [](const json& item, const FakeOrderBook::State::Fill& f) {
    return string_member_or(item, "exSeg") == f.segment &&
           string_member_or(item, "trdSym") == f.symbol &&
           string_member_or(item, "prod") == f.product;
  };
  for (const auto& f : s.fills) {
    // The size stands for "no match". The search runs to the end, so among duplicate items the
    // last one takes the fill.
    std::size_t at = items.size();
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (same(items[i], f)) at = i;
    }
    if (at == items.size()) {
      // The master's fields go in first, so the position's own keys set below win wherever both
      // have one.
      json item = f.instrument.master.is_object() ? f.instrument.master : json::object();
      item["exSeg"] = f.segment;
      item["trdSym"] = f.symbol;
      item["prod"] = f.product;
      item["tok"] = f.instrument.token;
      for (const char* key : {"cfBuyQty", "cfSellQty"}) item[key] = "0";
      for (const char* key : {"cfBuyAmt", "cfSellAmt"}) item[key] = "0.00";
      item["multiplier"] = "1";
      item["genNum"] = item["genDen"] = item["prcNum"] = item["prcDen"] = "1";
      item["precision"] = "2";
      item["posFlg"] = "true";
      item["sqrFlg"] = "Y";
      items.push_back(std::move(item));
    }
    auto it = std::find_if(sums.begin(), sums.end(), [&](const auto& e) { return e.first == at; });
    if (it == sums.end()) {
      // Starts from the figures the item already has, because the totals overwrite them at the
      // end. The quantities are added at price 0 and the two values then set directly, since the
      // item gives amounts and not prices.
      FillSums start;
      start.add(true, static_cast<std::int64_t>(amount_of(items[at], "flBuyQty")), 0.0);
      start.add(false, static_cast<std::int64_t>(amount_of(items[at], "flSellQty")), 0.0);
      start.buy_value = amount_of(items[at], "buyAmt");
      start.sell_value = amount_of(items[at], "sellAmt");
      sums.emplace_back(at, start);
      it = std::prev(sums.end());
    }
    it->second.add(f.buy, f.quantity, f.price);
  }
  // Only items that had fills are rewritten; a carried item without any keeps its texts as they
  // were given.
  for (const auto& [at, sum] : sums) {
    json& item = items[at];
    item["flBuyQty"] = std::to_string(sum.buy);
    item["flSellQty"] = std::to_string(sum.sell);
    item["buyAmt"] = amount_text(sum.buy_value);
    item["sellAmt"] = amount_text(sum.sell_value);
  }
  return items;
}

}  // namespace

void FakeOrderBook::trade_at(FakeKotakPriceSource prices, std::vector<json> carried) {
  {
    std::lock_guard lk(s_->mu);
    s_->prices = std::move(prices);
    s_->carried = std::move(carried);
  }
  auto s = s_;
  FakeKotak* k = &kotak_;
  // Positions are worked out anew for each request, so fills made after this call show up without
  // installing the path again.
  kotak_.on_rest("GET", kPositionsPath, [s, k](const RestCall& call) -> FakeReply {
    std::lock_guard lk(s->mu);
    if (auto refused = check_session(*k, *s, call)) return *refused;
    const auto items = positions_of(*s);
    if (items.empty()) return no_records();
    return positions_reply(PositionsShape::DataArray, items);
  });
}

// Lists the open orders under the lock, prices them without it, then locks again to apply. Only
// order numbers are carried between the steps, because a pointer could go stale while the lock is
// free. Returns copies of the orders that were filled or rejected, and nothing when no price
// source is set.
std::vector<json> FakeOrderBook::fill_due() {
  struct Due {
    std::string number, segment, symbol;
  };
  std::vector<Due> due;
  FakeKotakPriceSource prices;
  {
    std::lock_guard lk(s_->mu);
    if (!s_->prices) return {};
    prices = s_->prices;
    for (const auto& o : s_->book) {
      // An AMO stays open however often this is called. An order whose number is not a text is
      // left out because find could not reach it again.
      if (closed(o) || after_market(o) || !o.contains("nOrdNo") || !o["nOrdNo"].is_string()) {
        continue;
      }
      due.push_back({o["nOrdNo"], string_member_or(o, "exSeg"), string_member_or(o, "trdSym")});
    }
  }
  // Priced without the book's lock, then applied to what is still open.
  std::vector<std::pair<std::string, std::optional<FakeKotakInstrument>>> priced;
  for (const auto& d : due) priced.emplace_back(d.number, prices(d.segment, d.symbol));
  std::vector<json> changed;
  std::lock_guard lk(s_->mu);
  for (auto& [number, instrument] : priced) {
    json* o = s_->find(number);
    if (!o || closed(*o)) continue;
    // An unknown instrument closes the order as rejected, so the next call does not ask about it
    // again.
    if (!instrument) {
      (*o)["ordSt"] = (*o)["stat"] = "rejected";
      (*o)["rejRsn"] = "Instrument not found in the exchange's list.";
      changed.push_back(*o);
      continue;
    }
    const std::string type = string_member_or(*o, "prcTp");
    const bool buy = string_member_or(*o, "trnsTp") == "B";
    const double limit = amount_of(*o, "prc");
    if (type != "MKT" && type != "L") continue;  // stop orders are never triggered
    if (!marketable(type == "MKT", buy, limit, instrument->last_price)) continue;
    // The whole quantity fills at once, at the last price and not at the limit: a marketable order
    // with limit "101.00" and last price 100.5 gets `avgPrc` "100.50".
    const auto quantity = o->value("qty", std::int64_t{0});
    (*o)["ordSt"] = (*o)["stat"] = "complete";
    (*o)["fldQty"] = quantity;
    (*o)["unFldSz"] = 0;
    (*o)["avgPrc"] = amount_text(instrument->last_price);
    (*o)["tok"] = instrument->token;
    // Braced values are evaluated left to right, so `last_price` is read before the instrument is
    // moved away; keep the move last.
    s_->fills.push_back({string_member_or(*o, "exSeg"), string_member_or(*o, "trdSym"),
                         string_member_or(*o, "prod"), buy, quantity, instrument->last_price,
                         std::move(*instrument)});
    changed.push_back(*o);
  }
  return changed;
}

std::vector<json> FakeOrderBook::positions() const {
  std::lock_guard lk(s_->mu);
  return positions_of(*s_);
}

void FakeOrderBook::answer_places_with(std::optional<FakeReply> reply) {
  std::lock_guard lk(s_->mu);
  s_->place_reply = std::move(reply);
}

FakeReply positions_reply(PositionsShape shape, const std::vector<json>& items) {
  json list = json::array();
  for (const auto& item : items) list.push_back(item);
  switch (shape) {
    case PositionsShape::BareArray:
      return json_reply(list);
    case PositionsShape::DataArray:
      return json_reply({{"data", list}, {"stCode", 200}, {"stat", "ok"}});
    case PositionsShape::DataPositionList:
      return json_reply({{"data", {{"positionList", list}}}, {"stCode", 200}, {"stat", "ok"}});
    case PositionsShape::DataSingleItem:
      // This shape has room for one item: the first is sent, the others are dropped, and an empty
      // list gives an empty object.
      return json_reply({{"data", items.empty() ? json::object() : items.front()},
                         {"stCode", 200},
                         {"stat", "ok"}});
    case PositionsShape::ObjectWithoutData:
      return json_reply({{"positionList", list}, {"stCode", 200}, {"stat", "ok"}});
  }
  return json_reply(list);
}

FakeReply never_answered() {
  FakeReply r;
  r.stall = true;
  return r;
}

void serve_positions(FakeKotak& kotak, FakeReply reply) {
  kotak.on_rest("GET", kPositionsPath, std::move(reply));
}

void serve_published_positions(FakeKotak& kotak) {
  serve_positions(kotak, fixture_reply("positions.json"));
}

}  // namespace testing::fakes::kotak
