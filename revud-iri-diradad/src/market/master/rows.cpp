/*
 * Turns scrip-master CSV files into instrument rows and decides which rows count as tradable. Each
 * file is read in blocks: the text up to the last complete record goes to a CSV reader, the first
 * record fixes which column holds what, and later records become rows appended to one list shared
 * by the files. The first bad record or failed read ends the parse with an error instead of a
 * partial list. The row filter at the end stands apart: the row parse does not call it, so its
 * list is unfiltered.
 */
#include "revud-iri-diradad/src/market/master/rows.h"

#include "foundation/src/text/ascii.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace revud_iri_diradad::market::master {

namespace {

namespace csv = foundation::csv;
using Aliases = std::array<std::string_view, 5>;
using foundation::text::lower_ascii;

// Aliases in these lists must be lower case: column_of folds the header name but not the alias, so
// a capital letter here would never match.
constexpr Aliases kSegment = {"pexchseg", "psegment", "exchangesegment", "segment",
                              "exchange_segment"};
constexpr Aliases kToken = {"psymbol", "pinstrumenttoken", "instrumenttoken", "instrument_token",
                            "token"};
constexpr std::array<std::string_view, 3> kTradingSymbol = {"ptrdsymbol", "tradingsymbol",
                                                            "symbol"};
constexpr std::array<std::string_view, 4> kName = {"psymbolname", "instrumentname", "name",
                                                   "instrument_name"};
constexpr std::array<std::string_view, 4> kOptionType = {"poptiontype", "optiontype", "optype",
                                                         "option_type"};
constexpr Aliases kExpiry = {"pexpirydate", "lexpirydate", "expirydate", "expiry", "expiry_date"};
// The first alias keeps its semicolon because trim removes white space only, so a header cell
// written with one would not equal the plain name.
constexpr Aliases kStrike = {"dstrikeprice;", "dstrikeprice", "strikeprice", "strike",
                             "strike_price"};
constexpr Aliases kLotSize = {"llotsize", "ilotsize", "lotsize", "marketlot", "market_lot"};
constexpr std::array<std::string_view, 2> kMultiplier = {"lmultiplier", "multiplier"};

// The size of one read, not a limit on a record: a longer record stays in `pending` until its end
// arrives.
constexpr std::size_t kReadBuffer = 8 * 1024;

bool space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::size_t> column_of(std::span<const std::string> header,
                                     std::span<const std::string_view> aliases) {
  // The header is the outer loop, so the leftmost matching column wins whatever the order of the
  // aliases: with "symbol,pTrdSymbol", kTradingSymbol gives column 0.
  for (std::size_t i = 0; i < header.size(); ++i) {
    const std::string name = lower_ascii(trim(header[i]));
    for (auto a : aliases) {
      if (name == a) return i;
    }
  }
  return std::nullopt;
}

// The trimmed field as a view into the record: only the fields a row keeps become strings.
std::optional<std::string_view> view_at(const csv::Record& record,
                                        std::optional<std::size_t> column) {
  // An unknown column, a short record and a blank field all end as nullopt, so callers cannot tell
  // them apart.
  if (!column) return std::nullopt;
  auto f = record.get(*column);
  if (!f) return std::nullopt;
  auto t = trim(*f);
  if (t.empty()) return std::nullopt;
  // The view points into the record, so it must be used or copied before the record is filled with
  // the next row.
  return t;
}

std::optional<std::string> field_at(const csv::Record& record, std::optional<std::size_t> column) {
  auto v = view_at(record, column);
  if (!v) return std::nullopt;
  return std::string(*v);
}

// Kotak's "none" in numeric columns.
std::optional<std::string_view> numeric_view_at(const csv::Record& record,
                                                std::optional<std::size_t> column) {
  auto f = view_at(record, column);
  // The match is on the exact text: "-1.00" in the strike column is not taken as absent and
  // becomes -0.01.
  if (f && *f == "-1") return std::nullopt;
  return f;
}

std::expected<double, KotakError> parse_strike(std::string_view text) {
  // Trailing semicolons are cut from a copy of the view, so an error still quotes the field as
  // written. "2450000;" is parsed as 2450000 and returned as 24500.0.
  std::string_view s = text;
  while (!s.empty() && s.back() == ';') s.remove_suffix(1);
  auto fail = [&](std::string_view why) {
    return std::unexpected(
        KotakError::storage("invalid strike price " + std::string(text) + ": " + std::string(why)));
  };
  if (s.empty()) return fail("cannot parse float from empty string");
  std::string_view body = s;
  // std::from_chars takes a leading minus but no plus, so the plus is removed here. Without the
  // second check "+-5" would then pass as -5.
  if (body.front() == '+') {
    body.remove_prefix(1);
    if (!body.empty() && body.front() == '-') return fail("invalid float literal");
  }
  if (body.empty()) return fail("invalid float literal");
  double v = 0.0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // from_chars stops quietly at the first character it cannot use, so "12abc" is caught only by
  // comparing `end` with the end of the text. An out-of-range number is consumed whole and goes on
  // to the next check.
  if (end != body.data() + body.size() || ec == std::errc::invalid_argument) {
    return fail("invalid float literal");
  }
  if (ec == std::errc::result_out_of_range) {
    // Beyond double's range: infinity or zero, as a float parser rounds it.
    v = std::strtod(std::string(body).c_str(), nullptr);
  }
  return v / 100.0;
}

// Where each field sits in one file, looked up once from its header rather than for each row; an
// empty index means the file has no such column.
struct Columns {
  std::optional<std::size_t> segment, token, symbol, name, option_type, expiry, strike, lot, mult;
};

Columns columns_of(std::span<const std::string> header) {
  // The values are matched to the members of Columns by position, and all have the same type, so a
  // changed order in either place would compile and silently swap fields.
  return {column_of(header, kSegment),       column_of(header, kToken),
          column_of(header, kTradingSymbol), column_of(header, kName),
          column_of(header, kOptionType),    column_of(header, kExpiry),
          column_of(header, kStrike),        column_of(header, kLotSize),
          column_of(header, kMultiplier)};
}

std::expected<KotakInstrument, KotakError> read_row(const Columns& c, const csv::Record& r) {
  KotakInstrument row;
  auto segment = field_at(r, c.segment);
  // Segment, token and symbol are required. A blank value in a single row gives the same "missing
  // column" error as a header without the column.
  if (!segment)
    return std::unexpected(KotakError::storage("missing exchange segment column in scrip master"));
  auto token = field_at(r, c.token);
  if (!token)
    return std::unexpected(KotakError::storage("missing instrument token column in scrip master"));
  auto symbol = field_at(r, c.symbol);
  if (!symbol)
    return std::unexpected(KotakError::storage("missing trading symbol column in scrip master"));
  row.exchange_segment = std::move(*segment);
  row.instrument_token = std::move(*token);
  row.trading_symbol = std::move(*symbol);
  row.instrument_name = field_at(r, c.name);
  row.option_type = field_at(r, c.option_type);
  if (auto e = numeric_view_at(r, c.expiry)) {
    // Uses the segment already moved into `row`, so that move has to stay ahead of the expiry; the
    // local `segment` no longer holds the text.
    row.expiry = registry::kotak_normalize_expiry(*e, row.exchange_segment);
  }
  if (auto s = numeric_view_at(r, c.strike)) {
    auto v = parse_strike(*s);
    if (!v) return std::unexpected(v.error());
    row.strike_price = *v;
  }
  if (auto l = numeric_view_at(r, c.lot)) {
    auto v = kotak_parse_csv_integer(*l);
    if (!v) return std::unexpected(v.error());
    row.lot_size = *v;
  }
  if (auto m = numeric_view_at(r, c.mult)) {
    auto v = kotak_parse_csv_integer(*m);
    if (!v) return std::unexpected(v.error());
    row.multiplier = *v;
  }
  return row;
}

// Moves `scanned` to the end of `text`, flipping `in_quotes` at each quote, and yields one past
// the last line end outside quotes (0 when there is none). Runs of text between quotes are
// searched with memchr/memrchr rather than byte by byte.
std::size_t last_record_end(std::string_view text, std::size_t& scanned, bool& in_quotes) {
  // Expects no line end outside quotes before `scanned`, which holds because the caller erases
  // everything up to the returned boundary. For a,"x⏎y"⏎b, with ⏎ as one line feed, the feed at
  // offset 4 is inside quotes and skipped, the one at 7 counts, and the result is 8 with `scanned`
  // at 9.
  const char* const base = text.data();
  std::size_t pos = scanned;
  std::size_t boundary = 0;
  while (pos < text.size()) {
    const std::size_t left = text.size() - pos;
    const auto* quote = static_cast<const char*>(std::memchr(base + pos, '"', left));
    const std::size_t stop = quote ? std::size_t(quote - base) : text.size();
    if (!in_quotes && stop > pos) {
      const auto* lf = static_cast<const char*>(::memrchr(base + pos, '\n', stop - pos));
      const auto* cr = static_cast<const char*>(::memrchr(base + pos, '\r', stop - pos));
      // Takes the later of the two, so when a CR LF pair has been read whole the cut falls after
      // the LF and does not split it.
      const char* last = lf && (!cr || lf > cr) ? lf : cr;
      if (last) boundary = std::size_t(last - base) + 1;
    }
    if (!quote) {
      pos = text.size();
      break;
    }
    // A doubled quote inside a quoted field flips the state twice and so leaves it unchanged; no
    // special case is needed.
    in_quotes = !in_quotes;
    pos = stop + 1;
  }
  scanned = pos;
  return boundary;
}

struct FileCloser {
  // unique_ptr skips its deleter for a null pointer, so a failed fopen never reaches fclose.
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Reads one file record by record through a small buffer: only the text up to the last line end
// outside quotes is handed to the CSV reader, the rest waits for the next read.
std::expected<void, KotakError> read_file(const std::filesystem::path& path,
                                          std::vector<KotakInstrument>& rows) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::unexpected(KotakError::storage(std::strerror(errno)));
  std::string pending;
  std::size_t scanned = 0;
  bool in_quotes = false;
  std::optional<std::vector<std::string>> header;
  Columns columns;
  std::size_t n = 0;
  csv::Record record;
  std::array<char, kReadBuffer> buf;
  bool eof = false;
  bool first_chunk = true;
  while (!eof) {
    const std::size_t got = std::fread(buf.data(), 1, buf.size(), file.get());
    // A short read means either the end or an error, and ferror tells which. A file of exactly
    // 8192 bytes needs a second read, which returns 0, before the loop ends.
    if (got < buf.size()) {
      if (std::ferror(file.get()))
        return std::unexpected(KotakError::storage(std::strerror(errno)));
      eof = true;
    }
    pending.append(buf.data(), got);
    std::size_t boundary = last_record_end(pending, scanned, in_quotes);
    // The last record may lack a line end, so at the end of the file everything left is handed
    // over.
    if (eof) boundary = pending.size();
    // No record is complete yet, so the text is kept and more is read. An empty file also leaves
    // here and yields no rows and no error.
    if (boundary == 0) continue;
    csv::Options options;
    // Each block gets a new reader, but a byte order mark can only open the file. The flag is
    // cleared when text first reaches a reader, so reads that completed no record do not use it
    // up.
    options.skip_bom = first_chunk;
    first_chunk = false;
    // The reader works on a view of `pending`, which must therefore stay unchanged until the inner
    // loop is done.
    csv::Reader reader(std::string_view(pending).substr(0, boundary), options);
    for (;;) {
      auto more = reader.next(record);
      if (!more) return std::unexpected(KotakError::storage(more.error().message));
      if (!*more) break;
      // The header outlives the block, so only the file's first record is taken as one and later
      // blocks use the same columns.
      if (!header) {
        header = record.to_strings();
        columns = columns_of(*header);
        continue;
      }
      // Counts data records without the header; the error adds 1, so the first data record is
      // reported as 2.
      ++n;
      auto row = read_row(columns, record);
      if (!row) {
        return std::unexpected(KotakError::storage(path.string() + ":" + std::to_string(n + 1) +
                                                   ": " + error::kotak_error_display(row.error())));
      }
      rows.push_back(std::move(*row));
    }
    pending.erase(0, boundary);
    // `scanned` is an offset into `pending` and must shrink with it: 9 characters scanned and 8
    // erased leave 1, so the next scan resumes where `in_quotes` is valid.
    scanned -= boundary;
  }
  return {};
}

}  // namespace

