// Option-chain fixtures for the price and straddle rule tests: chain rows with strikes, call and
// put tokens and lot sizes, the tokens written as JSON integers or as decimal texts (both forms
// are delivered by the contract routes), and short option positions with their instrument
// description.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/tests/automation_rules_fixtures.h"

namespace automation_rules_testing {

// How a chain writes its instrument tokens.
enum class TokenForm { Integer, Text };

inline const char* form_name(TokenForm form) {
  return form == TokenForm::Integer ? "integer tokens" : "text tokens";
}

inline nlohmann::json token_json(std::uint32_t token, TokenForm form) {
  if (form == TokenForm::Integer) return token;
  return std::to_string(token);
}

// A call of row i is `ce_base + i`, its put `pe_base + i`; strikes from `first` by `step`.
struct ChainSpec {
  std::string index = "NIFTY";
  std::size_t rows = 11;
  double first = 23750.0;
  double step = 50.0;
  std::uint32_t ce_base = 50000;
  std::uint32_t pe_base = 60000;
  std::int64_t ce_lot = 75;
  std::int64_t pe_lot = 75;
  TokenForm form = TokenForm::Integer;

  std::uint32_t ce(std::size_t row) const { return ce_base + static_cast<std::uint32_t>(row); }
  std::uint32_t pe(std::size_t row) const { return pe_base + static_cast<std::uint32_t>(row); }
  double strike(std::size_t row) const { return first + step * static_cast<double>(row); }
};

// Stores the chain as a fetched chain of (index, kExpiry); the rows can be changed afterwards
// through the returned value.
inline nlohmann::json& add_chain(Book& book, const ChainSpec& spec) {
  nlohmann::json rows = nlohmann::json::array();
  for (std::size_t i = 0; i < spec.rows; ++i) {
    rows.push_back({{"strike", spec.strike(i)},
                    {"ce_id", token_json(spec.ce(i), spec.form)},
                    {"pe_id", token_json(spec.pe(i), spec.form)},
                    {"ce_lot", spec.ce_lot},
                    {"pe_lot", spec.pe_lot}});
  }
  auto& chain = book.prices.chains[{spec.index, kExpiry}];
  chain = {{"index", spec.index}, {"rows", std::move(rows)}};
  return chain["rows"];
}

// Every call and put of the chain priced now, the call of row i at `ce0 - i`, the put at
// `pe0 + i`.
inline void price_chain(Book& book, const ChainSpec& spec, double ce0 = 150.0,
                        double pe0 = 100.0) {
  for (std::size_t i = 0; i < spec.rows; ++i) {
    book.price(spec.ce(i), ce0 - static_cast<double>(i));
    book.price(spec.pe(i), pe0 + static_cast<double>(i));
  }
}

// An option position of `net` units on `token` whose instrument names `underlying`, kExpiry and
// the option type `type`, in `product`, with a lot of `lot`.
inline am::Position option_position(std::uint32_t token, std::int64_t net,
                                    const std::string& underlying, const std::string& type,
                                    std::uint32_t lot = 75, const std::string& product = "NRML") {
  am::Position p = position(token, net, lot);
  p.product_type = product;
  p.trading_symbol = underlying + "25JAN" + std::to_string(token) + type;
  p.instrument = {{"underlying", underlying}, {"expiry", kExpiry}, {"optionType", type}};
  return p;
}

// The count of the confirmation under `key`; none without an entry.
inline std::optional<std::uint8_t> confirmation_count(const Book& book, const std::string& key) {
  const auto it = book.session.confirmations.find(key);
  if (it == book.session.confirmations.end()) return std::nullopt;
  return it->second.count;
}

}  // namespace automation_rules_testing
