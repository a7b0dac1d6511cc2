/*
 * Generates symbol masters of a chosen size and serves them over HTTP as public files.
 * generate_symbol_masters walks a table of segments, makes filler records for each and, when
 * asked, adds real-looking index chains; a MasterWriter turns each record into a JSON member and a
 * CSV line of the same values. FakeSymbolMaster then serves the JSON texts under their segment's
 * path and answers 403 to a request that carries an authorization header. Scrip codes run on
 * through all segments, so the order of the table affects the tokens made.
 */
#include "testing/fakes/fyers/fake_symbol_master.h"

#include "foundation/src/csv/csv.h"
#include "foundation/src/json/json.h"
#include "testing/fakes/fyers/fake_fyers.h"

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>
#include <random>
#include <string_view>

namespace testing::fakes::fyers {

namespace {

struct Segment {
  std::string_view name;
  int exchange;
  int segment;
  std::string_view prefix;  // ticker prefix
  double share;             // of all records
  bool derivatives;
};

// The shares add up to 1, but the last segment's is not used: it takes whatever the rounding of
// the others leaves over. A new segment changes the scrip codes of those after it.
constexpr std::array<Segment, 6> kSegments = {{
    {"NSE_CM", 10, 10, "NSE", 0.14, false},
    {"NSE_FO", 10, 11, "NSE", 0.52, true},
    {"BSE_CM", 12, 10, "BSE", 0.14, false},
    {"BSE_FO", 12, 11, "BSE", 0.12, true},
    {"MCX_COM", 11, 20, "MCX", 0.05, true},
    {"NSE_CD", 10, 12, "NSE", 0.03, true},
}};

constexpr std::array<std::string_view, 8> kUnderlyings = {
    "NIFTY", "BANKNIFTY", "FINNIFTY", "MIDCPNIFTY", "SENSEX", "RELIANCE", "CRUDEOIL", "USDINR"};

// JSON member names by CSV position, in step with the header line in MasterWriter. An empty name
// marks a column without a JSON member: position 9 takes the ticker, which in the JSON is the
// record's key, and position 14 stays blank.
constexpr std::array<std::string_view, 18> kColumns = {
    "fyToken",     "symDetails",     "exInstType", "minLotSize", "tickSize",
    "isin",        "tradingSession", "lastUpdate", "expiryDate", "",
    "exchange",    "segment",        "exToken",    "underSym",   "",
    "strikePrice", "optType",        "underFyTok"};

// The indices whose chains `index_chains` lists, each at the level its path wanders about.
struct IndexChain {
  std::string_view underlying;
  std::string_view ticker;
  double level;
  // Distance between neighbouring strikes; the centre strike is a multiple of it too.
  std::int64_t step;
};
constexpr std::array<IndexChain, 3> kIndexChains = {{
    {"NIFTY", "NSE:NIFTY50-INDEX", kIndexLevels[0], 50},
    {"BANKNIFTY", "NSE:NIFTYBANK-INDEX", kIndexLevels[1], 100},
    {"FINNIFTY", "NSE:FINNIFTY-INDEX", kIndexLevels[2], 50},
}};
// The filler beside the chains skips the first underlyings, which must be the chains' own.
static_assert(kUnderlyings[0] == kIndexChains[0].underlying &&
              kUnderlyings[1] == kIndexChains[1].underlying &&
              kUnderlyings[2] == kIndexChains[2].underlying);

// What varies between the records of a master.
struct RecordFields {
  std::string ticker;
  std::string fy_token;
  std::string details;
  std::string_view under;  // empty for an index
  bool index = false;
  // Unix seconds; 0 means no expiry and is written as an empty text.
  std::int64_t expiry = 0;
  // -1 stands for no strike, as in indices, shares and futures, and goes with the option type
  // "XX".
  double strike = -1.0;
  std::string opt = "XX";
  std::string isin;
  std::uint32_t scrip = 0;
};

// One master being written: its JSON records and the same records as CSV.
class MasterWriter {
 public:
  // Keeps a reference, so the segment must outlive the writer; the entries of kSegments do.
  explicit MasterWriter(const Segment& seg) : seg_(seg) {}

