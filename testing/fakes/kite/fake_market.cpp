/*
 * Simulates a small live market in two layers. MarketModel works out prices, candles, open
 * interest and packets from a clock time, and value_at turns an underlying's spot into a
 * contract's price, so ticks, quotes and fills agree. FakeMarket hooks one model into the fake
 * broker: order changes reach order_changed, which pushes a postback and parks OPEN orders, and a
 * runner thread fills the due ones and then streams the subscribed tokens. After construction only
 * the day cache of a model changes, under its own mutex. FakeMarket must be destroyed before the
 * FakeKite and FakeTicker it points to.
 */
#include "testing/fakes/kite/fake_market.h"

#include "foundation/src/json/json.h"
#include "foundation/src/net/url.h"
#include "testing/fakes/fills.h"
#include "testing/fakes/kite/fake_kite.h"
#include "testing/fakes/kite/fake_ticker.h"
#include "testing/fakes/market_path.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <numbers>
#include <set>
#include <thread>
#include <unordered_map>

namespace testing::fakes::kite {

namespace ftime = foundation::time;
using ojson = nlohmann::ordered_json;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

using market_path::kSecondsPerYear;
using market_path::kSlotMillis;
using market_path::mix;
using market_path::round_to;
using market_path::unit;

// The first exchange token of the derivatives, not an instrument token: add() shifts it left by 8
// and sets the low byte to 2, so 35000 becomes 8960002. The index tokens end in the byte 9, so the
// two groups cannot collide.
constexpr std::uint32_t kFirstDerivativeToken = 35000;

std::int64_t millis(SystemTime t) {
  return ftime::unix_millis(t);
}
SystemTime at_millis(std::int64_t ms) {
  return ftime::from_unix_millis(ms);
}

// A time of an Indian calendar day.
SystemTime ist_at(ftime::Date d, int hour, int minute) {
  // Counts from midnight at the fixed Indian offset, so the result does not depend on the time
  // zone of the host.
  return ftime::start_of_day(d, ftime::kIstOffset) + std::chrono::hours(hour) +
         std::chrono::minutes(minute);
}

// "NIFTY26D2224000CE" for a weekly expiry, "NIFTY26DEC24000CE" for the month's last one.
std::string contract_symbol(std::string_view name, ftime::Date expiry, bool monthly,
                            std::string_view tail) {
  static constexpr std::string_view kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                 "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  // Weekly symbols give the month one character, so October to December need letters: 22 December
  // becomes "D22" after the year, while 29 December 2026, the last Tuesday, takes the monthly form
  // "26DEC".
  static constexpr char kMonthDigit[] = "123456789OND";
  char head[32];
  const int yy = static_cast<int>(expiry.year % 100);
  if (monthly) {
    // The month goes through a std::string because %s needs a terminated string, which a
    // string_view does not promise.
    std::snprintf(head, sizeof head, "%02d%s", yy, std::string(kMonths[expiry.month - 1]).c_str());
  } else {
    std::snprintf(head, sizeof head, "%02d%c%02u", yy, kMonthDigit[expiry.month - 1], expiry.day);
  }
  return std::string(name) + head + std::string(tail);
}

// A Tuesday is the month's last when a week later falls in another month: 22 December plus 7 is
// still December, 29 December plus 7 is 5 January.
bool last_tuesday_of_month(ftime::Date d) {
  return ftime::weekday(d) == std::chrono::Tuesday && ftime::add_days(d, 7).month != d.month;
}

// Writes two decimals, then drops trailing zeros but keeps one digit after the point: 24000 gives
// "24000.0", 13.5 gives "13.5" and 0.05 stays "0.05".
std::string number_text(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  std::string s = buf;
  while (s.size() > 3 && s.back() == '0' && s[s.size() - 2] != '.') s.pop_back();
  return s;
}

std::string kite_time(SystemTime t, bool date_too = true) {
  const auto c = ftime::to_civil(t, ftime::kIstOffset);
  char buf[40];
  if (date_too) {
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02u:%02u:%02u", static_cast<int>(c.date.year),
                  c.date.month, c.date.day, c.hour, c.minute, c.second);
  } else {
    std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", c.hour, c.minute, c.second);
  }
  return buf;
}

// The "+0530" is literal text, so it holds only while the conversion above it uses the Indian
// offset; change both together.
std::string candle_time(SystemTime t) {
  const auto c = ftime::to_civil(t, ftime::kIstOffset);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u+0530",
                static_cast<int>(c.date.year), c.date.month, c.date.day, c.hour, c.minute,
                c.second);
  return buf;
}

}  // namespace

// --- the model

struct MarketModel::Underlying {
  std::string name;  // canonical: NIFTY, BANKNIFTY, ...
  double base = 0;   // the level it wanders around
  // Feeds option pricing and open to change on its own: the path takes a separate scale, so this
  // does not move the spot.
  double volatility = 0.12;
  market_path::IndexPath path;
};

