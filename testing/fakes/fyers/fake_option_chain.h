// The fake Fyers' option-chain service, GET /data/options-chain-v3 on the FakeFyers it is
// installed on (behind its session check), in the shape of Fyers' API v3 documentation:
// {"code": 200, "data": {"callOi", "expiryData", "indiavixData", "optionsChain", "putOi"},
//  "message": "", "s": "ok"}.
//
// A request with `timestamp` "" (or none) answers the chain of the first expiryData entry; one
// with an expiry code answers that code's chain, and a code it does not list Fyers' error
// (code -300). `expiryData` entries and each chain's rows are the test's own, taken as given, so
// a test can send any shape (a date that is no date, an entry without "expiry", a row without
// "ltp"); a chain not set answers an empty optionsChain. Every request's query pairs are recorded.
//
// Thread safety: every member may be called from any thread while the fake runs.
#pragma once

#include "testing/fakes/fyers/fake_fyers.h"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testing::fakes::fyers {

inline constexpr std::string_view kOptionChainPath = "/data/options-chain-v3";

class FakeOptionChain {
 public:
  explicit FakeOptionChain(FakeFyers& fyers);

  // The expiryData array, entries as given ({"date": "25-04-2024", "expiry": "1714039200"}).
  void set_expiries(std::vector<nlohmann::json> entries);
  // The optionsChain rows answered for `code` (the text the client sends as `timestamp`), and
  // the indiavixData member (left out when none).
  void set_chain(std::string code, std::vector<nlohmann::json> rows,
                 std::optional<nlohmann::json> vix = std::nullopt);
  // Replaces the whole `data` member of every reply from now on (a reply of another shape).
  void set_data(nlohmann::json data);

  // The query pairs of every request, in arrival order.
  [[nodiscard]] std::vector<std::map<std::string, std::string>> requests() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// One optionsChain row as Fyers writes it, with the members given added or replacing these (a
// discarded value, json(json::value_t::discarded), leaves the member out).
[[nodiscard]] nlohmann::json fyers_chain_row(std::string symbol, nlohmann::json members = {});

}  // namespace testing::fakes::fyers
