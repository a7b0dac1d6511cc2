// testing::fakes::fyers symbol masters: large masters shaped like Fyers' six segments, for the
// benchmark, the fake public files and the fake Fyers program; and the fake public files
// themselves (`FakeSymbolMaster`).
//
// Every record carries the keys of the broker's JSON master with their value kinds; options and
// futures expire on dates still to come (the nearest a week after `now`), so a catalog made from
// them always has a current expiry. The same records can be written in the broker's CSV layout.
//
// `FakeSymbolMaster` serves GET /sym_details/<SEGMENT>_sym_master.json on a loopback port of its
// own, as Fyers publishes them: public files, so a request that carries an `Authorization` header
// is refused (403) and recorded. Each file answers a body set with `serve` (generated or given by
// the test) or any FakeReply (404, 5xx, a body cut off, one longer than any bound with
// `oversized_master`); replies queued with `enqueue` go first. An unset file answers 404.
//
// Thread safety: the generators are pure functions; every member of the fake may be called from
// any thread while it runs.
#pragma once

#include "testing/fakes/fake_server.h"

#include <array>
#include <memory>
#include <string_view>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testing::fakes::fyers {

// The levels the NIFTY, BANKNIFTY and FINNIFTY chains of `index_chains` are centred on.
inline constexpr std::array<double, 3> kIndexLevels = {24'000.0, 52'000.0, 23'500.0};

struct MasterOptions {
  std::size_t records = 150'000;  // over all six segments
  std::int64_t now_unix = 0;      // 0: the clock's time
  std::uint32_t seed = 1;
  // Besides: NSE_CM lists NIFTY, BANKNIFTY and FINNIFTY under Fyers' index tickers
  // (NSE:NIFTY50-INDEX ...) and NSE_FO their options for the next two weekly expiries, 41
  // strikes around `kIndexLevels` (step 50, 100, 50), with fy tokens of Fyers' length,
  // so that a terminal finds whole chains and their market-socket topics.
  bool index_chains = false;
};

struct SymbolMaster {
  std::string segment;  // NSE_CM, NSE_FO, BSE_CM, BSE_FO, MCX_COM or NSE_CD
  std::string json;     // the <segment>_sym_master.json body
  std::string csv;      // the same records in the CSV layout, with a header line
  std::size_t records = 0;
};

// The six masters in the loader's order.
[[nodiscard]] std::vector<SymbolMaster> generate_symbol_masters(const MasterOptions& options = {});

inline constexpr std::string_view kSymbolDetailsPath = "/sym_details";

// "/sym_details/<segment>_sym_master.json".
[[nodiscard]] std::string symbol_master_path(std::string_view segment);

// A 200 reply whose body is `bytes` filler bytes, streamed.
[[nodiscard]] FakeReply oversized_master(std::size_t bytes);

class FakeSymbolMaster {
 public:
  FakeSymbolMaster();
  ~FakeSymbolMaster();
  FakeSymbolMaster(const FakeSymbolMaster&) = delete;
  FakeSymbolMaster& operator=(const FakeSymbolMaster&) = delete;

  // "http://127.0.0.1:<port>/sym_details", the base HALVEX_FYERS_SYMBOLS_URL names.
  [[nodiscard]] std::string base_url() const;

  // The standing JSON body of one segment's file.
  void serve(std::string_view segment, std::string json);
  void serve(std::string_view segment, FakeReply reply);
  // Every master of `masters` under its segment.
  void serve(const std::vector<SymbolMaster>& masters);
  void enqueue(std::string_view segment, FakeReply reply);
  // "/sym_details/index_hsm_mapping.json": Fyers' published index name table
  // (fixtures/index_hsm_mapping.json) while `served`, else 404.
  void serve_index_mapping(bool served);

  // Every request, in arrival order (refused ones too).
  [[nodiscard]] std::vector<foundation::net::Request> calls() const;
  // The requests that carried an `Authorization` header.
  [[nodiscard]] std::size_t authorized_calls() const;

 private:
  std::unique_ptr<FakeServer> server_;
};

}  // namespace testing::fakes::fyers
