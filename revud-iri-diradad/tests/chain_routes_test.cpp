// The option-chain routes sent as HTTP requests into the Kotak router: the selection with the
// market feed connected to a fake SFeed, the chain summary and the contracts list.
#include "revud-iri-diradad/tests/market_request_rig.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace kotak_test;
using nlohmann::json;

constexpr const char* kSelect = "/api/market/option-chain/select";

// Builds on the request rig: nifty() and spot() write straight into the market state, while post()
// and get() go through the router. A test can therefore leave out the registry, the spot or the
// feed connection and see which answer the route gives without it.
class KotakChainRoutesTest : public KotakMarketRequestTest {
 protected:
  // NIFTY on the rig's day (05MAR2026) and a week later, strikes 21000, 24000 and 27000.
  void nifty() {
    // Only 24000 lies within 10% of a 24000 spot (21600 to 26400), so the outer strikes show that
    // a chain can hold rows that are never subscribed.
    auto rows = nifty_chain({21000, 24000, 27000}, "05MAR2026");
    auto later = nifty_chain({24000}, "12MAR2026");
    rows.insert(rows.end(), later.begin(), later.end());
    // A cash-segment row with the same name. It must add neither a strike nor an expiry: the
    // selection test expects exactly two expiries and three rows.
    rows.push_back(instrument("26000", "nse_cm", "NIFTY"));
    install(std::move(rows));
  }
  // The selection finds NIFTY's spot under this segment and token, however the request spells the
  // underlying.
  void spot(double price) { state().market->kotak_record_quote("nse_cm", "Nifty 50", price); }
};

// Three selections run in a row on one state, each replacing the one before. The later ones rely
// on the spot and registry set up for the first.
TEST_F(KotakChainRoutesTest, SelectionAnswersTheChainAndPublishesItsSnapshot) {
  FakeSfeed feed("sid-1", "YX1AB");
  backend();
  connect(feed);
  nifty();
  spot(24000.0);
  // Taken before the request, so that the snapshot sent while the selection is handled can be
  // drained afterwards without waiting.
  auto events = state().market_events.subscribe();

  auto res = post(kSelect, json{{"underlying", "nifty"}});
  ASSERT_EQ(res.status, 200) << res.body;
  // With no expiry in the request the nearer of the two is chosen. The underlying comes back in
  // the caller's spelling, and the band is the spot times 0.9 and 1.1, written as the same
  // products so that the doubles compare equal.
  EXPECT_EQ(parsed(res), (json{{"success", true},
                               {"expiries", {"05MAR2026", "12MAR2026"}},
                               {"selection",
                                {{"underlying", "nifty"},
                                 {"master_name", "nifty"},
                                 {"expiry", "05MAR2026"},
                                 {"exchange", "nse_fo"},
                                 {"lot_size", 75},
                                 {"lower_strike", 24000.0 * 0.9},
                                 {"upper_strike", 24000.0 * 1.1},
                                 {"reference_spot", 24000.0}}}}));
  // One frame with the call and the put of 24000. The legs of 21000 and 27000 lie outside the band
  // and are not asked for.
  EXPECT_EQ(frames(feed, "subscribeScrips"),
            (std::vector<std::string>{"nse_fo|240001,nse_fo|240002"}));
  std::optional<json> snapshot;
  // Other events may share the channel, so it is emptied and the last snapshot kept.
  while (auto e = events.try_recv()) {
    if ((*e)->event == "option_chain_snapshot") snapshot = (*e)->data;
  }
  ASSERT_TRUE(snapshot);
  EXPECT_EQ((*snapshot)["index"], "nifty");
  EXPECT_EQ((*snapshot)["spot"], 24000.0);
  EXPECT_EQ((*snapshot)["expiry"], "05MAR2026");
  // The snapshot carries the whole chain of the expiry, not just the one strike in the band.
  EXPECT_EQ((*snapshot)["rows"].size(), 3u);

  // A null expiry is no expiry.
  res = post(kSelect, R"({"underlying": "NIFTY", "expiry": null})");
  ASSERT_EQ(res.status, 200) << res.body;
  auto body = parsed(res);
  EXPECT_EQ(body["selection"]["underlying"], "NIFTY");
  EXPECT_EQ(body["selection"]["expiry"], "05MAR2026");
  // The stored selection takes the new spelling too, which shows that the second request replaced
  // the first one.
  EXPECT_EQ(state().market->kotak_chain_selection()->underlying, "NIFTY");

  // An expiry the registry does not know is taken as given: a chain without rows.
  res = post(kSelect, json{{"underlying", "NIFTY"}, {"expiry", "19MAR2026"}});
  ASSERT_EQ(res.status, 200) << res.body;
  body = parsed(res);
  EXPECT_EQ(body["selection"]["expiry"], "19MAR2026");
  // No contract has this expiry, so there is no lot size to report. The band needs only the spot
  // and is still filled in, and the expiries still come from the registry.
  EXPECT_EQ(body["selection"]["lot_size"], nullptr);
  EXPECT_EQ(body["selection"]["lower_strike"], 24000.0 * 0.9);
  EXPECT_EQ(body["selection"]["upper_strike"], 24000.0 * 1.1);
  EXPECT_EQ(body["expiries"], (json{"05MAR2026", "12MAR2026"}));
  EXPECT_TRUE(state().market->kotak_chain_state_snapshot()->rows.empty());
}

