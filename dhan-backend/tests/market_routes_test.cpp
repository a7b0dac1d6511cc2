// The catalog, subscription, option-chain, pin and quote routes on the Dhan router, signed in
// over the fake Dhan (real sockets, manual wall and monotonic clocks).
#include "dhan-backend/src/market/events.h"
#include "dhan-backend/src/routes/catalog.h"
#include "dhan-backend/src/routes/market.h"
#include "dhan-backend/tests/backend_rig.h"
#include "dhan-backend/tests/fixtures.h"
#include "foundation/src/json/json.h"
#include "testing/fakes/dhan/fake_scrip_master.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <future>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace dhan_backend::tests::market_routes {
namespace {

using nlohmann::json;
using testing::fakes::FakeReply;

// Instrument tokens here are a segment base plus the security id. The two bases are 2 × 2^28 =
// 536870912 and 1 × 2^28 = 268435456, so contract 35000 has token 536905912 and the equity with id
// 1333 has 268436789. The index tokens below equal their ids.
constexpr std::uint32_t kFno = 536870912;
constexpr std::uint32_t kEquity = 268435456;
constexpr std::uint32_t kNifty = 13;
constexpr std::uint32_t kBankNifty = 25;
// Compared as the whole error text, so a change of wording, punctuation or thousands separator in
// the route fails the limit tests.
constexpr std::string_view kLimitText =
    "Dhan supports at most 5,000 active instruments in this connection. Reduce subscription "
    "ranges or chart pins.";
const std::string kOptionChain = "/v2/optionchain";
const std::string kQuote = "/v2/marketfeed/quote";

// NIFTY and BANKNIFTY indices, four NIFTY contracts of 2027-01-28 (22150 and 23000, both sides),
// one of 2027-02-25, one already expired, and an equity.
std::vector<catalog::Instrument> small_catalog() {
  // This contract gets a lot of its own. The others answer with 75 in the contracts route, so 65
  // shows that the lot is read from the record and is not one value shared by the underlying.
  auto late = option_contract(36000, "CE", 23500, "2027-02-25");
  late.lot = 65;
  // Order and count both matter to the tests: the status route expects 9 records, the chart route
  // lists the indices in this order, and the failed-seed test erases the first element to remove
  // the NIFTY index.
  return {index_instrument(kNifty, "NIFTY"),
          option_contract(35000, "CE", 23000),
          option_contract(35001, "PE", 23000),
          option_contract(35002, "CE", 22150),
          option_contract(35003, "PE", 22150),
          late,
          option_contract(34000, "CE", 22000, "2027-01-14"),
          index_instrument(kBankNifty, "BANKNIFTY"),
          equity_instrument()};
}

// A NIFTY chain of 2027-03-25 with `n` calls: more than the feed's limit when n > 5000.
std::vector<catalog::Instrument> with_wide_chain(std::size_t n) {
  // Adds to the small catalog instead of replacing it, so the January and February chains stay
  // valid next to the wide one.
  auto records = small_catalog();
  for (std::size_t i = 0; i < n; ++i) {
    // Each call has its own token and strike. With n = 5001 the ids run from 40000 to 45000 and
    // the strikes from 10000 to 15000, clear of the ids 34000 to 36000 used above.
    records.push_back(option_contract(40000 + static_cast<std::uint32_t>(i), "CE",
                                      10000.0 + static_cast<double>(i), "2027-03-25"));
  }
  return records;
}

// The complete failure reply. Tests compare it by equality, so an extra key in a refusal also
// fails them.
json error_body(std::string_view text) {
  return json{{"error", text}, {"success", false}};
}

// A subscription without strike bounds, which stands for the whole expiry of the underlying.
json chain(std::string_view underlying, std::string_view expiry) {
  return json{{"expiry", expiry}, {"underlying", underlying}};
}

// Runs the started back end against the fake server and gives the tests two ways in: HTTP calls
// through the router, and direct access to the state behind its mutexes. Tests arrange state
// directly, act through a route, then read the state back. Each accessor locks one mutex and
// returns a copy, so no lock is held while a route runs.
class DhanMarketRoutes : public DhanFakeRig {
 public:
  // The steps are ordered. Start-up downloads a catalog of its own, so the small one goes in after
  // that download is reported complete; otherwise the late download could replace it. The
  // subscription list is then emptied, and the event receiver is opened last so that the tests
  // look at what happens after set-up.
  void SetUp() override {
    auto started = start_over_fake();
    ASSERT_TRUE(started) << started.error();
    runtime__.emplace(std::move(*started));
    ASSERT_TRUE(eventually([&] { return progress().value("stage", "") == "complete"; }));
    install(small_catalog());
    set_subscriptions({});
    events.emplace(state().market_events.subscribe());
  }
  void TearDown() override {
    // GoogleTest calls TearDown even when SetUp stopped at a failed assertion, in which case there
    // may be no runtime to stop.
    if (runtime__) (void)stop(std::move(*runtime__));
  }
  const lib::DhanState& state() const { return *runtime__->state; }
  void install(std::vector<catalog::Instrument> records) const {
    install_catalog(state(), std::move(records));
  }
  // The copy is made while the lock is held, since a running download changes this object from
  // another thread.
  json progress() const {
    std::lock_guard lock(state().progress_mutex);
    return state().catalog_progress;
  }
  std::vector<json> subscriptions() const {
    std::lock_guard lock(state().subscriptions_mutex);
    return state().subscriptions;
  }
  // Writes the list without going through the route: no expiry check, no limit check and no signal
  // to the feed. Tests use it to set a starting point that the route under test must keep or
  // replace.
  void set_subscriptions(std::vector<json> list) const {
    std::lock_guard lock(state().subscriptions_mutex);
    state().subscriptions = std::move(list);
  }
  std::map<std::string, std::set<std::uint32_t>, std::less<>> pins() const {
    std::lock_guard lock(state().pins_mutex);
    return state().pins;
  }
  // The tick pointer refers into the shared cache, so the price is copied out before the lock is
  // released. An empty result means no tick is cached, which differs from a cached price of zero.
  std::optional<double> cached_price(std::uint32_t token) const {
    std::lock_guard lock(state().market_mutex);
    const auto* tick = state().quotes.tick(token);
    return tick ? std::optional<double>(tick->last_price) : std::nullopt;
  }
  // Drains the receiver and keeps the notification events. Other events are consumed and dropped,
  // so a second call reports just what was published since the first.
  std::vector<json> notifications() {
    std::vector<json> out;
    while (auto event = events->try_recv()) {
      if ((*event)->event == "notification") out.push_back((*event)->data);
    }
    return out;
  }
  // A body that is not valid JSON is listed as null instead of being left out, so the number of
  // entries still equals the number of requests.
  std::vector<json> bodies_to(const std::string& path) const {
    std::vector<json> out;
    for (const auto& r : fake_.requests_to(path)) {
      out.push_back(foundation::json::parse(r.request.body).value_or(json()));
    }
    return out;
  }

