/*
 * Answers option-chain requests from a state that the test fills in. The constructor installs one
 * handler on the fake; it records the query, picks an expiry code and builds the reply, while the
 * setters change the same state under its mutex, so a change shows from the next request on. A
 * body given to set_data goes ahead of the expiry check and the chains.
 */
#include "testing/fakes/fyers/fake_option_chain.h"

#include "foundation/src/net/url.h"

#include <mutex>

namespace testing::fakes::fyers {

using nlohmann::json;

// Owned jointly by the FakeOptionChain and the handler it installs, so the handler can still
// answer after the FakeOptionChain is gone.
struct FakeOptionChain::State {
  mutable std::mutex mu;
  std::vector<json> expiries;
  std::map<std::string, std::pair<std::vector<json>, std::optional<json>>> chains;
  std::optional<json> data;
  std::vector<std::map<std::string, std::string>> requests;
};

namespace {

// Integer and text codes compare alike: 1714039200 and "1714039200" both give "1714039200". An
// entry without "expiry", or with another type there, gives "".
std::string code_text(const json& entry) {
  const auto it = entry.find("expiry");
  if (it == entry.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return it->dump();
  return "";
}

}  // namespace

FakeOptionChain::FakeOptionChain(FakeFyers& fyers) : s_(std::make_shared<State>()) {
  auto s = s_;
  fyers.on_rest("GET", std::string(kOptionChainPath), [s](const FyersRestCall& call) {
    std::map<std::string, std::string> query;
    for (auto& [k, v] : foundation::net::parse_query(call.query.value_or(""))) query[k] = v;
    std::lock_guard lk(s->mu);
    s->requests.push_back(query);
    if (s->data) return fyers_ok(json{{"data", *s->data}});
    // The record above holds a copy, so the empty "timestamp" that operator[] adds here for a
    // request without one does not show in requests().
    std::string code = query["timestamp"];
    if (code.empty() && !s->expiries.empty()) code = code_text(s->expiries.front());
    // Only a code the client sent is checked against the list. With no expiries set, an empty
    // timestamp still gets an ok reply, with an empty expiryData.
    if (!query["timestamp"].empty()) {
      bool listed = false;
      for (const json& e : s->expiries) listed = listed || code_text(e) == code;
      if (!listed) return fyers_error(-300, "Invalid expiry", 400);
    }
    json data = {{"callOi", 0}, {"expiryData", s->expiries}, {"putOi", 0}};
    data["optionsChain"] = json::array();
    if (auto it = s->chains.find(code); it != s->chains.end()) {
      data["optionsChain"] = it->second.first;
      if (it->second.second) data["indiavixData"] = *it->second.second;
    }
    return fyers_ok(json{{"data", std::move(data)}});
  });
}

void FakeOptionChain::set_expiries(std::vector<json> entries) {
  std::lock_guard lk(s_->mu);
  s_->expiries = std::move(entries);
}

void FakeOptionChain::set_chain(std::string code, std::vector<json> rows, std::optional<json> vix) {
  std::lock_guard lk(s_->mu);
  s_->chains[std::move(code)] = {std::move(rows), std::move(vix)};
}

void FakeOptionChain::set_data(json data) {
  std::lock_guard lk(s_->mu);
  s_->data = std::move(data);
}

std::vector<std::map<std::string, std::string>> FakeOptionChain::requests() const {
  std::lock_guard lk(s_->mu);
  return s_->requests;
}

json fyers_chain_row(std::string symbol, json members) {
  json row = {{"ask", 0.0},       {"bid", 0.0},        {"fyToken", "1011"}, {"ltp", 100.0},
              {"ltpch", 0.0},     {"ltpchp", 0.0},     {"oi", 1000},        {"oich", 0},
              {"oichp", 0.0},     {"option_type", ""}, {"prev_oi", 0},      {"strike_price", -1},
              {"symbol", symbol}, {"volume", 500}};
  if (members.is_object()) {
    for (auto& [k, v] : members.items()) {
      // A discarded value cannot be written as JSON, so it serves as the mark for removing a
      // default member.
      if (v.is_discarded()) {
        row.erase(k);
      } else {
        row[k] = v;
      }
    }
  }
  return row;
}

}  // namespace testing::fakes::fyers