// The refusals follow the order of the checks: the registry first, then the name, then the spot.
// That is why VIX gives 404 before the registry is installed and 500 after it.
TEST_F(KotakChainRoutesTest, SelectionRefusals) {
  // Before the scrip master is loaded every request is "not found".
  for (const char* underlying : {"NIFTY", "VIX", "nonsense"}) {
    auto res = post(kSelect, json{{"underlying", underlying}});
    EXPECT_EQ(res.status, 404) << underlying;
    EXPECT_EQ(res.body, R"({"error":"not found","success":false})") << underlying;
  }
  nifty();
  auto res = post(kSelect, json{{"underlying", "VIX"}});
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, R"({"error":"feed error: unknown underlying: VIX","success":false})");

  // Before the first NIFTY price the selection waits, and the client may retry.
  res = post(kSelect, json{{"underlying", "NIFTY"}});
  EXPECT_EQ(res.status, 200);
  // The status is 200 although the selection failed, so a client has to read success and retryable
  // in the body to tell this from a chain that was selected.
  EXPECT_EQ(res.body,
            R"({"error":"waiting for NIFTY spot price","retryable":true,"success":false})");
  // Waiting must not install anything: the market state still has no selection.
  EXPECT_FALSE(state().market->kotak_chain_selection());

  // The missing field is noticed at the closing brace, which is the 22nd character of the compact
  // body {"expiry":"05MAR2026"}.
  res = post(kSelect, json{{"expiry", "05MAR2026"}});
  EXPECT_EQ(res.status, 422);
  EXPECT_EQ(res.body,
            "Failed to deserialize the JSON body into the target type: missing field `underlying` "
            "at line 1 column 22");
}

// A recorded price of 0 counts as a spot, so the request succeeds instead of waiting. The band is
// then 0 to 0 and no strike falls inside it.
TEST_F(KotakChainRoutesTest, SelectionAtSpotZeroSubscribesNothing) {
  FakeSfeed feed("sid-1", "YX1AB");
  backend();
  connect(feed);
  nifty();
  spot(0.0);
  auto res = post(kSelect, json{{"underlying", "NIFTY"}});
  ASSERT_EQ(res.status, 200) << res.body;
  const auto selection = parsed(res)["selection"];
  for (const char* key : {"lower_strike", "upper_strike", "reference_spot"}) {
    // The JSON library treats 0 and 0.0 as equal, so the comparison below would also accept an
    // integer. The type is checked separately to keep the fields floating point.
    EXPECT_TRUE(selection[key].is_number_float()) << key;
    EXPECT_EQ(selection[key], 0.0) << key;
  }
  // An empty band sends no frame at all, and nothing is recorded as subscribed.
  EXPECT_TRUE(frames(feed, "subscribeScrips").empty());
  EXPECT_TRUE(state().market->kotak_subscriptions().empty());
}

