/*
 * Answers quote requests for a comma-separated list of symbols from values and marks that the test
 * sets. The constructor installs one handler, which records the query, checks its keys and the
 * number of symbols, then builds an entry per symbol in the order asked. Handler and setters share
 * one State under a mutex, so a change holds from the next request on.
 */
#include "testing/fakes/fyers/fake_quotes.h"

#include "foundation/src/net/url.h"

#include <mutex>
#include <set>

namespace testing::fakes::fyers {

using nlohmann::json;

struct FakeQuotes::State {
  mutable std::mutex mu;
  std::map<std::string, json> quotes;
  std::set<std::string> refused;
  std::set<std::string> omitted;
  std::vector<std::map<std::string, std::string>> requests;
};

namespace {

// Empty pieces are kept: "A,,B" gives three symbols and an empty text gives one empty symbol. They
// count towards the limit and get an entry like any other.
std::vector<std::string> split_symbols(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto comma = text.find(',', start);
    out.push_back(
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

std::set<std::string> fyers_sample_query_keys(std::string_view fixture_name) {
  const std::string url = fixture(fixture_name);
  std::set<std::string> keys;
  const auto mark = url.find('?');
  if (mark == std::string::npos) return keys;
  // Line ends that close the fixture file are cut off first, or they would become part of the last
  // key or value.
  std::string query = url.substr(mark + 1);
  while (!query.empty() && (query.back() == '\n' || query.back() == '\r')) query.pop_back();
  for (auto& [key, value] : foundation::net::parse_query(query)) keys.insert(key);
  return keys;
}

FakeQuotes::FakeQuotes(FakeFyers& fyers) : s_(std::make_shared<State>()) {
  auto s = s_;
  fyers.on_rest(
      "GET", std::string(kQuotesPath),
      [s, keys = fyers_sample_query_keys("quotes_request_url.txt")](const FyersRestCall& call) {
        std::map<std::string, std::string> query;
        std::set<std::string> sent;
        // A repeated key keeps its last value and counts once in `sent`, so the comparison below
        // is of distinct keys only.
        for (auto& [k, v] : foundation::net::parse_query(call.query.value_or(""))) {
          query[k] = v;
          sent.insert(k);
        }
        std::lock_guard lk(s->mu);
        // Comes before the checks, so refused requests appear in requests() too.
        s->requests.push_back(query);
        // A missing key and an extra one are both refused. If the fixture yields no keys, every
        // request is refused, so a sample without a query cannot pass unnoticed.
        if (keys.empty() || sent != keys) return fyers_error(-50, "Invalid input", 400);
        const auto symbols = split_symbols(query["symbols"]);
        if (symbols.size() > kQuoteSymbolsPerRequest) {
          return fyers_error(-50, "Too many symbols", 400);
        }
        json d = json::array();
        for (const std::string& symbol : symbols) {
          // The order of these checks sets the precedence: omit() wins over refuse(), and refuse()
          // over a quote set for the same symbol.
          if (s->omitted.contains(symbol)) continue;
          if (s->refused.contains(symbol)) {
            d.push_back({{"n", symbol}, {"s", "error"}, {"v", {{"errmsg", "invalid symbol"}}}});
            continue;
          }
          const auto quote = s->quotes.find(symbol);
          d.push_back({{"n", symbol},
                       {"s", "ok"},
                       {"v", quote != s->quotes.end() ? quote->second
                                                      : fyers_quote_values(symbol, 100.0)}});
        }
        return fyers_ok(json{{"d", std::move(d)}});
      });
}

void FakeQuotes::set_quote(std::string symbol, json v) {
  std::lock_guard lk(s_->mu);
  s_->quotes[std::move(symbol)] = std::move(v);
}

void FakeQuotes::refuse(std::string symbol) {
  std::lock_guard lk(s_->mu);
  s_->refused.insert(std::move(symbol));
}

void FakeQuotes::omit(std::string symbol) {
  std::lock_guard lk(s_->mu);
  s_->omitted.insert(std::move(symbol));
}

std::vector<std::map<std::string, std::string>> FakeQuotes::requests() const {
  std::lock_guard lk(s_->mu);
  return s_->requests;
}

// The symbol is split at its first colon: "NSE:ABC-EQ" gives exchange "NSE" and short_name
// "ABC-EQ", and without a colon the exchange is empty. At lp 100.0 the ask is 100.05 and the bid
// 99.95, which agrees with the fixed spread of 0.1.
json fyers_quote_values(std::string_view symbol, double lp) {
  const std::string name(symbol);
  const auto colon = name.find(':');
  return {{"ask", lp + 0.05},
          {"bid", lp - 0.05},
          {"ch", 0.0},
          {"chp", 0.0},
          {"description", name},
          {"exchange", colon == std::string::npos ? "" : name.substr(0, colon)},
          {"high_price", lp},
          {"low_price", lp},
          {"lp", lp},
          {"open_price", lp},
          {"original_name", name},
          {"prev_close_price", lp},
          {"short_name", colon == std::string::npos ? name : name.substr(colon + 1)},
          {"spread", 0.1},
          {"symbol", name},
          {"tt", "1772668800"},
          {"volume", 0}};
}

}  // namespace testing::fakes::fyers
