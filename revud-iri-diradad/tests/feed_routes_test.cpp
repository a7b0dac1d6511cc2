// The subscription, pin and quotes routes and their request records, sent as HTTP requests into
// the Kotak router; the market feed connects to a fake SFeed, the quotes go to the fake Kotak.
#include "revud-iri-diradad/tests/market_request_rig.h"

#include "foundation/src/json/decode.h"
#include "foundation/src/json/json.h"
#include "revud-iri-diradad/src/market/feed/client.h"
#include "revud-iri-diradad/src/market/routes/requests.h"
#include "testing/fakes/kotak/fake_kotak_quotes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace kotak_test;
using nlohmann::json;
namespace feed = revud_iri_diradad::market::feed::client;
namespace routes = revud_iri_diradad::market::routes;
using feed::FeedIntent;
using testing::fakes::kotak::FakeKotakQuotes;

constexpr const char* kSubscriptions = "/api/market/subscriptions";
constexpr const char* kPins = "/api/market/pins";
constexpr const char* kQuotes = "/api/market/quotes";
using Entry = std::tuple<std::string, std::string, std::uint8_t>;

// The arguments run token first, segment second, the reverse of Entry and of the "segment|token"
// text in the feed frames.
json token(std::string t, std::string segment) {
  return json{{"instrument_token", std::move(t)}, {"exchange_segment", std::move(segment)}};
}

// --- records

TEST(KotakFeedIntent, LowerCasedByUnicodeRulesAndComparedExactly) {
  // Several spellings share one intent: "ltp", "touchline", "scrip" and "scrips" all read as
  // Scrips, and both "scripslite" and "scrips_lite" as ScripsLite. Mixed case is used to show that
  // letter case is folded before the comparison.
  const std::pair<const char*, FeedIntent> read[] = {
      {"ltp", FeedIntent::Scrips},
      {"LTP", FeedIntent::Scrips},
      {"Touchline", FeedIntent::Scrips},
      {"scrip", FeedIntent::Scrips},
      {"Scrips", FeedIntent::Scrips},
      {"MINI", FeedIntent::ScripsLite},
      {"ScripsLite", FeedIntent::ScripsLite},
      {"SCRIPS_LITE", FeedIntent::ScripsLite},
      {"Depth", FeedIntent::Depth},
      {"FULLDEPTH", FeedIntent::FullDepth},
      {"full_Depth", FeedIntent::FullDepth},
      {"INDEX", FeedIntent::Indices},
      {"indices", FeedIntent::Indices},
  };
  for (auto [text, intent] : read) EXPECT_EQ(feed::read_feed_intent(text), intent) << text;
  // No trimming; the capital dotted I lower-cases to "i" and a combining dot, not to "i".
  const std::pair<const char*, const char*> refused[] = {
      {" ltp", "unknown feed intent:  ltp"},
      {"quote", "unknown feed intent: quote"},
      {"", "unknown feed intent: "},
      {"\xC4\xB0NDEX", "unknown feed intent: \xC4\xB0NDEX"},
      {"full-depth", "unknown feed intent: full-depth"},
  };
  for (auto [text, message] : refused) {
    auto r = feed::read_feed_intent(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), message);
  }
}