  using Reply = RouteReply;
  // Takes the body as raw text, which lets a test send an empty or malformed one. The post helper
  // below serialises a JSON value, so post with json() sends the text null and not an empty body.
  Reply call(std::string method, std::string target, std::string body = {}) {
    return route_call(runtime_, *runtime__, std::move(method), std::move(target), std::move(body));
  }
  Reply get(std::string target) { return call("GET", std::move(target)); }
  Reply post(std::string target, const json& body) {
    return call("POST", std::move(target), body.dump());
  }

  // Empty until SetUp has started the back end. The accessors dereference it unchecked, so they
  // may be used only after SetUp has succeeded.
  std::optional<lib::DhanBrokerRuntime> runtime__;
  std::optional<broker_core::events::EventReceiver> events;
};

// --- catalog routes

TEST_F(DhanMarketRoutes, CatalogRoutesAnswerFromTheInstalledCatalog) {
  // An expiry without contracts and a request without parameters get the same reply: success with
  // null bounds, not an error.
  const json nulls = {{"max", nullptr},
                      {"min", nullptr},
                      {"strike_max", nullptr},
                      {"strike_min", nullptr},
                      {"success", true}};
  // The status count of 9 includes contract 34000, which expired on 2027-01-14, while the expiries
  // reply leaves that date out. Underlyings are matched exactly, so "nifty" finds nothing. The
  // reply for the February chain has no pe_id or pe_lot keys, because that strike has no put.
  const struct {
    std::string target;
    json reply;
  } cases[] = {
      {"/api/market/master/status", {{"exists", true}, {"instrument_count", 9}, {"success", true}}},
      {"/api/market/master/underlyings",
       {{"success", true},
        {"underlyings", {"NIFTY", "BANKNIFTY", "FINNIFTY", "MIDCPNIFTY", "SENSEX", "BANKEX"}}}},
      {"/api/market/master/expiries?underlying=NIFTY",
       {{"expiries", {"2027-01-28", "2027-02-25"}}, {"success", true}, {"underlying", "NIFTY"}}},
      {"/api/market/master/expiries?underlying=nifty",
       {{"expiries", json::array()}, {"success", true}, {"underlying", "nifty"}}},
      {"/api/market/master/expiries",
       {{"expiries", json::array()}, {"success", true}, {"underlying", ""}}},
      {"/api/market/master/strikes?underlying=NIFTY&expiry=2027-01-28",
       {{"max", 23000.0},
        {"min", 22150.0},
        {"strike_max", 23000.0},
        {"strike_min", 22150.0},
        {"success", true}}},
      {"/api/market/master/strikes?underlying=NIFTY&expiry=2027-04-29", nulls},
      {"/api/market/master/strikes", nulls},
      {"/api/market/chart/instruments",
       {{"spot_instruments",
         {{{"instrumentId", kNifty},
           {"optionType", "SPOT"},
           {"strike", "SPOT"},
           {"underlying", "NIFTY"}},
          {{"instrumentId", kBankNifty},
           {"optionType", "SPOT"},
           {"strike", "SPOT"},
           {"underlying", "BANKNIFTY"}}}},
        {"success", true}}},
      {"/api/market/option-chain/contracts?underlying=NIFTY&expiry=2027-01-28",
       {{"expiry", "2027-01-28"},
        {"index", "NIFTY"},
        {"rows",
         {{{"ce_id", 35002}, {"ce_lot", 75}, {"pe_id", 35003}, {"pe_lot", 75}, {"strike", 22150.0}},
          {{"ce_id", 35000},
           {"ce_lot", 75},
           {"pe_id", 35001},
           {"pe_lot", 75},
           {"strike", 23000.0}}}},
        {"success", true}}},
      {"/api/market/option-chain/contracts?underlying=NIFTY&expiry=2027-02-25",
       {{"expiry", "2027-02-25"},
        {"index", "NIFTY"},
        {"rows", {{{"ce_id", 36000}, {"ce_lot", 65}, {"strike", 23500.0}}}},
        {"success", true}}},
      {"/api/market/option-chain/contracts?underlying=HDFCBANK&expiry=2027-01-28",
       {{"expiry", "2027-01-28"},
        {"index", "HDFCBANK"},
        {"rows", json::array()},
        {"success", true}}},
      {"/api/market/option-chain/contracts",
       {{"expiry", ""}, {"index", ""}, {"rows", json::array()}, {"success", true}}},
  };
  // Expectations, not assertions, so one wrong reply does not hide the cases after it; the target
  // in the message names the one that failed.
  for (const auto& c : cases) {
    const auto got = get(c.target);
    EXPECT_EQ(got.status, 200) << c.target;
    EXPECT_EQ(got.body, c.reply) << c.target;
  }
  // Compared with the stored object instead of a literal: the route must hand out the progress
  // exactly as it is kept. The download tests below fix the object's contents.
  EXPECT_EQ(get("/api/market/master/progress").body, progress());
}

TEST_F(DhanMarketRoutes, TheDownloadReportsItsProgressAndSeedsTheDefaultChainOnlyWhenEmpty) {
  // Start-up has already downloaded once, so the tests compare with the count at this point
  // instead of an absolute number.
  const auto downloads = fake_.scrip_master_downloads();
  // The body plays no part here: an unrelated key is accepted, and further down a null body is
  // too.
  const auto got = post("/api/market/master/generate", json{{"ignored", 1}});
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, (json{{"instrument_count", 1000}, {"success", true}}));
  EXPECT_EQ(fake_.scrip_master_downloads(), downloads + 1);
  EXPECT_EQ(progress(), (json{{"date", "2027-01-20"},
                              {"exists", true},
                              {"message", ""},
                              {"percent", 100},
                              {"running", false},
                              {"stage", "complete"}}));
  const auto seeded = subscriptions();
  // SetUp left the list empty, so the download adds one NIFTY chain at the first expiry that the
  // newly installed catalog offers.
  ASSERT_EQ(seeded.size(), 1u);
  EXPECT_EQ(seeded[0].at("underlying"), "NIFTY");
  EXPECT_EQ(seeded[0].at("expiry"), lib::dhan_option_expiries(state(), "NIFTY").front());
  EXPECT_EQ(get("/api/market/subscriptions").body,
            (json{{"subscriptions", seeded}, {"success", true}}));

