// The fake Dhan's detailed scrip master: a generated `api-scrip-master-detailed.csv`.
//
// The file has the columns of Dhan's detailed scrip master (exchange, segment, security id,
// underlying, symbol and display names, lot, expiry, strike, option type, tick in paise, freeze
// quantity and the order-flag columns the back end does not read), and rows of every segment the
// catalog knows, in the mix of Dhan's full file: index rows first (NIFTY, BANKNIFTY, FINNIFTY,
// MIDCPNIFTY on NSE; SENSEX and BANKEX on BSE, whose index rows Dhan also files under segment I),
// then, in turn, NSE and BSE equities, NIFTY and BANKNIFTY options and futures on NSE_FNO, SENSEX
// options and futures on BSE_FNO, MCX commodity futures and NSE and BSE currency futures, most of
// them options as in Dhan's file. Contracts expire on the 28th of a month of `expiry_year`, by
// default the year after this one, so the nearest expiry is always to come. Security ids count
// up from 1 within each segment, so every row has its own feed token.
//
// Thread safety: pure.
#pragma once

#include <cstddef>
#include <string>

namespace testing::fakes::dhan {

struct ScripMasterShape {
  // Data rows, the index rows among them.
  std::size_t rows = 1000;
  // When not 0, the file stops before the row that would make it longer than this many bytes
  // (Dhan's download limit is 100,000,000), whatever `rows` says.
  std::size_t max_bytes = 0;
  // 0: the year after this one.
  int expiry_year = 0;
};

// The CSV, header row first, "\n" after every row.
[[nodiscard]] std::string generated_dhan_scrip_master_csv(const ScripMasterShape& shape = {});

// The header row of the generated file, without its line end.
[[nodiscard]] std::string dhan_scrip_master_header();

}  // namespace testing::fakes::dhan