// The summary is read in three stages: a price but no registry, a registry but no selection, and
// then two selections installed directly in the market state without the select route.
TEST_F(KotakChainRoutesTest, ChainSummaryWithoutAndWithARegistryAndASelection) {
  backend();
  // The price is recorded before the first request, yet the spots stay empty until a registry is
  // installed.
  spot(24000.0);
  EXPECT_EQ(get("/api/market/option-chain").body,
            R"({"expiries":[],"selection":null,"spots":{},"success":true,"underlyings":[]})");

  auto rows = nifty_chain({24000}, "05MAR2026", 75);
  // Same name and expiry as the 24000 pair but a lot of 50 instead of 75, which leaves NIFTY
  // without a single lot size.
  rows.push_back(instrument("9", "nse_fo", "NIFTY", "CE", 24100.0, "05MAR2026", 50));
  rows.push_back(instrument("7", "nse_fo", "BANKNIFTY", "PE", 51000.0, "05MAR2026", 30));
  rows.push_back(instrument("8", "nse_fo", "RELIANCE", "CE", 1300.0, "26MAR2026", 500));
  // A second spelling of the index gets its own entry: the label keeps the spelling of the row,
  // while the key is NIFTY for both.
  rows.push_back(instrument("6", "nse_fo", "Nifty 50", "CE", 1.0, "26MAR2026", 1));
  // A row without an option type does not make its name an underlying, so TCS is missing from the
  // expected list.
  rows.push_back(instrument("5", "nse_fo", "TCS", std::nullopt, 1.0, "26MAR2026", 1));
  install(std::move(rows));
  state().market->kotak_record_quote("bse_cm", "SENSEX", 80000.5);
  // The labels come in byte order, upper case before lower: BANKNIFTY, NIFTY, Nifty 50, RELIANCE.
  // The expiries stay empty because they belong to a selection, and BANKNIFTY has no spot because
  // no price was recorded for it.
  EXPECT_EQ(get("/api/market/option-chain").body,
            R"({"expiries":[],"selection":null,"spots":{"NIFTY":24000.0,"SENSEX":80000.5},)"
            R"("success":true,"underlyings":[{"key":"BANKNIFTY","label":"BANKNIFTY"},)"
            R"({"key":"NIFTY","label":"NIFTY"},{"key":"NIFTY","label":"Nifty 50"},)"
            R"({"key":"RELIANCE","label":"RELIANCE"}]})");

  // A selection whose index has no price: the band and the spot are 0; two lot sizes: null.
  state().market->kotak_install_chain("banknifty", "05MAR2026", "nse_fo");
  auto body = parsed(get("/api/market/option-chain"));
  // The underlying keeps the spelling it was installed with, while master_name has the registry's.
  // The lot of 30 comes from the only BANKNIFTY row.
  EXPECT_EQ(body["selection"], (json{{"underlying", "banknifty"},
                                     {"master_name", "BANKNIFTY"},
                                     {"expiry", "05MAR2026"},
                                     {"exchange", "nse_fo"},
                                     {"lot_size", 30},
                                     {"lower_strike", 0.0},
                                     {"upper_strike", 0.0},
                                     {"reference_spot", 0.0}}));
  EXPECT_EQ(body["expiries"], (json{"05MAR2026"}));

  state().market->kotak_install_chain("NIFTY", "05MAR2026", "nse_fo");
  body = parsed(get("/api/market/option-chain"));
  EXPECT_EQ(body["selection"]["lot_size"], nullptr);
  EXPECT_EQ(body["selection"]["reference_spot"], 24000.0);
  EXPECT_EQ(body["selection"]["upper_strike"], 24000.0 * 1.1);
  EXPECT_EQ(body["selection"]["master_name"], "NIFTY");
}

