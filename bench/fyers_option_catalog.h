// A Fyers catalog of NIFTY options for the benchmarks: record i is token i + 1, strike 10,000 + i,
// a call at even i and a put at odd i, under the symbol fyers_bench_symbol(i).
#pragma once

#include "fyers-backend/src/market/instrument.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace bench_support {

inline std::string fyers_bench_symbol(std::size_t i) {
  return "NSE:NIFTY26MAR" + std::to_string(10000 + i) + (i % 2 ? "PE" : "CE");
}

inline std::vector<fyers_backend::market::Instrument> fyers_option_catalog(std::size_t n) {
  std::vector<fyers_backend::market::Instrument> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    fyers_backend::market::Instrument r;
    r.token = static_cast<std::uint32_t>(i + 1);
    r.security = r.token;
    r.segment = "NSE_FO";
    r.exchange = "NFO";
    r.symbol = fyers_bench_symbol(i);
    r.underlying = "NIFTY";
    r.kind = "OPT";
    r.expiry = "2026-03-26";
    r.strike = 10000.0 + static_cast<double>(i);
    r.option = i % 2 ? "PE" : "CE";
    r.lot = 75;
    r.tick = 0.05;
    r.fy_token = "1011" + std::to_string(r.token);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace bench_support
