/*
 * Answers the quotes path on a FakeKotak's server with one replaceable reply, and records each
 * path before the key is checked, so paths() lists refused requests too.
 */
#include "testing/fakes/kotak/fake_kotak_quotes.h"

#include <mutex>

namespace testing::fakes::kotak {

namespace net = foundation::net;

struct FakeKotakQuotes::State {
  std::string consumer_key;
  mutable std::mutex mu;
  FakeReply reply = fixture_reply("quotes_all.json");
  std::vector<std::string> paths;
};

FakeKotakQuotes::FakeKotakQuotes(FakeKotak& kotak) : s_(std::make_shared<State>()) {
  // The key is copied once, at construction.
  s_->consumer_key = kotak.account().consumer_key;
  // The handler holds its own share of the state, so the state outlives this object while the
  // handler is installed.
  auto s = s_;
  kotak.server().on_prefix("GET", std::string(kQuotesPrefix), [s](const net::Request& r) {
    std::lock_guard lk(s->mu);
    s->paths.emplace_back(r.path());
    if (r.headers.get("authorization").value_or("") != s->consumer_key) {
      return FakeReply::json(R"({"message":"Invalid consumer key"})", 401);
    }
    return s->reply;
  });
}

FakeKotakQuotes::~FakeKotakQuotes() = default;

void FakeKotakQuotes::set_reply(FakeReply reply) {
  std::lock_guard lk(s_->mu);
  s_->reply = std::move(reply);
}

void FakeKotakQuotes::reply_error_envelope() {
  set_reply(fixture_reply("error_envelope.json"));
}

std::vector<std::string> FakeKotakQuotes::paths() const {
  std::lock_guard lk(s_->mu);
  return s_->paths;
}

}  // namespace testing::fakes::kotak
