// The fake Dhan's REST prices: POST /v2/optionchain and POST /v2/marketfeed/quote, over the rows
// of its generated scrip master.
//
// - /optionchain {UnderlyingScrip, UnderlyingSeg, Expiry}: {"data": {"last_price": the index
//   spot, "oc": {"<strike with six decimals>": {"ce": leg, "pe": leg}}}, "status": "success"}
//   for every option of that underlying security and expiry date, a leg {"greeks",
//   "implied_volatility", "last_price", "oi", "previous_close_price", "security_id", "volume"};
//   a body it cannot read, or no such option, answers Dhan's 400 error.
// - /marketfeed/quote {"<segment>": [security id...]}: {"data": {"<segment>": {"<id>":
//   {"last_price", "net_change", "ohlc", "oi", "volume"}}}, "status": "success"}, the envelope
//   of Dhan's LTP reply; an id the master does not list is left out, as Dhan leaves it.
// An index is priced at its spot, an option at its intrinsic value plus a time value falling
// with the distance from the spot, anything else at a level of its security id. The spots are
// those `set_spots` gave last (index security id -> value), else the spot source's (the fake's
// market feed walk), else the starting levels.
//
// Every request is recorded by the fake's server with its body. Faults are the fake's own
// standing and one-time replies (`on_rest`, `enqueue_rest`: a failing chain, a slow answer).
//
// Thread safety: every member may be called from any thread while the fake runs.
#pragma once

#include "testing/fakes/fake_server.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace testing::fakes::dhan {

inline constexpr std::string_view kOptionChainPath = "/v2/optionchain";
inline constexpr std::string_view kMarketQuotePath = "/v2/marketfeed/quote";

// One option of the scrip master.
struct FakeOptionRow {
  std::string segment;  // "NSE_FNO" or "BSE_FNO"
  std::uint32_t security = 0;
  std::uint32_t underlying_security = 0;
  std::string expiry;  // YYYY-MM-DD
  double strike = 0.0;
  bool call = true;
};

// The options of a scrip master CSV, in file order.
[[nodiscard]] std::vector<FakeOptionRow> fake_option_rows(std::string_view csv);

// The starting level of the index with that security id.
[[nodiscard]] double fake_starting_spot(std::uint32_t index_security);

// An option's price at `spot`: intrinsic value + 150 * e^(-distance / 400) + 0.05.
[[nodiscard]] double fake_option_price(double spot, double strike, bool call);

class FakeDhanQuotes {
 public:
  // Reads the options of `csv` (the master the fake serves).
  explicit FakeDhanQuotes(std::string_view csv);

  // Serves both endpoints on `server` (behind the fake's own access-token check).
  void install(FakeServer& server);

  void set_spots(std::map<std::uint32_t, double> spots);
  void set_spot_source(std::function<double(std::uint32_t)> source);
  [[nodiscard]] double spot(std::uint32_t index_security) const;

  [[nodiscard]] nlohmann::json option_chain(const nlohmann::json& body) const;
  [[nodiscard]] nlohmann::json quotes(const nlohmann::json& body) const;

 private:
  std::vector<FakeOptionRow> options_;
  mutable std::mutex mu_;
  std::map<std::uint32_t, double> spots_;
  std::function<double(std::uint32_t)> source_;
};

}  // namespace testing::fakes::dhan
