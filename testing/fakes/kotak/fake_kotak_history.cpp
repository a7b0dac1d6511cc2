/*
 * Serves candle history from a FakeKotak's own server and records what was asked. The handler
 * registered by the constructor logs the request, checks the key and the required parameters, and
 * then gives the oldest queued reply or, with none queued, the standing one. The handler and the
 * public methods share a State guarded by its mutex.
 */
#include "testing/fakes/kotak/fake_kotak_history.h"

#include "foundation/src/json/json.h"

#include <deque>
#include <mutex>

namespace testing::fakes::kotak {

namespace net = foundation::net;
using nlohmann::json;

nlohmann::json history_row(std::string_view time, double open, double high, double low,
                           double close, double volume) {
  return json::array({std::string(time), open, high, low, close, volume});
}

nlohmann::json history_reply(nlohmann::json rows, std::string_view status) {
  return {{"data", {{"candles", std::move(rows)}}}, {"status", std::string(status)}};
}

// The first match wins when a key is repeated.
std::optional<std::string> HistoryCall::value(std::string_view key) const {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return std::nullopt;
}

struct FakeKotakHistory::State {
  std::string consumer_key;
  mutable std::mutex mu;
  // Until a test sets something else, a valid request gets a success reply with no candles.
  FakeReply standing = FakeReply::json(foundation::json::write(history_reply(json::array())));
  std::deque<FakeReply> queued;
  std::vector<HistoryCall> calls;
};

FakeKotakHistory::FakeKotakHistory(FakeKotak& kotak) : s_(std::make_shared<State>()) {
  s_->consumer_key = kotak.account().consumer_key;
  // The handler belongs to the FakeKotak's server and may outlive this object, so it shares
  // ownership of the State.
  auto s = s_;
  kotak.server().on("GET", std::string(kHistoryPath), [s](const net::Request& r) -> FakeReply {
    HistoryCall call;
    call.target = r.target();
    if (auto q = r.query()) {
      call.query = std::string(*q);
      call.pairs = net::parse_query(*q);
    }
    call.headers = r.headers;
    std::lock_guard lk(s->mu);
    // Recorded before the checks, so calls() also shows refused requests.
    s->calls.push_back(call);
    if (r.headers.get("authorization").value_or("") != s->consumer_key) {
      return FakeReply::json(R"({"message":"Invalid Credentials"})", 401);
    }
    // Only presence is checked, not the values.
    for (std::string_view key : {"neosymbol", "fromdate", "todate", "interval"}) {
      if (!call.value(key)) {
        return FakeReply::json(
            foundation::json::write(
                json{{"fault", {{"message", "missing query parameter " + std::string(key)}}},
                     {"status", "failed"}}),
            400);
      }
    }
    // Refused requests have returned by now and use up no queued reply.
    if (!s->queued.empty()) {
      FakeReply reply = std::move(s->queued.front());
      s->queued.pop_front();
      return reply;
    }
    return s->standing;
  });
}

FakeKotakHistory::~FakeKotakHistory() = default;

void FakeKotakHistory::set_reply(nlohmann::json body) {
  std::lock_guard lk(s_->mu);
  s_->standing = FakeReply::json(foundation::json::write(body));
}

// Takes no lock itself, because set_reply locks the non-recursive mutex.
void FakeKotakHistory::set_candles(nlohmann::json rows) {
  set_reply(history_reply(std::move(rows)));
}

void FakeKotakHistory::enqueue(FakeReply reply) {
  std::lock_guard lk(s_->mu);
  s_->queued.push_back(std::move(reply));
}

std::vector<HistoryCall> FakeKotakHistory::calls() const {
  std::lock_guard lk(s_->mu);
  return s_->calls;
}

}  // namespace testing::fakes::kotak
