// The fake Fyers' quote service, GET /data/quotes on the FakeFyers it is installed on (behind its
// session check), in the shape of Fyers' API v3 documentation:
// {"code": 200, "d": [{"n": symbol, "s": "ok", "v": {..., "lp": price, ...}}], "message": "",
//  "s": "ok"}.
//
// A request must carry exactly the query keys of the published sample
// (fixtures/quotes_request_url.txt: `symbols`, comma-separated) and at most 50 symbols, else
// Fyers' input error (HTTP 400, code -50). Each symbol is answered in request order: a refused one
// as {"n", "s": "error", "v": {"errmsg"}}, a left-out one not at all, any other with its quote
// (the test's, else a default one at 100.0). Every request's query pairs are recorded.
//
// Thread safety: every member may be called from any thread while the fake runs.
#pragma once

#include "testing/fakes/fyers/fake_fyers.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace testing::fakes::fyers {

inline constexpr std::string_view kQuotesPath = "/data/quotes";
inline constexpr std::size_t kQuoteSymbolsPerRequest = 50;

class FakeQuotes {
 public:
  explicit FakeQuotes(FakeFyers& fyers);

  // The `v` object answered for `symbol` from now on (any JSON value, taken as given).
  void set_quote(std::string symbol, nlohmann::json v);
  // Answers `symbol` with "s": "error" from now on.
  void refuse(std::string symbol);
  // Leaves `symbol` out of every reply from now on.
  void omit(std::string symbol);

  // The query pairs of every request, in arrival order.
  [[nodiscard]] std::vector<std::map<std::string, std::string>> requests() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// The query keys of a published sample request URL among the fixtures (none without a query).
[[nodiscard]] std::set<std::string> fyers_sample_query_keys(std::string_view fixture_name);

// A quote's `v` as Fyers writes it, at last price `lp`.
[[nodiscard]] nlohmann::json fyers_quote_values(std::string_view symbol, double lp);

}  // namespace testing::fakes::fyers