std::optional<std::string> kotak_csv_field(std::span<const std::string> header,
                                           const csv::Record& record,
                                           std::span<const std::string_view> aliases) {
  // Searches the header on each call; read_file resolves its columns once instead.
  return field_at(record, column_of(header, aliases));
}

std::expected<std::int64_t, KotakError> kotak_parse_csv_integer(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(
        KotakError::storage("invalid integer " + std::string(text) + ": " + std::string(why)));
  };
  if (text.empty()) return fail("cannot parse integer from empty string");
  std::string_view digits = text;
  const bool negative = digits.front() == '-';
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return fail("invalid digit found in string");
  for (char c : digits) {
    // Only digits may follow the sign, so "75.0" and "1,000" are refused.
    if (c < '0' || c > '9') return fail("invalid digit found in string");
  }
  std::int64_t v = 0;
  for (char c : digits) {
    const int d = c - '0';
    if (!negative) {
      // Checked before multiplying, since signed overflow is undefined. At v = 922337203685477580
      // a next digit of 7 passes and gives the maximum, while 8 fails.
      if (v > (std::numeric_limits<std::int64_t>::max() - d) / 10) {
        return fail("number too large to fit in target type");
      }
      v = v * 10 + d;
    } else {
      if (v < (std::numeric_limits<std::int64_t>::min() + d) / 10) {
        return fail("number too small to fit in target type");
      }
      // Negative numbers are built downwards because the minimum, -9223372036854775808, has no
      // positive counterpart in 64 bits.
      v = v * 10 - d;
    }
  }
  return v;
}