// Builds every row once, in a fixed order: indices, then options, then futures. Tokens are handed
// out in that order, so inserting a contract in the middle renumbers all that follow it.
MarketModel::MarketModel(SystemTime today) : made_for_(today) {
  struct IndexRow {
    const char* name;
    const char* symbol;
    const char* exchange;
    std::uint32_t token;
    std::uint32_t exchange_token;
    double base;
    double scale;
    double volatility;
  };
  // Kite's own tokens of these index rows.
  static constexpr IndexRow kIndices[] = {
      {"NIFTY", "NIFTY 50", "NSE", 256265, 1001, 24000.0, 1.0, 0.12},
      {"BANKNIFTY", "NIFTY BANK", "NSE", 260105, 1016, 52000.0, 1.2, 0.14},
      {"FINNIFTY", "NIFTY FIN SERVICE", "NSE", 257801, 1007, 23500.0, 1.1, 0.13},
      {"MIDCPNIFTY", "NIFTY MID SELECT", "NSE", 288009, 1125, 12500.0, 1.3, 0.16},
      {"INDIAVIX", "INDIA VIX", "NSE", 264969, 1035, 13.5, 6.0, 0.8},
      {"NIFTYNEXT50", "NIFTY NEXT 50", "NSE", 270857, 1058, 66000.0, 1.1, 0.14},
      {"SENSEX", "SENSEX", "BSE", 265, 1, 79000.0, 1.0, 0.12},
      {"BANKEX", "BANKEX", "BSE", 274441, 1072, 58000.0, 1.2, 0.14},
  };
  for (std::size_t i = 0; i < std::size(kIndices); ++i) {
    const IndexRow& x = kIndices[i];
    Underlying u;
    u.name = x.name;
    u.base = x.base;
    u.volatility = x.volatility;
    // The row's position goes into the seed, so each index gets its own path. Reordering the table
    // changes the paths, and it also breaks the chains below, which name NIFTY and BANKNIFTY by
    // positions 0 and 1.
    u.path = market_path::IndexPath(x.base, x.scale, mix(0x6d61726b6574ULL, i));
    underlyings_.push_back(std::move(u));
    MarketInstrument r;
    r.instrument_token = x.token;
    r.exchange_token = x.exchange_token;
    r.tradingsymbol = x.symbol;
    r.name = x.symbol;
    r.instrument_type = "EQ";
    r.segment = "INDICES";
    r.exchange = x.exchange;
    r.underlying = i;
    rows_.push_back(std::move(r));
  }

  // Expiries count from the first day whose 15:30 cutoff is still ahead.
  ftime::Date start = ftime::ist_date(today);
  // At 15:30 exactly the day already counts as over, so a model made on a Tuesday at 15:30 starts
  // from Wednesday and does not list that Tuesday's contracts.
  if (today >= ist_at(start, 15, 30)) start = ftime::add_days(start, 1);
  std::vector<ftime::Date> tuesdays;
  // Eighty consecutive weeks span well over a year, so the three weekly and two monthly expiries
  // taken below are certain to exist; a much shorter run could leave the iterators past the end.
  for (ftime::Date d = start; tuesdays.size() < 80; d = ftime::add_days(d, 1)) {
    if (ftime::weekday(d) == std::chrono::Tuesday) tuesdays.push_back(d);
  }
  std::vector<ftime::Date> monthly;
  for (const auto& d : tuesdays) {
    if (last_tuesday_of_month(d)) monthly.push_back(d);
  }
  const std::vector<ftime::Date> nifty_weeks(tuesdays.begin(), tuesdays.begin() + 3);
  const std::vector<ftime::Date> months(monthly.begin(), monthly.begin() + 2);

  std::uint32_t next = kFirstDerivativeToken;
  // Appends one contract and uses up one token. The type string is compared before it is moved
  // into the row, so the segment line must stay ahead of the move.
  auto add = [&](std::size_t u, std::string symbol, ftime::Date expiry, double strike,
                 std::uint32_t lot, std::string type) {
    MarketInstrument r;
    r.exchange_token = next++;
    r.instrument_token = (r.exchange_token << 8) | 2;
    r.tradingsymbol = std::move(symbol);
    r.name = underlyings_[u].name;
    r.expiry = ftime::format_date(expiry);
    r.strike = strike;
    r.tick_size = 0.05;
    r.lot_size = lot;
    r.segment = type == "FUT" ? "NFO-FUT" : "NFO-OPT";
    r.instrument_type = std::move(type);
    r.exchange = "NFO";
    r.underlying = u;
    rows_.push_back(std::move(r));
  };
  struct Chain {
    std::size_t underlying;
    // Points at the local expiry lists, so a Chain is usable only inside this constructor.
    const std::vector<ftime::Date>* expiries;
    double centre;
    double step;
    std::uint32_t lot;
  };
  // Each chain has 41 strikes around its centre: NIFTY runs from 23000 to 25000, BANKNIFTY from
  // 50000 to 54000. With calls and puts that makes 3 x 82 = 246 NIFTY and 2 x 82 = 164 BANKNIFTY
  // options. Strikes are printed as whole numbers, so the steps must be whole too.
  const Chain chains[] = {{0, &nifty_weeks, 24000.0, 50.0, 75}, {1, &months, 52000.0, 100.0, 35}};
  for (const Chain& c : chains) {
    for (const auto& expiry : *c.expiries) {
      // Decided per expiry, because one of NIFTY's three weeks can be the month's last and must
      // then carry the monthly symbol.
      const bool is_monthly = last_tuesday_of_month(expiry);
      for (int i = -20; i <= 20; ++i) {
        const double k = c.centre + i * c.step;
        const std::string strike = std::to_string(static_cast<long long>(k));
        for (const char* type : {"CE", "PE"}) {
          add(c.underlying,
              contract_symbol(underlyings_[c.underlying].name, expiry, is_monthly, strike + type),
              expiry, k, c.lot, type);
        }
      }
    }
  }
  // Futures follow the monthly expiries for both underlyings, even though NIFTY's options follow
  // the weekly ones. That adds 2 x 2 = 4 rows.
  for (const Chain& c : chains) {
    for (const auto& expiry : months) {
      add(c.underlying, contract_symbol(underlyings_[c.underlying].name, expiry, true, "FUT"),
          expiry, 0.0, c.lot, "FUT");
    }
  }
  // Stores positions, not pointers, and runs after the last row is added, so the map covers the
  // whole list.
  for (std::size_t i = 0; i < rows_.size(); ++i) by_token_.emplace(rows_[i].instrument_token, i);
}