  // A list of the user's is kept.
  const json mine = {{"expiry", seeded[0].at("expiry")}, {"underlying", "BANKNIFTY"}};
  // The second download finds a list that is not empty and must leave it alone. BANKNIFTY is used
  // because the default seed is NIFTY, so an overwrite would show.
  set_subscriptions({mine});
  ASSERT_EQ(post("/api/market/master/generate", json()).status, 200);
  EXPECT_EQ(subscriptions(), std::vector<json>{mine});
}

TEST_F(DhanMarketRoutes, EveryDownloadFailureIsTheRouteErrorAndTheStoredProgress) {
  // One failure for each stage: the server refuses, the file arrives but lacks a needed column,
  // and the connection drops in the middle of the transfer.
  const struct {
    FakeReply reply;
    std::string text;
  } cases[] = {
      {FakeReply::status_only(404), "Dhan catalog server rejected request"},
      {FakeReply::csv("not,a\ncatalog"), "Dhan detailed catalog has no SECURITY_ID column"},
      {[] {
         // The body is 4096 bytes long but the connection closes after 100, so the download fails
         // as an interrupted transfer before the content is judged.
         auto r = FakeReply::csv(std::string(4096, 'x'));
         r.drop_after_bytes = 100;
         return r;
       }(),
       "Dhan catalog download interrupted"},
  };
  for (const auto& c : cases) {
    fake_.serve_scrip_master(c.reply);
    EXPECT_EQ(post("/api/market/master/generate", json()).body, error_body(c.text)) << c.text;
    // A failure resets the whole progress object: no date, exists false, percent 0, not running.
    // The message is the same text that the route returned, so a client polling progress sees the
    // same reason.
    EXPECT_EQ(progress(), (json{{"date", ""},
                                {"exists", false},
                                {"message", c.text},
                                {"percent", 0},
                                {"running", false},
                                {"stage", "failed"}}))
        << c.text;
  }
  // The loop's last reply, the dropped connection, is still being served, so this call fails again
  // and the status can be checked as well.
  EXPECT_EQ(post("/api/market/master/generate", json()).status, 400);
  // The 9 records from SetUp are still installed even though the stored progress now says exists
  // is false: the progress describes the download, not the catalog in memory.
  EXPECT_EQ(lib::dhan_catalog_size(state()), 9u) << "a failed download keeps the catalog";
}