TEST(KotakMarketRequests, BodiesReadAsTheirRecords) {
  namespace fjson = foundation::json;
  // The body has no "intent", and the record then holds Scrips. An unsubscribe without an intent
  // relies on the same default to hit the entry its subscribe made.
  auto sub = fjson::decode<routes::SubscriptionRequest>(
      R"({"action": "subscribe", "tokens": [{"instrument_token": "26000", "exchange_segment": "nse_cm"}]})");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->intent, FeedIntent::Scrips);
  ASSERT_EQ(sub->tokens.size(), 1u);
  EXPECT_EQ(sub->tokens[0].exchange_segment, "nse_cm");
  // Decoding is lenient here: the unknown key "y" is skipped, the action "x" is accepted as plain
  // text because the route judges it later, and the segment keeps its upper case.
  sub = fjson::decode<routes::SubscriptionRequest>(
      R"({"action": "x", "tokens": [{"instrument_token": "1", "exchange_segment": "NSE_FO", "y": 1}],
          "intent": "Touchline"})");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->tokens[0].exchange_segment, "NSE_FO");
  // A missing expiry is not an error; it decodes to an empty optional.
  auto chain = fjson::decode<routes::ChainSelectRequest>(R"({"underlying": "NIFTY"})");
  ASSERT_TRUE(chain);
  EXPECT_FALSE(chain->expiry);
  auto pin =
      fjson::decode<routes::PinRequest>(R"({"owner": "a", "account_id": "b", "tokens": [1, 2]})");
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->tokens, (std::vector<std::uint32_t>{1, 2}));

  // A missing intent has a default, but an explicit null is refused. Columns count from 1 and
  // point at the last character read: null ends at column 52, " ltp" with its quotes at 54. A
  // missing field is reported at the closing brace of its token object, column 60, and a duplicate
  // right after the second key, column 46, before its value is read.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"action": "subscribe", "tokens": [], "intent": null})",
       "intent: invalid type: null, expected a string at line 1 column 52"},
      {R"({"action": "subscribe", "tokens": [], "intent": " ltp"})",
       "intent: unknown feed intent:  ltp at line 1 column 54"},
      {R"({"action": "subscribe", "tokens": [{"instrument_token": "1"}]})",
       "tokens[0]: missing field `exchange_segment` at line 1 column 60"},
      {R"({"action": "subscribe", "tokens": [], "action": "subscribe"})",
       "duplicate field `action` at line 1 column 46"},
  };
  for (auto [text, message] : refused) {
    auto r = fjson::decode<routes::SubscriptionRequest>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text(), message);
  }
  // Pin tokens must fit an unsigned 32-bit integer. 4294967296 is 2^32, one past the largest
  // value, and has to be refused rather than wrap to 0.
  for (const char* tokens : {R"(["1"])", "[-1]", "[4294967296]", "[1.5]"}) {
    auto r = fjson::decode<routes::PinRequest>(
        std::string(R"({"owner": "a", "account_id": "b", "tokens": )") + tokens + "}");
    EXPECT_FALSE(r) << tokens;
  }
}

class KotakFeedRoutesTest : public KotakMarketRequestTest {};

// Walks the stages a body passes before a route sees it: content type (415), JSON syntax (400),
// then the shape of the record (422). These replies are plain text, unlike the JSON error bodies
// the routes write themselves.
TEST_F(KotakFeedRoutesTest, BodyReaderRefusalsArePlainText) {
  backend();
  for (const char* target : {kSubscriptions, kPins, kQuotes, "/api/market/option-chain/select"}) {
    auto res = post(target, "{}", std::nullopt);
    EXPECT_EQ(res.status, 415) << target;
    EXPECT_EQ(res.body, "Expected request with `Content-Type: application/json`") << target;
    EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8") << target;
    // The body stops after five characters, right where a value should begin, hence column 5.
    res = post(target, "{\"a\":", "application/json");
    EXPECT_EQ(res.status, 400) << target;
    EXPECT_EQ(res.body,
              "Failed to parse the request body as JSON: EOF while parsing a value at line 1 "
              "column 5")
        << target;
    // An empty array is valid JSON of the wrong shape, so it gets past the syntax stage and fails
    // as 422. Only the prefix is compared because the rest depends on the record.
    res = post(target, "[]", "application/json");
    EXPECT_EQ(res.status, 422) << target;
    EXPECT_TRUE(res.body.starts_with("Failed to deserialize the JSON body into the target type: "))
        << res.body;
  }
  // The decoder's own message is appended to the fixed prefix, so a bad intent is a 422 from the
  // body reader and not a 200 with "success":false from the route.
  auto res = post(kSubscriptions, R"({"action": "subscribe", "tokens": [], "intent": "quote"})");
  EXPECT_EQ(res.status, 422);
  EXPECT_EQ(res.body,
            "Failed to deserialize the JSON body into the target type: intent: unknown feed "
            "intent: quote at line 1 column 55");
  // The empty list itself passes decoding; what is reported is the absent quote_type, at the
  // closing brace in column 25. The route refuses the empty list later with a reply of its own.
  res = post(kQuotes, R"({"instrument_tokens": []})");
  EXPECT_EQ(res.status, 422);
  EXPECT_EQ(res.body,
            "Failed to deserialize the JSON body into the target type: missing field "
            "`quote_type` at line 1 column 25");
}