// Defined here because destroying the underlyings needs the full definition of Underlying, which
// only this source has.
MarketModel::~MarketModel() = default;

// Returns a pointer into the model's own rows, valid as long as the model lives, or null for an
// unknown token.
const MarketInstrument* MarketModel::find(std::uint32_t token) const {
  const auto it = by_token_.find(token);
  return it == by_token_.end() ? nullptr : &rows_[it->second];
}

// A plain scan with exact, case-sensitive matches on both parts; null when no row fits.
const MarketInstrument* MarketModel::find(std::string_view exchange,
                                          std::string_view tradingsymbol) const {
  for (const auto& r : rows_) {
    if (r.exchange == exchange && r.tradingsymbol == tradingsymbol) return &r;
  }
  return nullptr;
}

std::string MarketModel::csv() const {
  // The prices of the list are those of the moment it was made for, so the same model always
  // writes the same bytes.
  const SystemTime now = made_for_;
  std::string out =
      "instrument_token,exchange_token,tradingsymbol,name,last_price,expiry,strike,tick_size,"
      "lot_size,instrument_type,segment,exchange\n";
  for (const auto& r : rows_) {
    const bool index = r.segment == "INDICES";
    // A row must fit in 319 characters including its newline, or snprintf would cut it short and
    // run it into the next one.
    char line[320];
    // The strings made by number_text live until this whole call ends, so their c_str() pointers
    // are good here; do not store them in variables first.
    std::snprintf(line, sizeof line, "%u,%u,%s,%s,%s,%s,%s,%s,%u,%s,%s,%s\n", r.instrument_token,
                  r.exchange_token, r.tradingsymbol.c_str(), r.name.c_str(),
                  index ? "0.0" : number_text(price(r.instrument_token, now).value_or(0)).c_str(),
                  r.expiry.c_str(), number_text(r.strike).c_str(), number_text(r.tick_size).c_str(),
                  r.lot_size, r.instrument_type.c_str(), r.segment.c_str(), r.exchange.c_str());
    out += line;
  }
  return out;
}

double MarketModel::spot(std::size_t ui, SystemTime t) const {
  return underlyings_.at(ui).path.at(millis(t));
}

double MarketModel::volatility(const MarketInstrument& row, double s, SystemTime t) const {
  return market_path::smile_volatility(underlyings_.at(row.underlying).volatility, row.strike, s,
                                       millis(t));
}

// Prices a row at a given spot instead of looking the spot up, so that sample and day_so_far can
// also ask what a contract is worth at the high or low of a period. An index is worth its spot.
double MarketModel::value_at(const MarketInstrument& row, double s, SystemTime t) const {
  if (row.segment == "INDICES") return s;
  const auto expiry = ftime::parse_date(row.expiry);
  const double left =
      expiry ? std::chrono::duration<double>(ist_at(*expiry, 15, 30) - t).count() : 0.0;
  // Past the 15:30 cutoff, or with an expiry that does not parse, the time left is zero. A future
  // is then simply the spot rounded to 0.05.
  const double years = std::max(left, 0.0) / kSecondsPerYear;
  if (row.instrument_type == "FUT") return round_to(s * std::exp(kMarketRate * years), 0.05);
  return market_path::option_value(s, row.strike, years, volatility(row, s, t),
                                   row.instrument_type == "PE");
}

// Empty only for a token the model does not list; a listed row has a price at any time.
std::optional<double> MarketModel::price(std::uint32_t token, SystemTime t) const {
  const MarketInstrument* row = find(token);
  if (!row) return std::nullopt;
  return value_at(*row, spot(row->underlying, t), t);
}

// Derived from strike, token and time alone, so repeated calls for one moment agree. The bell of
// option interest is centred on the base level, not the live spot. A NIFTY 24400 call has d = 400
// / 400 = 1, so 30000 x 0.368 = 11036 lots, times 1.5 for being above the base, plus 200: about
// 16755 before the swing below.
std::uint64_t MarketModel::open_interest(const MarketInstrument& row, SystemTime t) const {
  if (row.segment == "INDICES") return 0;
  const Underlying& u = underlyings_.at(row.underlying);
  double lots;
  if (row.instrument_type == "FUT") {
    lots = 150000;
  } else {
    // Must match the strike steps of the chains in the constructor.
    const double step = u.name == "NIFTY" ? 50.0 : 100.0;
    const double d = (row.strike - u.base) / (8 * step);
    lots = 30000 * std::exp(-d * d);
    // Round strikes draw more interest: multiples of 500 for NIFTY and of 1000 for BANKNIFTY.
    if (std::fmod(row.strike, 10 * step) == 0) lots *= 1.8;
    const bool call = row.instrument_type == "CE";
    if ((call && row.strike > u.base) || (!call && row.strike < u.base)) lots *= 1.5;
    lots += 200;
  }
  const std::uint64_t h = mix(row.instrument_token);
  // The figure swings by 6% either way over 20 minutes plus a token-dependent share of 40 more.
  // Period and phase both come from the token, so contracts do not rise and fall in step.
  const double period = 1'200'000.0 + 2'400'000.0 * unit(h);
  const double cycle = std::fmod(static_cast<double>(millis(t)), period) / period;
  lots *= 1 + 0.06 * std::sin(2 * std::numbers::pi * cycle + 6.28 * unit(mix(h, 1)));
  // Rounds to whole lots before multiplying, so the result is a multiple of the lot size.
  return static_cast<std::uint64_t>(std::llround(lots)) * row.lot_size;
}

