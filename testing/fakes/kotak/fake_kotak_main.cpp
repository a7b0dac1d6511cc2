// fake-kotak: the fake Kotak Neo trade API as a program of its own, for tests that drive the
// real program from outside (the browser tests) and for trying the terminal. One loopback port
// carries the login origin and the REST surface for the fake's default account (consumer key
// "ck-test-0001", mobile "+919999900000", client code YX1AB, MPIN 123456, TOTP key
// "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ"), the market feed at /betafeed and the order feed at
// /realtime, which the MPIN validation names as `feedUrl` and `rtUrl`. The scrip master lists
// the published nse_cm sample and a generated nse_fo file (NIFTY, BANKNIFTY and MIDCPNIFTY
// options and futures and one stock's, expiring next year), served from a file server of its own.
// The account's other replies (trades, holdings, limits, margin) are Kotak's published samples.
//
// Once a second the market feed sends each authenticated session one binary message: an index
// frame for every spot index it subscribed ("Nifty 50", ...) and a market-picture frame for every
// index option and future it subscribed, priced from a small random walk of the spots. The order
// feed acknowledges the handshake of the session its login issued.
//
// It places like a broker: every accepted placement gets a fresh order number and enters the
// order book; within a second a market order fills whole at the moving price, and so does a
// limit order once the price reaches it (others rest); an order for a contract it does not price
// is rejected. Each fill is reported on the order feed (the order, then its position) and the
// position book holds what the fills made. The books start with Kotak's published samples moved
// onto listed contracts: an open NIFTY call bid at 0.05 and a long lot of NIFTY's first future.
// With --published-place every placement is instead answered with Kotak's published sample
// reply, which carries no order number, and books nothing.
//
// It prints its base URL ("http://127.0.0.1:<port>") as the first line on stdout and runs until
// SIGTERM, SIGINT or SIGHUP arrives or its standard input is closed, so that it ends with the
// test that started it even when the test dies.
//
// Control routes on the same port:
//   GET  /_fake/status            {"order_feed_acknowledged", "order_reports",
//   "sfeed_authenticated",
//                                 "sfeed_sessions", "subscriptions": ["nse_cm|nifty 50",
//                                 "nse_fo|35001", ..]}: what the fake has seen, as of the last
//                                 second (subscriptions in lower case);
//   GET  /_fake/orders            [<jData>, ..]: every order placement the fake was sent, in
//                                 arrival order;
//   POST /_fake/order_feed/order  within a second, the published order report to every
//                                 acknowledged order-feed session ("order_reports" counts the
//                                 sessions that took one); answers {"requested": <so far>}.
//   POST /_fake/order_feed/drop   tears every order-feed session down without a close frame (the
//                                 back end reconnects); answers {"dropped": true}.
//   POST /_fake/sfeed/drop        the same for every market-feed session.
//   POST /_fake/feeds/down        both feeds drop every session and answer every upgrade with
//                                 503 (an outage); POST /_fake/feeds/up accepts them again;
//                                 both answer {"feeds": "down"|"up"}.
//   POST /_fake/sfeed/ticks       body [{"token":N,"last_price":P},..] with listed contracts'
//                                 tokens: one binary message of a market-picture frame per
//                                 entry to every authenticated market-feed session at once;
//                                 answers {"sessions": <how many took it>}.
//   POST /_fake/place?reply=published  placements answered as with --published-place from now
//                                 on; ?reply=refused refused in Kotak's envelope with "Order
//                                 price is outside the day's price band"; ?reply=booked books
//                                 them again; answers {"reply": "published"|"refused"|"booked"}.
//   POST /_fake/faults            body {"path":P,"drop":"before"|"after"}: the next POST of the
//                                 trading path P has its connection closed without an answer,
//                                 before it takes effect in the book or after (an order Kotak
//                                 placed whose reply was lost); answers {}.
//   POST /_fake/cancellations     body {"confirm_after_ms":D}: from now on a cancellation is
//                                 taken at once but takes effect D ms later, when the cancelled
//                                 order is reported on the order feed; 0 at once again.
//   POST /_fake/orders/report     body {"nOrdNo":N,<key>:<value>,..}: the booked order N takes
//                                 the other keys' values (a part fill, a rejection for margin)
//                                 and is reported on the order feed; 400 for an unknown order.
//   GET  /_fake/requests          {"now_ms":T,"placements":[{"at_ms":T,"jdata":J},..],
//                                 "cancellations":[{"order_id","asked_ms","effective_ms"},..]}:
//                                 when each placement reached the fake and each cancellation was
//                                 taken and took effect (null while unconfirmed), in ms of the
//                                 steady clock.
#include "foundation/src/json/json.h"
#include "testing/fakes/fake_controls.h"
#include "testing/fakes/fake_program.h"
#include "testing/fakes/kotak/fake_kotak.h"
#include "testing/fakes/kotak/fake_kotak_history.h"
#include "testing/fakes/kotak/fake_kotak_quotes.h"
#include "testing/fakes/kotak/fake_kotak_trading.h"
#include "testing/fakes/kotak/fake_order_feed.h"
#include "testing/fakes/kotak/fake_scrip_master.h"
#include "testing/fakes/kotak/fake_sfeed.h"
#include "testing/fakes/kotak/sfeed_frames.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace kotak = testing::fakes::kotak;
namespace sfeed = testing::fakes::kotak::sfeed;
using nlohmann::json;
using testing::fakes::FakeReply;

