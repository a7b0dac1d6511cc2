/*
 * Installs standing replies for four account paths on a FakeKotak and validates the jData of the
 * two POST ones. The two GET paths always answer a fixture; each POST path runs a check function
 * on the parsed jData, and the first fault found becomes the refusal's text, otherwise the fixture
 * is sent. Both checks are lists of keys handed to one shared routine, so accepting a new key
 * means changing a list only.
 */
#include "testing/fakes/kotak/fake_kotak_portfolio.h"

#include "foundation/src/json/json.h"
#include "foundation/src/net/url.h"

#include <initializer_list>
#include <string_view>
#include <utility>

namespace testing::fakes::kotak {

using nlohmann::json;

namespace {

// Every required key present as a text, every optional key absent or a text, nothing else.
std::optional<std::string> fault_of(const std::optional<json>& jdata,
                                    std::initializer_list<std::string_view> required,
                                    std::initializer_list<std::string_view> optional) {
  if (!jdata) return "jData is missing or is not JSON";
  if (!jdata->is_object()) return "jData is not an object";
  // Required keys are checked in list order before unknown ones, and the first fault ends the
  // check: an empty object sent for limits gives "jData lacks seg".
  for (auto key : required) {
    const auto it = jdata->find(key);
    if (it == jdata->end()) return "jData lacks " + std::string(key);
    if (!it->is_string()) return "jData " + std::string(key) + " is not a text";
  }
  for (auto& [key, value] : jdata->items()) {
    bool known = false;
    for (auto k : required) known = known || k == key;
    for (auto k : optional) known = known || k == key;
    if (!known) return "jData has an unknown key " + key;
    if (!value.is_string()) return "jData " + key + " is not a text";
  }
  return std::nullopt;
}

FakeReply refused(std::string text) {
  return FakeReply::json(foundation::json::write(
      json{{"errMsg", std::move(text)}, {"stCode", 1009}, {"stat", "Not_Ok"}}));
}

using Check = std::optional<std::string> (*)(const std::optional<json>&);

void serve_checked(FakeKotak& kotak, const char* path, Check check, std::string_view sample) {
  // The fixture is read once, here, and the handler keeps the result, so `sample` need not outlive
  // this call.
  kotak.on_rest("POST", path, [check, reply = fixture_reply(sample)](const RestCall& call) {
    if (auto fault = check(call.jdata)) return refused(std::move(*fault));
    return reply;
  });
}

}  // namespace

std::optional<std::string> limits_jdata_fault(const std::optional<json>& jdata) {
  return fault_of(jdata, {"seg", "exch", "prod"}, {});
}

std::optional<std::string> check_margin_jdata_fault(const std::optional<json>& jdata) {
  return fault_of(jdata, {"exSeg", "prc", "prcTp", "prod", "qty", "tok", "trnsTp"},
                  {"brkName", "brnchId", "trgPrc"});
}

void serve_portfolio_samples(FakeKotak& kotak) {
  kotak.on_rest("GET", kTradesPath, fixture_reply("trade_book.json"));
  kotak.on_rest("GET", kHoldingsPath, fixture_reply("holdings.json"));
  serve_checked(kotak, kLimitsPath, &limits_jdata_fault, "limits.json");
  serve_checked(kotak, kCheckMarginPath, &check_margin_jdata_fault, "check_margin.json");
}

// The first jData field wins if there are several. A field that is present but empty gives an
// empty text, not none.
std::optional<std::string> jdata_text(const RestCall& call) {
  for (const auto& [key, value] : foundation::net::parse_query(call.body)) {
    // parse_query has already undone the form encoding.
    if (key == "jData") return value;
  }
  return std::nullopt;
}

}  // namespace testing::fakes::kotak