std::expected<std::vector<KotakInstrument>, KotakError> kotak_parse_scrip_master_rows(
    std::span<const std::filesystem::path> paths) {
  std::vector<KotakInstrument> rows;
  // A row takes well over 128 bytes of its file: growing the list row by row would move every
  // row several times over.
  std::uintmax_t bytes = 0;
  for (const auto& p : paths) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(p, ec);
    // A size that cannot be read only makes the reservation smaller; opening and reading the file
    // reports its own error.
    if (!ec) bytes += n;
  }
  rows.reserve(static_cast<std::size_t>(bytes / 128));
  for (const auto& p : paths) {
    auto r = read_file(p, rows);
    if (!r) return std::unexpected(r.error());
  }
  return rows;
}

std::expected<InstrumentRegistry, KotakError> kotak_parse_scrip_master_files(
    std::span<const std::filesystem::path> paths) {
  auto rows = kotak_parse_scrip_master_rows(paths);
  if (!rows) return std::unexpected(rows.error());
  return registry::kotak_build_registry(std::move(*rows));
}

namespace {

// A Unicode letter or digit at the start of `s` (a UTF-8 sequence); the common scripts only.
bool letter_or_digit(std::string_view s) {
  // Reads the first byte unchecked, so `s` must not be empty.
  const auto b = static_cast<unsigned char>(s[0]);
  if (b < 0x80) return std::isalnum(b) != 0;
  char32_t cp = 0;
  // The lead byte gives the length of the sequence. A length of 1 here means a stray continuation
  // byte, which counts as neither letter nor digit, as does a sequence cut short.
  std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (len > s.size() || len == 1) return false;
  // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes.
  // C3 A9 gives 3, then 3 * 64 + 0x29 = 0xE9, a letter.
  cp = b & (0x3F >> (len - 1));
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  // The excluded points inside the ranges are the multiplication and division signs and the two
  // Devanagari danda marks, which are punctuation.
  return (cp >= 0xC0 && cp <= 0x24F && cp != 0xD7 && cp != 0xF7) || (cp >= 0x370 && cp <= 0x3FF) ||
         (cp >= 0x400 && cp <= 0x4FF) ||
         (cp >= 0x900 && cp <= 0x97F && cp != 0x964 && cp != 0x965) ||
         (cp >= 0x3040 && cp <= 0x30FF) || (cp >= 0x4E00 && cp <= 0x9FFF) ||
         (cp >= 0xFF10 && cp <= 0xFF19) || (cp >= 0xFF21 && cp <= 0xFF3A) ||
         (cp >= 0xFF41 && cp <= 0xFF5A);
}

}  // namespace

