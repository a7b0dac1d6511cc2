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

constexpr std::array<std::string_view, 18> kColumns = {
    "fyToken",     "symDetails",     "exInstType", "minLotSize", "tickSize",
    "isin",        "tradingSession", "lastUpdate", "expiryDate", "",
    "exchange",    "segment",        "exToken",    "underSym",   "",
    "strikePrice", "optType",        "underFyTok"};

}  // namespace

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
    const std::size_t count = s + 1 == kSegments.size()
                                  ? options.records - made
                                  : static_cast<std::size_t>(options.records * seg.share);
    made += count;
    nlohmann::json master = nlohmann::json::object();
    std::string csv =
        "Fytoken,Symbol Details,Exchange Instrument type,Minimum lot size,Tick size,ISIN,Trading "
        "Session,Last update date,Expiry date,Symbol ticker,Exchange,Segment,Scrip code,"
        "Underlying symbol,Underlying scrip code,Strike price,Option type,Underlying FyToken\n";
    for (std::size_t i = 0; i < count; ++i) {
      ++scrip;
      const std::string_view under = kUnderlyings[i % kUnderlyings.size()];
      // Indices live in the NSE and BSE capital-market segment codes; MCX lists none.
      const bool index = i < 4 && seg.exchange != 11;
      nlohmann::json e = nlohmann::json::object();
      std::string ticker;
      const std::string fy_token =
          std::to_string(seg.exchange) + std::to_string(seg.segment) + std::to_string(scrip);
      std::string opt = "XX";
      std::int64_t expiry = 0;
      double strike = -1.0;
      if (index) {
        ticker = std::string(seg.prefix) + ":" + std::string(under) + std::to_string(s) + "X" +
                 std::to_string(i) + "-INDEX";
      } else if (seg.derivatives) {
        // Weekly expiries from a week ahead, at 10:00 UTC (15:30 in India).
        const std::int64_t week = 1 + static_cast<std::int64_t>(i % 12);
        expiry = (now / 86'400 + 7 * week) * 86'400 + 36'000;
        const bool future = i % 50 == 0;
        strike = future ? -1.0 : 10'000.0 + 50.0 * static_cast<double>(i % 400);
        opt = future ? "XX" : (i % 2 == 0 ? "CE" : "PE");
        ticker = std::string(seg.prefix) + ":" + std::string(under) + std::to_string(expiry) +
                 (future ? "FUT" : std::to_string(static_cast<int>(strike)) + opt) + "-" +
                 std::to_string(i);
      } else {
        ticker =
            std::string(seg.prefix) + ":" + std::string(under) + "EQ" + std::to_string(i) + "-EQ";
      }
      e["fyToken"] = fy_token;
      e["symDetails"] = std::string(under) + " instrument " + std::to_string(i);
      e["exInstType"] = index ? 10 : (seg.derivatives ? 14 : 0);
      e["minLotSize"] = index ? 0 : (seg.derivatives ? 75 : 1);
      e["tickSize"] = 0.05;
      e["isin"] = seg.derivatives ? "" : "INE" + std::to_string(100000 + rng() % 900000) + "01";
      e["tradingSession"] = "0915-1530|1815-1915:";
      e["lastUpdate"] = "2026-01-01";
      e["expiryDate"] = expiry > 0 ? std::to_string(expiry) : "";
      e["exchange"] = seg.exchange;
      e["segment"] = index ? 10 : seg.segment;
      e["exToken"] = scrip;
      e["underSym"] = index ? "" : std::string(under);
      e["strikePrice"] = strike;
      e["optType"] = opt;
      e["qtyFreeze"] = seg.derivatives ? nlohmann::json("1800") : nlohmann::json(0);
      e["tradeStatus"] = 1;
      e["qtyMultiplier"] = 1.0;
      e["underFyTok"] = "10100000026000";
      std::array<std::string, 18> texts;
      for (std::size_t c = 0; c < kColumns.size(); ++c) {
        if (c == 9) {
          texts[c] = ticker;
        } else if (!kColumns[c].empty()) {
          const auto& v = e[std::string(kColumns[c])];
          texts[c] = v.is_string() ? v.get<std::string>() : foundation::json::write(v);
        }
      }
      std::array<std::string_view, 18> views;
      for (std::size_t c = 0; c < texts.size(); ++c) views[c] = texts[c];
      foundation::csv::append_record(csv, views);
      master.emplace(std::move(ticker), std::move(e));
    }
    out.push_back({std::string(seg.name), foundation::json::write(master), std::move(csv), count});
  }
  return out;
}

std::string symbol_master_path(std::string_view segment) {
  return std::string(kSymbolDetailsPath) + "/" + std::string(segment) + "_sym_master.json";
}

FakeReply oversized_master(std::size_t bytes) {
  FakeReply reply = FakeReply::json("");
  reply.filler_bytes = bytes;
  return reply;
}

FakeSymbolMaster::FakeSymbolMaster() : server_(std::make_unique<FakeServer>()) {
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

void FakeSymbolMaster::serve(const std::vector<SymbolMaster>& masters) {
  for (const SymbolMaster& m : masters) serve(m.segment, m.json);
}

void FakeSymbolMaster::enqueue(std::string_view segment, FakeReply reply) {
  server_->enqueue("GET", symbol_master_path(segment), std::move(reply));
}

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