TEST_F(DhanMarketRoutes, TwoDownloadsAtOnceLeaveTheCacheWhole) {
  auto slow = FakeReply::csv(testing::fakes::dhan::generated_dhan_scrip_master_csv());
  // The delay keeps the first request open long enough for the second to start, so that the two
  // overlap. Without it they could simply run one after the other.
  slow.delay = 200ms;
  fake_.serve_scrip_master(slow);
  // The async launch policy puts each request on its own thread. The default policy may defer the
  // call until get(), which would run the two in sequence.
  auto first =
      std::async(std::launch::async, [&] { return post("/api/market/master/generate", json()); });
  auto second =
      std::async(std::launch::async, [&] { return post("/api/market/master/generate", json()); });
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(second.get().status, 200);
  // Reads the cache file itself and not the installed catalog. Two writers mixing their output
  // would leave text that does not parse or a wrong number of records.
  std::ifstream in(catalog::dhan_catalog_path(account_dir()), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  auto parsed = foundation::json::parse(bytes);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->size(), 1000u);
}

TEST_F(DhanMarketRoutes, AClientThatLeavesMidDownloadLeavesItToFinish) {
  auto slow = FakeReply::csv(testing::fakes::dhan::generated_dhan_scrip_master_csv());
  slow.delay = 300ms;
  fake_.serve_scrip_master(slow);
  const auto downloads = fake_.scrip_master_downloads();
  // The request is spawned as a task instead of sent through the call helper, because the test
  // needs a handle to abort while the reply is still outstanding.
  auto handle =
      rt::spawn(runtime_.executor(),
                runtime__->router(foundation::net::Request("POST", "/api/market/master/generate")));
  // Aborting before the download has begun would prove nothing. This wait also matters for the
  // next one: the stage already read complete after start-up, so the test must first see the new
  // run under way.
  ASSERT_TRUE(eventually([&] { return progress().value("running", false); }));
  handle.abort();
  ASSERT_TRUE(eventually([&] { return progress().value("stage", "") == "complete"; }));
  EXPECT_EQ(fake_.scrip_master_downloads(), downloads + 1);
  // SetUp installed 9 records, so 1000 can only come from the download whose client went away. The
  // counter above shows that it was not started a second time.
  EXPECT_EQ(lib::dhan_catalog_size(state()), 1000u);
}

// --- subscriptions

TEST_F(DhanMarketRoutes, RefusedSubscriptionsLeaveTheListAsItWas) {
  const std::vector<json> before = {chain("NIFTY", "2027-01-28")};
  set_subscriptions(before);
  const json thirteen = json::array();
  json many = json::array();
  // Thirteen valid entries, one more than the limit of twelve. As each would pass alone, the count
  // is what refuses them, and repeated chains count separately.
  for (int i = 0; i < 13; ++i) many.push_back(chain("NIFTY", "2027-01-28"));
  // The cases go from the outer shape inwards: the array, its length, the underlying, then the
  // expiry. The expired 2027-01-14 is refused although its contract is in the catalog, and "nifty"
  // is not folded to upper case. The last case has a good first entry, which must not be stored on
  // its own.
  const struct {
    std::string body;
    std::string text;
  } cases[] = {
      {"", "A subscriptions array is required"},
      {"[]", "A subscriptions array is required"},
      {R"({"subscriptions":{}})", "A subscriptions array is required"},
      {json{{"subscriptions", many}}.dump(), "At most twelve chain subscriptions are supported"},
      {R"({"subscriptions":[7]})", "Underlying missing"},
      {R"({"subscriptions":[{"underlying":5,"expiry":"2027-01-28"}]})", "Underlying missing"},
      {R"({"subscriptions":[{"underlying":"NIFTY"}]})", "Invalid Dhan subscription expiry"},
      {R"({"subscriptions":[{"underlying":"NIFTY","expiry":"2027-01-14"}]})",
       "Invalid Dhan subscription expiry"},
      {R"({"subscriptions":[{"underlying":"nifty","expiry":"2027-01-28"}]})",
       "Invalid Dhan subscription expiry"},
      {R"({"subscriptions":[{"underlying":"NIFTY","expiry":"2027-01-28"},{"expiry":"x"}]})",
       "Underlying missing"},
  };
  const auto signals = state().feed_resubscribe_signal.epoch();
  for (const auto& c : cases) {
    const auto got = call("POST", "/api/market/subscriptions", c.body);
    EXPECT_EQ(got.status, 400) << c.body;
    EXPECT_EQ(got.body, error_body(c.text)) << c.body;
    EXPECT_EQ(subscriptions(), before) << c.body;
  }
  // The epoch is compared once after the loop: if a single refused request had signalled the feed,
  // it would have moved.
  EXPECT_EQ(state().feed_resubscribe_signal.epoch(), signals);
  EXPECT_TRUE(fake_.requests_to(kOptionChain).empty());
}

TEST_F(DhanMarketRoutes, ASubscriptionChangeIsStoredAsSentAndSignalsTheFeed) {
  // The bounds are sent as whole numbers and must come back unchanged from the list, which keeps
  // the client's own objects.
  const json bounded = {{"expiry", "2027-01-28"},
                        {"strike_max", 23000},
                        {"strike_min", 22000},
                        {"underlying", "NIFTY"}};
  const auto signals = state().feed_resubscribe_signal.epoch();
  const auto got = post("/api/market/subscriptions",
                        json{{"subscriptions", {bounded, chain("NIFTY", "2027-02-25")}}});
  EXPECT_EQ(got.body, (json{{"success", true}}));
  EXPECT_EQ(subscriptions(), (std::vector<json>{bounded, chain("NIFTY", "2027-02-25")}));
  // Checks that the epoch moved, not by how much, so the test does not depend on the number of
  // signals sent for one change.
  EXPECT_GT(state().feed_resubscribe_signal.epoch(), signals);
  // An empty array is a valid request that clears the list, unlike a missing array, which is
  // refused in the test above.
  EXPECT_EQ(post("/api/market/subscriptions", json{{"subscriptions", json::array()}}).body,
            (json{{"success", true}}));
  EXPECT_TRUE(subscriptions().empty());
}

