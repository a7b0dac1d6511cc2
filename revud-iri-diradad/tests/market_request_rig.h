// HTTP requests into the Kotak router of a real start: a registry to install, a session to
// store, JSON bodies to post, and the market feed connected to a fake SFeed.
#pragma once

#include "revud-iri-diradad/tests/backend_rig.h"

#include "foundation/src/json/json.h"
#include "revud-iri-diradad/src/market/registry.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kotak_test {

using revud_iri_diradad::market::registry::KotakInstrument;

// Adds HTTP requests to the rig of the base class. The back end starts at the first use of
// backend() or state(), directly or through get, post, install or sign_in, so a test can prepare
// the fakes before that.
class KotakMarketRequestTest : public KotakBackendTest {
 protected:
  KotakBrokerRuntime& backend() {
    // Started once per test; later calls return the same back end.
    if (!backend_) backend_ = &started(config());
    return *backend_;
  }
  const KotakAppState& state() { return *backend().state; }
  net::Response get(std::string target) {
    return call(backend(), net::Request("GET", std::move(target)));
  }
  static net::Request json_request(std::string target, std::string body,
                                   std::optional<std::string> content_type = "application/json") {
    net::Request r("POST", std::move(target));
    // Without a content type the header is left out altogether, which is how a test reaches a
    // route's refusal of such a body.
    if (content_type) r.headers.set("Content-Type", *content_type);
    r.body = std::move(body);
    return r;
  }
  net::Response post(std::string target, std::string body,
                     std::optional<std::string> content_type = "application/json") {
    return call(backend(), json_request(std::move(target), std::move(body), content_type));
  }
  // Needed for string literals: they convert equally well to std::string and to nlohmann::json, so
  // a call with one would be ambiguous. The text is sent as it stands, even when it is not valid
  // JSON.
  net::Response post(std::string target, const char* body) {
    return post(std::move(target), std::string(body));
  }
  // Serialises the value first; a std::string argument goes to the overload above and is sent
  // unchanged.
  net::Response post(std::string target, const nlohmann::json& body) {
    return post(std::move(target), foundation::json::write(body));
  }
  static nlohmann::json parsed(const net::Response& r) {
    auto j = foundation::json::parse(r.body);
    // Not fatal: a body that does not parse marks the test as failed and gives a null value.
    EXPECT_TRUE(j) << r.body;
    return j ? *j : nlohmann::json();
  }
  void install(std::vector<KotakInstrument> rows) {
    state().market->kotak_install_registry(
        revud_iri_diradad::market::registry::kotak_build_registry(std::move(rows)));
  }
  // A signed-in session of the account "YX1AB" whose market-data base is the fake Kotak.
  KotakSession session(std::string sfeed_url = "") {
    KotakSession s;
    s.token = "session-token";
    s.sid = "sid-1";
    s.ucc = "YX1AB";
    s.consumer_key = kotak_.account().consumer_key;
    s.base_url = kotak_.base_url();
    s.sfeed_url = std::move(sfeed_url);
    return s;
  }
  // Stores the session directly, so no login request is made.
  void sign_in() { rt_.block_on(state().session->store(session())); }
  // Signs in with `feed` as the market feed and connects the feed client.
  void connect(FakeSfeed& feed) {
    // The session goes in first because it holds the feed's address; the connect call below is
    // given only the client.
    rt_.block_on(state().session->store(session(feed.url())));
    auto& client = *state().market_feed;
    auto connected =
        rt_.block_on([&]() -> rt::Task<revud_iri_diradad::market::feed::client::FeedResult> {
          // The guard is held until the connect has finished, as the client may be used only under
          // its mutex. block_on completes within the same expression, so the captures of the
          // temporary lambda outlive the coroutine.
          auto guard = co_await client.mutex.lock();
          co_return co_await revud_iri_diradad::market::feed::client::kotak_sfeed_connect(
              client.value);
        }());
    // A failure here leaves connect() and not the test that called it.
    ASSERT_TRUE(connected) << connected.error().text();
  }
  // Takes the same mutex as connect(). The stored session stays.
  void disconnect() {
    auto& client = *state().market_feed;
    rt_.block_on([&]() -> rt::Task<void> {
      auto guard = co_await client.mutex.lock();
      co_await revud_iri_diradad::market::feed::client::kotak_sfeed_disconnect(client.value);
    }());
  }

  // Does not own the back end; null until backend() is first called.
  KotakBrokerRuntime* backend_ = nullptr;
};

// The frames of `feed` whose "event" is `event`, as their "inputtoken" texts.
inline std::vector<std::string> frames(const FakeSfeed& feed, std::string_view event) {
  // Keeps the order in which the frames arrived. Texts that are not JSON objects are passed over,
  // and a matching frame without "inputtoken" gives an empty text, so the count still equals the
  // number of matching frames.
  std::vector<std::string> out;
  for (const auto& t : feed.texts()) {
    auto j = foundation::json::parse(t);
    if (j && j->is_object() && j->value("event", "") == event) {
      out.push_back(j->value("inputtoken", ""));
    }
  }
  return out;
}

inline KotakInstrument instrument(std::string token, std::string segment,
                                  std::optional<std::string> name = std::nullopt,
                                  std::optional<std::string> type = std::nullopt,
                                  std::optional<double> strike = std::nullopt,
                                  std::optional<std::string> expiry = std::nullopt,
                                  std::optional<std::int64_t> lot = std::nullopt) {
  KotakInstrument i;
  i.instrument_token = std::move(token);
  i.exchange_segment = std::move(segment);
  // Reads the member, because `token` has been moved from by now.
  i.trading_symbol = "SYM" + i.instrument_token;
  i.instrument_name = std::move(name);
  i.option_type = std::move(type);
  i.strike_price = strike;
  i.expiry = std::move(expiry);
  i.lot_size = lot;
  return i;
}

// A NIFTY call and put at each strike of `expiry`, tokens "<strike>1" and "<strike>2".
inline std::vector<KotakInstrument> nifty_chain(const std::vector<int>& strikes, std::string expiry,
                                                std::int64_t lot = 75) {
  std::vector<KotakInstrument> rows;
  // Strike 22000 gives the tokens "220001" for the call and "220002" for the put. A strike listed
  // twice would give the same tokens twice.
  for (int k : strikes) {
    rows.push_back(instrument(std::to_string(k) + "1", "nse_fo", "NIFTY", "CE", k, expiry, lot));
    rows.push_back(instrument(std::to_string(k) + "2", "nse_fo", "NIFTY", "PE", k, expiry, lot));
  }
  return rows;
}

}  // namespace kotak_test
