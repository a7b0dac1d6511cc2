#include "testing/fakes/kite/fake_market.h"

#include "testing/fakes/kite/fake_kite.h"
#include "testing/fakes/kite/fake_ticker.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <numbers>
#include <thread>
#include <unordered_map>

namespace testing::fakes::kite {

namespace ftime = foundation::time;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr double kSecondsPerYear = 31'536'000.0;
constexpr std::int64_t kSlotMillis = 250;  // the jitter's step: a new price every tick
constexpr std::uint32_t kFirstDerivativeToken = 35000;

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}
std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  return mix(a ^ mix(b));
}
// A uniform number in [0, 1) from a hash.
double unit(std::uint64_t h) {
  return static_cast<double>(h >> 11) * 0x1.0p-53;
}

std::int64_t millis(SystemTime t) {
  return ftime::unix_millis(t);
}
SystemTime at_millis(std::int64_t ms) {
  return ftime::from_unix_millis(ms);
}

// A time of an Indian calendar day.
SystemTime ist_at(ftime::Date d, int hour, int minute) {
  return ftime::start_of_day(d, ftime::kIstOffset) + std::chrono::hours(hour) +
         std::chrono::minutes(minute);
}

double round_to(double v, double step) {
  const double r = std::round(v / step) * step;
  return std::round(r * 100.0) / 100.0;  // no 24000.000000004 on the wire
}

// One wave of an index's wander: its period and its share of the spot.
struct Wave {
  std::int64_t period_ms;
  double amplitude;
};
constexpr std::array<Wave, 7> kWaves{{{300'000, 0.0004},
                                      {1'100'000, 0.0007},
                                      {3'700'000, 0.0013},
                                      {13'000'000, 0.0020},
                                      {50'000'000, 0.0030},
                                      {190'000'000, 0.0045},
                                      {700'000'000, 0.0050}}};
constexpr double kJitter = 0.00006;

double normal_cdf(double x) {
  return 0.5 * std::erfc(-x / std::numbers::sqrt2);
}

double black_scholes(double s, double k, double t, double r, double sigma, bool put) {
  if (!(t > 0) || !(sigma > 0)) return std::max(put ? k - s : s - k, 0.0);
  const double sq = sigma * std::sqrt(t);
  const double d1 = (std::log(s / k) + (r + 0.5 * sigma * sigma) * t) / sq;
  const double d2 = d1 - sq;
  const double disc = k * std::exp(-r * t);
  if (put) return disc * normal_cdf(-d2) - s * normal_cdf(-d1);
  return s * normal_cdf(d1) - disc * normal_cdf(d2);
}

// "NIFTY26D2224000CE" for a weekly expiry, "NIFTY26DEC24000CE" for the month's last one.
std::string contract_symbol(std::string_view name, ftime::Date expiry, bool monthly,
                            std::string_view tail) {
  static constexpr std::string_view kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                 "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  static constexpr char kMonthDigit[] = "123456789OND";
  char head[32];
  const int yy = static_cast<int>(expiry.year % 100);
  if (monthly) {
    std::snprintf(head, sizeof head, "%02d%s", yy, std::string(kMonths[expiry.month - 1]).c_str());
  } else {
    std::snprintf(head, sizeof head, "%02d%c%02u", yy, kMonthDigit[expiry.month - 1], expiry.day);
  }
  return std::string(name) + head + std::string(tail);
}

bool last_tuesday_of_month(ftime::Date d) {
  return ftime::weekday(d) == std::chrono::Tuesday && ftime::add_days(d, 7).month != d.month;
}

std::string number_text(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  std::string s = buf;
  while (s.size() > 3 && s.back() == '0' && s[s.size() - 2] != '.') s.pop_back();
  return s;
}

}  // namespace

// --- the model

struct MarketModel::Underlying {
  std::string name;    // canonical: NIFTY, BANKNIFTY, ...
  double base = 0;     // the level it wanders around
  double scale = 1.0;  // how far it wanders, relative to the indices'
  double volatility = 0.12;
  std::array<double, kWaves.size()> phases{};
  std::uint64_t seed = 0;
};