bool kotak_is_supported_underlying(std::optional<std::string_view> name) {
  if (!name) return false;
  const std::string_view n = trim(*name);
  if (n.empty()) return false;
  static constexpr std::array<std::string_view, 6> kSupported = {
      "NIFTY", "BANKNIFTY", "MIDCPNIFTY", "FINNIFTY", "SENSEX", "BANKEX"};
  // ASCII case folded in place: no copy of the name per row.
  auto starts_with = [n](std::string_view s) {
    if (n.size() < s.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      // Only the name is folded, so the entries of kSupported must stay in upper case.
      if (foundation::text::upper_ascii(n[i]) != s[i]) return false;
    }
    return true;
  };
  for (auto s : kSupported) {
    if (!starts_with(s)) continue;
    // The size test comes first so that letter_or_digit never sees an empty view. "NIFTY 50"
    // passes on its space, but "NIFTY50" fails because 5 is a digit.
    if (n.size() == s.size() || !letter_or_digit(n.substr(s.size()))) return true;
  }
  return false;
}

bool kotak_keep_registry_row(const KotakInstrument& row) {
  // The comparison is exact, so a segment in capitals falls through to the name test, where a row
  // without a name is refused.
  if (row.exchange_segment == "nse_cm" || row.exchange_segment == "bse_cm") return true;
  return kotak_is_supported_underlying(row.instrument_name);
}

}  // namespace revud_iri_diradad::market::master
