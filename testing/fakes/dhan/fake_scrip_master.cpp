/*
 * Generates a scrip master CSV in memory, row by row, from a few constant tables and running
 * counters, with no randomness. `generated_dhan_scrip_master_csv` writes the header and the index
 * rows, then asks one `Generator` for each further row; `row` picks the kind from the row's number
 * and passes the next security id to the matching row writer. The counters live in the
 * `Generator`, so the output depends on calling it in order from the first row. For a fixed expiry
 * year the same shape gives the same text.
 */
#include "testing/fakes/dhan/fake_scrip_master.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

namespace testing::fakes::dhan {

namespace {

// Each row writer must fill these 26 columns in this order, empty ones included:
// `fake_option_rows` finds its fields by position, so a column added or moved here changes the
// writers and that reader too.
constexpr std::string_view kHeader =
    "EXCH_ID,SEGMENT,SECURITY_ID,ISIN,INSTRUMENT,UNDERLYING_SECURITY_ID,UNDERLYING_SYMBOL,"
    "SYMBOL_NAME,DISPLAY_NAME,INSTRUMENT_TYPE,SERIES,LOT_SIZE,SM_EXPIRY_DATE,STRIKE_PRICE,"
    "OPTION_TYPE,TICK_SIZE,EXPIRY_FLAG,BRACKET_FLAG,COVER_FLAG,ASM_GSM_FLAG,ASM_GSM_CATEGORY,"
    "BUY_SELL_INDICATOR,BUY_CO_MIN_MARGIN_PER,SELL_CO_MIN_MARGIN_PER,MTF_LEVERAGE,SM_FREEZE_QTY";

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Index {
  std::string_view exch;
  std::uint32_t security;
  std::string_view symbol;
  std::string_view display;
};

constexpr std::array<Index, 6> kIndices = {{{"NSE", 13, "NIFTY", "Nifty 50"},
                                            {"NSE", 25, "BANKNIFTY", "Nifty Bank"},
                                            {"NSE", 27, "FINNIFTY", "Nifty Fin Service"},
                                            {"NSE", 442, "MIDCPNIFTY", "Nifty Midcap Select"},
                                            {"BSE", 51, "SENSEX", "SENSEX"},
                                            {"BSE", 69, "BANKEX", "BANKEX"}}};

// An underlying with the terms its contracts share. Strikes go up from `base` in multiples of
// `step`; `lot` and `freeze` are copied into every row.
struct Derivative {
  std::string_view exch;
  std::uint32_t underlying_security;
  std::string_view underlying;
  std::uint32_t base;  // rupees
  std::uint32_t step;
  std::uint32_t lot;
  std::uint32_t freeze;
};

// The order matters: `row` alternates between the first two entries for NSE and takes the third
// for BSE.
constexpr std::array<Derivative, 3> kDerivatives = {{{"NSE", 13, "NIFTY", 22000, 50, 75, 1800},
                                                     {"NSE", 25, "BANKNIFTY", 48000, 100, 30, 900},
                                                     {"BSE", 51, "SENSEX", 74000, 100, 20, 1000}}};

// Uses the UTC date. Taking the next year puts every generated expiry after today, whatever its
// month; a test that needs fixed dates sets `expiry_year` instead.
int next_year() {
  using namespace std::chrono;
  const year_month_day today{floor<days>(system_clock::now())};
  return static_cast<int>(today.year()) + 1;
}

// Ends the field with a comma, so it does not suit the last column; the row writers append that
// one themselves with the line end.
void add(std::string& out, std::string_view text) {
  out += text;
  out += ',';
}

void add(std::string& out, std::uint64_t n) {
  out += std::to_string(n);
  out += ',';
}

// The flag columns Dhan fills for every row and the back end never reads.
void add_flags(std::string& out, std::string_view expiry_flag) {
  add(out, expiry_flag);
  // Eight columns in one piece, from BRACKET_FLAG to MTF_LEVERAGE; only the freeze quantity is
  // left to write after them.
  out += "N,N,N,NA,A,0.00,0.00,1.00,";
}

// Holds the expiry year and the counters behind one file. Use a new one for each file, since the
// ids go on from where the last row left them.
class Generator {
 public:
  explicit Generator(int expiry_year) : year_(expiry_year) {}

  void index_row(std::string& out, const Index& index) {
    add(out, index.exch);
    add(out, "I");
    add(out, index.security);
    add(out, "NA");
    add(out, "INDEX");
    add(out, "");
    add(out, index.symbol);
    add(out, index.symbol);
    add(out, index.display);
    add(out, "INDEX");
    add(out, "NA");
    add(out, "1.0");
    add(out, "");
    add(out, "");
    add(out, "");
    add(out, "5.0000");
    add_flags(out, "NA");
    out += "0.0\n";
  }