// --- subscriptions

TEST_F(KotakFeedRoutesTest, SubscribeListUnsubscribe) {
  FakeSfeed sfeed("sid-1", "YX1AB");
  backend();
  // Listing reads the tracked set and needs no connection, so it succeeds before connect().
  EXPECT_EQ(get(kSubscriptions).body, R"({"subscriptions":[],"success":true})");
  connect(sfeed);

  auto res =
      post(kSubscriptions, json{{"action", "subscribe"}, {"tokens", {token("43215", "nse_fo")}}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"subscribed":1,"success":true})");
  // The list shows segment and token but not the intent, which is visible only in the third field
  // of the tracked entry.
  EXPECT_EQ(get(kSubscriptions).body,
            R"({"subscriptions":[{"exchange_segment":"nse_fo","instrument_token":"43215"}],)"
            R"("success":true})");
  EXPECT_EQ(frames(sfeed, "subscribeScrips"), (std::vector<std::string>{"nse_fo|43215"}));

  // Another intent's unsubscribe goes out but leaves the entry of the first.
  res = post(
      kSubscriptions,
      json{{"action", "unsubscribe"}, {"tokens", {token("43215", "nse_fo")}}, {"intent", "depth"}});
  // "unsubscribed" counts the tokens of the request, not the entries removed: it says 1 here
  // although the tracked set stays as it was.
  EXPECT_EQ(res.body, R"({"success":true,"unsubscribed":1})");
  // An unsubscribe is answered once it is queued, so the reply does not prove that the frame has
  // arrived. Reading the frames without this wait would race with the worker.
  ASSERT_TRUE(sfeed.wait_for_texts(3, 3000ms));
  EXPECT_EQ(frames(sfeed, "unsubscribeDepth"), (std::vector<std::string>{"nse_fo|43215"}));
  // The intent is part of the key: the entry carries 0 for the default Scrips, and the depth
  // request looked for another number, so nothing matched.
  EXPECT_EQ(state().market->kotak_subscriptions(), (std::set<Entry>{{"nse_fo", "43215", 0}}));

  // Case-insensitive intents; a token twice counts twice and makes one entry.
  res = post(kSubscriptions,
             json{{"action", "subscribe"},
                  {"tokens", {token("Nifty 50", "nse_cm"), token("Nifty 50", "nse_cm")}},
                  {"intent", "INDEX"}});
  // Both copies of the token are counted, while the set keeps one entry, under 4 for Indices. The
  // two copies also travel in a single frame.
  EXPECT_EQ(res.body, R"({"subscribed":2,"success":true})");
  EXPECT_EQ(state().market->kotak_subscriptions(),
            (std::set<Entry>{{"nse_fo", "43215", 0}, {"nse_cm", "Nifty 50", 4}}));
  EXPECT_EQ(frames(sfeed, "subscribeIndices").size(), 1u);

  // With no intent given this request means Scrips again, so its key equals ("nse_fo", "43215", 0)
  // and the entry goes; the index entry is untouched.
  res =
      post(kSubscriptions, json{{"action", "unsubscribe"}, {"tokens", {token("43215", "nse_fo")}}});
  EXPECT_EQ(res.body, R"({"success":true,"unsubscribed":1})");
  EXPECT_EQ(state().market->kotak_subscriptions(), (std::set<Entry>{{"nse_cm", "Nifty 50", 4}}));
}