// Grows at a steady rate of 0.2% of the opening open interest per second: 10000 lots at the open
// trade 20 lots a second, or 1200 after a minute. Using the interest at the open, not the swinging
// current one, keeps the volume from falling during a session. It restarts at 09:15, when the
// session's start moves from midnight to the bell.
std::uint64_t MarketModel::volume(const MarketInstrument& row, SystemTime t) const {
  if (row.segment == "INDICES") return 0;
  const auto day = sessions(t, t, t);
  if (day.empty()) return 0;
  const double elapsed = std::chrono::duration<double>(t - day.back().open).count();
  const double per_second = 0.002 * static_cast<double>(open_interest(row, day.back().open)) /
                            static_cast<double>(row.lot_size);
  return static_cast<std::uint64_t>(std::max(elapsed, 0.0) * per_second) * row.lot_size;
}

// Lists the sessions from the day of `from` to the day of `to`, never beyond `now`. Past days
// count only if they are weekdays, but today counts even at a weekend. Today's session ends at
// `now` even when `to` is earlier, so callers that care must filter by `to` themselves.
std::vector<MarketModel::Session> MarketModel::sessions(SystemTime from, SystemTime to,
                                                        SystemTime now) const {
  std::vector<Session> out;
  const ftime::Date today = ftime::ist_date(now);
  ftime::Date d = ftime::ist_date(from);
  const ftime::Date last = ftime::ist_date(std::min(to, now));
  // A long request is answered for its last 400 days only.
  if (ftime::days_between(d, last) > 400) d = ftime::add_days(last, -400);
  for (; ftime::days_between(d, last) >= 0; d = ftime::add_days(d, 1)) {
    if (ftime::days_between(d, today) > 0) {
      if (ftime::is_weekday(d)) out.push_back({ist_at(d, 9, 15), ist_at(d, 15, 30)});
    } else {
      // The fake's market never closes: today runs from the opening bell (or midnight, before
      // it) until now.
      const SystemTime bell = ist_at(d, 9, 15);
      out.push_back({now >= bell ? bell : ist_at(d, 0, 0), now});
    }
  }
  return out;
}

// Builds one candle by sampling only the spot and then pricing the contract at its open, close,
// high and low. That is far cheaper than pricing an option at each sample, and works because a
// contract's value moves in one direction with the spot.
Candle MarketModel::sample(const MarketInstrument& row, SystemTime start, SystemTime end,
                           int stride) const {
  const std::int64_t a = millis(start);
  // Forces a span of at least one millisecond, so an empty period still gets one sample and
  // `until` cannot fall before the start.
  const std::int64_t b = std::max(millis(end), a + 1);
  double open = spot(row.underlying, start);
  double high = open;
  double low = open;
  double close = open;
  const std::int64_t step = kSlotMillis * stride;
  for (std::int64_t ms = a; ms < b; ms += step) {
    const double s = spot(row.underlying, at_millis(ms));
    high = std::max(high, s);
    low = std::min(low, s);
  }
  // The close is the last price before the end whatever the stride, so that a day closes where
  // its last minute does.
  const SystemTime until = at_millis(b - 1);
  close = spot(row.underlying, until);
  high = std::max(high, close);
  low = std::min(low, close);
  Candle c;
  c.time = start;
  c.open = value_at(row, open, start);
  c.close = value_at(row, close, until);
  // Both extremes are priced at the end of the period, while the open was priced at its start with
  // more time to expiry. The open can therefore lie outside them, which is why open and close take
  // part in the maximum and minimum below.
  const double at_high = value_at(row, high, until);
  const double at_low = value_at(row, low, until);
  // A put is worth most at the spot's low.
  c.high = std::max({at_high, at_low, c.open, c.close});
  c.low = std::min({at_high, at_low, c.open, c.close});
  c.oi = open_interest(row, until);
  if (row.segment != "INDICES") {
    const double per_second =
        0.002 * static_cast<double>(open_interest(row, start)) / static_cast<double>(row.lot_size);
    c.volume = static_cast<std::uint64_t>(std::chrono::duration<double>(end - start).count() *
                                          per_second) *
               row.lot_size;
  }
  return c;
}