TEST_F(DhanMarketRoutes, AFailedLimitCheckPutsTheOldListBackEvenUnderConcurrentChanges) {
  // With 5001 calls the March chain alone is over the limit of 5000, before the index tokens are
  // added.
  install(with_wide_chain(5001));
  const std::vector<json> before = {chain("NIFTY", "2027-01-28")};
  set_subscriptions(before);
  // The expiry exists, so this request passes the entry checks and fails at the limit check, where
  // the old list has to be put back.
  const json wide = {{"subscriptions", {chain("NIFTY", "2027-03-25")}}};
  EXPECT_EQ(post("/api/market/subscriptions", wide).body, error_body(kLimitText));
  EXPECT_EQ(subscriptions(), before);

  // One change that fails the check and one that stands, at once, many times: the one that
  // stands is never undone by the other's restore.
  const json good = {{"subscriptions", {chain("NIFTY", "2027-02-25")}}};
  // Both orders must end the same way. If the failing request goes first, it restores the old list
  // and the good one replaces it. If it goes second, it must restore the good list. Saving the old
  // list, letting the other change in and then restoring would lose that change. Thirty rounds
  // give the threads many chances to meet in that window.
  for (int round = 0; round < 30; ++round) {
    // Each round starts from the January chain again, so a wrongly restored list can be told from
    // the February one.
    set_subscriptions(before);
    auto failing =
        std::async(std::launch::async, [&] { return post("/api/market/subscriptions", wide); });
    auto standing =
        std::async(std::launch::async, [&] { return post("/api/market/subscriptions", good); });
    EXPECT_EQ(failing.get().body, error_body(kLimitText));
    EXPECT_EQ(standing.get().body, (json{{"success", true}}));
    ASSERT_EQ(subscriptions(), (std::vector<json>{chain("NIFTY", "2027-02-25")})) << round;
  }
}

// --- select

json chain_reply(double spot) {
  // Mixes the forms that the seed must read: numbers and numeric texts for prices, ids and volume,
  // a price of 0, a negative open interest, and missing fields. Strike 23500 holds contract 36000,
  // which the catalog lists under another expiry.
  return json{
      {"data",
       {{"last_price", spot},
        {"oc",
         {{"22150.000000",
           {{"ce",
             {{"last_price", 812.5}, {"oi", 1200}, {"security_id", 35002}, {"volume", "345"}}},
            {"pe", {{"last_price", 0}, {"security_id", 35003}}}}},
          {"23000.000000",
           {{"ce", {{"last_price", "120.25"}, {"security_id", "35000"}}},
            {"pe", {{"last_price", 98.0}, {"oi", -5}, {"security_id", 35001}}}}},
          {"23500.000000", {{"ce", {{"last_price", 50.0}, {"security_id", 36000}}}}}}}}},
      {"status", "success"}};
}

TEST_F(DhanMarketRoutes, SelectSetsOneChainAndSeedsItsPricesFromRest) {
  fake_.on_rest("POST", "/optionchain", FakeReply::json(chain_reply(22960.5).dump()));
  // Lower case and no expiry on purpose. Unlike the subscription route, select stores the name in
  // upper case and picks the nearest listed expiry, 2027-01-28.
  const auto got = post("/api/market/option-chain/select", json{{"underlying", "nifty"}});
  ASSERT_EQ(got.status, 200) << got.body;
  // The select reply is the same view that the GET route gives afterwards, so a client needs no
  // second request.
  EXPECT_EQ(got.body, get("/api/market/option-chain").body);
  EXPECT_EQ(got.body.at("selection").at("expiry"), "2027-01-28");
  EXPECT_EQ(subscriptions(), std::vector<json>{chain("NIFTY", "2027-01-28")});

  const auto bodies = bodies_to(kOptionChain);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0],
            (json{{"Expiry", "2027-01-28"}, {"UnderlyingScrip", 13}, {"UnderlyingSeg", "IDX_I"}}));
  // The published request's keys and kinds.
  const json sample = fixture_json("optionchain_request.json");
  // Compares key names and JSON types with the fixture, not values. The size check after the loop
  // completes it: without that, an extra key in the sent body would go unnoticed.
  for (const auto& [key, value] : sample.items()) {
    ASSERT_TRUE(bodies[0].contains(key)) << key;
    EXPECT_EQ(bodies[0][key].type_name(), value.type_name()) << key;
  }
  EXPECT_EQ(bodies[0].size(), sample.size());

  EXPECT_EQ(cached_price(kNifty), 22960.5);
  EXPECT_EQ(cached_price(kFno + 35002), 812.5);
  // Both the price and the security id of this call are texts in the reply, so this passes only if
  // both are converted.
  EXPECT_EQ(cached_price(kFno + 35000), 120.25);
  EXPECT_EQ(cached_price(kFno + 35001), 98.0);
  EXPECT_FALSE(cached_price(kFno + 35003)) << "a price of 0 is skipped";
  EXPECT_FALSE(cached_price(kFno + 36000)) << "another expiry's contract is skipped";
  {
    // The cache is read directly here, so the lock must cover the whole time that the tick
    // pointers are in use.
    std::lock_guard lock(state().market_mutex);
    EXPECT_EQ(state().quotes.tick(kFno + 35002)->oi, 1200u);
    // The volume was sent as the text "345". On the next line an open interest of -5 becomes 0
    // instead of wrapping to a large unsigned number.
    EXPECT_EQ(state().quotes.tick(kFno + 35002)->volume, 345u);
    EXPECT_EQ(state().quotes.tick(kFno + 35001)->oi, 0u);
  }
  EXPECT_TRUE(notifications().empty());
}