TEST_F(KotakFeedRoutesTest, SubscriptionRefusals) {
  backend();
  // The order of the checks shows in the second case: "remove" is not a valid action, yet the
  // empty list is reported first. Actions are compared exactly, so "Subscribe" is refused although
  // intents ignore case. These refusals answer 200 with "success":false.
  const std::pair<json, const char*> cases[] = {
      {json{{"action", "subscribe"}, {"tokens", json::array()}},
       R"({"error":"tokens cannot be empty","success":false})"},
      {json{{"action", "remove"}, {"tokens", json::array()}},
       R"({"error":"tokens cannot be empty","success":false})"},
      {json{{"action", "Subscribe"}, {"tokens", {token("1", "nse_fo")}}},
       R"({"error":"invalid action: Subscribe","success":false})"},
  };
  for (const auto& [body, reply] : cases) {
    auto res = post(kSubscriptions, body);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, reply);
  }
  // The feed is not connected: a subscribe fails, an unsubscribe is queued for the worker.
  auto res =
      post(kSubscriptions, json{{"action", "subscribe"}, {"tokens", {token("1", "nse_fo")}}});
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body,
            R"({"error":"feed error: Kotak market feed is disconnected","success":false})");
  // A subscribe the feed did not take must leave no entry behind, or the list would show an
  // instrument that nobody streams.
  EXPECT_TRUE(state().market->kotak_subscriptions().empty());
  // The entry is put in by hand because no subscribe can succeed without a feed; the unsubscribe
  // below then has something to remove.
  state().market->kotak_track_subscription("nse_fo", "1", 0);
  res = post(kSubscriptions, json{{"action", "unsubscribe"}, {"tokens", {token("1", "nse_fo")}}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"success":true,"unsubscribed":1})");
  EXPECT_TRUE(state().market->kotak_subscriptions().empty());
}