// Gives the candles whose start lies between `from` and `to`, both included. An unknown token, a
// non-positive interval or a reversed range gives an empty list, not an error.
std::vector<Candle> MarketModel::candles(std::uint32_t token, int minutes, SystemTime from,
                                         SystemTime to, SystemTime now) const {
  std::vector<Candle> out;
  const MarketInstrument* row = find(token);
  if (!row || minutes <= 0 || from > to) return out;
  const auto step = std::chrono::minutes(minutes);
  // Long candles are sampled more thinly to bound the work: one slot in 240 for a day, one in 4
  // for 30 and 60 minutes, every slot up to 15 minutes. A day's high can thus be slightly inside
  // that of its minutes.
  const int stride = minutes >= 1440 ? 240 : minutes > 15 ? 4 : 1;
  for (const Session& s : sessions(from, to, now)) {
    if (minutes >= 1440) {
      const SystemTime day = ftime::start_of_day(ftime::ist_date(s.open), ftime::kIstOffset);
      // A day candle is matched by its midnight, not its opening bell, so a `from` of 10:00 on
      // Monday leaves Monday out.
      if (day < from || day > to) continue;
      Candle c = sample(*row, s.open, s.close, stride);
      c.time = day;
      out.push_back(c);
      continue;
    }
    // Candles stay aligned to the session's start, not to `from`: with 5 minutes and a `from` of
    // 09:17 the first is 09:20. The last is cut at the close, so a 60-minute series ends with one
    // from 15:15 to 15:30.
    for (SystemTime start = s.open; start < s.close; start += step) {
      if (start < from) continue;
      if (start > to) break;
      out.push_back(sample(*row, start, std::min(start + step, s.close), stride));
    }
  }
  return out;
}

MarketModel::DayRange MarketModel::spot_day(std::size_t u, SystemTime open, SystemTime now) const {
  // The whole minutes since the open are sampled once a minute and kept; the running minute is
  // added on each call.
  const std::int64_t a = millis(open);
  // Integer division drops the running minute: at 09:17:30 with a 09:15 open this is 09:17:00.
  const std::int64_t whole = a + (millis(now) - a) / 60'000 * 60'000;
  // This const method fills a cache that both the quote route and the runner thread reach, hence
  // the lock. The cache is per underlying, so all its options share one scan of the day.
  std::lock_guard lk(day_mu_);
  DayCache& c = day_cache_[u];
  // Starts again when the session's open has changed or when `now` lies before what is already
  // cached, since a maximum cannot be undone.
  if (c.open_ms != a || c.until_ms > whole) c = DayCache{a, a, {spot(u, open), 0, 0}};
  // Replaces the zero high and low of a fresh entry with the open; without it the low would stay
  // at 0.
  if (c.until_ms == a) c.range.high = c.range.low = c.range.open;
  for (; c.until_ms < whole; c.until_ms += 60'000) {
    for (std::int64_t ms = c.until_ms; ms < c.until_ms + 60'000; ms += 60 * kSlotMillis) {
      const double s = spot(u, at_millis(ms));
      c.range.high = std::max(c.range.high, s);
      c.range.low = std::min(c.range.low, s);
    }
  }
  // Works on a copy, so the price of the unfinished minute does not enter the cache.
  DayRange r = c.range;
  const double s = spot(u, now);
  r.high = std::max(r.high, s);
  r.low = std::min(r.low, s);
  return r;
}

std::optional<Candle> MarketModel::day_so_far(std::uint32_t token, SystemTime now) const {
  const MarketInstrument* row = find(token);
  if (!row) return std::nullopt;
  // Looks back five days so the previous session is found across a weekend: from a Monday it
  // reaches back to Wednesday. The last entry is always today.
  const auto day = sessions(now - std::chrono::hours(24 * 5), now, now);
  if (day.empty()) return std::nullopt;
  const DayRange spot_range = spot_day(row->underlying, day.back().open, now);
  Candle c;
  c.time = day.back().open;
  c.open = value_at(*row, spot_range.open, day.back().open);
  const double last = value_at(*row, spot(row->underlying, now), now);
  const double at_high = value_at(*row, spot_range.high, now);
  const double at_low = value_at(*row, spot_range.low, now);
  c.high = std::max({at_high, at_low, c.open, last});
  c.low = std::min({at_high, at_low, c.open, last});
  c.volume = volume(*row, now);
  // `close` is the previous session's close here.
  const SystemTime before = day.size() > 1 ? day[day.size() - 2].close : day.back().open;
  c.close = value_at(*row, spot(row->underlying, before), before);
  return c;
}

FullPacket MarketModel::full_packet(const MarketInstrument& row, SystemTime now) const {
  const std::uint32_t id = row.instrument_token;
  const double last = value_at(row, spot(row.underlying, now), now);
  const auto day = day_so_far(id, now).value_or(Candle{});
  // The hash of token and time slot stands in for randomness: packets built within one slot carry
  // the same quantities and depth sizes, and the next slot changes them.
  const std::uint64_t h = mix(id, static_cast<std::uint64_t>(millis(now) / kSlotMillis));
  FullPacket p;
  p.quote.token = id;
  p.quote.last_price = wire_price(last, id);
  p.quote.last_quantity = row.lot_size * static_cast<std::uint32_t>(1 + h % 5);
  // Not weighted by volume: simply the mean of open, high, low and last price.
  p.quote.average_price =
      wire_price(round_to((day.open + day.high + day.low + last) / 4, 0.05), id);
  p.quote.volume = static_cast<std::uint32_t>(day.volume);
  p.quote.total_buy = row.lot_size * static_cast<std::uint32_t>(200 + (h >> 8) % 800);
  p.quote.total_sell = row.lot_size * static_cast<std::uint32_t>(200 + (h >> 20) % 800);
  p.quote.open = wire_price(day.open, id);
  p.quote.high = wire_price(day.high, id);
  p.quote.low = wire_price(day.low, id);
  p.quote.close = wire_price(day.close, id);
  const auto ts = static_cast<std::uint32_t>(ftime::unix_seconds(now));
  p.last_trade_time = ts - static_cast<std::uint32_t>((h >> 32) % 2);
  const std::uint64_t oi = open_interest(row, now);
  p.oi = static_cast<std::uint32_t>(oi);
  // One fortieth, or 2.5%, either side of the current figure; not tracked over the day.
  p.oi_high = static_cast<std::uint32_t>(oi + oi / 40);
  p.oi_low = static_cast<std::uint32_t>(oi - oi / 40);
  p.exchange_timestamp = ts;
  for (std::size_t i = 0; i < 5; ++i) {
    const double gap = row.tick_size * static_cast<double>(i + 1);
    const auto qty = row.lot_size * static_cast<std::uint32_t>(1 + (mix(h, i) % 40));
    const auto orders = static_cast<std::uint16_t>(1 + mix(h, i + 10) % 12);
    // Bids at or below zero are left unset. At a last price of 0.10 with a tick of 0.05 only the
    // first level, 0.05, is filled.
    if (last - gap > 0) p.buy[i] = {qty, wire_price(last - gap, id), orders, 0};
    p.sell[i] = {row.lot_size * static_cast<std::uint32_t>(1 + (mix(h, i + 20) % 40)),
                 wire_price(last + gap, id), orders, 0};
  }
  return p;
}

