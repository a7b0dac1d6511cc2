// testing::fakes::fyers symbol masters: large masters shaped like Fyers' six segments, for the
// benchmark, the fake public files and the fake Fyers program.
//
// Every record carries the keys of the broker's JSON master with their value kinds; options and
// futures expire on dates still to come (the nearest a week after `now`), so a catalog made from
// them always has a current expiry. The same records can be written in the broker's CSV layout.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testing::fakes::fyers {

struct MasterOptions {
  std::size_t records = 150'000;  // over all six segments
  std::int64_t now_unix = 0;      // 0: the clock's time
  std::uint32_t seed = 1;
};

struct SymbolMaster {
  std::string segment;  // NSE_CM, NSE_FO, BSE_CM, BSE_FO, MCX_COM or NSE_CD
  std::string json;     // the <segment>_sym_master.json body
  std::string csv;      // the same records in the CSV layout, with a header line
  std::size_t records = 0;
};

// The six masters in the loader's order.
[[nodiscard]] std::vector<SymbolMaster> generate_symbol_masters(const MasterOptions& options = {});

}  // namespace testing::fakes::fyers
