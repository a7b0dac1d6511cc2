/*
 * Serves generated history candles over a fake REST route and lets a test inspect or replace the
 * answers. The constructor installs one handler that records the request's query, then answers
 * from a scripted reply if one is queued, else checks the query keys and generates candles.
 * Handler and public methods meet only in the shared state, under its mutex, so replies and gates
 * must be queued before the request they are meant for. Candles depend on the query alone, which
 * lets a test call the generator itself to get the expected rows.
 */
#include "testing/fakes/fyers/fake_history.h"

#include "testing/fakes/fyers/fake_quotes.h"

#include "foundation/src/net/url.h"
#include "foundation/src/time/time.h"

#include <charconv>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <set>

namespace testing::fakes::fyers {

using nlohmann::json;
namespace ftime = foundation::time;

struct FakeHistory::State {
  mutable std::mutex mu;
  std::deque<FakeReply> scripted;
  // Gates wait here until a request finds no scripted reply, so a scripted answer leaves the queue
  // of gates untouched.
  std::deque<std::shared_ptr<FakeGate>> holds;
  std::vector<std::map<std::string, std::string>> requests;
};

namespace {

constexpr std::int64_t kIstOffsetSeconds = 19'800;

std::set<std::string> history_keys() {
  auto keys = fyers_sample_query_keys("history_request_url.txt");
  // An empty sample set stays empty, so the handler's keys.empty() test refuses the request
  // instead of accepting `oi_flag` alone.
  if (!keys.empty()) keys.insert("oi_flag");
  return keys;
}

std::string value_of(const std::map<std::string, std::string>& query, const std::string& key) {
  auto it = query.find(key);
  return it == query.end() ? std::string() : it->second;
}

bool commodity(std::string_view symbol) {
  return symbol.starts_with("MCX:") || symbol.starts_with("CDS:") || symbol.starts_with("BCD:");
}

std::int64_t ist_midnight(ftime::Date day) {
  const auto days = ftime::to_sys_days(day).time_since_epoch().count();
  // Midnight in India is 18:30 UTC the day before, hence the subtraction: 2026-03-05 is day 20517,
  // giving 1772668800 - 19800 = 1772649000.
  return std::int64_t{days} * 86'400 - kIstOffsetSeconds;
}

json candle(std::size_t seed, std::int64_t t, bool with_oi) {
  // The remainder is below 400, so opens lie between 100.00 and 199.75 in quarter steps; a
  // remainder of 10 gives 102.50.
  const double open = 100.0 + static_cast<double>((seed + static_cast<std::size_t>(t)) % 400) / 4;
  // The close is 2 below to 2 above the open, by the minute modulo 5. Indian midnight falls on a
  // multiple of five minutes, so a daily candle closes 2 below its open.
  const double close = open + static_cast<double>(static_cast<std::size_t>(t / 60) % 5) - 2.0;
  json row = json::array(
      {t, open, std::max(open, close) + 0.5, std::min(open, close) - 0.5, close, 1000 + t % 97});
  if (with_oi) row.push_back(5000 + t % 13);
  return row;
}

}  // namespace

json FakeHistory::generated_candles(const std::map<std::string, std::string>& query) {
  json candles = json::array();
  const auto from = ftime::parse_date(value_of(query, "range_from"));
  const auto to = ftime::parse_date(value_of(query, "range_to"));
  if (!from || !to) return candles;
  const std::string symbol = value_of(query, "symbol");
  const std::string resolution = value_of(query, "resolution");
  const bool with_oi = value_of(query, "oi_flag") == "1";
  // std::hash is only guaranteed to repeat within one run of the program, so expected prices
  // should be computed, not written down.
  const std::size_t seed = std::hash<std::string>{}(symbol);
  std::int64_t minutes = 0;
  if (resolution != "D") {
    const auto [end, ec] =
        std::from_chars(resolution.data(), resolution.data() + resolution.size(), minutes);
    // Requiring the whole text to be consumed refuses "5m", and refusing zero keeps `minutes == 0`
    // free to mean "D" below.
    if (ec != std::errc() || end != resolution.data() + resolution.size() || minutes <= 0) {
      return candles;
    }
  }
  const std::int64_t first = commodity(symbol) ? 9 * 60 : 9 * 60 + 15;
  const std::int64_t last = commodity(symbol) ? 23 * 60 + 30 : 15 * 60 + 30;
  for (ftime::Date day = *from; day <= *to; day = ftime::add_days(day, 1)) {
    if (!ftime::is_weekday(day)) continue;
    const std::int64_t midnight = ist_midnight(day);
    if (minutes == 0) {
      candles.push_back(candle(seed, midnight, with_oi));
      continue;
    }
    // The end is exclusive: width 60 from 09:15 gives seven candles, the last starting at 15:15.
    for (std::int64_t m = first; m < last; m += minutes) {
      candles.push_back(candle(seed, midnight + m * 60, with_oi));
    }
  }
  return candles;
}

FakeHistory::FakeHistory(FakeFyers& fyers) : s_(std::make_shared<State>()) {
  // The handler holds its own reference to the state, so it does not depend on this object's
  // lifetime.
  auto s = s_;
  fyers.on_rest("GET", std::string(kHistoryPath),
                [s, keys = history_keys()](const FyersRestCall& call) {
                  std::map<std::string, std::string> query;
                  std::set<std::string> sent;
                  for (auto& [k, v] : foundation::net::parse_query(call.query.value_or(""))) {
                    query[k] = v;
                    sent.insert(k);
                  }
                  std::shared_ptr<FakeGate> gate;
                  {
                    std::lock_guard lk(s->mu);
                    // Recording comes before any answer is chosen, so scripted and refused
                    // requests are listed too.
                    s->requests.push_back(query);
                    if (!s->scripted.empty()) {
                      FakeReply reply = std::move(s->scripted.front());
                      s->scripted.pop_front();
                      return reply;
                    }
                    if (!s->holds.empty()) {
                      // The gate is taken before the query is checked, so a refused request also
                      // uses one up.
                      gate = std::move(s->holds.front());
                      s->holds.pop_front();
                    }
                  }
                  if (keys.empty() || sent != keys || query["date_format"] != "1") {
                    return fyers_error(-50, "Invalid input", 400);
                  }
                  FakeReply reply = fyers_candles_reply(generated_candles(query));
                  return gate ? fyers_held(std::move(reply), std::move(gate)) : reply;
                });
}

void FakeHistory::script(FakeReply reply) {
  std::lock_guard lk(s_->mu);
  s_->scripted.push_back(std::move(reply));
}

void FakeHistory::hold_next(std::shared_ptr<FakeGate> gate) {
  std::lock_guard lk(s_->mu);
  s_->holds.push_back(std::move(gate));
}

std::vector<std::map<std::string, std::string>> FakeHistory::requests() const {
  std::lock_guard lk(s_->mu);
  return s_->requests;
}

FakeReply fyers_candles_reply(json candles) {
  return fyers_ok(json{{"candles", std::move(candles)}});
}

}  // namespace testing::fakes::fyers