// Strikes are matched in whole paise: 19999.996 and 20000.004 both round to 2000000 paise, so the
// call and the put share one row, which shows the call's 19999.996.
TEST_F(KotakChainRoutesTest, ContractsOneRowPerStrikeInPaise) {
  const char* target = "/api/market/option-chain/contracts?underlying=nifty&expiry=05MAR2026";
  backend();
  // The registry is in place before sign-in, so the 401 can only come from the missing sign-in.
  install(nifty_chain({24000}, "05MAR2026"));
  // Before sign-in, even with a registry.
  auto res = get(target);
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body,
            R"({"error":"authentication error: Broker sign-in required","success":false})");

  sign_in();
  // Tokens 14, 15 and 16 must drop out: a future, a call without a strike and a call of another
  // expiry. Token 12 has no lot size, to show that a leg which exists without one gives a null
  // lot.
  install({instrument("11", "nse_fo", "NIFTY", "CE", 19999.996, "05MAR2026", 75),
           instrument("12", "nse_fo", "NIFTY", "PE", 20000.004, "05MAR2026"),
           instrument("13", "nse_fo", "NIFTY", "PE", 20100.0, "05MAR2026", 75),
           instrument("14", "nse_fo", "NIFTY", "FUT", 20200.0, "05MAR2026", 75),
           instrument("15", "nse_fo", "NIFTY", "CE", std::nullopt, "05MAR2026", 75),
           instrument("16", "nse_fo", "NIFTY", "CE", 19900.0, "12MAR2026", 75)});
  res = get(target);
  EXPECT_EQ(res.status, 200);
  // The strike 20100 has only a put, so the call's keys are absent rather than null. The 24000
  // pair is gone because the second install replaced the first registry.
  EXPECT_EQ(res.body, R"({"expiry":"05MAR2026","index":"NIFTY","rows":[)"
                      R"({"ce_id":"11","ce_lot":75,"pe_id":"12","pe_lot":null,"strike":19999.996},)"
                      R"({"pe_id":"13","pe_lot":75,"strike":20100.0}],"success":true})");

  // The expiry must match the registry's text exactly. Another letter case or date form is no
  // error but gives an empty list with the text echoed, whereas an underlying without contracts
  // here is "not found".
  const std::pair<const char*, const char*> others[] = {
      {"/api/market/option-chain/contracts?underlying=NIFTY&expiry=05mar2026",
       R"({"expiry":"05mar2026","index":"NIFTY","rows":[],"success":true})"},
      {"/api/market/option-chain/contracts?underlying=NIFTY&expiry=2026-03-05",
       R"({"expiry":"2026-03-05","index":"NIFTY","rows":[],"success":true})"},
      {"/api/market/option-chain/contracts?underlying=VIX&expiry=05MAR2026",
       R"({"error":"not found","success":false})"},
      {"/api/market/option-chain/contracts?underlying=BANKNIFTY&expiry=05MAR2026",
       R"({"error":"not found","success":false})"},
  };
  for (auto [t, body] : others) EXPECT_EQ(get(t).body, body) << t;
  // The loop compares bodies only, so the status of a refusal is checked here.
  EXPECT_EQ(get("/api/market/option-chain/contracts?underlying=VIX&expiry=05MAR2026").status, 404);
}

// Signed in this time, so the request gets past the 401 and fails on the registry.
TEST_F(KotakChainRoutesTest, ContractsWithoutARegistryAreNotFound) {
  backend();
  sign_in();
  auto res = get("/api/market/option-chain/contracts?underlying=NIFTY&expiry=05MAR2026");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, R"({"error":"not found","success":false})");
}

}  // namespace
