/*
 * Builds candle replies from the request body alone, so the same request gives the same prices on
 * every run, and then damages them when a test asks for it. `install` routes both chart paths to
 * `answer`, which generates the sound reply, picks a fault, lets `spoil` apply it and attaches the
 * gate. The standing fault, the gate and the random engine are shared with the test's thread under
 * one mutex; the generator uses none of them.
 */
#include "testing/fakes/dhan/fake_charts.h"

#include "foundation/src/json/json.h"
#include "foundation/src/time/time.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace testing::fakes::dhan {

namespace ftime = foundation::time;
using nlohmann::json;

namespace {

constexpr std::chrono::seconds kIst{19'800};
// No more candles than a year of one-minute candles in one reply.
constexpr std::size_t kCandleLimit = 400'000;

// Only the first ten characters count, so "2024-01-02 09:15:00" reads as 2024-01-02 and the time
// of day is ignored. A missing key, a value that is not text or an unreadable date gives none.
std::optional<ftime::Date> body_date(const json& body, std::string_view key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  auto d = ftime::parse_date(std::string_view(text).substr(0, 10));
  if (!d) return std::nullopt;
  return *d;
}

// Reads the id as decimal digits, "11536" as 11536. A missing id, one that is not text or one with
// any other character gives 0, which still yields candles.
std::uint64_t security_of(const json& body) {
  auto it = body.find("securityId");
  if (it == body.end() || !it->is_string()) return 0;
  std::uint64_t v = 0;
  for (char c : it->get_ref<const std::string&>()) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Rounds to the nearest 0.05: 100.037 * 20 is 2000.74, rounded to 2001, which gives 100.05.
double round_tick(double v) {
  return std::round(v * 20.0) / 20.0;
}

// One reply's candles, spoiled by `fault`.
void spoil(json& reply, ChartFault fault) {
  // Must return before the lookup below: `answer` passes None with a reply that has lost its
  // "timestamp", which the lookup would add again as null, or with a plain array, on which a text
  // key throws.
  if (fault == ChartFault::None) return;
  auto& times = reply["timestamp"];
  switch (fault) {
    case ChartFault::None:
      return;
    case ChartFault::UnequalLengths:
      reply["volume"].push_back(1);
      return;
    case ChartFault::TextValue:
      if (!times.empty()) reply["close"][0] = foundation::json::write(reply["close"][0]);
      return;
    case ChartFault::PricesOutOfOrder:
      if (!times.empty()) reply["low"][0] = reply["high"][0].get<double>() + 1.0;
      return;
    case ChartFault::TimestampsReversed:
      // Every array is reversed, so each index still holds the values of one candle.
      // "open_interest" is skipped when the body did not ask for it.
      for (const char* key :
           {"open", "high", "low", "close", "volume", "timestamp", "open_interest"}) {
        if (auto it = reply.find(key); it != reply.end()) {
          std::reverse(it->begin(), it->end());
        }
      }
      return;
    case ChartFault::TimestampOutOfRange:
      if (!times.empty()) times.back() = 32'503'680'001LL;
      return;
  }
}

}  // namespace

json FakeDhanCharts::generated_candles(const json& body, bool daily) {
  json reply = json::object();
  for (const char* key : {"open", "high", "low", "close", "volume", "timestamp"}) {
    reply[key] = json::array();
  }
  const bool with_oi = body.is_object() && body.value("oi", false) == true;
  if (with_oi) reply["open_interest"] = json::array();
  const auto from = body.is_object() ? body_date(body, "fromDate") : std::nullopt;
  const auto to = body.is_object() ? body_date(body, "toDate") : std::nullopt;
  // The arrays already exist here, so a body without two readable dates gets the full set of keys
  // with no candles.
  if (!from || !to) return reply;
  int interval = 1;
  if (!daily) {
    const std::string text = body.value("interval", std::string("1"));
    // Text that is no number reads as 0 and is raised to 1; a step of 0 would keep the intraday
    // loop on the same minute.
    interval = std::max(1, std::atoi(text.c_str()));
  }
  const std::uint64_t security = security_of(body);
  const bool index = body.value("exchangeSegment", std::string()) == "IDX_I";
  // Security 11536 gives 100 + 11536 % 900 = 836; index 13 gives 20,000 + 13 * 100 = 21,300.
  const double level = index ? 20'000.0 + static_cast<double>(security % 50) * 100.0
                             : 100.0 + static_cast<double>(security % 900);
  std::size_t count = 0;
  for (ftime::Date day = *from; day < *to && count < kCandleLimit; day = ftime::add_days(day, 1)) {
    if (!ftime::is_weekday(day)) continue;
    const std::int64_t midnight = ftime::unix_seconds(ftime::start_of_day(day, kIst));
    // A fresh engine per day keeps a day's candles independent of the range requested. Interval
    // and `oi` change how many numbers are drawn, so the same day differs between intervals, and
    // from the second candle on with open interest.
    std::mt19937_64 walk(security * 1'000'003 + static_cast<std::uint64_t>(midnight));
    std::uniform_real_distribution<double> step(-0.002, 0.002);
    double price = level * (1.0 + step(walk) * 10.0);
    // Takes one random step per minute from the running price. A candle therefore opens at the
    // previous close, and high and low, which start at the open and take in every rounded step,
    // always enclose open and close.
    const auto push = [&](std::int64_t ts, int minutes) {
      const double open = round_tick(price);
      double high = open;
      double low = open;
      for (int m = 0; m < minutes; ++m) {
        price *= 1.0 + step(walk);
        high = std::max(high, round_tick(price));
        low = std::min(low, round_tick(price));
      }
      const double close = round_tick(price);
      reply["open"].push_back(open);
      reply["high"].push_back(high);
      reply["low"].push_back(low);
      reply["close"].push_back(close);
      reply["volume"].push_back(static_cast<std::int64_t>(walk() % 10'000) * minutes);
      reply["timestamp"].push_back(ts);
      if (with_oi) reply["open_interest"].push_back(static_cast<std::int64_t>(walk() % 100'000));
      ++count;
    };
    if (daily) {
      push(midnight, 375);
      continue;
    }
    // 09:15 to 15:30 Indian time, the last candle shorter when the interval does not divide it.
    constexpr int kClose = 15 * 60 + 30;
    // With an interval of 60 the candles start at 09:15, 10:15 and so on to 15:15, and the seventh
    // covers the 15 minutes left.
    for (int minute = 9 * 60 + 15; minute < kClose && count < kCandleLimit; minute += interval) {
      push(midnight + std::int64_t{minute} * 60, std::min(interval, kClose - minute));
    }
  }
  return reply;
}

FakeReply FakeDhanCharts::answer(const std::string& path, const json& body) {
  std::lock_guard lock(mu_);
  json reply = generated_candles(body, path == kChartsDailyPath);
  ChartFault fault = fault_;
  if (random_) {
    constexpr ChartFault kFaults[] = {ChartFault::UnequalLengths, ChartFault::TextValue,
                                      ChartFault::PricesOutOfOrder, ChartFault::TimestampsReversed,
                                      ChartFault::TimestampOutOfRange};
    // Random faults replace the standing one. Picks 0 to 4 index the table, 5 drops the
    // timestamps, 6 sends an array instead of the object and 7 changes nothing; with the reversal
    // (3), which stays sound, that makes two in eight.
    const std::uint64_t pick = (*random_)() % 8;
    fault = pick < 5 ? kFaults[pick] : ChartFault::None;
    if (pick == 5) reply.erase("timestamp");
    if (pick == 6) reply = json::array({1, 2, 3});
  }
  spoil(reply, fault);
  FakeReply out = FakeReply::json(reply.dump());
  out.gate = gate_;
  return out;
}

void FakeDhanCharts::install(FakeServer& server) {
  for (std::string_view path : {kChartsDailyPath, kChartsIntradayPath}) {
    // The handler keeps `this`, so this object must outlive the server. An unreadable body becomes
    // a null value, answered with empty arrays.
    server.on("POST", std::string(path), [this, p = std::string(path)](const auto& request) {
      auto body = foundation::json::parse(request.body);
      return answer(p, body ? *body : json());
    });
  }
}

void FakeDhanCharts::set_fault(ChartFault fault) {
  std::lock_guard lock(mu_);
  fault_ = fault;
}
void FakeDhanCharts::hold(std::shared_ptr<FakeGate> gate) {
  std::lock_guard lock(mu_);
  gate_ = std::move(gate);
}
// Giving a seed, even the same one, restarts the sequence of faults; none brings back the fault of
// `set_fault`.
void FakeDhanCharts::set_random_faults(std::optional<std::uint64_t> seed) {
  std::lock_guard lock(mu_);
  if (seed) {
    random_.emplace(*seed);
  } else {
    random_.reset();
  }
}

}  // namespace testing::fakes::dhan
