/*
 * Generates instrument-master CSV files and serves them, together with the list that links to
 * them. The list route sits on the FakeKotak's server and reads a State under its mutex, while the
 * files come from a second server that this object owns. use_published_files joins the two: it
 * points each published link at the second server, registers a body for that path and sets the
 * list last, so that a link is served before it is listed. The generator depends on nothing but
 * its arguments and the header line of a fixture, so equal arguments give equal bytes.
 */
#include "testing/fakes/kotak/fake_scrip_master.h"

#include "foundation/src/json/json.h"

#include <array>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>

namespace testing::fakes::kotak {

namespace net = foundation::net;
using nlohmann::json;

namespace {

constexpr std::string_view kPublishedHost = "https://lapi.kotaksecurities.com";

// The header line of Kotak's published nse_cm file, as Kotak writes it.
std::vector<std::string> published_header() {
  // The text is cut at the first CR or LF, so a file with CRLF line ends leaves no stray CR in the
  // last column name.
  const std::string text = fixture("scrip_master_nse_cm_head.csv");
  const std::string line = text.substr(0, text.find_first_of("\r\n"));
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    // Plain split without quoting. After the last comma `comma` is npos, and substr clamps the
    // huge count to the end of the line, so the last name is kept before the loop breaks.
    const auto comma = line.find(',', start);
    out.push_back(line.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Midnight UTC at the start of the given date.
std::int64_t unix_seconds(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return duration_cast<seconds>(
             sys_days(year_month_day{year(y), month(m), day(d)}).time_since_epoch())
      .count();
}

// Kotak counts nse_fo and cde_fo expiries from 1980-01-01 IST.
constexpr std::int64_t kIndianEpochOffset = 315511200;

// `name` is a view and owns nothing: the tables below point it at literals, the generator also at
// a local string.
struct Underlying {
  std::string_view name;
  std::int64_t base;  // rupees
  std::int64_t step;
  std::int64_t lot;
};

constexpr std::array<Underlying, 4> kNseIndices = {{{"NIFTY", 22000, 50, 75},
                                                    {"BANKNIFTY", 48000, 100, 30},
                                                    {"FINNIFTY", 23000, 50, 65},
                                                    {"MIDCPNIFTY", 12000, 25, 120}}};
constexpr std::array<Underlying, 2> kBseIndices = {
    {{"SENSEX", 74000, 100, 20}, {"BANKEX", 54000, 100, 30}}};
constexpr std::array<std::string_view, 12> kMonths = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                      "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

}  // namespace

std::string generated_scrip_master_csv(std::string_view segment, std::size_t rows,
                                       std::size_t duplicates, std::uint64_t first_token,
                                       int expiry_year) {
  static const std::vector<std::string> header = published_header();
  // Names must match the header exactly, trailing spaces and ";" included. A missing name yields
  // header.size(), the index of the spare last slot of `f`, which is filled but never written out.
  auto col = [](std::string_view name) {
    for (std::size_t i = 0; i < header.size(); ++i) {
      if (header[i] == name) return i;
    }
    return header.size();
  };
  static const std::size_t c_token = col("pSymbol"), c_group = col("pGroup"),
                           c_seg = col("pExchSeg"), c_inst = col("pInstType"),
                           c_name = col("pSymbolName"), c_trd = col("pTrdSymbol"),
                           c_opt = col("pOptionType"), c_ref = col("pScripRefKey"),
                           c_isin = col("pISIN"), c_desc = col("pDesc"), c_tick = col("dTickSize "),
                           c_lot = col("lLotSize"), c_lexp = col("lExpiryDate "),
                           c_mult = col("lMultiplier "), c_prec = col("lPrecision"),
                           c_strike = col("dStrikePrice;"), c_exch = col("pExchange"),
                           c_segment = col("pSegment"), c_face = col("pFaceValue"),
                           c_freeze = col("lFreezeQty");

  // Segments other than these two take the contract branch below, unknown ones included.
  const bool cash = segment == "nse_cm" || segment == "bse_cm";
  const bool nse_fo = segment == "nse_fo";
  const bool bse_fo = segment == "bse_fo";
  const bool indian_epoch = segment == "nse_fo" || segment == "cde_fo";
  const std::string seg(segment);
  const std::string exchange = segment.starts_with("bse")   ? "BSE"
                               : segment.starts_with("mcx") ? "MCX"
                                                            : "NSE";

  std::string out;
  out.reserve((rows + 1) * 320);
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (i) out += ',';
    out += header[i];
  }
  out += '\n';

  std::vector<std::string> f(header.size() + 1);
  // With 10 rows and 3 duplicates, `fresh` is 7 and rows 7, 8 and 9 reuse k = 0, 1 and 2. With 7
  // duplicates `fresh` is 3, and k cycles through 0, 1, 2 again. If duplicates reach or exceed
  // rows, `fresh` is 0, the max() keeps the modulus from being zero and every row has k = 0.
  const std::size_t fresh = rows >= duplicates ? rows - duplicates : 0;
  for (std::size_t r = 0; r < rows; ++r) {
    for (auto& v : f) v.clear();
    const bool dup = r >= fresh;
    const std::size_t k = dup ? (r - fresh) % std::max<std::size_t>(fresh, 1) : r;
    const std::uint64_t token = first_token + k;
    f[c_token] = std::to_string(token);
    f[c_seg] = seg;
    f[c_exch] = exchange;
    f[c_prec] = "2";
    f[c_tick] = cash ? "1" : "5";
    f[c_face] = "10000";
    f[c_freeze] = "910912";
    if (cash) {
      const std::string stock = "STOCK" + std::to_string(k);
      f[c_group] = "EQ";
      f[c_name] = stock;
      f[c_trd] = stock + (dup ? "-BE" : "-EQ");
      f[c_ref] = f[c_trd];
      // The modulus keeps the number at six digits: k = 5 gives INE100005A01, and k = 900000
      // starts again at INE100000A01.
      f[c_isin] = "INE" + std::to_string(100000 + k % 900000) + "A01";
      f[c_desc] = "COMPANY " + std::to_string(k) + " LIMITED";
      f[c_lot] = "1";
      f[c_lexp] = "-1";
      f[c_mult] = "-1";
      f[c_strike] = "-1";
      f[c_segment] = "CASH";
    } else {
      // Every 64 contracts one underlying; a third of them stocks, the rest indices.
      const std::size_t group = k / 64;
      const std::size_t n = k % 64;
      Underlying u{"CRUDEOIL", 6000, 50, 100};
      std::string stock;
      if (nse_fo || bse_fo) {
        if (group % 3 == 2) {
          stock = "STK" + std::to_string(group);
          // `u.name` views `stock`, which is therefore declared outside this block and lives until
          // the row is finished.
          u = {stock, 500 + std::int64_t(group % 500), 10, 500};
        } else if (nse_fo) {
          // The index follows the group and the month below is group % 12, so index contracts
          // repeat their trading symbols, under new tokens, every 12 groups or 768 rows. Stock
          // names carry the group number and do not.
          u = kNseIndices[group % kNseIndices.size()];
        } else {
          u = kBseIndices[group % kBseIndices.size()];
        }
      } else if (segment == "cde_fo" || segment == "nse_com") {
        u = {"USDINR", 83, 1, 1000};
      }
      const int m = int(group % 12);
      // Ten hours past midnight UTC on the 25th. For January 2027 that is 1800871200, and
      // 1485360000 once the offset is taken off for nse_fo and cde_fo.
      const auto expiry_unix = unix_seconds(expiry_year, unsigned(m + 1), 25) + 36000;
      const auto expiry = indian_epoch ? expiry_unix - kIndianEpochOffset : expiry_unix;
      const bool future = n == 63;
      // Slots pair up by strike: for NIFTY, n = 0 and 1 are the call and put at 22000, 2 and 3
      // those at 22050. Slot 62 is a call at 23550 without a put, because slot 63 is the future.
      const std::int64_t strike = u.base + std::int64_t(n / 2) * u.step;
      const std::string opt = future ? "XX" : (n % 2 == 0 ? "CE" : "PE");
      f[c_name] = std::string(u.name);
      f[c_inst] =
          future ? (stock.empty() ? "FUTIDX" : "FUTSTK") : (stock.empty() ? "OPTIDX" : "OPTSTK");
      const int yy = expiry_year % 100;
      // For nse_fo in 2027, k = 1 gives NIFTY27JAN22000PE and k = 63 gives NIFTY27JANFUT. The year
      // is padded to two digits, and the "X" sets a duplicate apart from the row whose token it
      // repeats.
      f[c_trd] = std::string(u.name) + (yy < 10 ? "0" : "") + std::to_string(yy) +
                 std::string(kMonths[std::size_t(m)]) +
                 (future ? "FUT" : std::to_string(strike) + opt) + (dup ? "X" : "");
      f[c_ref] = f[c_trd];
      f[c_opt] = opt;
      f[c_lot] = std::to_string(u.lot);
      f[c_lexp] = std::to_string(expiry);
      f[c_mult] = "1";
      f[c_strike] = future ? "-1" : std::to_string(strike * 100);
      f[c_segment] = "FO";
    }
    for (std::size_t i = 0; i < header.size(); ++i) {
      if (i) out += ',';
      out += f[i];
    }
    out += '\n';
  }
  return out;
}

// --- the fake

struct FakeScripMaster::State {
  // This and `files_base` are set before the route is installed and stay unchanged, so
  // `files_base` is read without `mu`.
  std::string consumer_key;
  std::string files_base;
  mutable std::mutex mu;
  json list;
  std::deque<FakeReply> queued;
  std::vector<net::Request> calls;
};

FakeScripMaster::FakeScripMaster(FakeKotak& kotak)
    : s_(std::make_shared<State>()), files_(std::make_unique<FakeServer>()) {
  s_->consumer_key = kotak.account().consumer_key;
  s_->files_base = files_->base_url();
  // These links still name the published host; they lead to the file server only after list_files
  // or use_published_files.
  s_->list = foundation::json::parse(fixture("scrip_master_file_paths.json")).value();
  auto s = s_;
  kotak.server().on("GET", std::string(kFilePathsPath), [s](const net::Request& r) -> FakeReply {
    std::lock_guard lk(s->mu);
    // Recorded before the key is checked, so list_calls also shows refused requests. A refused
    // request leaves the queued replies for the next one.
    s->calls.push_back(r);
    if (r.headers.get("authorization").value_or("") != s->consumer_key) {
      return FakeReply::json(R"({"message":"Invalid Credentials"})", 401);
    }
    if (!s->queued.empty()) {
      FakeReply reply = std::move(s->queued.front());
      s->queued.pop_front();
      return reply;
    }
    return FakeReply::json(foundation::json::write(s->list));
  });
}

FakeScripMaster::~FakeScripMaster() = default;

std::string FakeScripMaster::files_base_url() const {
  return s_->files_base;
}

std::string FakeScripMaster::file_url(std::string_view path) const {
  return s_->files_base + std::string(path);
}

void FakeScripMaster::set_list(json body) {
  std::lock_guard lk(s_->mu);
  s_->list = std::move(body);
}

// Sets the links only; the bodies must be registered separately with serve_file, serve_csv or
// enqueue_file.
void FakeScripMaster::list_files(const std::vector<std::string>& paths) {
  json list = json::array();
  for (const auto& p : paths) list.push_back(file_url(p));
  // set_list locks `mu` itself, and the mutex is not recursive, so it must not be held here.
  set_list({{"baseFolder", s_->files_base}, {"filesPaths", std::move(list)}});
}

void FakeScripMaster::use_published_files(std::size_t rows) {
  auto published = foundation::json::parse(fixture("scrip_master_file_paths.json")).value();
  json list = json::array();
  // Each generated segment gets its own block of tokens, 100000 onwards, then 200000 onwards; the
  // blocks stay apart while `rows` is at most 100000.
  std::uint64_t token = 100000;
  for (const auto& entry : published["filesPaths"]) {
    // Drops as many characters as the published host has, without comparing them; an entry shorter
    // than that makes substr throw.
    const std::string path = entry.get<std::string>().substr(kPublishedHost.size());
    list.push_back(file_url(path));
    const std::string name = path.substr(path.rfind('/') + 1);
    // The segment is the file name up to its first "-" or ".": both "bse_fo.csv" and
    // "bse_fo-v1.csv" give "bse_fo".
    const std::string segment = name.substr(0, name.find_first_of("-."));
    if (segment == "nse_cm") {
      serve_csv(path, fixture("scrip_master_nse_cm_head.csv"));
    } else if (segment == "nse_fo") {
      serve_csv(path, fixture("scrip_master_nse_fo_sdk_test.csv"));
    } else {
      serve_csv(path, generated_scrip_master_csv(segment, rows, 0, token));
      token += 100000;
    }
  }
  set_list({{"baseFolder", file_url(std::string("/wso2-scripmaster/v1/prod"))},
            {"filesPaths", std::move(list)}});
}

void FakeScripMaster::enqueue_list(FakeReply reply) {
  std::lock_guard lk(s_->mu);
  s_->queued.push_back(std::move(reply));
}

void FakeScripMaster::serve_file(std::string path, FakeReply reply) {
  files_->on("GET", std::move(path), std::move(reply));
}

void FakeScripMaster::serve_csv(std::string path, std::string body) {
  serve_file(std::move(path), FakeReply::csv(std::move(body)));
}

void FakeScripMaster::enqueue_file(std::string path, FakeReply reply) {
  files_->enqueue("GET", std::move(path), std::move(reply));
}

std::vector<net::Request> FakeScripMaster::list_calls() const {
  std::lock_guard lk(s_->mu);
  return s_->calls;
}

// Comes from the file server's own record; State::calls holds the list requests alone.
std::vector<net::Request> FakeScripMaster::file_calls() const {
  return files_->requests();
}

}  // namespace testing::fakes::kotak