IndexFullPacket MarketModel::index_packet(const MarketInstrument& row, SystemTime now) const {
  const std::uint32_t id = row.instrument_token;
  const double last = spot(row.underlying, now);
  const auto day = day_so_far(id, now).value_or(Candle{});
  IndexFullPacket p;
  p.quote.token = id;
  p.quote.last_price = wire_price(last, id);
  p.quote.high = wire_price(day.high, id);
  p.quote.low = wire_price(day.low, id);
  p.quote.open = wire_price(day.open, id);
  p.quote.close = wire_price(day.close, id);
  // The move since the previous session's close in hundredths of a point: from 24000 to 24010.50
  // gives 1050.
  p.quote.change = static_cast<std::int32_t>(std::llround((last - day.close) * 100));
  p.exchange_timestamp = static_cast<std::uint32_t>(ftime::unix_seconds(now));
  return p;
}

std::string MarketModel::quote_json(const MarketInstrument& row, SystemTime now) const {
  const double last = value_at(row, spot(row.underlying, now), now);
  const auto day = day_so_far(row.instrument_token, now).value_or(Candle{});
  // Built for index rows too, but their quantity, interest and depth fields are then written as 0.
  const FullPacket p = full_packet(row, now);
  const bool index = row.segment == "INDICES";
  ojson q = ojson::object();
  q["instrument_token"] = row.instrument_token;
  q["timestamp"] = kite_time(now);
  q["last_trade_time"] = kite_time(now);
  q["last_price"] = last;
  q["last_quantity"] = index ? 0 : p.quote.last_quantity;
  q["buy_quantity"] = index ? 0 : p.quote.total_buy;
  q["sell_quantity"] = index ? 0 : p.quote.total_sell;
  q["volume"] = day.volume;
  q["average_price"] = index ? 0.0 : round_to((day.open + day.high + day.low + last) / 4, 0.05);
  q["oi"] = index ? 0 : p.oi;
  q["oi_day_high"] = index ? 0 : p.oi_high;
  q["oi_day_low"] = index ? 0 : p.oi_low;
  q["net_change"] = round_to(last - day.close, 0.01);
  // The limits follow the larger of previous close and last price, so the last price lies below
  // the upper one. A band of 100 gives 50 and 155; the added 5 leaves cheap options room, and the
  // lower limit does not go under 0.05.
  const double band = std::max(day.close, last);
  q["lower_circuit_limit"] = index ? 0.0 : std::max(round_to(band * 0.5, 0.05), 0.05);
  q["upper_circuit_limit"] = index ? 0.0 : round_to(band * 1.5 + 5, 0.05);
  q["ohlc"] = {{"open", day.open}, {"high", day.high}, {"low", day.low}, {"close", day.close}};
  ojson buy = ojson::array();
  ojson sell = ojson::array();
  // Turns wire prices back into rupees by the ratio of the two last prices, without knowing the
  // segment's factor. If 120.50 travels as 12050, the ratio is 0.01 and a bid of 12045 reads
  // 120.45. The floor of 1 avoids dividing by zero.
  const double scale = last > 0 ? last / std::max<double>(p.quote.last_price, 1) : 0.0;
  for (std::size_t i = 0; i < 5; ++i) {
    auto side = [&](const WireDepth& w) {
      ojson e = ojson::object();
      e["price"] = index ? 0.0 : round_to(w.price * scale, 0.05);
      e["quantity"] = index ? 0 : w.quantity;
      e["orders"] = index ? 0 : w.orders;
      return e;
    };
    buy.push_back(side(p.buy[i]));
    sell.push_back(side(p.sell[i]));
  }
  q["depth"] = {{"buy", buy}, {"sell", sell}};
  return foundation::json::write(q);
}

// --- the live market

struct FakeMarket::State {
  // Neither pointer is owned. Both objects must outlive this one, since the runner uses them and
  // the destructor still calls kite after joining it.
  FakeKite* kite = nullptr;
  FakeTicker* ticker = nullptr;
  FakeMarketOptions options;
  // Shared with the routes it serves on the fake, which outlive this object.
  std::shared_ptr<const MarketModel> model;