TEST_F(DhanMarketRoutes, AFailedSeedIsANotificationWhileTheViewIsStillAnswered) {
  fake_.on_rest("POST", "/optionchain",
                testing::fakes::dhan::FakeDhan::error_reply(400, "DH-905", "no chain"));
  const auto got = post("/api/market/option-chain/select",
                        json{{"underlying", "NIFTY"}, {"expiry", "2027-02-25"}});
  // The seed is a side task of select: its failure leaves the status at 200 and the new
  // subscription in place, and reaches the user through the notification and the stored last
  // error.
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body.value("success", false), true);
  EXPECT_EQ(subscriptions(), std::vector<json>{chain("NIFTY", "2027-02-25")});
  const auto notes = notifications();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].at("type"), "error");
  EXPECT_EQ(notes[0].at("message"), "Dhan API rejected request (400): no chain");
  EXPECT_EQ(lib::dhan_last_error(state()), "Dhan API rejected request (400): no chain");

  // An underlying without an index record: the seed's own text.
  auto records = small_catalog();
  // Removes the NIFTY index, the first record of the small catalog. The option contracts stay, so
  // select still finds an expiry and the failure comes from the seed.
  records.erase(records.begin());
  install(std::move(records));
  // Moves past the three-second slot taken by the first select. The clock is manual, so a request
  // waiting for its slot would not be released by real time passing.
  monotonic_->advance(3s);
  ASSERT_EQ(post("/api/market/option-chain/select", json{{"underlying", "NIFTY"}}).status, 200);
  const auto more = notifications();
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(more[0].at("message"), "Dhan underlying index absent from catalog");
}

TEST_F(DhanMarketRoutes, ASecondSelectWithinThreeSecondsWaitsForItsSlot) {
  fake_.on_rest("POST", "/optionchain", FakeReply::json(chain_reply(22960.5).dump()));
  ASSERT_EQ(post("/api/market/option-chain/select", json{{"underlying", "NIFTY"}}).status, 200);
  // The call blocks until the clock moves, so it needs its own thread; made here, it would stop
  // the test before it reached the advance below.
  auto second = std::async(std::launch::async, [&] {
    return post("/api/market/option-chain/select", json{{"underlying", "NIFTY"}});
  });
  // Waits 300 ms of real time while the manual clock stands still. The timeout shows that the
  // request is held, and the count after it that nothing has been sent yet.
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(fake_.requests_to(kOptionChain).size(), 1u);
  monotonic_->advance(3s);
  EXPECT_EQ(second.get().status, 200);
  EXPECT_EQ(fake_.requests_to(kOptionChain).size(), 2u);
}

TEST_F(DhanMarketRoutes, SelectRefusals) {
  const std::vector<json> before = {chain("NIFTY", "2027-01-28")};
  set_subscriptions(before);
  install(with_wide_chain(5001));
  // HDFCBANK is an equity without options, 2027-01-14 is the expired contract, and 2027-03-25 is
  // the chain of 5001 calls. That last case gets as far as the limit check, so the old list must
  // be back afterwards.
  const struct {
    std::string body;
    std::string text;
  } cases[] = {
      {"", "Underlying required"},
      {R"({"underlying":7})", "Underlying required"},
      {R"({"underlying":"HDFCBANK"})", "No active Dhan expiry available"},
      {R"({"underlying":"NIFTY","expiry":"2027-01-14"})",
       "Selected Dhan expiry is absent from current catalog"},
      {R"({"underlying":"NIFTY","expiry":"2027-03-25"})", std::string(kLimitText)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("POST", "/api/market/option-chain/select", c.body).body, error_body(c.text))
        << c.body;
    EXPECT_EQ(subscriptions(), before) << c.body;
  }
  EXPECT_TRUE(fake_.requests_to(kOptionChain).empty());
}

// --- pins

