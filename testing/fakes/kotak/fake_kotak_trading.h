// The fake Kotak's trading paths: the place-order path scripted per request and the position
// book in the shapes Kotak answers it with.
//
// POST /quick/order/rule/ms/place is answered by a script that sees each request's decoded
// jData (so a test can answer by symbol or quantity, whatever order the requests arrive in):
// an acceptance with an order number, with the published sample's empty `nOrdNo` or without
// one; a refusal in Kotak's envelope (HTTP 200, `stat` "Not_Ok", the text in `errMsg`); an HTTP
// status; a connection dropped after the request was read; any of them late. The fake's own
// record (`rest_calls`, `in_flight`, `max_in_flight`) counts the requests in flight.
//
// `FakeOrderBook` is Kotak's quick-order API over an order book that the mutations change:
// place (POST /quick/order/rule/ms/place), modify (/quick/order/vr/modify), cancel
// (/quick/order/cancel), history (/quick/order/history), all with the one form field jData, and
// GET /quick/user/orders and /quick/user/orders/<number>. Like Kotak it reads jData in any key
// order and takes the broker's own client's form too (an extra "os", no "pf"). Every request must
// carry the `neo-fin-key` of the account (else HTTP 401) and the `auth` and `sid` of the session
// the fake issued or of one a test named (else stCode 1003). Replies are Kotak's envelope in the
// published samples' shapes: a string `nOrdNo` on success, `errMsg` with `stCode` on refusal,
// stCode 5203 for no records, and the 1021 "order is completed" refusal for a modify or cancel of
// an order that is complete, cancelled or rejected. A test may answer any one request with a
// fault instead (`fault_next`) or hold it until released (`hold_next`, `release_held`).
//
// GET /quick/user/positions answers the published `positions.json` or a list of items (Kotak's
// keys, their values strings or numbers as the test wrote them) wrapped as a bare array, `data`
// as an array, `data` as an object with `positionList`, `data` as one item, or in an object
// without `data`; or Kotak's "no records", a hang, or any of the faults above.
//
// Thread safety: as FakeKotak's.
#pragma once

#include "testing/fakes/kotak/fake_kotak.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testing::fakes::kotak {

inline constexpr const char* kPlaceOrderPath = "/quick/order/rule/ms/place";
inline constexpr const char* kPositionsPath = "/quick/user/positions";
inline constexpr const char* kModifyOrderPath = "/quick/order/vr/modify";
inline constexpr const char* kCancelOrderPath = "/quick/order/cancel";
inline constexpr const char* kOrderHistoryPath = "/quick/order/history";
inline constexpr const char* kOrderBookPath = "/quick/user/orders";

// The jData form field as the request carried it, byte for byte once form-decoded; empty when
// there is none.
[[nodiscard]] std::string sent_jdata_text(const RestCall& call);

// {"nOrdNo": <number>, "stCode": 200, "stat": "Ok"}.
[[nodiscard]] FakeReply place_accepted(std::string order_number);
// The published sample: "nOrdNo": "".
[[nodiscard]] FakeReply place_accepted_published();
// {"stCode": 200, "stat": "Ok"}: accepted, no order number.
[[nodiscard]] FakeReply place_accepted_without_number();
// {"errMsg": <text>, "stCode": 1009, "stat": "Not_Ok"} with HTTP 200.
[[nodiscard]] FakeReply place_refused(std::string text);
// {"nOrdNo": <number as a JSON number>, "stCode": 200, "stat": "Ok"}.
[[nodiscard]] FakeReply place_accepted_numeric(std::int64_t order_number);
// {"emsg": <text>, "stCode": 1009, "stat": "Not_Ok"} with HTTP 200.
[[nodiscard]] FakeReply refused_emsg(std::string text);
// The published 1021 refusal of a completed order.
[[nodiscard]] FakeReply refused_already_complete();
// The published generic error reply ({"error": [{"code", "message"}], "stat": "Not_Ok"}).
[[nodiscard]] FakeReply error_envelope();
// The published "no records" reply (stCode 5203).
[[nodiscard]] FakeReply no_records();
// HTTP 200 with stCode 1003 (the session is not valid).
[[nodiscard]] FakeReply session_not_valid();
// HTTP 429, with a Retry-After header when `retry_after` is given.
[[nodiscard]] FakeReply too_many_requests(std::optional<std::string> retry_after);
// An HTML page with the given status.
[[nodiscard]] FakeReply html_page(int status = 200);
// An empty body with the given status.
[[nodiscard]] FakeReply empty_body(int status = 200);
// A status with a small JSON body ({"message": ...}).
[[nodiscard]] FakeReply http_status(int status);
// The connection closed once the request was read, no answer.
[[nodiscard]] FakeReply dropped_after_request();
// `reply` sent `delay` after the request arrived.
[[nodiscard]] FakeReply late(FakeReply reply, std::chrono::milliseconds delay);