  // Guards `stopping` and `pending`. It is not recursive and order_changed takes it, so it must
  // not be held while calling kite, which may report the change straight back.
  std::mutex mu;
  std::condition_variable wake;
  bool stopping = false;
  // Open orders to fill once their time has come and they are marketable.
  std::map<std::string, SystemTime> pending;
  std::thread runner;

  void order_changed(const std::string& record_json);
  void fill_due(SystemTime now);
  void stream(SystemTime now);
  void run();
};

namespace {

// Kite's postback: the order record with the user and what is left to fill.
nlohmann::json postback_of(const ojson& record) {
  // Goes through text because the record keeps its key order and the postback is the plain JSON
  // type.
  nlohmann::json out = nlohmann::json::parse(foundation::json::write(record), nullptr, false);
  if (!out.is_object()) return out;
  out["user_id"] = record.value("placed_by", std::string());
  out["unfilled_quantity"] = record.value("pending_quantity", std::int64_t{0});
  out["app_id"] = 0;
  return out;
}

}  // namespace

// The order listener. Every readable change is pushed to the ticker; after that only an OPEN order
// stays in `pending`, and any other status takes it out. A record that does not parse is ignored.
void FakeMarket::State::order_changed(const std::string& record_json) {
  auto record = foundation::json::parse_ordered(record_json);
  if (!record || !record->is_object()) return;
  ticker->send_order_postback(postback_of(*record));
  const std::string id = record->value("order_id", std::string());
  const std::string status = record->value("status", std::string());
  std::lock_guard lk(mu);
  if (status == "OPEN") {
    // A modified order waits as long as a new one.
    pending.insert_or_assign(id, std::chrono::system_clock::now() + options.fill_delay);
  } else {
    pending.erase(id);
  }
  // Lets the runner make a pass now instead of sleeping out its period. An order whose delay is
  // not over yet waits for a later pass.
  wake.notify_all();
}

// Copies the due ids under the lock and then works without it, because changing an order's status
// can lead back into order_changed.
void FakeMarket::State::fill_due(SystemTime now) {
  std::vector<std::string> due;
  {
    std::lock_guard lk(mu);
    for (const auto& [id, at] : pending) {
      if (at <= now) due.push_back(id);
    }
  }
  for (const auto& id : due) {
    auto record = foundation::json::parse_ordered(kite->order_record(id));
    // Read afresh, since the order may have been cancelled or filled after its id was copied; such
    // an order is just dropped from the list.
    if (!record || !record->is_object() || record->value("status", std::string()) != "OPEN") {
      std::lock_guard lk(mu);
      pending.erase(id);
      continue;
    }
    const ojson& o = *record;
    const MarketInstrument* row =
        model->find(o.value("exchange", std::string()), o.value("tradingsymbol", std::string()));
    if (!row) {
      kite->set_order_status(id, "REJECTED", 0, 0.0,
                             "Instrument not found in the exchange's list.");
      continue;
    }
    // Safe to dereference: the row was just found in the same model, so its token has a price.
    const double last = *model->price(row->instrument_token, now);
    const std::string type = o.value("order_type", std::string());
    const bool buy = o.value("transaction_type", std::string()) == "BUY";
    const double limit = o.value("price", 0.0);
    // Other order types are neither filled nor rejected; they stay pending until their status or
    // type changes.
    if (type != "MARKET" && type != "LIMIT") continue;
    if (!marketable(type == "MARKET", buy, limit, last))
      continue;  // stays pending: a later price may reach it
    // Fills the whole quantity at the last price, not at the limit: a buy limited to 100 fills at
    // 98 when that is the price. The entry in `pending` is not erased here; order_changed does
    // that, or the status check above on the next pass.
    kite->set_order_status(id, "COMPLETE", o.value("quantity", std::int64_t{0}), last);
  }
}

// Makes one packet per subscribed token, all for the same moment. The mode is not used here: rows
// are built as full packets in any case. Tokens the model does not list are skipped.
void FakeMarket::State::stream(SystemTime now) {
  std::vector<FullPacket> instruments;
  std::vector<IndexFullPacket> indices;
  for (const auto& [token, mode] : ticker->subscriptions()) {
    const MarketInstrument* row = model->find(token);
    if (!row) continue;
    if (row->segment == "INDICES") {
      indices.push_back(model->index_packet(*row, now));
    } else {
      instruments.push_back(model->full_packet(*row, now));
    }
  }
  if (!instruments.empty() || !indices.empty()) ticker->stream(instruments, indices);
}

// Holds the lock except while sleeping and during a pass. A stop requested in mid-pass is seen by
// the loop condition before the next sleep, and an early or spurious wake merely causes an extra
// pass.
void FakeMarket::State::run() {
  std::unique_lock lk(mu);
  while (!stopping) {
    wake.wait_for(lk, options.tick_period);
    if (stopping) break;
    lk.unlock();
    const SystemTime now = std::chrono::system_clock::now();
    // Fills come before ticks but use the same `now`, so an order's fill price is the price
    // streamed in that pass.
    fill_due(now);
    stream(now);
    lk.lock();
  }
}

