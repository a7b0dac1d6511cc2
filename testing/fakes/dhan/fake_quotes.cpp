/*
 * Reads the option rows out of a scrip master CSV once, then answers option chain and quote
 * requests with prices computed on demand from those rows. `install` binds two POST handlers that
 * parse the body and hand it to `option_chain` or `quotes`; both take the underlying's level from
 * `spot`, run it through `fake_option_price` and round to 0.05. The rows are filled in the
 * constructor and only read afterwards, so they need no lock; `mu_` guards the spot map and the
 * spot source, which may change while requests are served.
 */
#include "testing/fakes/dhan/fake_quotes.h"

#include "foundation/src/json/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>

namespace testing::fakes::dhan {

using nlohmann::json;

namespace {

// The views point into `line`, so they are valid only as long as the CSV text. Empty fields are
// kept because callers address columns by position: "a,,b" gives three fields, an empty line one
// empty field.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = line.find(',', start);
    fields.push_back(line.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) return fields;
    start = comma + 1;
  }
}

template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number: an empty field, trailing characters or a value outside T's
  // range gives nullopt, not a partial value.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Six fixed decimals turn 22050 into "22050.000000", so the call and the put of one strike land
// under the same object key.
std::string strike_key(double strike) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.6f", strike);
  return buffer;
}

FakeReply bad_request(std::string_view message) {
  return FakeReply::json(json{{"errorCode", "DH-905"},
                              {"errorMessage", std::string(message)},
                              {"errorType", "Input_Exception"}}
                             .dump(),
                         400);
}

}  // namespace

std::vector<FakeOptionRow> fake_option_rows(std::string_view csv) {
  std::vector<FakeOptionRow> rows;
  std::size_t start = csv.find('\n');  // past the header
  while (start != std::string_view::npos && start + 1 < csv.size()) {
    const std::size_t end = csv.find('\n', start + 1);
    const auto f = fields_of(csv.substr(
        start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1));
    // Moves on before the checks below; a `continue` would otherwise read the same row again
    // without end.
    start = end;
    // Positions count from 0 in the master's header: 1 is the segment, 14 the option type.
    // Generated futures carry "XX" there and drop out here.
    if (f.size() < 15 || f[1] != "D" || (f[14] != "CE" && f[14] != "PE")) continue;
    const auto security = number<std::uint32_t>(f[2]);
    const auto underlying = number<std::uint32_t>(f[5]);
    const auto strike = number<double>(f[13]);
    // The expiry column holds a date and a time; its first ten characters are the date that
    // requests are matched against.
    if (!security || !underlying || !strike || f[12].size() < 10) continue;
    rows.push_back({f[0] == "BSE" ? "BSE_FNO" : "NSE_FNO", *security, *underlying,
                    std::string(f[12].substr(0, 10)), *strike, f[14] == "CE"});
  }
  return rows;
}

// The levels for 13, 25 and 51 equal the base strikes of the same underlyings in the generated
// scrip master, so their strikes begin at the starting spot. Change both together.
double fake_starting_spot(std::uint32_t index_security) {
  switch (index_security) {
    case 13:
      return 22000.0;
    case 25:
      return 48000.0;
    case 51:
      return 74000.0;
    default:
      return 20000.0;
  }
}

// At spot 22000 and strike 22400 the time value is 150 * e^-1 = 55.18, so the call costs 55.23 and
// the put 455.23. The last 0.05 keeps a far option from rounding to zero.
double fake_option_price(double spot, double strike, bool call) {
  const double intrinsic = call ? std::max(0.0, spot - strike) : std::max(0.0, strike - spot);
  return intrinsic + 150.0 * std::exp(-std::abs(spot - strike) / 400.0) + 0.05;
}

FakeDhanQuotes::FakeDhanQuotes(std::string_view csv) : options_(fake_option_rows(csv)) {}

// The handlers capture `this`, so this object must outlive the server's use of them.
void FakeDhanQuotes::install(FakeServer& server) {
  server.on("POST", std::string(kOptionChainPath), [this](const auto& request) {
    const auto body = foundation::json::parse(request.body);
    // A body that does not parse is passed on as null, which `option_chain` refuses like any other
    // non-object, so both cases end in the same 400.
    json reply = option_chain(body ? *body : json());
    if (reply.is_null()) return bad_request("No option chain for the request");
    return FakeReply::json(reply.dump());
  });
  server.on("POST", std::string(kMarketQuotePath), [this](const auto& request) {
    const auto body = foundation::json::parse(request.body);
    if (!body || !body->is_object()) return bad_request("Invalid request body");
    return FakeReply::json(quotes(*body).dump());
  });
}