struct Index {
  std::string name;  // the feed's display name
  std::uint8_t segment;
  std::uint32_t token;
  double spot;
};

// The spot indices the back end subscribes, near the strikes of the generated options.
std::vector<Index> indices() {
  return {{"Nifty 50", 1, 26000, 22775.0},
          {"Nifty Bank", 1, 26001, 49550.0},
          {"Nifty Fin Service", 1, 26034, 23775.0},
          {"NIFTY MID SELECT", 1, 26121, 12390.0},
          {"INDIA VIX", 1, 26002, 13.4},
          {"Nifty Next 50", 1, 26054, 61250.0},
          {"SENSEX", 5, 26065, 75550.0},
          {"BANKEX", 5, 26118, 55550.0}};
}

// An option or a future of the generated nse_fo file.
struct Contract {
  std::string underlying;
  double strike = 0;
  std::string kind;         // CE, PE or XX (a future)
  std::int64_t expiry = 0;  // Unix seconds
  std::string symbol;       // the trading symbol
  std::string instrument_type;
  std::uint32_t lot = 1;
  bool future() const { return kind == "XX"; }
};

std::vector<std::string> split(const std::string& line, char by) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto at = line.find(by, start);
    out.push_back(line.substr(start, at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

template <class T>
T number(const std::string& text) {
  T v{};
  (void)std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

// Kotak counts nse_fo expiries from 1980-01-01 IST.
constexpr std::int64_t kIndianEpochOffset = 315511200;

// The contracts of a generated nse_fo scrip-master file by token.
std::map<std::uint32_t, Contract> contracts_of(const std::string& csv) {
  std::map<std::uint32_t, Contract> out;
  const auto lines = split(csv, '\n');
  const auto header = split(lines.front(), ',');
  auto col = [&](std::string_view name) {
    return std::size_t(std::find(header.begin(), header.end(), name) - header.begin());
  };
  const auto c_token = col("pSymbol"), c_name = col("pSymbolName"), c_opt = col("pOptionType"),
             c_strike = col("dStrikePrice;"), c_expiry = col("lExpiryDate "),
             c_symbol = col("pTrdSymbol"), c_type = col("pInstType"), c_lot = col("lLotSize");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto f = split(lines[i], ',');
    if (f.size() < header.size() || (f[c_opt] != "CE" && f[c_opt] != "PE" && f[c_opt] != "XX")) {
      continue;
    }
    out[number<std::uint32_t>(f[c_token])] = {
        f[c_name],
        f[c_opt] == "XX" ? 0.0 : number<double>(f[c_strike]) / 100.0,
        f[c_opt],
        number<std::int64_t>(f[c_expiry]) + kIndianEpochOffset,
        f[c_symbol],
        f[c_type],
        std::max<std::uint32_t>(1, number<std::uint32_t>(f[c_lot]))};
  }
  return out;
}

double normal_cdf(double x) {
  return 0.5 * std::erfc(-x / std::sqrt(2.0));
}

// Black-Scholes at 14% volatility and no rate: prices that move with the spot as options do; a
// future is worth the spot.
double contract_price(const Contract& o, double spot, std::int64_t now) {
  if (o.future()) return std::round(spot * 20) / 20;
  const double years = double(o.expiry - now) / (365.0 * 86400);
  const double vol = 0.14 * std::sqrt(std::max(years, 1.0 / 365));
  const double d1 = (std::log(spot / o.strike) + vol * vol / 2) / vol;
  const double d2 = d1 - vol;
  const double call = spot * normal_cdf(d1) - o.strike * normal_cdf(d2);
  return std::max(0.05, o.kind == "CE" ? call : call - spot + o.strike);
}

std::uint32_t paise(double rupees) {
  return std::uint32_t(std::llround(rupees * 100));
}

// The scrips and spot indices the feed's sessions subscribed, from the frames they sent.
class Subscriptions {
 public:
  void read(const std::vector<std::string>& texts) {
    for (; seen_ < texts.size(); ++seen_) {
      auto doc = foundation::json::parse(texts[seen_]);
      if (!doc || !doc->is_object() || !doc->contains("event") || !(*doc)["event"].is_string() ||
          !doc->contains("inputtoken") || !(*doc)["inputtoken"].is_string()) {
        continue;
      }
      const std::string event = (*doc)["event"];
      const bool add = event.starts_with("subscribe");
      if (!add && !event.starts_with("unsubscribe")) continue;
      auto& into = event.ends_with("Indices") ? indices_ : scrips_;
      for (const auto& item : split((*doc)["inputtoken"].get<std::string>(), ',')) {
        if (add) {
          into.insert(lower(item));
        } else {
          into.erase(lower(item));
        }
      }
    }
  }
  bool has_index(const Index& x) const {
    return indices_.contains(lower((x.segment == 5 ? "bse_cm|" : "nse_cm|") + x.name));
  }
  bool has_scrip(std::uint32_t token) const {
    return scrips_.contains("nse_fo|" + std::to_string(token));
  }
  json list() const {
    json out = json::array();
    for (const auto& s : indices_) out.push_back(s);
    for (const auto& s : scrips_) out.push_back(s);
    return out;
  }

 private:
  static std::string lower(std::string s) {
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  std::size_t seen_ = 0;
  std::set<std::string> indices_, scrips_;
};

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What the control routes share with the market, which they may outlive.
struct Control {
  std::mutex mu;
  json status = json::object();  // what GET /_fake/status answers
  std::size_t orders_requested = 0;
};

// What placements are refused with after POST /_fake/place?reply=refused.
constexpr const char* kRefusalText = "Order price is outside the day's price band";

// "25 Jan, 2027", as Kotak writes a position's expiry.
std::string expiry_text(std::int64_t unix_seconds) {
  const std::time_t t = unix_seconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%d %b, %Y", &tm);
  return buf;
}

// The market: one message a second to every authenticated feed session, the book's due fills
// with their order and position reports, and on request the published order report to every
// acknowledged order-feed session.
// A market-picture frame of an index option or future at `price`, with the day's `close`.
sfeed::RawQuote quote_of(std::uint32_t token, double close, double price, std::int64_t volume,
                         std::int64_t now) {
  sfeed::RawQuote q;
  q.segment = 2;
  q.token = token;
  q.volume = 75 * (1000 + volume);
  q.last_trade_time = now;
  q.last_update_time = now;
  q.open = paise(close);
  q.close = paise(close);
  q.high = paise(std::max(close, price));
  q.low = paise(std::min(close, price));
  q.ltp = paise(price);
  q.last_trade_quantity = 75;
  q.average_trade_price = paise((close + price) / 2);
  q.bid_count = q.ask_count = 1;
  q.change_percent = std::int32_t(std::llround((price / close - 1) * 10000));
  q.open_interest = std::uint32_t(75 * (20000 + 1000 * (token % 37)));
  q.change = std::int32_t(paise(price)) - std::int32_t(paise(close));
  q.depth = {{750, std::int32_t(paise(std::max(0.05, price - 0.5))), 5},
             {825, std::int32_t(paise(price + 0.5)), 6}};
  return q;
}

class Market {
 public:
  Market(kotak::FakeKotak& fake, kotak::FakeOrderBook* book,
         std::map<std::uint32_t, Contract> contracts, std::shared_ptr<Control> control)
      : fake_(fake),
        book_(book),
        contracts_(std::move(contracts)),
        control_(std::move(control)),
        indices_(indices()) {
    for (const auto& x : indices_) {
      opens_[x.name] = x.spot;
      spots_[x.name] = x.spot;
    }
    // Only index contracts are priced: the fake knows no stock prices.
    std::erase_if(contracts_, [this](const auto& e) { return spot(e.second.underlying) == 0; });
    const auto now = unix_now();
    for (const auto& [token, o] : contracts_) {
      closes_[token] = contract_price(o, spot(o.underlying), now);
      by_symbol_[o.symbol] = token;
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Market() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  // The listed nse_fo contract of `symbol` at its price now (the book's price source).
  std::optional<kotak::FakeKotakInstrument> instrument(const std::string& segment,
                                                       const std::string& symbol) const {
    if (segment != "nse_fo") return std::nullopt;
    const auto token = by_symbol_.find(symbol);
    if (token == by_symbol_.end()) return std::nullopt;
    const Contract& o = contracts_.at(token->second);
    kotak::FakeKotakInstrument out;
    out.token = std::to_string(token->second);
    out.last_price = contract_price(o, spot(o.underlying), unix_now());
    out.master = {{"sym", o.underlying},
                  {"type", o.instrument_type},
                  {"optTp", o.kind},
                  {"stkPrc", o.future() ? "0.00" : std::to_string(std::llround(o.strike)) + ".00"},
                  {"lotSz", std::to_string(o.lot)},
                  {"brdLtQty", o.lot},
                  {"expDt", expiry_text(o.expiry)},
                  {"exp", std::to_string(o.expiry)}};
    return out;
  }

  // One message of quote frames at the given prices, pushed now; nothing for a token that is not
  // a listed contract. Yields the sessions that took it.
  std::size_t push_quotes(const std::vector<std::pair<std::uint32_t, double>>& ticks) const {
    std::string message;
    const auto now = unix_now();
    for (const auto& [token, price] : ticks) {
      const auto c = closes_.find(token);
      if (c == closes_.end()) continue;
      message += sfeed::quote_frame(quote_of(token, c->second, price, 0, now));
    }
    return message.empty() ? 0 : fake_.sfeed().push_binary(message);
  }

  // The trading symbol of the first listed contract of `underlying` of `kind` (CE, PE, XX),
  // at or above `strike`.
  std::optional<std::string> first_contract(const std::string& underlying, const std::string& kind,
                                            double strike = 0) const {
    for (const auto& [token, o] : contracts_) {
      if (o.kind == kind && o.underlying == underlying && o.strike >= strike) return o.symbol;
    }
    return std::nullopt;
  }

 private:
  // The spot now; read by the book's price source from other threads.
  double spot(const std::string& underlying) const {
    static const std::map<std::string, std::string> names = {{"NIFTY", "Nifty 50"},
                                                             {"BANKNIFTY", "Nifty Bank"},
                                                             {"FINNIFTY", "Nifty Fin Service"},
                                                             {"MIDCPNIFTY", "NIFTY MID SELECT"}};
    const auto name = names.find(underlying);
    if (name == names.end()) return 0;
    std::lock_guard lk(spot_mu_);
    const auto it = spots_.find(name->second);
    return it == spots_.end() ? 0 : it->second;
  }

  void run() {
    std::unique_lock lk(mu_);
    while (!wake_.wait_for(lk, std::chrono::seconds(1), [this] { return stopping_; })) {
      tick();
      fill();
      std::size_t requested = 0;
      {
        std::lock_guard c(control_->mu);
        requested = control_->orders_requested;
      }
      for (; orders_sent_ < requested; ++orders_sent_) {
        reports_ += fake_.order_feed().push_text(kotak::fixture("order_feed_order.json"));
      }
      const bool acknowledged = fake_.order_feed().wait_for_acknowledged(1, {});
      std::lock_guard c(control_->mu);
      control_->status = {{"order_feed_acknowledged", acknowledged},
                          {"order_reports", reports_},
                          {"sfeed_authenticated", fake_.sfeed().authenticated_sessions()},
                          {"sfeed_sessions", fake_.sfeed().sessions()},
                          {"subscriptions", subscriptions_.list()}};
    }
  }

  // The book's due fills, each reported on the order feed as Kotak reports them: the order, then
  // the position it changed.
  void fill() {
    if (!book_) return;
    for (const auto& order : book_->fill_due()) {
      (void)fake_.order_feed().push_text(json{{"type", "order"}, {"data", order}}.dump());
      for (const auto& item : book_->positions()) {
        if (item.value("trdSym", "") == order.value("trdSym", "") &&
            item.value("exSeg", "") == order.value("exSeg", "")) {
          (void)fake_.order_feed().push_text(json{{"type", "position"}, {"data", item}}.dump());
        }
      }
    }
  }

  void tick() {
    subscriptions_.read(fake_.sfeed().texts());
    const auto now = unix_now();
    ++volume_;
    std::string message;
    for (auto& x : indices_) {
      // A walk pulled back to the day's open, so that the spot stays among the listed strikes.
      const double open = opens_[x.name];
      x.spot +=
          x.spot * std::normal_distribution<double>(0.0, 0.0004)(random_) + (open - x.spot) * 0.02;
      {
        std::lock_guard lk(spot_mu_);
        spots_[x.name] = x.spot;
      }
      if (!subscriptions_.has_index(x)) continue;
      sfeed::RawIndex f;
      f.segment = x.segment;
      f.token = x.token;
      f.open = std::int32_t(paise(open));
      f.close = f.open;
      f.high = std::int32_t(paise(std::max(open, x.spot)));
      f.low = std::int32_t(paise(std::min(open, x.spot)));
      f.ltp = std::int32_t(paise(x.spot));
      f.timestamp = now;
      f.yearly_high = std::int32_t(paise(open * 1.2));
      f.yearly_low = std::int32_t(paise(open * 0.8));
      f.change_percent = std::int32_t(std::llround((x.spot / open - 1) * 10000));
      f.name = x.name;
      message += sfeed::index_frame(f);
    }
    for (const auto& [token, o] : contracts_) {
      if (!subscriptions_.has_scrip(token)) continue;
      const double price = contract_price(o, spot(o.underlying), now);
      message += sfeed::quote_frame(quote_of(token, closes_[token], price, volume_, now));
    }
    if (!message.empty()) (void)fake_.sfeed().push_binary(message);
  }

  kotak::FakeKotak& fake_;
  kotak::FakeOrderBook* const book_;
  std::map<std::uint32_t, Contract> contracts_;
  std::map<std::string, std::uint32_t> by_symbol_;
  const std::shared_ptr<Control> control_;
  std::vector<Index> indices_;
  std::map<std::string, double> opens_;
  std::map<std::uint32_t, double> closes_;
  mutable std::mutex spot_mu_;
  std::map<std::string, double> spots_;  // by the feed's index name
  std::mt19937 random_{20260216};
  std::int64_t volume_ = 0;
  Subscriptions subscriptions_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::size_t orders_sent_ = 0;
  std::size_t reports_ = 0;
  std::thread thread_;
};

// The published order book's open order and position book's position, moved onto contracts the
// fake lists and prices, so that the sample book trades like the rest: the order a NIFTY call
// bid far below the market (it rests), the position a long lot of NIFTY's first future.
void seed_book(kotak::FakeOrderBook& book, const std::shared_ptr<const Market>& market) {
  std::vector<json> carried;
  const auto future_symbol = market->first_contract("NIFTY", "XX");
  const auto future = future_symbol ? market->instrument("nse_fo", *future_symbol) : std::nullopt;
  auto positions = foundation::json::parse(kotak::fixture("positions.json"));
  if (future && positions && positions->is_object() && (*positions)["data"].is_array()) {
    for (json item : (*positions)["data"]) {
      for (const auto& [k, v] : future->master.items()) item[k] = v;
      const std::string lot = future->master.value("lotSz", "1");
      item["tok"] = future->token;
      item["trdSym"] = *future_symbol;
      item["flBuyQty"] = lot;
      char amount[48];
      std::snprintf(amount, sizeof amount, "%.2f", number<double>(lot) * future->last_price);
      item["buyAmt"] = amount;
      carried.push_back(std::move(item));
    }
  }
  const auto call_symbol = market->first_contract("NIFTY", "CE");
  const auto call = call_symbol ? market->instrument("nse_fo", *call_symbol) : std::nullopt;
  auto orders = foundation::json::parse(kotak::fixture("order_book.json"));
  if (call && orders && orders->is_object() && (*orders)["data"].is_array()) {
    for (json order : (*orders)["data"]) {
      if (order.value("ordSt", "") != "open") continue;
      order["exSeg"] = "nse_fo";
      order["tok"] = call->token;
      order["trdSym"] = *call_symbol;
      order["sym"] = "NIFTY";
      order["prc"] = "0.05";
      order["qty"] = order["unFldSz"] = number<int>(call->master.value("lotSz", "1"));
      (void)book.add(std::move(order));
    }
  }
  std::weak_ptr<const Market> weak = market;
  book.trade_at(
      [weak](const std::string& segment,
             const std::string& symbol) -> std::optional<kotak::FakeKotakInstrument> {
        if (auto m = weak.lock()) return m->instrument(segment, symbol);
        return std::nullopt;
      },
      std::move(carried));
}

}  // namespace

int main(int argc, char** argv) {
  const auto stop = testing::fakes::block_stop_signals();
  const bool published_place = argc == 2 && std::string_view(argv[1]) == "--published-place";
  if (argc > 2 || (argc == 2 && !published_place)) {
    std::fprintf(stderr, "usage: fake-kotak [--published-place]\n");
    return 2;
  }

  kotak::FakeKotak fake;
  fake.use_published_samples();
  // After the samples: its file list replaces the published one, whose files are Kotak's own.
  kotak::FakeScripMaster master(fake);
  kotak::FakeKotakQuotes quotes(fake);
  kotak::FakeKotakHistory history(fake);

  // Contracts of next year, so that the nearest expiry is always still to come.
  const auto today = std::chrono::year_month_day(
      std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
  const int year = int(today.year()) + 1;
  const std::string fo = kotak::generated_scrip_master_csv("nse_fo", 4 * 64, 0, 35001, year);
  master.serve_csv("/scrip-master/nse_cm.csv", kotak::fixture("scrip_master_nse_cm_head.csv"));
  master.serve_csv("/scrip-master/nse_fo.csv", fo);
  master.list_files({"/scrip-master/nse_cm.csv", "/scrip-master/nse_fo.csv"});

  auto control = std::make_shared<Control>();
  fake.server().on("GET", "/_fake/status", [control](const auto&) {
    std::lock_guard lk(control->mu);
    return FakeReply::json(control->status.dump());
  });
  fake.server().on("GET", "/_fake/orders", [&fake](const auto&) {
    json placed = json::array();
    for (const auto& call : fake.rest_calls("/quick/order/rule/ms/place")) {
      placed.push_back(call.jdata.value_or(json(nullptr)));
    }
    return FakeReply::json(placed.dump());
  });
  fake.server().on("POST", "/_fake/order_feed/order", [control](const auto&) {
    std::lock_guard lk(control->mu);
    return FakeReply::json(json{{"requested", ++control->orders_requested}}.dump());
  });
  fake.server().on("POST", "/_fake/order_feed/drop", [&fake](const auto&) {
    fake.order_feed().drop();
    return FakeReply::json(json{{"dropped", true}}.dump());
  });
  fake.server().on("POST", "/_fake/sfeed/drop", [&fake](const auto&) {
    fake.sfeed().drop();
    return FakeReply::json(json{{"dropped", true}}.dump());
  });
  for (const bool down : {true, false}) {
    fake.server().on("POST", down ? "/_fake/feeds/down" : "/_fake/feeds/up",
                     [&fake, down](const auto&) {
                       fake.sfeed().refuse_upgrade(down ? 503 : 0);
                       fake.order_feed().refuse_upgrade(down ? 503 : 0);
                       if (down) {
                         fake.sfeed().drop();
                         fake.order_feed().drop();
                       }
                       return FakeReply::json(json{{"feeds", down ? "down" : "up"}}.dump());
                     });
  }
  // A broker's book: orders get numbers and fill at the feed's prices into positions; with
  // --published-place every placement is answered with Kotak's published sample (no order
  // number) and books nothing, as is POST /_fake/place?reply=published until ?reply=booked.
  kotak::FakeOrderBook book(fake);
  const auto market = std::make_shared<const Market>(fake, &book, contracts_of(fo), control);
  seed_book(book, market);
  fake.server().on("POST", "/_fake/sfeed/ticks", [market](const foundation::net::Request& r) {
    const auto body = json::parse(r.body, nullptr, false);
    std::vector<std::pair<std::uint32_t, double>> ticks;
    for (const auto& t : body.is_array() ? body : json::array()) {
      if (!t.is_object() || !t.value("token", json()).is_number_unsigned() ||
          !t.value("last_price", json()).is_number()) {
        return FakeReply::json(json{{"error", "[{\"token\":N,\"last_price\":P}]"}}.dump(), 400);
      }
      ticks.emplace_back(t["token"].get<std::uint32_t>(), t["last_price"].get<double>());
    }
    return FakeReply::json(json{{"sessions", market->push_quotes(ticks)}}.dump());
  });
  if (published_place) book.answer_places_with(kotak::place_accepted_published());
  fake.server().on("POST", "/_fake/place", [&book](const foundation::net::Request& r) {
    const std::string query(r.query().value_or(""));
    std::optional<FakeReply> reply;
    if (query == "reply=published") {
      reply = kotak::place_accepted_published();
    } else if (query == "reply=refused") {
      reply = kotak::place_refused(kRefusalText);
    } else if (query != "reply=booked") {
      return FakeReply::json(json{{"error", "reply=booked, published or refused"}}.dump(), 400);
    }
    book.answer_places_with(std::move(reply));
    return FakeReply::json(json{{"reply", query.substr(6)}}.dump());
  });

  auto report_order = [&fake](const json& order) {
    (void)fake.order_feed().push_text(json{{"type", "order"}, {"data", order}}.dump());
  };
  fake.server().on("POST", "/_fake/faults", [&book](const foundation::net::Request& r) {
    const auto body = json::parse(r.body, nullptr, false);
    const auto path = body.is_object() ? body.value("path", "") : "";
    const auto drop = body.is_object() ? body.value("drop", "") : "";
    if (path.empty() || (drop != "before" && drop != "after")) {
      return FakeReply::json(json{{"error", "{\"path\":P,\"drop\":\"before\"|\"after\"}"}}.dump(),
                             400);
    }
    if (drop == "before") {
      book.fault_next("POST", path, kotak::dropped_after_request());
    } else {
      book.fault_next_after(path, kotak::dropped_after_request());
    }
    return FakeReply::json("{}");
  });
  fake.server().on(
      "POST", "/_fake/cancellations", [&book, report_order](const foundation::net::Request& r) {
        const auto body = json::parse(r.body, nullptr, false);
        if (!body.is_object() || !body.value("confirm_after_ms", json()).is_number_unsigned()) {
          return FakeReply::json(json{{"error", "{\"confirm_after_ms\":D}"}}.dump(), 400);
        }
        book.confirm_cancellations_after(
            std::chrono::milliseconds(body["confirm_after_ms"].get<long>()), report_order);
        return FakeReply::json("{}");
      });
  fake.server().on("POST", "/_fake/orders/report",
                   [&book, report_order](const foundation::net::Request& r) {
                     const auto body = json::parse(r.body, nullptr, false);
                     const auto number = body.is_object() ? body.value("nOrdNo", "") : "";
                     if (number.empty() || !book.order(number)) {
                       return FakeReply::json(json{{"error", "no such order"}}.dump(), 400);
                     }
                     for (const auto& [key, value] : body.items()) {
                       if (key != "nOrdNo") book.set(number, key, value);
                     }
                     report_order(*book.order(number));
                     return FakeReply::json("{}");
                   });
  fake.server().on("GET", "/_fake/requests", [&fake, &book](const auto&) {
    using testing::fakes::steady_ms;
    json placements = json::array();
    for (const auto& call : fake.rest_calls(kotak::kPlaceOrderPath)) {
      placements.push_back(
          {{"at_ms", steady_ms(call.arrived)}, {"jdata", call.jdata.value_or(json())}});
    }
    json cancellations = json::array();
    for (const auto& c : book.cancellations()) {
      cancellations.push_back(
          testing::fakes::cancellation_record(c.order_number, c.asked, c.effective));
    }
    return FakeReply::json(json{
        {"now_ms", steady_ms(std::chrono::steady_clock::now())},
        {"placements", placements},
        {"cancellations",
         cancellations}}.dump());
  });

  std::printf("%s\n", fake.base_url().c_str());
  std::fflush(stdout);

  testing::fakes::wait_until_stopped(stop);
  return 0;
}