  void put(RecordFields f) {
    nlohmann::json e = nlohmann::json::object();
    e["fyToken"] = f.fy_token;
    e["symDetails"] = std::move(f.details);
    // An index overrides what its segment would give: instrument type 10, lot size 0 and, below,
    // segment 10, even when it is listed in a derivatives segment.
    e["exInstType"] = f.index ? 10 : (seg_.derivatives ? 14 : 0);
    e["minLotSize"] = f.index ? 0 : (seg_.derivatives ? 75 : 1);
    e["tickSize"] = 0.05;
    e["isin"] = std::move(f.isin);
    e["tradingSession"] = "0915-1530|1815-1915:";
    e["lastUpdate"] = "2026-01-01";
    e["expiryDate"] = f.expiry > 0 ? std::to_string(f.expiry) : "";
    e["exchange"] = seg_.exchange;
    e["segment"] = f.index ? 10 : seg_.segment;
    e["exToken"] = f.scrip;
    e["underSym"] = std::string(f.under);
    e["strikePrice"] = f.strike;
    e["optType"] = f.opt;
    // Text in derivatives segments and a number elsewhere, so a reader of the JSON meets both
    // types. It has no CSV column.
    e["qtyFreeze"] = seg_.derivatives ? nlohmann::json("1800") : nlohmann::json(0);
    e["tradeStatus"] = 1;
    e["qtyMultiplier"] = 1.0;
    e["underFyTok"] = "10100000026000";
    std::array<std::string, 18> texts;
    for (std::size_t c = 0; c < kColumns.size(); ++c) {
      if (c == 9) {
        texts[c] = f.ticker;
      } else if (!kColumns[c].empty()) {
        const auto& v = e[std::string(kColumns[c])];
        // Texts are copied bare, since writing them as JSON would put quotes into the CSV; numbers
        // get the same form in both files.
        texts[c] = v.is_string() ? v.get<std::string>() : foundation::json::write(v);
      }
    }
    std::array<std::string_view, 18> views;
    for (std::size_t c = 0; c < texts.size(); ++c) views[c] = texts[c];
    foundation::csv::append_record(csv_, views);
    // emplace does not replace a member that is already there, while the CSV line and the count
    // are added regardless. Tickers must therefore be unique within a segment for the three to
    // agree. The ticker is moved only here, after the CSV has used it.
    master_.emplace(std::move(f.ticker), std::move(e));
    ++records_;
  }

  // Moves the CSV text out, so it is called once, after the last put.
  SymbolMaster done() {
    return {std::string(seg_.name), foundation::json::write(master_), std::move(csv_), records_};
  }