void FakeDhanQuotes::set_spots(std::map<std::uint32_t, double> spots) {
  std::lock_guard lock(mu_);
  // Replaces the whole map: an index missing from the new one goes back to the source or its
  // starting level.
  spots_ = std::move(spots);
}

void FakeDhanQuotes::set_spot_source(std::function<double(std::uint32_t)> source) {
  std::lock_guard lock(mu_);
  source_ = std::move(source);
}

double FakeDhanQuotes::spot(std::uint32_t index_security) const {
  std::function<double(std::uint32_t)> source;
  {
    std::lock_guard lock(mu_);
    const auto it = spots_.find(index_security);
    if (it != spots_.end()) return it->second;
    // Copied under the lock but called after it is released, so a source may take its own locks or
    // call back into this object without deadlock.
    source = source_;
  }
  return source ? source(index_security) : fake_starting_spot(index_security);
}

json FakeDhanQuotes::option_chain(const json& body) const {
  if (!body.is_object()) return nullptr;
  const auto scrip = body.find("UnderlyingScrip");
  const auto expiry = body.find("Expiry");
  const auto segment = body.find("UnderlyingSeg");
  // The id must be held as an unsigned number: "13" and -13 are refused, and so is a json value
  // built in C++ from a signed int.
  if (scrip == body.end() || !scrip->is_number_unsigned() || expiry == body.end() ||
      !expiry->is_string() || segment == body.end() || *segment != "IDX_I") {
    return nullptr;
  }
  const auto underlying = scrip->get<std::uint32_t>();
  // Read once, so every leg and the reported index level agree even when the source moves between
  // calls.
  const double at = spot(underlying);
  json chain(json::value_t::object);
  for (const FakeOptionRow& row : options_) {
    if (row.underlying_security != underlying || row.expiry != *expiry) continue;
    const double price = fake_option_price(at, row.strike, row.call);
    json leg = {{"greeks",
                 {{"delta", row.call ? 0.5 : -0.5}, {"gamma", 0.0}, {"theta", 0.0}, {"vega", 0.0}}},
                {"implied_volatility", 12.5},
                {"last_price", std::round(price * 20.0) / 20.0},
                {"oi", 1000 + row.security % 5000},
                {"previous_close_price", std::round(price * 20.0) / 20.0},
                {"security_id", row.security},
                {"volume", 100 + row.security % 900}};
    // Indexing creates the strike's object on first use and adds the other side later; if rows
    // repeat a strike and side, the last one stays.
    chain[strike_key(row.strike)][row.call ? "ce" : "pe"] = std::move(leg);
  }
  if (chain.empty()) return nullptr;
  return json{{"data", {{"last_price", at}, {"oc", std::move(chain)}}}, {"status", "success"}};
}

json FakeDhanQuotes::quotes(const json& body) const {
  json data(json::value_t::object);
  for (const auto& [segment, ids] : body.items()) {
    if (!ids.is_array()) continue;
    json& out = data[segment];
    // Set to an object at once, so a segment whose ids are all left out answers {} and not null.
    out = json(json::value_t::object);
    for (const json& id : ids) {
      if (!id.is_number_unsigned()) continue;
      const auto security = id.get<std::uint32_t>();
      double price = 0.0;
      if (segment == "IDX_I") {
        price = spot(security);
      } else if (const auto row = std::ranges::find_if(options_,
                                                       [&](const FakeOptionRow& r) {
                                                         // An id is unique only within its segment, so both
                                                         // must match.
                                                         return r.security == security &&
                                                                r.segment == segment;
                                                       });
                 row != options_.end()) {
        price = fake_option_price(spot(row->underlying_security), row->strike, row->call);
      } else if (segment == "NSE_EQ" || segment == "BSE_EQ") {
        // Security 1001 is priced at 100 + 1001 % 400 = 301.
        price = 100.0 + security % 400;
      } else {
        // Reached by derivative ids that are not options, futures among them: they get no entry in
        // the reply.
        continue;
      }
      price = std::round(price * 20.0) / 20.0;
      out[std::to_string(security)] = {
          {"last_price", price},
          {"net_change", 0.0},
          {"ohlc", {{"close", price}, {"high", price}, {"low", price}, {"open", price}}},
          {"oi", 0},
          {"volume", 0}};
    }
  }
  return json{{"data", std::move(data)}, {"status", "success"}};
}

}  // namespace testing::fakes::dhan
