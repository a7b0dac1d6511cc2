// The fake Kotak's quotes service: GET /script-details/1.0/quotes/neosymbol/<pairs>/<type> on
// the FakeKotak's own address.
//
// It checks `authorization` against the account's consumer key (else 401 with a JSON message),
// records the raw path of every request as it arrived (still percent-encoded), and answers with
// Kotak's published `quotes_all.json` (a top-level array) unless a test set another reply: any
// JSON body, Kotak's error envelope, or any FakeReply.
//
// Thread safety: every member may be called from any thread while the fake runs.
#pragma once

#include "testing/fakes/fake_server.h"
#include "testing/fakes/kotak/fake_kotak.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace testing::fakes::kotak {

inline constexpr std::string_view kQuotesPrefix = "/script-details/1.0/quotes/neosymbol/";

class FakeKotakQuotes {
 public:
  // Installs the quotes path on `kotak`'s server.
  explicit FakeKotakQuotes(FakeKotak& kotak);
  ~FakeKotakQuotes();
  FakeKotakQuotes(const FakeKotakQuotes&) = delete;
  FakeKotakQuotes& operator=(const FakeKotakQuotes&) = delete;

  // The standing reply.
  void set_reply(FakeReply reply);
  // Kotak's error envelope {"error": [{"code", "message"}], "stat": "Not_Ok"} with HTTP 200.
  void reply_error_envelope();

  // The raw path of every quotes request, in arrival order.
  [[nodiscard]] std::vector<std::string> paths() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace testing::fakes::kotak
