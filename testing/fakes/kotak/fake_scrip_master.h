// The fake Kotak's scrip master: the file list and the per-segment CSV files.
//
//   - GET /script-details/1.0/masterscrip/file-paths on the FakeKotak's own address checks
//     `authorization` against the account's consumer key (else 401 with a JSON message, as
//     Kotak answers) and answers the list: by default Kotak's published one, or any body set with
//     `set_list`/`list_files`; replies queued with `enqueue_list` (503, 502, 424, 408, 401, ...)
//     are served once each, in order, before it;
//   - the listed CSV files are served from an address of their own (`files_base_url`), one path
//     each: a body set with `serve_file` (a sample, a generated file, any FakeReply: a 404 with a
//     body, a slow body, a large HTML error page), queued replies before it.
// Every request reaches the fakes' own records: `list_calls` and `file_calls`.
//
// `generated_scrip_master_csv` writes a file shaped like Kotak's: its published header (about
// eighty columns, names as Kotak writes them, trailing spaces and the ";" included), -1 for
// "none" in the numeric columns of cash rows, expiries in seconds, strikes in hundredths.
//
// Thread safety: every member may be called from any thread while the fake runs.
#pragma once

#include "testing/fakes/fake_server.h"
#include "testing/fakes/kotak/fake_kotak.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace testing::fakes::kotak {

inline constexpr std::string_view kFilePathsPath = "/script-details/1.0/masterscrip/file-paths";

// `rows` data rows of `segment`: "nse_cm" and "bse_cm" equities; "nse_fo" options and futures
// on the NSE indices and on stocks, "bse_fo" on SENSEX, BANKEX and stocks; any other segment
// commodity or currency futures. Tokens count up from `first_token`; the last `duplicates` rows
// repeat the (token, segment) of the first ones under other trading symbols. Contracts expire on
// the 25th of a month of `expiry_year` (a program that runs for years passes a coming one).
[[nodiscard]] std::string generated_scrip_master_csv(std::string_view segment, std::size_t rows,
                                                     std::size_t duplicates = 0,
                                                     std::uint64_t first_token = 1,
                                                     int expiry_year = 2027);

class FakeScripMaster {
 public:
  // Installs the file-list route on `kotak`'s server and starts the file server.
  explicit FakeScripMaster(FakeKotak& kotak);
  ~FakeScripMaster();
  FakeScripMaster(const FakeScripMaster&) = delete;
  FakeScripMaster& operator=(const FakeScripMaster&) = delete;

  // "http://127.0.0.1:<port>" of the file server.
  [[nodiscard]] std::string files_base_url() const;
  // files_base_url() + path.
  [[nodiscard]] std::string file_url(std::string_view path) const;

  // The standing body of the list (a 200 JSON reply).
  void set_list(nlohmann::json body);
  // {"baseFolder": ..., "filesPaths": [file_url(p) for each path]}.
  void list_files(const std::vector<std::string>& paths);
  // Kotak's published list with its host replaced by the file server, and every listed file
  // served: nse_cm and nse_fo from the published samples, the others generated (`rows` each).
  void use_published_files(std::size_t rows = 20);
  void enqueue_list(FakeReply reply);

  void serve_file(std::string path, FakeReply reply);
  void serve_csv(std::string path, std::string body);
  void enqueue_file(std::string path, FakeReply reply);

  [[nodiscard]] std::vector<foundation::net::Request> list_calls() const;
  [[nodiscard]] std::vector<foundation::net::Request> file_calls() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
  std::unique_ptr<FakeServer> files_;
};

}  // namespace testing::fakes::kotak