// The place path answered by `script` from each request's jData (null when it has none).
void script_place_orders(FakeKotak& kotak, std::function<FakeReply(const nlohmann::json&)> script);

// An instrument a book trades, as its price source names it by (segment, trading symbol).
struct FakeKotakInstrument {
  std::string token;
  double last_price = 0.0;
  // The keys Kotak's position rows take from its master (`sym`, `type`, `optTp`, `stkPrc`,
  // `lotSz`, `brdLtQty`, `expDt`, `exp`, ...), copied into the rows of its fills.
  nlohmann::json master = nlohmann::json::object();
};
using FakeKotakPriceSource = std::function<std::optional<FakeKotakInstrument>(
    const std::string& segment, const std::string& trading_symbol)>;

class FakeOrderBook {
 public:
  // Installs the quick-order routes on `kotak` (replacing a place script).
  explicit FakeOrderBook(FakeKotak& kotak);
  ~FakeOrderBook();
  FakeOrderBook(const FakeOrderBook&) = delete;
  FakeOrderBook& operator=(const FakeOrderBook&) = delete;

  // A session the requests may carry besides the one the fake issued.
  void accept_session(std::string auth, std::string sid);
  // Puts `order` (a broker order object; its `nOrdNo` text is the key) in the book, after the
  // orders already there; yields its number. An order without `nOrdNo` gets a fresh text one; a
  // number of another type is kept as it is (and never matches a request).
  std::string add(nlohmann::json order);
  // Sets one key of a booked order (a status, an after-market marker, `trdSym`, a quantity).
  void set(const std::string& order_number, const std::string& key, nlohmann::json value);
  // Removes every order.
  void clear();
  [[nodiscard]] std::optional<nlohmann::json> order(const std::string& order_number) const;
  [[nodiscard]] std::vector<nlohmann::json> orders() const;
  // GET /quick/user/orders/<number> answers the whole book instead of the one order.
  void answer_one_order_with_book(bool whole_book);

  // The next request of METHOD PATH gets `reply` and leaves the book as it is.
  void fault_next(const std::string& method, const std::string& path, FakeReply reply);
  // The next request of PATH (POST) takes effect in the book first, then gets `reply` in place
  // of its answer (an order Kotak placed whose reply was lost).
  void fault_next_after(const std::string& path, FakeReply reply);

  // From now on a cancellation of an open order is answered at once, as Kotak takes it, but
  // takes effect only `delay` later, as the exchange confirms it: until then the order stays as
  // it was (it may still fill). `confirmed` is then called with the cancelled order (without the
  // book's lock held; the program reports it on the order feed). Zero: at once again.
  void confirm_cancellations_after(std::chrono::milliseconds delay,
                                   std::function<void(const nlohmann::json&)> confirmed = {});
  struct Cancellation {
    std::string order_number;
    std::chrono::steady_clock::time_point asked;
    std::optional<std::chrono::steady_clock::time_point> effective;  // none while unconfirmed
  };
  // Every cancellation the book took so far, oldest first.
  [[nodiscard]] std::vector<Cancellation> cancellations() const;
  // The next request of PATH (POST) is held, counted in flight, until release_held; then it is
  // answered as usual. `held` is how many wait now.
  void hold_next(const std::string& path);
  void release_held();
  [[nodiscard]] std::size_t held() const;

  // From now on the book trades at `prices` (see the top); `carried` are position items in
  // Kotak's keys held before the first fill. Replaces the standing position book reply.
  void trade_at(FakeKotakPriceSource prices, std::vector<nlohmann::json> carried = {});
  // Fills (or rejects) what is due now; yields those orders as booked afterwards.
  std::vector<nlohmann::json> fill_due();
  // The position items GET /quick/user/positions answers while the book trades.
  [[nodiscard]] std::vector<nlohmann::json> positions() const;
  // Every placement from now on is answered with `reply` and books nothing (none: booked again).
  void answer_places_with(std::optional<FakeReply> reply);

  struct State;

 private:
  FakeKotak& kotak_;
  std::shared_ptr<State> s_;
};

enum class PositionsShape {
  BareArray,
  DataArray,
  DataPositionList,
  DataSingleItem,
  // {"positionList": [...], "stCode": 200, "stat": "ok"}: the items, but no `data`.
  ObjectWithoutData
};

// The position book reply of `items` in `shape` (DataSingleItem takes the first item).
[[nodiscard]] FakeReply positions_reply(PositionsShape shape,
                                        const std::vector<nlohmann::json>& items);
// The request read and never answered (the connection stays open until the fake goes away).
[[nodiscard]] FakeReply never_answered();
// The standing position book reply.
void serve_positions(FakeKotak& kotak, FakeReply reply);
// The published positions.json.
void serve_published_positions(FakeKotak& kotak);

}  // namespace testing::fakes::kotak