// The subscriptions route adds an instrument after a chain change took its copy of the set and
// before it removed what it unsubscribed: the instrument stays tracked.
TEST_F(KotakFeedRoutesTest, AnInstrumentAddedDuringAChainChangeStaysTracked) {
  backend();
  // The test is the feed worker: it takes the commands off the client's queue itself.
  auto& client = state().market_feed->value;
  // The receiver is moved out and the client's holder is then reset, so the test is the one reader
  // of the queue and decides when each command is answered.
  auto worker = std::move(*client.command_receiver);
  client.command_receiver.reset();
  // Without this flag the subscribes would be refused as disconnected before reaching the queue.
  client.connected->store(true);
  // The tokens of these rows are the strike followed by 1 or 2: strike 24000 gives 240001 and
  // 240002, strike 24100 gives 241001 and 241002. The first pair is the old chain, the second the
  // one selected below.
  auto rows = nifty_chain({24000}, "05MAR2026");
  auto later = nifty_chain({24100}, "12MAR2026");
  rows.insert(rows.end(), later.begin(), later.end());
  install(std::move(rows));
  state().market->kotak_record_quote("nse_cm", "Nifty 50", 24000.0);
  state().market->kotak_install_chain("NIFTY", "05MAR2026", "nse_fo");
  // These two entries stand for the old chain's subscriptions, which the chain change is expected
  // to drop.
  state().market->kotak_track_subscription("nse_fo", "240001", 0);
  state().market->kotak_track_subscription("nse_fo", "240002", 0);

  // Takes one command off the queue, polling until one arrives; an empty result means the wait ran
  // out. The captured worker makes every call consume a command, so the calls must follow the
  // order in which the routes send.
  auto next = [&]() -> std::optional<feed::SFeedCommand> {
    std::optional<feed::SFeedCommand> c;
    eventually([&] { return (c = worker.try_recv()).has_value(); });
    return c;
  };
  auto handler = backend().router;
  // The request is spawned, not awaited, because the route waits for a reply that the test sends
  // only near the end; blocking here would hang.
  auto added = rt::spawn(
      rt_.executor(),
      handler(json_request(kSubscriptions,
                           R"({"action": "subscribe", "tokens": [)"
                           R"({"instrument_token": "888", "exchange_segment": "nse_fo"}]})")));
  // The command is taken but left unanswered, so the route is parked before it tracks 888.
  auto route_subscribe = next();
  ASSERT_TRUE(route_subscribe && std::holds_alternative<feed::Subscribe>(*route_subscribe));

  auto change = rt::spawn(
      rt_.executor(), handler(json_request("/api/market/option-chain/select",
                                           R"({"underlying": "NIFTY", "expiry": "12MAR2026"})")));
  // The new chain is subscribed before the old one is dropped, so this command holds only the
  // 12MAR2026 tokens.
  auto chain_subscribe = next();
  ASSERT_TRUE(chain_subscribe && std::holds_alternative<feed::Subscribe>(*chain_subscribe));
  EXPECT_EQ(std::get<feed::Subscribe>(*chain_subscribe).items,
            (feed::InstrumentItems{{"nse_fo", "241001"}, {"nse_fo", "241002"}}));
  // A full queue holds the chain change between its copy of the set and its unsubscribe.
  std::size_t fillers = 0;
  while (client.commands.try_send(feed::SubscribeExchange{})) ++fillers;
  // The number of fillers equals the whole capacity, which proves that no other command was
  // waiting in the queue when the filling began.
  ASSERT_EQ(fillers, feed::kCommandQueueSize);
  (void)std::get<feed::Subscribe>(*chain_subscribe).reply.send(feed::FeedResult{});
  // Once 241001 is tracked, the chain change has handled the answer to its subscribe and is on its
  // way to the unsubscribe that the full queue holds up.
  ASSERT_TRUE(eventually([&] {
    return state().market->kotak_subscriptions().contains(Entry{"nse_fo", "241001", 0});
  }));
  // Nothing observable marks the moment the change has copied the set and blocks on the queue, so
  // a fixed pause gives it time. If 888 were tracked before that copy, the case under test would
  // not occur.
  std::this_thread::sleep_for(100ms);

  (void)std::get<feed::Subscribe>(*route_subscribe).reply.send(feed::FeedResult{});
  // The answer lets the route finish and track 888 while the chain change is still held by the
  // full queue.
  auto route_reply = rt_.block_on(added.join());
  ASSERT_TRUE(route_reply);
  EXPECT_EQ(route_reply->body, R"({"subscribed":1,"success":true})");

  // Commands leave in the order they entered, so all the fillers have to be drained before the
  // held unsubscribe can show up behind them.
  for (std::size_t i = 0; i < fillers; ++i) ASSERT_TRUE(next());
  auto unsubscribe = next();
  ASSERT_TRUE(unsubscribe && std::holds_alternative<feed::Unsubscribe>(*unsubscribe));
  // 888 is absent because the change works from the copy it took before the route added it.
  EXPECT_EQ(std::get<feed::Unsubscribe>(*unsubscribe).items,
            (feed::InstrumentItems{{"nse_fo", "240001"}, {"nse_fo", "240002"}}));
  auto change_reply = rt_.block_on(change.join());
  ASSERT_TRUE(change_reply);
  EXPECT_EQ(change_reply->status, 200) << change_reply->body;
  // 888 survives because the change removes just the entries it unsubscribed. Writing its old copy
  // back over the whole set would lose 888 while the feed still streams it.
  EXPECT_EQ(
      state().market->kotak_subscriptions(),
      (std::set<Entry>{{"nse_fo", "241001", 0}, {"nse_fo", "241002", 0}, {"nse_fo", "888", 0}}));
}

// --- pins

class KotakPinsTest : public KotakFeedRoutesTest {
 protected:
  // The default account is the one the tests sign in with; a pin for another account is answered
  // with 401. An empty token list releases everything the owner holds.
  json pin(std::string owner, std::vector<std::uint32_t> tokens, std::string account = "YX1AB") {
    return json{
        {"owner", std::move(owner)}, {"account_id", std::move(account)}, {"tokens", tokens}};
  }
  // Returns a copy of the pin table, from owner to its (segment, token) pairs, so it can be
  // compared while the routes go on.
  std::map<std::string, std::set<std::pair<std::string, std::string>>> table() {
    return state().market->pins().pins;
  }
};