TEST_F(DhanMarketRoutes, PinRefusalsChangeNothing) {
  json many = json::array();
  // The same valid token 3001 times. Pins are kept as a set, where these would shrink to one, so
  // the refusal shows that the length is checked on the list as sent.
  for (int i = 0; i < 3001; ++i) many.push_back(kNifty);
  const json owner = std::string(129, 'o');
  // The account must be the signed-in one and a text: the right digits as a number are refused.
  // 4294967296 is 2^32, one above the largest 32-bit token. In the last case the first token is
  // known and the second is not, and neither may be stored.
  const struct {
    json body;
    std::string text;
  } cases[] = {
      {json(), "Pins must use the authenticated Dhan client account"},
      {{{"account_id", "1000000002"}, {"owner", "chart"}, {"tokens", json::array()}},
       "Pins must use the authenticated Dhan client account"},
      {{{"account_id", 1000000001}, {"owner", "chart"}, {"tokens", json::array()}},
       "Pins must use the authenticated Dhan client account"},
      {{{"account_id", "1000000001"}, {"owner", ""}, {"tokens", json::array()}},
       "Invalid pin owner"},
      {{{"account_id", "1000000001"}, {"owner", owner}, {"tokens", json::array()}},
       "Invalid pin owner"},
      {{{"account_id", "1000000001"}, {"owner", "chart"}}, "Invalid pin tokens"},
      {{{"account_id", "1000000001"}, {"owner", "chart"}, {"tokens", "13"}}, "Invalid pin tokens"},
      {{{"account_id", "1000000001"}, {"owner", "chart"}, {"tokens", many}}, "Invalid pin tokens"},
      {{{"account_id", "1000000001"}, {"owner", "chart"}, {"tokens", {-1}}}, "Invalid pin token"},
      {{{"account_id", "1000000001"}, {"owner", "chart"}, {"tokens", {1.5}}}, "Invalid pin token"},
      {{{"account_id", "1000000001"}, {"owner", "chart"}, {"tokens", {"13"}}}, "Invalid pin token"},
      {{{"account_id", "1000000001"}, {"owner", "chart"}, {"tokens", {4294967296ULL}}},
       "Invalid pin token"},
      {{{"account_id", "1000000001"}, {"owner", "chart"}, {"tokens", {kNifty, 999}}},
       "Dhan instrument is absent from the current catalog"},
  };
  for (const auto& c : cases) {
    const auto got = post("/api/market/pins", c.body);
    EXPECT_EQ(got.status, 400) << c.body;
    EXPECT_EQ(got.body, error_body(c.text)) << c.body;
    // Checked in each round, so even an owner left behind with an empty set is found at the
    // request that caused it.
    EXPECT_TRUE(pins().empty()) << c.body;
  }
}

TEST_F(DhanMarketRoutes, PinsReplaceTheOwnersSetAndAFailedCheckRestoresIt) {
  const auto pin = [&](const std::string& owner, json tokens) {
    return post(
        "/api/market/pins",
        json{{"account_id", "1000000001"}, {"owner", owner}, {"tokens", std::move(tokens)}});
  };
  set_subscriptions({chain("NIFTY", "2027-01-28")});
  // The chain's four contracts and the two streamed indices, then the pinned equity.
  EXPECT_EQ(pin("chart", {kEquity + 1333, kEquity + 1333, kNifty}).body,
            (json{{"count", 7}, {"success", true}}));
  EXPECT_EQ(pins().at("chart"), (std::set<std::uint32_t>{kNifty, kEquity + 1333}));
  EXPECT_EQ(pin("chart", json::array()).body, (json{{"count", 6}, {"success", true}}));
  EXPECT_TRUE(pins().at("chart").empty()) << "an empty list keeps the owner";

  // Over the limit: the owner's previous set is back, and a new owner is removed again.
  install(with_wide_chain(4995));
  set_subscriptions({chain("NIFTY", "2027-03-25")});
  // Four contracts of another expiry, so none is already counted. 4995 + 2 + 4 = 5001 is one over
  // the limit, while the single equity gives 4998 and passes.
  const json near = {kFno + 35000, kFno + 35001, kFno + 35002, kFno + 35003};
  EXPECT_EQ(pin("chart", {kEquity + 1333}).body, (json{{"count", 4998}, {"success", true}}));
  EXPECT_EQ(pin("chart", near).body, error_body(kLimitText));
  EXPECT_EQ(pins().at("chart"), (std::set<std::uint32_t>{kEquity + 1333}));
  // The owner is new, so undoing its pins means removing its entry, not leaving an empty set as an
  // accepted empty list would.
  EXPECT_EQ(pin("robot", near).body, error_body(kLimitText));
  EXPECT_FALSE(pins().contains("robot"));
}

// --- quotes

TEST_F(DhanMarketRoutes, QuoteRefusalsSendNothing) {
  std::string many;
  // 1001 copies of one token joined by commas. The limit applies to the pieces in the query, not
  // to the distinct instruments.
  for (int i = 0; i < 1001; ++i) many += (i ? "," : "") + std::to_string(kNifty);
  // A missing parameter and an empty one both fail as an invalid token, because the empty text is
  // itself a piece that does not parse. An unknown token next to a known one refuses the whole
  // request.
  const struct {
    std::string target;
    std::string text;
  } cases[] = {
      {"/api/market/quotes", "Invalid quote token"},
      {"/api/market/quotes?tokens=", "Invalid quote token"},
      {"/api/market/quotes?tokens=13,,25", "Invalid quote token"},
      {"/api/market/quotes?tokens=-1", "Invalid quote token"},
      {"/api/market/quotes?tokens=4294967296", "Invalid quote token"},
      {"/api/market/quotes?tokens=" + many, "Dhan quotes require 1–1,000 instruments"},
      {"/api/market/quotes?tokens=13,999", "Dhan instrument is absent from the current catalog"},
  };
  for (const auto& c : cases) {
    const auto got = get(c.target);
    EXPECT_EQ(got.status, 400) << c.target;
    EXPECT_EQ(got.body, error_body(c.text)) << c.target;
  }
  EXPECT_TRUE(fake_.requests_to(kQuote).empty());
}