  void equity_row(std::string& out, std::string_view exch, std::uint32_t security) {
    const std::string symbol = "STOCK" + std::to_string(security);
    add(out, exch);
    add(out, "E");
    add(out, security);
    // The remainder keeps the number at six digits for any id: 1001 gives 101001, and 500001 gives
    // 600001.
    add(out, "INE" + std::to_string(100000 + security % 900000) + "01");
    add(out, "EQUITY");
    add(out, "");
    add(out, symbol);
    add(out, symbol);
    add(out, symbol + " Limited");
    add(out, "ES");
    add(out, "EQ");
    add(out, "1.0");
    add(out, "");
    add(out, "");
    add(out, "");
    add(out, "5.0000");
    add_flags(out, "NA");
    out += "0.0\n";
  }

  // One option or future of `d`; `n` walks months, strikes and sides.
  void derivative_row(std::string& out, const Derivative& d, std::uint32_t security,
                      std::uint64_t n) {
    const unsigned month = static_cast<unsigned>(n % 12);
    // 41 shares no factor with the 12 months, so the futures spread over all of them instead of
    // falling on the same one.
    const bool future = n % 41 == 0;
    // Months turn fastest, then the side, then the strike. For NIFTY, n = 30 is July (30 % 12 =
    // 6), a call (30 / 12 = 2, even) at 22000 + 50 * 1 = 22050. After 9,600 values of n the same
    // month, side and strike return under a new security id.
    const std::uint64_t strike = d.base + d.step * ((n / 24) % 400);
    const std::string_view side = (n / 12) % 2 == 0 ? "CE" : "PE";
    // `month` counts from 0 here, so the zero is needed up to 8, which is September.
    const std::string expiry = std::to_string(year_) + "-" + (month < 9 ? "0" : "") +
                               std::to_string(month + 1) + "-28 14:30:00";
    std::string symbol =
        std::string(d.underlying) + "-" + std::string(kMonths[month]) + std::to_string(year_);
    std::string display = std::string(d.underlying) + " 28 " + std::string(kMonths[month]);
    if (future) {
      symbol += "-FUT";
      display += " FUT";
    } else {
      symbol += "-" + std::to_string(strike) + "-" + std::string(side);
      display += " " + std::to_string(strike) + (side == "CE" ? " CALL" : " PUT");
    }
    add(out, d.exch);
    add(out, "D");
    add(out, security);
    add(out, "NA");
    add(out, future ? "FUTIDX" : "OPTIDX");
    add(out, d.underlying_security);
    add(out, d.underlying);
    add(out, symbol);
    add(out, display);
    add(out, future ? "FUT" : "OP");
    add(out, "NA");
    add(out, std::to_string(d.lot) + ".0");
    add(out, expiry);
    // Futures have no strike or side: they carry a negative placeholder and "XX", by which
    // `fake_option_rows` passes them over.
    add(out, future ? "-0.01000" : std::to_string(strike) + ".00000");
    add(out, future ? "XX" : side);
    add(out, "5.0000");
    add_flags(out, "M");
    out += std::to_string(d.freeze) + ".0\n";
  }

  // A commodity or currency future: `names` are the contracts, `lot` and `tick` (paise) theirs.
  struct FutureKind {
    std::string_view exch;
    std::string_view segment;
    std::string_view instrument;
    std::array<std::string_view, 4> names;
    std::uint32_t first_underlying;  // 0: no underlying security id
    std::string_view lot;
    std::string_view expiry_day;  // "-19 23:30:00"
    std::string_view tick;
    std::string_view freeze;
  };

  void future_row(std::string& out, const FutureKind& k, std::uint32_t security, std::uint64_t n) {
    const std::string_view name = k.names[n % k.names.size()];
    const std::string month_name(kMonths[n % 12]);
    const unsigned month = static_cast<unsigned>(n % 12) + 1;
    add(out, k.exch);
    add(out, k.segment);
    add(out, security);
    add(out, "NA");
    add(out, k.instrument);
    // `n % 4` is also the index of the name, so a name keeps one underlying id: n = 5 gives GOLD
    // and 200001. With no underlying id the column stays empty.
    add(out, k.first_underlying == 0 ? std::string() : std::to_string(k.first_underlying + n % 4));
    add(out, name);
    add(out, std::string(name) + "-" + month_name + std::to_string(year_) + "-FUT");
    add(out, std::string(name) + " " + month_name + " FUT");
    add(out, "FUT");
    add(out, "NA");
    add(out, k.lot);
    // `month` counts from 1 in this method, so the padding stops at 10, unlike in
    // `derivative_row`.
    add(out, std::to_string(year_) + (month < 10 ? "-0" : "-") + std::to_string(month) +
                 std::string(k.expiry_day));
    add(out, "-0.01000");
    add(out, "XX");
    add(out, k.tick);
    add_flags(out, "M");
    out += k.freeze;
    out += '\n';
  }