TEST_F(KotakPinsTest, OwnersShareKeysAndTheFeedHearsOnlyTheChanges) {
  FakeSfeed sfeed("sid-1", "YX1AB");
  backend();
  connect(sfeed);
  // Token 55 is listed under two segments on purpose: a pin request names tokens alone, and this
  // one cannot be resolved to a single instrument.
  install({instrument("101", "nse_fo"), instrument("102", "nse_fo"), instrument("77", "mcx_fo"),
           instrument("55", "nse_cm"), instrument("55", "nse_fo")});

  // The request repeats 101 and names it before 77, yet the frame has each key once and in sorted
  // order, mcx_fo ahead of nse_fo.
  auto res = post(kPins, pin("native-automation", {101, 77, 101}));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"success":true})");
  EXPECT_EQ(frames(sfeed, "subscribeScripsLite"),
            (std::vector<std::string>{"mcx_fo|77,nse_fo|101"}));
  // 101 is already pinned by the first owner, so the feed is asked for 102 alone although the new
  // owner holds both.
  res = post(kPins, pin("screen", {101, 102}));
  EXPECT_EQ(res.body, R"({"success":true})");
  EXPECT_EQ(frames(sfeed, "subscribeScripsLite"),
            (std::vector<std::string>{"mcx_fo|77,nse_fo|101", "nse_fo|102"}));

  // The first owner leaves: only what nobody pins any more is unsubscribed.
  res = post(kPins, pin("native-automation", {}));
  EXPECT_EQ(res.body, R"({"success":true})");
  // Both subscribes were answered by the feed, but the unsubscribe is merely queued, so its frame
  // has to be waited for.
  ASSERT_TRUE(sfeed.wait_for_texts(4, 3000ms));
  EXPECT_EQ(frames(sfeed, "unsubscribeScripsLite"), (std::vector<std::string>{"mcx_fo|77"}));
  // An owner with nothing left loses its row altogether instead of keeping an empty one.
  EXPECT_EQ(table(), (decltype(table()){{"screen", {{"nse_fo", "101"}, {"nse_fo", "102"}}}}));

  // A token under two segments is refused and changes nothing.
  res = post(kPins, pin("screen", {101, 55}));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body,
            R"({"error":"A requested Kotak instrument cannot be identified by token alone",)"
            R"("success":false})");
  res = post(kPins, pin("screen", {9999}));
  EXPECT_EQ(res.body,
            R"({"error":"A requested Kotak instrument cannot be identified by token alone",)"
            R"("success":false})");
  EXPECT_EQ(table(), (decltype(table()){{"screen", {{"nse_fo", "101"}, {"nse_fo", "102"}}}}));

  // With the worker stopped, adding fails and keeps the table; no change still succeeds.
  disconnect();
  // 101 and 102 are pinned already, so 77 is the single addition, and it alone makes the request
  // need the feed.
  res = post(kPins, pin("screen", {101, 102, 77}));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body,
            R"({"error":"feed error: Kotak market feed is disconnected","success":false})");
  EXPECT_EQ(table(), (decltype(table()){{"screen", {{"nse_fo", "101"}, {"nse_fo", "102"}}}}));
  // The same keys in another order make an empty difference; nothing is sent, so the missing
  // connection does not matter.
  res = post(kPins, pin("screen", {102, 101}));
  EXPECT_EQ(res.body, R"({"success":true})");
  EXPECT_EQ(frames(sfeed, "subscribeScripsLite").size(), 2u);
}