MarketModel::MarketModel(SystemTime today) {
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
    u.scale = x.scale;
    u.volatility = x.volatility;
    u.seed = mix(0x6d61726b6574ULL, i);
    for (std::size_t w = 0; w < kWaves.size(); ++w) {
      u.phases[w] = 2 * std::numbers::pi * unit(mix(u.seed, w));
    }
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
  if (today >= ist_at(start, 15, 30)) start = ftime::add_days(start, 1);
  std::vector<ftime::Date> tuesdays;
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
    const std::vector<ftime::Date>* expiries;
    double centre;
    double step;
    std::uint32_t lot;
  };
  const Chain chains[] = {{0, &nifty_weeks, 24000.0, 50.0, 75}, {1, &months, 52000.0, 100.0, 35}};
  for (const Chain& c : chains) {
    for (const auto& expiry : *c.expiries) {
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
  for (const Chain& c : chains) {
    for (const auto& expiry : months) {
      add(c.underlying, contract_symbol(underlyings_[c.underlying].name, expiry, true, "FUT"),
          expiry, 0.0, c.lot, "FUT");
    }
  }
  for (std::size_t i = 0; i < rows_.size(); ++i) by_token_.emplace(rows_[i].instrument_token, i);
}

MarketModel::~MarketModel() = default;

const MarketInstrument* MarketModel::find(std::uint32_t token) const {
  const auto it = by_token_.find(token);
  return it == by_token_.end() ? nullptr : &rows_[it->second];
}

const MarketInstrument* MarketModel::find(std::string_view exchange,
                                          std::string_view tradingsymbol) const {
  for (const auto& r : rows_) {
    if (r.exchange == exchange && r.tradingsymbol == tradingsymbol) return &r;
  }
  return nullptr;
}

std::string MarketModel::csv() const {
  const SystemTime now = std::chrono::system_clock::now();
  std::string out =
      "instrument_token,exchange_token,tradingsymbol,name,last_price,expiry,strike,tick_size,"
      "lot_size,instrument_type,segment,exchange\n";
  for (const auto& r : rows_) {
    const bool index = r.segment == "INDICES";
    char line[320];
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
  const Underlying& u = underlyings_.at(ui);
  const std::int64_t ms = millis(t);
  double x = 0;
  for (std::size_t w = 0; w < kWaves.size(); ++w) {
    const double cycle = static_cast<double>(((ms % kWaves[w].period_ms) + kWaves[w].period_ms) %
                                             kWaves[w].period_ms) /
                         static_cast<double>(kWaves[w].period_ms);
    x += kWaves[w].amplitude * std::sin(2 * std::numbers::pi * cycle + u.phases[w]);
  }
  const auto slot = static_cast<std::uint64_t>(ms / kSlotMillis);
  x += kJitter * (2 * unit(mix(u.seed, slot)) - 1);
  return round_to(u.base * std::exp(u.scale * x), 0.05);
}

double MarketModel::volatility(const MarketInstrument& row, double s, SystemTime t) const {
  const Underlying& u = underlyings_.at(row.underlying);
  const double cycle = static_cast<double>(millis(t) % 7'200'000) / 7'200'000.0;
  const double level = u.volatility * (1 + 0.05 * std::sin(2 * std::numbers::pi * cycle));
  const double m = std::log(row.strike / s);
  return std::clamp(level * (1 - 1.5 * m + 30 * m * m), 0.05, 1.5);
}

double MarketModel::value_at(const MarketInstrument& row, double s, SystemTime t) const {
  if (row.segment == "INDICES") return s;
  const auto expiry = ftime::parse_date(row.expiry);
  const double left =
      expiry ? std::chrono::duration<double>(ist_at(*expiry, 15, 30) - t).count() : 0.0;
  const double years = std::max(left, 0.0) / kSecondsPerYear;
  if (row.instrument_type == "FUT") return round_to(s * std::exp(kMarketRate * years), 0.05);
  const double v = black_scholes(s, row.strike, years, kMarketRate, volatility(row, s, t),
                                 row.instrument_type == "PE");
  if (!(years > 0)) return round_to(v, 0.05);
  return std::max(round_to(v, 0.05), 0.05);
}

std::optional<double> MarketModel::price(std::uint32_t token, SystemTime t) const {
  const MarketInstrument* row = find(token);
  if (!row) return std::nullopt;
  return value_at(*row, spot(row->underlying, t), t);
}

std::uint64_t MarketModel::open_interest(const MarketInstrument& row, SystemTime t) const {
  if (row.segment == "INDICES") return 0;
  const Underlying& u = underlyings_.at(row.underlying);
  double lots;
  if (row.instrument_type == "FUT") {
    lots = 150000;
  } else {
    const double step = u.name == "NIFTY" ? 50.0 : 100.0;
    const double d = (row.strike - u.base) / (8 * step);
    lots = 30000 * std::exp(-d * d);
    if (std::fmod(row.strike, 10 * step) == 0) lots *= 1.8;
    const bool call = row.instrument_type == "CE";
    if ((call && row.strike > u.base) || (!call && row.strike < u.base)) lots *= 1.5;
    lots += 200;
  }
  const std::uint64_t h = mix(row.instrument_token);
  const double period = 1'200'000.0 + 2'400'000.0 * unit(h);
  const double cycle = std::fmod(static_cast<double>(millis(t)), period) / period;
  lots *= 1 + 0.06 * std::sin(2 * std::numbers::pi * cycle + 6.28 * unit(mix(h, 1)));
  return static_cast<std::uint64_t>(std::llround(lots)) * row.lot_size;
}

std::uint64_t MarketModel::volume(const MarketInstrument& row, SystemTime t) const {
  if (row.segment == "INDICES") return 0;
  const auto day = sessions(t, t, t);
  if (day.empty()) return 0;
  const double elapsed = std::chrono::duration<double>(t - day.back().open).count();
  const double per_second = 0.002 * static_cast<double>(open_interest(row, day.back().open)) /
                            static_cast<double>(row.lot_size);
  return static_cast<std::uint64_t>(std::max(elapsed, 0.0) * per_second) * row.lot_size;
}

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

MarketModel::DayRange MarketModel::spot_day(std::size_t u, SystemTime open, SystemTime now) const {
  // The whole minutes since the open are sampled once a minute and kept; the running minute is
  // added on each call.
  const std::int64_t a = millis(open);
  const std::int64_t whole = a + (millis(now) - a) / 60'000 * 60'000;
  std::lock_guard lk(day_mu_);
  DayCache& c = day_cache_[u];
  if (c.open_ms != a || c.until_ms > whole) c = DayCache{a, a, {spot(u, open), 0, 0}};
  if (c.until_ms == a) c.range.high = c.range.low = c.range.open;
  for (; c.until_ms < whole; c.until_ms += 60'000) {
    for (std::int64_t ms = c.until_ms; ms < c.until_ms + 60'000; ms += 60 * kSlotMillis) {
      const double s = spot(u, at_millis(ms));
      c.range.high = std::max(c.range.high, s);
      c.range.low = std::min(c.range.low, s);
    }
  }
  DayRange r = c.range;
  const double s = spot(u, now);
  r.high = std::max(r.high, s);
  r.low = std::min(r.low, s);
  return r;
}

std::optional<Candle> MarketModel::day_so_far(std::uint32_t token, SystemTime now) const {
  const MarketInstrument* row = find(token);
  if (!row) return std::nullopt;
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
  const std::uint64_t h = mix(id, static_cast<std::uint64_t>(millis(now) / kSlotMillis));
  FullPacket p;
  p.quote.token = id;
  p.quote.last_price = wire_price(last, id);
  p.quote.last_quantity = row.lot_size * static_cast<std::uint32_t>(1 + h % 5);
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
  p.oi_high = static_cast<std::uint32_t>(oi + oi / 40);
  p.oi_low = static_cast<std::uint32_t>(oi - oi / 40);
  p.exchange_timestamp = ts;
  for (std::size_t i = 0; i < 5; ++i) {
    const double gap = row.tick_size * static_cast<double>(i + 1);
    const auto qty = row.lot_size * static_cast<std::uint32_t>(1 + (mix(h, i) % 40));
    const auto orders = static_cast<std::uint16_t>(1 + mix(h, i + 10) % 12);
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
  p.quote.change = static_cast<std::int32_t>(std::llround((last - day.close) * 100));
  p.exchange_timestamp = static_cast<std::uint32_t>(ftime::unix_seconds(now));
  return p;
}

// --- the live market

struct FakeMarket::State {
  FakeKite* kite = nullptr;
  FakeTicker* ticker = nullptr;
  FakeMarketOptions options;
  std::unique_ptr<const MarketModel> model;

  std::mutex mu;
  std::condition_variable wake;
  bool stopping = false;
  std::thread runner;

  void stream(SystemTime now);
  void run();
};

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

void FakeMarket::State::run() {
  std::unique_lock lk(mu);
  while (!stopping) {
    wake.wait_for(lk, options.tick_period);
    if (stopping) break;
    lk.unlock();
    const SystemTime now = std::chrono::system_clock::now();
    stream(now);
    lk.lock();
  }
}

FakeMarket::FakeMarket(FakeKite& kite, FakeTicker& ticker, FakeMarketOptions options)
    : s_(std::make_shared<State>()) {
  s_->kite = &kite;
  s_->ticker = &ticker;
  s_->options = options;
  s_->model = std::make_unique<const MarketModel>(std::chrono::system_clock::now());
  const MarketModel* model = s_->model.get();

  kite.set_instruments_csv(model->csv());

  s_->runner = std::thread([s = s_.get()] { s->run(); });
}

FakeMarket::~FakeMarket() {
  {
    std::lock_guard lk(s_->mu);
    s_->stopping = true;
  }
  s_->wake.notify_all();
  s_->runner.join();
}

const MarketModel& FakeMarket::model() const {
  return *s_->model;
}

}  // namespace testing::fakes::kite