  // Row `n` after the index rows, in a mix like Dhan's full file (of every 20 rows: 11 NSE
  // index derivatives, 3 SENSEX derivatives, 2 NSE and 1 BSE equities, 1 commodity, 1 each NSE
  // and BSE currency).
  void row(std::string& out, std::uint64_t n) {
    // The case labels are spread over the 20 so that the kinds are interleaved and even a short
    // file holds several of them. Moving a label changes which row gets which id.
    switch (n % 20) {
      case 0:
      case 7:
        return equity_row(out, "NSE", ++nse_eq_);
      case 13:
        return equity_row(out, "BSE", ++bse_eq_);
      case 4:
      case 10:
      case 16:
        // Both counters are raised before use, so SENSEX starts at n = 1, an option; its first
        // future comes at n = 41.
        return derivative_row(out, kDerivatives[2], ++bse_fno_, ++bse_fno_n_);
      case 5:
        return future_row(out, kCommodity, ++mcx_, n);
      case 11:
        return future_row(out, kNseCurrency, ++nse_cur_, n);
      case 17:
        return future_row(out, kBseCurrency, ++bse_cur_, n);
      default: {
        // Halving `k` gives both underlyings the same unbroken walk: k = 0 and 1 are NIFTY and
        // BANKNIFTY at n = 0, both January futures, k = 2 and 3 the two at n = 1. The overall row
        // number would leave gaps.
        const std::uint64_t k = nse_fno_n_++;
        return derivative_row(out, kDerivatives[k % 2], ++nse_fno_, k / 2);
      }
    }
  }

 private:
  static constexpr FutureKind kCommodity = {
      "MCX",  "M",     "FUTCOM",       {"CRUDEOIL", "GOLD", "SILVER", "NATURALGAS"},
      200000, "100.0", "-19 23:30:00", "100.0000",
      "0.0"};
  static constexpr FutureKind kNseCurrency = {
      "NSE",          "C",      "FUTCUR", {"USDINR", "EURINR", "GBPINR", "JPYINR"}, 0, "1000.0",
      "-26 12:30:00", "0.2500", "10000.0"};
  static constexpr FutureKind kBseCurrency = {
      "BSE",          "C",      "FUTCUR", {"USDINR", "EURINR", "GBPINR", "JPYINR"}, 0, "1000.0",
      "-26 12:30:00", "0.2500", "10000.0"};

  int year_;
  // Each id counter holds the last id given out, so the first NSE equity is 1001. NSE equities and
  // both currency segments start from the same value: an id identifies a row only together with
  // its exchange and segment.
  std::uint32_t nse_eq_ = 1000;
  std::uint32_t bse_eq_ = 500000;
  std::uint32_t nse_fno_ = 35000;
  std::uint32_t bse_fno_ = 800000;
  std::uint32_t mcx_ = 400000;
  std::uint32_t nse_cur_ = 1000;
  std::uint32_t bse_cur_ = 1000;
  std::uint64_t nse_fno_n_ = 0;
  std::uint64_t bse_fno_n_ = 0;
};

}  // namespace

std::string dhan_scrip_master_header() {
  return std::string(kHeader);
}

std::string generated_dhan_scrip_master_csv(const ScripMasterShape& shape) {
  Generator g(shape.expiry_year != 0 ? shape.expiry_year : next_year());
  std::string out;
  // About 200 bytes a row.
  const std::size_t expected =
      shape.max_bytes != 0 ? shape.max_bytes : shape.rows * 200 + kHeader.size() + 1;
  // Only a size hint to avoid repeated copying; the string still grows if the rows turn out
  // longer.
  out.reserve(expected + 512);
  out += kHeader;
  out += '\n';
  std::string line;
  for (std::uint64_t i = 0; i < shape.rows; ++i) {
    line.clear();
    if (i < kIndices.size()) {
      g.index_row(line, kIndices[i]);
    } else {
      // Numbering restarts at 0 after the six index rows, so the first generated row is an NSE
      // equity. A shape of six rows or fewer holds index rows only.
      g.row(line, i - kIndices.size());
    }
    // Checked before the row is appended, so the file ends on a complete row. `rows` still
    // applies: whichever limit comes first ends the file. The header is written without this
    // check.
    if (shape.max_bytes != 0 && out.size() + line.size() > shape.max_bytes) break;
    out += line;
  }
  return out;
}

}  // namespace testing::fakes::dhan