TEST_F(KotakPinsTest, AnUnsubscribeNotQueuedTakesBackTheKeysJustAdded) {
  backend();
  // Pins belong to a broker account, and without a session the route would answer 401 before
  // touching the feed.
  sign_in();
  install({instrument("101", "nse_fo"), instrument("102", "nse_fo")});
  // The test is the feed worker.
  auto& client = state().market_feed->value;
  auto worker = std::move(*client.command_receiver);
  client.command_receiver.reset();
  client.connected->store(true);
  auto handler = backend().router;
  // Plays the worker for one command, which must be a subscribe. A failed ASSERT here leaves the
  // lambda, not the test.
  auto answer_next = [&](bool close_after) {
    std::optional<feed::SFeedCommand> c;
    ASSERT_TRUE(eventually([&] { return (c = worker.try_recv()).has_value(); }));
    ASSERT_TRUE(std::holds_alternative<feed::Subscribe>(*c));
    // The close has to come before the answer. Once answered, the route goes straight on to its
    // unsubscribe and could still get it into an open queue.
    if (close_after) worker.close();
    (void)std::get<feed::Subscribe>(*c).reply.send(feed::FeedResult{});
  };
  auto first = rt::spawn(rt_.executor(),
                         handler(json_request(kPins, foundation::json::write(pin("o", {101})))));
  answer_next(false);
  EXPECT_EQ(rt_.block_on(first.join())->body, R"({"success":true})");

  // 102 is subscribed, then the queue closes before 101's unsubscribe goes in.
  auto second = rt::spawn(rt_.executor(),
                          handler(json_request(kPins, foundation::json::write(pin("o", {102})))));
  // The list moves from {101} to {102}: the subscribe of 102 succeeds, and the unsubscribe of 101
  // then meets a closed queue.
  answer_next(true);
  auto reply = rt_.block_on(second.join());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(reply->body, R"({"error":"feed error: client disconnected","success":false})");
  // The owner is back to 101 alone. Had 102 stayed, the table would show a change that the client
  // was told had failed.
  EXPECT_EQ(table(), (decltype(table()){{"o", {{"nse_fo", "101"}}}}));
}

TEST_F(KotakPinsTest, AccountOwnerAndListLimits) {
  backend();
  // No session, or another account: 401, whatever else the request holds.
  auto res = post(kPins, pin("native-automation", {}));
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body,
            R"({"error":"authentication error: Broker account changed","success":false})");
  sign_in();
  // This request is wrong in three ways: empty owner, 3001 tokens and a foreign account. The 401
  // shows that the account is checked before the limits.
  res = post(kPins, pin("", std::vector<std::uint32_t>(3001, 1), "OTHER"));
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body,
            R"({"error":"authentication error: Broker account changed","success":false})");

  // An empty list of an owner without pins needs neither registry nor feed.
  res = post(kPins, pin(std::string(128, 'o'), {}));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"success":true})");
  // A non-empty list has to be resolved through the instrument registry; none is installed yet,
  // which gives 404.
  res = post(kPins, pin("native-automation", {1}));
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, R"({"error":"not found","success":false})");

  // An empty registry differs from none: lookups now run and find nothing, so the replies below
  // change from 404 to the refusal of unidentified tokens.
  install({});
  std::vector<std::uint32_t> tokens(3000);
  for (std::uint32_t i = 0; i < tokens.size(); ++i) tokens[i] = i + 1;
  // At the limits the request reaches the token resolution.
  constexpr const char* kUnidentified =
      R"({"error":"A requested Kotak instrument cannot be identified by token alone","success":false})";
  constexpr const char* kInvalid =
      R"({"error":"Invalid Kotak subscription request","success":false})";
  // The replies tell which check stopped the request. An owner of 128 characters or a list of 3000
  // tokens gets as far as the lookup; 129 characters, no owner, or 3001 tokens are refused before
  // it.
  const std::tuple<std::string, std::vector<std::uint32_t>, const char*> cases[] = {
      {std::string(128, 'o'), {1}, kUnidentified},
      {"o", tokens, kUnidentified},
      {std::string(129, 'o'), {1}, kInvalid},
      {"", {1}, kInvalid},
      {"o",
       [&] {
         // The tokens stay distinct, 1 to 3001, so the list is over the limit even with duplicates
         // left out.
         auto t = tokens;
         t.push_back(3001);
         return t;
       }(),
       kInvalid},
  };
  for (const auto& [owner, list, reply] : cases) {
    res = post(kPins, pin(owner, list));
    EXPECT_EQ(res.status, 200) << owner.size() << " " << list.size();
    EXPECT_EQ(res.body, reply) << owner.size() << " " << list.size();
  }
}