 private:
  const Segment& seg_;
  nlohmann::json master_ = nlohmann::json::object();
  std::string csv_ =
      "Fytoken,Symbol Details,Exchange Instrument type,Minimum lot size,Tick size,ISIN,Trading "
      "Session,Last update date,Expiry date,Symbol ticker,Exchange,Segment,Scrip code,"
      "Underlying symbol,Underlying scrip code,Strike price,Option type,Underlying FyToken\n";
  std::size_t records_ = 0;
};

// A fy token of Fyers' length: exchange, segment, six digits, then the scrip code from the
// eleventh character on (as the market socket's topics take it).
std::string full_fy_token(const Segment& seg, std::uint32_t scrip) {
  // For exchange 10, segment 11 and scrip 1001 this gives "10110000001001": ten characters, then
  // the scrip code.
  return std::to_string(seg.exchange) + std::to_string(seg.segment) + "000000" +
         std::to_string(scrip);
}

// The index chains: each index under Fyers' ticker in NSE_CM, and in NSE_FO its options for
// the next two weekly expiries, 41 strikes around its level.
void put_index_chains(MasterWriter& writer, const Segment& seg, std::int64_t now,
                      std::uint32_t& scrip) {
  for (const IndexChain& chain : kIndexChains) {
    if (seg.name == "NSE_CM") {
      ++scrip;
      writer.put({.ticker = std::string(chain.ticker),
                  .fy_token = full_fy_token(seg, scrip),
                  .details = std::string(chain.underlying) + " index",
                  .index = true,
                  .scrip = scrip});
      continue;
    }
    if (seg.name != "NSE_FO") continue;
    // The cast cuts the level down to a multiple of the step: a level of 22,030 with step 50 gives
    // 22,000, and the strikes then run from 21,000 to 23,000.
    const auto centre = static_cast<std::int64_t>(chain.level / chain.step) * chain.step;
    for (std::int64_t week = 1; week <= 2; ++week) {
      // The division drops the time of day, so each expiry falls at 10:00 UTC, 7 or 14 days from
      // today's date. With now at 1,000,000 that is day 11, and the first expiry is day 18: 18 *
      // 86,400 + 36,000 = 1,591,200.
      const std::int64_t expiry = (now / 86'400 + 7 * week) * 86'400 + 36'000;
      for (std::int64_t k = -20; k <= 20; ++k) {
        for (const char* opt : {"CE", "PE"}) {
          // A reference to the caller's counter, so the codes carry on in the segments that follow
          // and no token's scrip code is used twice.
          ++scrip;
          const auto strike = static_cast<double>(centre + k * chain.step);
          writer.put({.ticker = "NSE:" + std::string(chain.underlying) + std::to_string(expiry) +
                                std::to_string(centre + k * chain.step) + opt,
                      .fy_token = full_fy_token(seg, scrip),
                      .details = std::string(chain.underlying) + " option",
                      .under = chain.underlying,
                      .expiry = expiry,
                      .strike = strike,
                      .opt = opt,
                      .scrip = scrip});
        }
      }
    }
  }
}

}  // namespace

// The same seed, options and non-zero now_unix give the same masters; with now_unix 0 the expiries
// move with the system clock.
std::vector<SymbolMaster> generate_symbol_masters(const MasterOptions& options) {
  const std::int64_t now = options.now_unix != 0
                               ? options.now_unix
                               : std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
  std::mt19937 rng(options.seed);
  std::vector<SymbolMaster> out;
  std::uint32_t scrip = 1000;
  std::size_t made = 0;
  for (std::size_t s = 0; s < kSegments.size(); ++s) {
    const Segment& seg = kSegments[s];
    // Shares are rounded down and the last segment takes the rest, so the filler always comes to
    // options.records. For 10 records the counts are 1, 5, 1, 1, 0 and 2.
    const std::size_t count = s + 1 == kSegments.size()
                                  ? options.records - made
                                  : static_cast<std::size_t>(options.records * seg.share);
    made += count;
    MasterWriter writer(seg);
    for (std::size_t i = 0; i < count; ++i) {
      ++scrip;
      // With the index chains listed, the filler keeps off their underlyings (a chain of real
      // strikes, not one mixed with the filler's) and carries tokens of Fyers' full length, which
      // the market socket can subscribe.
      const std::string_view under =
          options.index_chains
              ? kUnderlyings[kIndexChains.size() + i % (kUnderlyings.size() - kIndexChains.size())]
              : kUnderlyings[i % kUnderlyings.size()];
      RecordFields f;
      f.scrip = scrip;
      // Indices live in the NSE and BSE capital-market segment codes; MCX lists none.
      f.index = i < 4 && seg.exchange != 11;
      f.fy_token = options.index_chains ? full_fy_token(seg, scrip)
                                        : std::to_string(seg.exchange) +
                                              std::to_string(seg.segment) + std::to_string(scrip);
      if (f.index) {
        // The segment's position in the name keeps these apart between the segments that share the
        // prefix "NSE".
        f.ticker = std::string(seg.prefix) + ":" + std::string(under) + std::to_string(s) + "X" +
                   std::to_string(i) + "-INDEX";
      } else if (seg.derivatives) {
        // Weekly expiries from a week ahead, at 10:00 UTC (15:30 in India).
        const std::int64_t week = 1 + static_cast<std::int64_t>(i % 12);
        f.expiry = (now / 86'400 + 7 * week) * 86'400 + 36'000;
        // Every fiftieth record is a future, the others alternate between calls (even i) and puts
        // (odd i). For i = 51 the expiry is in week 4, the strike is 10,000 + 50 * 51 = 12,550 and
        // the type "PE".
        const bool future = i % 50 == 0;
        f.strike = future ? -1.0 : 10'000.0 + 50.0 * static_cast<double>(i % 400);
        f.opt = future ? "XX" : (i % 2 == 0 ? "CE" : "PE");
        // Strikes repeat after 400 records and expiries after 12, so the closing i is what keeps
        // the tickers of a segment distinct.
        f.ticker = std::string(seg.prefix) + ":" + std::string(under) + std::to_string(f.expiry) +
                   (future ? "FUT" : std::to_string(static_cast<int>(f.strike)) + f.opt) + "-" +
                   std::to_string(i);
      } else {
        f.ticker =
            std::string(seg.prefix) + ":" + std::string(under) + "EQ" + std::to_string(i) + "-EQ";
      }
      f.details = std::string(under) + " instrument " + std::to_string(i);
      // The only use of the random generator: the seed changes the ISINs of the cash segments and
      // nothing else. The number always has six digits, 100000 to 999999.
      f.isin = seg.derivatives ? "" : "INE" + std::to_string(100000 + rng() % 900000) + "01";
      f.under = f.index ? std::string_view() : under;
      writer.put(std::move(f));
    }
    // The indices in NSE_CM and their options in NSE_FO only: a ticker listed in two segments
    // would leave the chain and the order path with two instruments for one contract.
    if (options.index_chains && (seg.name == "NSE_CM" || seg.name == "NSE_FO")) {
      // These come on top of options.records: 3 indices in NSE_CM, and in NSE_FO 3 indices * 2
      // expiries * 41 strikes * 2 types = 492 options.
      put_index_chains(writer, seg, now, scrip);
    }
    out.push_back(writer.done());
  }
  return out;
}

std::string symbol_master_path(std::string_view segment) {
  return std::string(kSymbolDetailsPath) + "/" + std::string(segment) + "_sym_master.json";
}

// Only the number of filler bytes is set, so a test can ask for a huge reply without building its
// text here.
FakeReply oversized_master(std::size_t bytes) {
  FakeReply reply = FakeReply::json("");
  reply.filler_bytes = bytes;
  return reply;
}

FakeSymbolMaster::FakeSymbolMaster() : server_(std::make_unique<FakeServer>()) {
  // Runs ahead of the routes: a reply returned here is the answer, and nullopt lets the request go
  // on to the file it asked for.
  server_->guard([](const foundation::net::Request& r) -> std::optional<FakeReply> {
    if (r.headers.get("authorization")) {
      return FakeReply::json(R"({"message":"public file requested with a session"})", 403);
    }
    return std::nullopt;
  });
}

FakeSymbolMaster::~FakeSymbolMaster() = default;

std::string FakeSymbolMaster::base_url() const {
  return server_->base_url() + std::string(kSymbolDetailsPath);
}

void FakeSymbolMaster::serve(std::string_view segment, std::string json) {
  server_->on("GET", symbol_master_path(segment), FakeReply::json(std::move(json)));
}

void FakeSymbolMaster::serve(std::string_view segment, FakeReply reply) {
  server_->on("GET", symbol_master_path(segment), std::move(reply));
}

// Serves the JSON form only; the CSV text stays with the caller.
void FakeSymbolMaster::serve(const std::vector<SymbolMaster>& masters) {
  for (const SymbolMaster& m : masters) serve(m.segment, m.json);
}

void FakeSymbolMaster::enqueue(std::string_view segment, FakeReply reply) {
  server_->enqueue("GET", symbol_master_path(segment), std::move(reply));
}

// False puts a 404 on the path, so a test can play a mapping file that is not there.
void FakeSymbolMaster::serve_index_mapping(bool served) {
  server_->on(
      "GET", std::string(kSymbolDetailsPath) + "/index_hsm_mapping.json",
      served ? FakeReply::json(fixture("index_hsm_mapping.json")) : FakeReply::status_only(404));
}

std::vector<foundation::net::Request> FakeSymbolMaster::calls() const {
  return server_->requests();
}

std::size_t FakeSymbolMaster::authorized_calls() const {
  std::size_t n = 0;
  for (const auto& r : server_->requests()) n += r.headers.get("authorization") ? 1 : 0;
  return n;
}

}  // namespace testing::fakes::fyers
