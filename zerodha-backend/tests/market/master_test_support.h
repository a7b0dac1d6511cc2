// Helpers for the instrument master's tests: CSV texts shaped like Kite's instrument list.
#pragma once

#include "zerodha-backend/src/app/state.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zerodha_backend::master_testing {

// The columns stand in the order in which CsvRow::line() joins its cells, so a change to one needs
// the same change to the other.
inline constexpr std::string_view kHeader =
    "instrument_token,exchange_token,tradingsymbol,name,last_price,expiry,strike,tick_size,"
    "lot_size,instrument_type,segment,exchange";

// One CSV row; the cells as Kite writes them.
struct CsvRow {
  // The defaults describe an index row, so each helper below sets only the cells in which its kind
  // of row differs.
  std::string token = "256265";
  std::string exchange_token = "1001";
  std::string symbol = "NIFTY 50";
  std::string name = "NIFTY 50";
  std::string last_price = "0.0";
  std::string expiry;
  std::string strike = "0.0";
  std::string tick_size = "0.0";
  std::string lot_size = "0";
  std::string type = "EQ";
  std::string segment = "INDICES";
  std::string exchange = "NSE";

  [[nodiscard]] std::string line() const {
    // Cells are joined without quoting, so a cell must not contain a comma or the cells after it
    // would shift.
    return token + "," + exchange_token + "," + symbol + "," + name + "," + last_price + "," +
           expiry + "," + strike + "," + tick_size + "," + lot_size + "," + type + "," + segment +
           "," + exchange;
  }
};

// An index row.
inline CsvRow index_row(std::uint32_t token, std::string symbol, std::string exchange = "NSE") {
  CsvRow r;
  r.token = std::to_string(token);
  // The symbol is copied here before the next line moves the string into the name.
  r.symbol = symbol;
  r.name = std::move(symbol);
  r.exchange = std::move(exchange);
  return r;
}

// An option row of `name` (NIFTY, SENSEX, ...), strike and CE/PE.
inline CsvRow option_row(std::uint32_t token, std::string name, std::string expiry, int strike,
                         std::string type, std::string exchange = "NFO") {
  CsvRow r;
  r.token = std::to_string(token);
  // Neighbouring tokens share this value: 10000 and 10001 both give 39.
  r.exchange_token = std::to_string(token / 256);
  // Built while the name, expiry and type are still intact, since the lines below move them away.
  // An example is NIFTY2099-01-2922000CE.
  r.symbol = name + expiry + std::to_string(strike) + type;
  r.name = std::move(name);
  r.expiry = std::move(expiry);
  r.strike = std::to_string(strike) + ".0";
  r.tick_size = "0.05";
  r.lot_size = "75";
  r.type = std::move(type);
  // Must come before the exchange is moved. NFO gives NFO-OPT.
  r.segment = exchange + "-OPT";
  r.exchange = std::move(exchange);
  return r;
}

// An equity row without underlying.
inline CsvRow equity_row(std::uint32_t token, std::string symbol) {
  // The type EQ and the exchange NSE come from the defaults. The segment NSE in place of INDICES
  // is what tells this row from an index.
  CsvRow r;
  r.token = std::to_string(token);
  r.symbol = symbol;
  r.name = std::move(symbol);
  r.last_price = "101.5";
  r.tick_size = "0.05";
  r.lot_size = "1";
  r.segment = "NSE";
  return r;
}

// Each line ends with `line_end`, the last one too, and an empty list gives the header alone.
inline std::string csv_text(const std::vector<CsvRow>& rows, std::string_view line_end = "\n") {
  std::string out(kHeader);
  out += line_end;
  for (const auto& r : rows) {
    out += r.line();
    out += line_end;
  }
  return out;
}

// A small master: NIFTY 50 and SENSEX indices, NIFTY options on two expiries, SENSEX options,
// one equity.
inline std::vector<CsvRow> small_master(std::string near = "2099-01-29",
                                        std::string far = "2099-02-26") {
  std::vector<CsvRow> rows{index_row(256265, "NIFTY 50"), index_row(265, "SENSEX", "BSE"),
                           equity_row(738561, "RELIANCE")};
  // Tokens run on from 10000: near NIFTY options take 10000 to 10005, far ones 10006 to 10011,
  // SENSEX 10012 and 10013. The route tests name these tokens, so the order of the loops must
  // stay.
  std::uint32_t t = 10000;
  for (const auto& e : {near, far}) {
    // The strikes are deliberately out of order, so a listing that forgets to sort them shows it.
    for (int strike : {22000, 22050, 21950}) {
      rows.push_back(option_row(t++, "NIFTY", e, strike, "CE"));
      rows.push_back(option_row(t++, "NIFTY", e, strike, "PE"));
    }
  }
  rows.push_back(option_row(t++, "SENSEX", near, 80000, "CE", "BFO"));
  rows.push_back(option_row(t++, "SENSEX", near, 80000, "PE", "BFO"));
  return rows;
}

}  // namespace zerodha_backend::master_testing