TEST_F(KotakPinsTest, ThePinnedUniverseHoldsAtMostThreeThousandKeys) {
  FakeSfeed sfeed("sid-1", "YX1AB");
  backend();
  connect(sfeed);
  std::vector<KotakInstrument> rows;
  std::vector<std::uint32_t> tokens;
  // The registry gets 3001 instruments while the list takes the first 3000, which keeps that list
  // within the limit for one request.
  for (std::uint32_t i = 1; i <= 3001; ++i) {
    rows.push_back(instrument(std::to_string(i), "nse_fo"));
    if (i <= 3000) tokens.push_back(i);
  }
  install(std::move(rows));
  // Pinning 3001 first leaves room for 2999 more keys.
  ASSERT_EQ(post(kPins, pin("screen", {3001})).body, R"({"success":true})");
  // The limit applies to all owners together: 3000 new keys and the one already pinned make 3001.
  auto res = post(kPins, pin("native-automation", tokens));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"error":"Too many pinned instruments","success":false})");
  // The refusal comes before anything is sent: the one frame is from the first pin, and the second
  // owner has no row.
  EXPECT_EQ(frames(sfeed, "subscribeScripsLite").size(), 1u);
  EXPECT_EQ(table().size(), 1u);
}

// --- quotes

class KotakQuotesTest : public KotakFeedRoutesTest {
 protected:
  // The fake quotes are attached to the fixture's kotak_, so what the router requests from Kotak
  // can be read back through quotes_.paths().
  KotakQuotesTest() : quotes_(kotak_) {}
  FakeKotakQuotes quotes_;
};

TEST_F(KotakQuotesTest, InstrumentsTravelAsSegmentTokenPairsInOnePath) {
  backend();
  sign_in();
  // The empty list is refused by the route itself, and no path reaches Kotak.
  auto res = post(kQuotes, json{{"instrument_tokens", json::array()}, {"quote_type", "ltp"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"error":"instrument_tokens cannot be empty","success":false})");
  EXPECT_TRUE(quotes_.paths().empty());

  // The repeated instrument is meant to stay: the path keeps the order and the duplicates of the
  // request. An empty quote_type becomes "all" in the path.
  res = post(kQuotes,
             json{{"instrument_tokens",
                   {token("11536", "nse_cm"), token("35001", "nse_fo"), token("11536", "nse_cm")}},
                  {"quote_type", ""}});
  ASSERT_EQ(res.status, 200) << res.body;
  auto body = parsed(res);
  EXPECT_EQ(body["success"], true);
  // "data" is Kotak's JSON as it came, still an array and not wrapped or reshaped.
  EXPECT_EQ(body["data"],
            foundation::json::parse(testing::fakes::kotak::fixture("quotes_all.json")).value());
  EXPECT_TRUE(body["data"].is_array());

  // Token and quote type are percent-encoded so their own characters cannot split the path: "/"
  // becomes %2F, a space %20, "?" %3F, "#" %23 and "%" %25. The "|" and "," that join the pairs
  // stay as they are.
  res = post(kQuotes,
             json{{"instrument_tokens", {token("a/b c?#%", "nse_cm")}}, {"quote_type", "o/hlc"}});
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(quotes_.paths(),
            (std::vector<std::string>{
                "/script-details/1.0/quotes/neosymbol/nse_cm|11536,nse_fo|35001,nse_cm|11536/all",
                "/script-details/1.0/quotes/neosymbol/nse_cm|a%2Fb%20c%3F%23%25/o%2Fhlc"}));
}

TEST_F(KotakQuotesTest, BrokerFailuresAnswerTheirErrorReply) {
  backend();
  sign_in();
  const json request{{"instrument_tokens", {token("11536", "nse_cm")}}, {"quote_type", "ltp"}};
  // Kotak's refusal in its envelope is a rejection, never a success.
  quotes_.reply_error_envelope();
  auto res = post(kQuotes, request);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, R"({"error":"Error description","success":false})");
  // Kotak's own text "expired" does not reach the client; a 401 is answered with one fixed
  // message.
  quotes_.set_reply(testing::fakes::FakeReply::json(R"({"message":"expired"})", 401));
  res = post(kQuotes, request);
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body,
            R"({"error":"authentication error: Kotak rejected the current credentials or session",)"
            R"("success":false})");
  // Two requests left two paths, so neither failure was retried.
  EXPECT_EQ(quotes_.paths().size(), 2u);
}

}  // namespace