TEST_F(DhanMarketRoutes, QuotesAskOneArrayPerSegmentAndKeyTheReplyByExchangeAndSymbol) {
  // The reply is incomplete on purpose: there is no NSE_EQ segment, and the entry of 35000 is a
  // text where an object is expected.
  const json reply = {
      {"data",
       {{"IDX_I", {{"13", {{"last_price", 22960.5}}}}},
        {"NSE_FNO", {{"35001", {{"last_price", 98.0}, {"oi", 10}}}, {"35000", "odd"}}}}},
      {"status", "success"}};
  fake_.on_rest("POST", "/marketfeed/quote", FakeReply::json(reply.dump()));
  const std::uint32_t call_token = kFno + 35000;
  const std::uint32_t put_token = kFno + 35001;
  const std::uint32_t equity = kEquity + 1333;
  monotonic_->advance(1s);
  // The put is asked for twice, at the start and at the end, to show how duplicates are treated on
  // the way out and in the reply.
  const auto got = get("/api/market/quotes?tokens=" + std::to_string(put_token) + ",13," +
                       std::to_string(call_token) + "," + std::to_string(equity) + "," +
                       std::to_string(put_token));
  ASSERT_EQ(got.status, 200) << got.body;
  const auto bodies = bodies_to(kQuote);
  ASSERT_EQ(bodies.size(), 1u);
  // Compared as text so that the order inside the arrays counts: ids keep the order of the query,
  // duplicates included. The segment names come out sorted, as JSON object keys are here.
  EXPECT_EQ(bodies[0].dump(), R"({"IDX_I":[13],"NSE_EQ":[1333],"NSE_FNO":[35001,35000,35001]})");
  const json sample = fixture_json("marketfeed_ltp_request.json");
  for (const auto& [segment, ids] : sample.items()) {
    EXPECT_TRUE(ids.is_array() && ids.at(0).is_number_unsigned()) << segment;
  }
  // Five tokens give four entries, since both requests for the put share one key. The call with
  // the unusable entry and the equity without an answer are still listed, with their token and no
  // price.
  EXPECT_EQ(got.body, (json{{"data",
                             {{"NSE:NIFTY", {{"instrument_token", 13}, {"last_price", 22960.5}}},
                              {"NFO:NIFTY-2027-01-28-PE-35001",
                               {{"instrument_token", put_token}, {"last_price", 98.0}, {"oi", 10}}},
                              {"NFO:NIFTY-2027-01-28-CE-35000", {{"instrument_token", call_token}}},
                              {"NSE:HDFCBANK", {{"instrument_token", equity}}}}},
                            {"success", true}}));
}

TEST_F(DhanMarketRoutes, AQuoteRequestDhanRefusesIsTheRouteError) {
  fake_.on_rest("POST", "/marketfeed/quote",
                testing::fakes::dhan::FakeDhan::error_reply(400, "DH-905", "bad ids"));
  monotonic_->advance(1s);
  EXPECT_EQ(get("/api/market/quotes?tokens=13").body,
            error_body("Dhan API rejected request (400): bad ids"));
}

// --- the fake's own prices

TEST_F(DhanMarketRoutes, TheFakesChainAndQuotesPriceEveryContractOfTheCatalog) {
  ASSERT_EQ(post("/api/market/master/generate", json()).status, 200);
  // Fixes the fake's NIFTY spot, so the option prices recomputed below have a known input.
  fake_.quotes().set_spots({{kNifty, 22105.0}});
  const auto view = post("/api/market/option-chain/select", json{{"underlying", "NIFTY"}});
  ASSERT_EQ(view.status, 200) << view.body;
  const std::string expiry = view.body.at("selection").at("expiry");
  EXPECT_EQ(expiry, lib::dhan_option_expiries(state(), "NIFTY").front());
  EXPECT_EQ(cached_price(kNifty), 22105.0);
  std::vector<catalog::Instrument> legs;
  for (const auto& in : lib::dhan_catalog_snapshot(state())->instruments) {
    if (routes::contract_filter(in, "NIFTY", expiry)) legs.push_back(in);
  }
  // Without this an empty list would let the loop pass with nothing checked, and legs[0] below
  // would be out of range.
  ASSERT_FALSE(legs.empty());
  for (const auto& in : legs) {
    const auto price = cached_price(in.token);
    ASSERT_TRUE(price) << in.symbol;
    // The expected price is recomputed from the spot, the strike and the side; the cached one may
    // differ from it by 0.05 at most.
    EXPECT_NEAR(*price,
                testing::fakes::dhan::fake_option_price(22105.0, *in.strike, in.option == "CE"),
                0.05)
        << in.symbol;
  }
  EXPECT_TRUE(notifications().empty());

  monotonic_->advance(1s);
  const auto quoted = get("/api/market/quotes?tokens=13," + std::to_string(legs[0].token));
  ASSERT_EQ(quoted.status, 200) << quoted.body;
  EXPECT_EQ(quoted.body.at("data").at("NSE:NIFTY").at("last_price"), 22105.0);
  EXPECT_EQ(quoted.body.at("data").at("NSE:NIFTY").at("instrument_token"), 13);
  // The quote route and the chain seed must agree exactly on a contract's price, as no tolerance
  // is used here.
  EXPECT_EQ(quoted.body.at("data").at("NFO:" + legs[0].symbol).at("last_price"),
            *cached_price(legs[0].token));
}

}  // namespace
}  // namespace dhan_backend::tests::market_routes