namespace {

// Gives 0 for an unknown name, for which candles() returns nothing. The names must match the list
// the constructor registers routes for; 1440 is what marks a day candle.
int interval_minutes(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kIntervals[] = {
      {"minute", 1},    {"3minute", 3},   {"5minute", 5},   {"10minute", 10},
      {"15minute", 15}, {"30minute", 30}, {"60minute", 60}, {"day", 1440}};
  for (const auto& [n, m] : kIntervals) {
    if (n == name) return m;
  }
  return 0;
}

// The text carries no offset and is read as Indian time; empty when it does not match the pattern.
std::optional<SystemTime> query_time(std::string_view text) {
  auto parsed = ftime::parse_pattern(text, "%Y-%m-%d %H:%M:%S");
  if (!parsed) return std::nullopt;
  auto t = ftime::to_instant(parsed->civil, ftime::kIstOffset);
  if (!t) return std::nullopt;
  return *t;
}

FakeReply envelope(const ojson& data) {
  ojson body = ojson::object();
  body["status"] = "success";
  body["data"] = data;
  return FakeReply::json(foundation::json::write(body));
}

FakeReply input_error(std::string_view message) {
  ojson body = ojson::object();
  body["status"] = "error";
  body["message"] = message;
  body["data"] = nullptr;
  body["error_type"] = "InputException";
  return FakeReply::json(foundation::json::write(body), 400);
}

}  // namespace

FakeMarket::FakeMarket(FakeKite& kite, FakeTicker& ticker, FakeMarketOptions options)
    : s_(std::make_shared<State>()) {
  s_->kite = &kite;
  s_->ticker = &ticker;
  s_->options = options;
  // The instrument list is fixed at this moment: expiries do not roll on if the program runs past
  // one.
  s_->model = std::make_shared<const MarketModel>(std::chrono::system_clock::now());
  // The routes and the price source hold this copy rather than the State, so they keep working
  // after the FakeMarket is gone.
  const std::shared_ptr<const MarketModel> model = s_->model;

  kite.set_instruments_csv(model->csv());
  kite.derive_positions_from_fills();
  kite.derive_trades_from_fills();
  kite.set_price_source([model](std::uint32_t token) {
    return model->price(token, std::chrono::system_clock::now());
  });
  // A weak pointer, so the listener does not keep the State alive and does nothing once it has
  // gone.
  std::weak_ptr<State> weak = s_;
  kite.set_order_listener([weak](const std::string& record) {
    if (auto s = weak.lock()) s->order_changed(record);
  });

  kite.serve_authorised("GET", "/quote", [model](const foundation::net::Request& req) {
    // Taken once, so all instruments in one answer are priced at the same moment.
    const auto now = std::chrono::system_clock::now();
    ojson data = ojson::object();
    for (const auto& [k, v] : foundation::net::parse_query(req.query().value_or(""))) {
      if (k != "i") continue;
      const auto colon = v.find(':');
      // A key without a colon, or one naming no listed instrument, is left out of the answer
      // instead of failing the request.
      if (colon == std::string::npos) continue;
      const MarketInstrument* row = model->find(v.substr(0, colon), v.substr(colon + 1));
      if (!row) continue;
      auto q = foundation::json::parse_ordered(model->quote_json(*row, now));
      if (q) data[v] = std::move(*q);
    }
    return envelope(data);
  });

  // Registers one fixed path for each row and interval: 422 rows x 8 intervals = 3376 routes. A
  // token outside the list therefore has no candle route at all.
  for (const auto& row : model->instruments()) {
    for (std::string_view interval :
         {"minute", "3minute", "5minute", "10minute", "15minute", "30minute", "60minute", "day"}) {
      const std::string path = "/instruments/historical/" + std::to_string(row.instrument_token) +
                               "/" + std::string(interval);
      const int minutes = interval_minutes(interval);
      const std::uint32_t token = row.instrument_token;
      kite.serve_authorised(
          "GET", path, [model, token, minutes](const foundation::net::Request& req) {
            std::optional<SystemTime> from, to;
            bool with_oi = false;
            for (const auto& [k, v] : foundation::net::parse_query(req.query().value_or(""))) {
              if (k == "from") from = query_time(v);
              if (k == "to") to = query_time(v);
              if (k == "oi") with_oi = v == "1";
            }
            // A missing, unreadable or reversed range is refused here, whereas candles() would
            // return an empty list for a reversed one.
            if (!from || !to || *from > *to) return input_error("Invalid `from` or `to` date.");
            ojson candles = ojson::array();
            for (const Candle& c :
                 model->candles(token, minutes, *from, *to, std::chrono::system_clock::now())) {
              ojson row =
                  ojson::array({candle_time(c.time), c.open, c.high, c.low, c.close, c.volume});
              if (with_oi) row.push_back(c.oi);
              candles.push_back(std::move(row));
            }
            ojson data = ojson::object();
            data["candles"] = std::move(candles);
            return envelope(data);
          });
    }
  }

  // Started last, when the model and the hooks are in place. The raw pointer is enough because the
  // destructor joins the thread before releasing the State.
  s_->runner = std::thread([s = s_.get()] { s->run(); });
}

FakeMarket::~FakeMarket() {
  {
    // Set under the lock so the runner cannot check the flag, miss the change and then sleep
    // through the notification. The lock must be released before the join, since the runner needs
    // it to leave its wait.
    std::lock_guard lk(s_->mu);
    s_->stopping = true;
  }
  s_->wake.notify_all();
  s_->runner.join();
  // The hooks are cleared only after the join, so a last fill by the runner still reaches the
  // listener and its postback goes out.
  s_->kite->set_order_listener({});
  s_->kite->set_price_source({});
}

const MarketModel& FakeMarket::model() const {
  return *s_->model;
}

}  // namespace testing::fakes::kite
