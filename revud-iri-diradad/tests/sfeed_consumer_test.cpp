// The market-feed consumer over a real back end's state (temporary `ticks.db`, injected clock):
// fed directly through a queue of its own with a captured market channel and a manual monotonic
// clock, and end to end from the fake SFeed through the back end's own consumer.
#include "revud-iri-diradad/src/lib/sfeed_consumer.h"

#include "foundation/src/json/json.h"
#include "foundation/src/runtime/monotonic_clock.h"
#include "revud-iri-diradad/src/market/subscription/subscription.h"
#include "revud-iri-diradad/tests/backend_rig.h"
#include "revud-iri-diradad/tests/chain_fixture.h"
#include "testing/fakes/kotak/sfeed_frames.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace kotak_test;
namespace proto = revud_iri_diradad::market::feed::protocol;
namespace storage = revud_iri_diradad::market::storage;
namespace me = revud_iri_diradad::module_events;
namespace frames = testing::fakes::kotak::sfeed;
using nlohmann::json;

proto::Quote quote(std::string token, double ltp, std::string segment = "nse_fo") {
  proto::Quote q;
  q.exchange_segment = std::move(segment);
  q.token = std::move(token);
  q.level = 4;
  q.ltp = ltp;
  q.open = 100.0;
  q.high = 130.0;
  q.low = 90.0;
  q.close = 110.0;
  q.average_trade_price = 111.5;
  q.volume = 1200;
  q.open_interest = 5000;
  q.change = 10.0;
  q.change_percent = 9.09;
  q.bids = {{75, ltp - 0.5, 3}};
  q.asks = {{150, ltp + 0.5, 2}};
  return q;
}

// The other prices hang off the traded price, so 22450.5 gives a close of 22445.5, the figure the
// row check expects. The timestamp is left for the test to set.
proto::Index index_tick(std::string name, std::string token, double ltp) {
  proto::Index x;
  x.exchange_segment = "nse_cm";
  x.token = std::move(token);
  x.name = std::move(name);
  x.ltp = ltp;
  x.open = ltp - 10;
  x.high = ltp + 20;
  x.low = ltp - 30;
  x.close = ltp - 5;
  x.change = 5.0;
  x.change_percent = 0.02;
  return x;
}

// Runs a second consumer on the back end's state, fed only by this fixture. The default member
// initialisers run before the constructor body, so the channel, its subscription and the manual
// clock exist when the task is spawned and no early event is missed.
class SfeedConsumerTest : public KotakRoutesTest {
 protected:
  SfeedConsumerTest() {
    // Stamps the rows and samples that carry no usable time of their own; the 250 ms show that the
    // fraction is kept.
    clock_->set(at("2026-03-05T04:00:00.250+00:00"));
    auto [tx, rx] = rt::mpsc::channel<proto::SFeedMessage>(256);
    tx_ = std::move(tx);
    consumer_ = rt::spawn(
        rt_.executor(), kotak_consume_sfeed(std::move(rx), backend().state, channel_, monotonic_));
  }
  ~SfeedConsumerTest() override { close(); }

  // Dropping the sender closes the queue, which ends the task; the join then waits at most 3 s for
  // it. The destructor calls this again after a test that has already done so.
  void close() {
    tx_.reset();
    (void)rt_.block_on(rt::timeout(3s, consumer_.join()));
  }
  // A refused send is recorded as a failure, but the ASSERT leaves only this helper, so the
  // calling test goes on.
  void send(proto::SFeedMessage m) { ASSERT_TRUE(rt_.block_on(tx_->send(std::move(m)))); }
  // Waits until every message sent so far is handled and what it handed the recorder is written
  // (or counted lost); yields the events published meanwhile.
  std::vector<std::pair<std::string, json>> settle() {
    // The fence must come first: once it is back, the consumer has dealt with every earlier
    // message. Asked sooner, the ledger could look settled merely because nothing had reached the
    // recorder yet.
    auto events = published();
    EXPECT_TRUE(eventually([&] { return backend().state->tick_recorder->ledger().settled(); }));
    return events;
  }
  // Waits until every message sent so far is handled; yields the events published meanwhile.
  std::vector<std::pair<std::string, json>> published() {
    // Messages are handled in order, so the event for this status follows those of everything sent
    // before it. No test may send a status for a segment called "fence" itself.
    send(proto::Status{"fence", "", 1, "Market open"});
    std::vector<std::pair<std::string, json>> out;
    for (;;) {
      // The outer result is the timeout's and the inner one the receive's, so both are checked
      // before the event is read. The 3 s apply to each wait, not to the whole loop.
      auto e = rt_.block_on(rt::timeout(3s, events_.recv()));
      if (!e || !*e) {
        ADD_FAILURE() << "the fence never came";
        return out;
      }
      const auto& ev = ***e;
      // The event name is tested first because reading a missing key of a const json object is not
      // allowed. The fence itself is not added to the result.
      if (ev.event == "market_status" && ev.data["exchange_segment"] == "fence") return out;
      out.emplace_back(ev.event, ev.data);
    }
  }
  std::vector<std::string> names(const std::vector<std::pair<std::string, json>>& events) {
    std::vector<std::string> out;
    for (auto& [name, data] : events) out.push_back(name);
    return out;
  }
  // The bounds are wide enough for the 2026 times used here. A failed read fails the test and
  // yields an empty list, so callers assert the size before they index.
  std::vector<storage::KotakTickPoint> ticks(std::string key) {
    auto r = rt_.block_on(
        storage::kotak_ticks_between(backend().state->storage, std::move(key), "2000", "3000"));
    EXPECT_TRUE(r);
    return r ? *r : std::vector<storage::KotakTickPoint>{};
  }
  // Goes through the HTTP route, not the storage, so the route's handling of its parameters is
  // covered as well.
  json history(std::string query) {
    auto res = get("/api/market/atm-straddle/history?" + query);
    EXPECT_EQ(res.status, 200) << res.body;
    return foundation::json::parse(res.body).value()["points"];
  }
  // The NIFTY chain 24500 / 24550 at 27MAR2025, selected.
  void select_chain() {
    install(chain_fixture::chain_rows({24500, 24550}));
    backend().state->market->kotak_install_chain("NIFTY", "27MAR2025", "nse_fo");
  }
  // Prices go straight into the market state, not through the queue, so the consumer gets no quote
  // that could start a sample. The straddles come to 120 + 117 = 237 and 98 + 101 = 199, both with
  // legs 3.0 apart.
  void price_legs() {
    auto& m = *backend().state->market;
    m.kotak_record_quote("nse_fo", "245001", 120.0);
    m.kotak_record_quote("nse_fo", "245002", 117.0);
    m.kotak_record_quote("nse_fo", "245501", 98.0);
    m.kotak_record_quote("nse_fo", "245502", 101.0);
  }
  // While the table is away, statements on `ticks` fail; renaming it back lets later writes and
  // reads work.
  void rename_ticks(const char* from, const char* to) { rename_table(backend(), from, to); }

  std::shared_ptr<rt::ManualMonotonicClock> monotonic_ =
      std::make_shared<rt::ManualMonotonicClock>();
  me::ModuleChannel channel_ = me::new_kotak_module_channel();
  // Made from `channel_`, so it must stay declared below it: members are initialised in
  // declaration order.
  me::ModuleReceiver events_ = channel_.subscribe();
  // Optional so that `close()` can drop the sender while the fixture lives on.
  std::optional<rt::mpsc::Sender<proto::SFeedMessage>> tx_;
  rt::JoinHandle<void> consumer_;
};

TEST_F(SfeedConsumerTest, AClosedQueueEndsTheTaskWithOneLine) {
  // The join inside means the task has ended before the log is read.
  close();
  EXPECT_TRUE(consumer_.is_finished());
  const auto stopped = logged("SFeed consumer stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].level, flog::Level::Info);
  EXPECT_EQ(stopped[0].target, "revud_iri_diradad");
}

TEST_F(SfeedConsumerTest, QuotesAndIndicesBecomeTickRows) {
  // The negative volume is to be stored as 0, not wrapped round to a huge unsigned number, and the
  // empty ask side as no ask at all.
  auto now_quote = quote("1001", 120.0, "nse_cm");
  now_quote.volume = -5;
  now_quote.asks.clear();
  send(now_quote);
  auto timed = quote("1002", 80.0, "nse_cm");
  timed.level = 8;
  timed.last_trade_time = 1772680500;  // 2026-03-05T03:15:00Z
  send(timed);
  auto index = index_tick("Nifty 50", "26000", 22450.5);
  // A negative timestamp counts as no time, so this row is to get the clock's 04:00:00.250.
  index.timestamp = -1;
  send(index);
  // It carries a valid time, so the lack of a row below comes from the kind of message, not from
  // its time.
  send(proto::Brief{"nse_cm", "1003", 55.5, 1772680500});
  settle();

  auto a = ticks("1001");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(foundation::time::format_rfc3339(a[0].ts.time, foundation::time::Offset::Utc),
            "2026-03-05T04:00:00.250+00:00");  // the current time
  EXPECT_EQ(a[0].level, 4);
  EXPECT_EQ(a[0].volume, 0u);
  EXPECT_EQ(a[0].bid, 119.5);
  EXPECT_FALSE(a[0].ask);
  EXPECT_FALSE(a[0].name);
  EXPECT_EQ(a[0].avg_price, 111.5);
  EXPECT_EQ(a[0].oi, 5000u);
  EXPECT_EQ(a[0].net_change_percent, 9.09);

  auto b = ticks("1002");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(foundation::time::format_rfc3339(b[0].ts.time, foundation::time::Offset::Utc),
            "2026-03-05T03:15:00+00:00");
  EXPECT_EQ(b[0].level, 8);
  EXPECT_EQ(b[0].volume, 1200u);
  EXPECT_EQ(b[0].ask, 80.5);

  auto c = ticks("Nifty 50");
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].name, "Nifty 50");
  // Fields an index does not have stay unset, not zero, so a reader can tell "none" from a real 0.
  EXPECT_FALSE(c[0].level);
  EXPECT_FALSE(c[0].volume);
  EXPECT_FALSE(c[0].oi);
  EXPECT_FALSE(c[0].avg_price);
  EXPECT_FALSE(c[0].bid);
  EXPECT_EQ(c[0].close, 22445.5);
  EXPECT_EQ(foundation::time::format_rfc3339(c[0].ts.time, foundation::time::Offset::Utc),
            "2026-03-05T04:00:00.250+00:00");
  EXPECT_EQ(ticks("26000").size(), 1u);  // the same row, by its token

  // A brief moves the price and writes no row.
  EXPECT_TRUE(ticks("1003").empty());
  EXPECT_EQ(backend().state->market->kotak_last_price("nse_cm", "1003"), 55.5);
}

// The wait runs on the monotonic clock: a sample at 0 ms, none at 999 ms, the next at 1000 ms. The
// wall clock only supplies the stored time.
TEST_F(SfeedConsumerTest, ChainQuotesSampleTheStraddleAtMostOnceASecond) {
  select_chain();
  price_legs();
  send(quote("245001", 120.0));
  // Handled before the clock moves: the sample's second starts at this quote.
  settle();
  monotonic_->advance(999ms);
  send(proto::Brief{"nse_fo", "245502", 101.0, 0});
  settle();
  // The lower-case names find the same history as the upper-case ones below.
  EXPECT_EQ(history("underlying=nifty&expiry=27mar2025&date=2026-03-05").size(), 1u);

  // The two clocks are moved separately: this millisecond completes the wait, while the second
  // added to the wall clock makes the new stamp 04:00:01.250.
  monotonic_->advance(1ms);
  clock_->advance(1s);
  send(quote("245001", 120.0));
  settle();
  const auto points = history("underlying=NIFTY&expiry=27MAR2025&date=2026-03-05");
  // The value shows which row was taken: 120 + 117 = 237, where 24550 would have given 199.
  ASSERT_EQ(points.size(), 2u);
  // Rows 24500 (120 / 117) and 24550 (98 / 101) tie at 3.0: the first is taken.
  EXPECT_EQ(points[0], (json{{"expiry", "27MAR2025"},
                             {"strike", 24500},
                             {"time", "2026-03-05T04:00:00.250+00:00"},
                             {"underlying", "NIFTY"},
                             {"value", 237.0}}));
  EXPECT_EQ(points[1]["time"], "2026-03-05T04:00:01.250+00:00");
}

TEST_F(SfeedConsumerTest, AnAttemptWithoutPricedLegsWritesNothingAndStillRestartsTheWait) {
  select_chain();
  // This attempt at 0 ms yields no sample but still starts the one-second wait.
  send(quote("245001", 120.0));  // the other legs have no price yet
  settle();
  EXPECT_TRUE(history("underlying=NIFTY&expiry=27MAR2025&date=2026-03-05").empty());

  price_legs();
  // At 500 ms all four legs have prices, so only the wait can keep the history empty.
  monotonic_->advance(500ms);
  send(quote("245001", 120.0));  // within the second of the last attempt
  settle();
  EXPECT_TRUE(history("underlying=NIFTY&expiry=27MAR2025&date=2026-03-05").empty());

  // Now 1000 ms after the failed attempt, so the same quote yields the first sample.
  monotonic_->advance(500ms);
  send(quote("245001", 120.0));
  settle();
  EXPECT_EQ(history("underlying=NIFTY&expiry=27MAR2025&date=2026-03-05").size(), 1u);
  // Quotes of instruments outside the chain never sample.
  monotonic_->advance(5s);
  // With 5 s gone the wait cannot be what stops a sample; only the instrument's being outside the
  // chain can.
  send(quote("1001", 50.0, "nse_cm"));
  settle();
  EXPECT_EQ(history("underlying=NIFTY&expiry=27MAR2025&date=2026-03-05").size(), 1u);
}

// Ticks are committed in batches: a failed batch is logged once by the recorder with its row
// count, and its rows are lost; the events went out before any of it.
TEST_F(SfeedConsumerTest, AFailedTickBatchIsLoggedWithItsRowsAndTheNextMessageIsHandled) {
  // Makes each batch fail when its statement is prepared, while the rest of the database keeps
  // working.
  rename_ticks("ticks", "ticks_away");
  send(quote("1001", 120.0, "nse_cm"));
  send(index_tick("Nifty 50", "26000", 22450.5));
  send(proto::Status{"nse_cm", "", 2, "Market closed"});
  auto events = settle();
  // The events still went out, one message after the other.
  EXPECT_EQ(names(events),
            (std::vector<std::string>{"market_data", "spot_update", "market_status"}));

  // Both rows were in failed batches (one or two, as the window fell): each is one ERROR line.
  const auto failed = logged("failed to persist ticks; recorded history incomplete");
  ASSERT_FALSE(failed.empty());
  // The rows are summed, not the lines counted: one batch of 2 and two batches of 1 are both
  // right.
  std::uint64_t lost = 0;
  for (const auto& e : failed) {
    EXPECT_EQ(e.level, flog::Level::Error);
    EXPECT_EQ(e.target, "revud_iri_diradad::market::storage");
    EXPECT_EQ(e.field("error"), "storage error: prepare: no such table: ticks");
    lost += std::stoull(e.field("lost").value_or("0"));
  }
  EXPECT_EQ(lost, 2u);
  EXPECT_EQ(backend().state->tick_recorder->ledger().failed, 2u);

  rename_ticks("ticks_away", "ticks");
  // Puts the next row at 04:00:01.250, clear of the lost rows at 04:00:00.250, so a read can take
  // in one without the other.
  clock_->advance(1s);
  send(quote("1002", 80.0, "nse_cm"));
  EXPECT_EQ(names(settle()), (std::vector<std::string>{"market_data"}));
  // A read over the lost rows' time says so; one after it shows the new row.
  auto gap = rt_.block_on(storage::kotak_ticks_between(
      backend().state->storage, "1002", "2026-03-05T00:00:00+00:00", "2026-03-06T00:00:00+00:00"));
  // The read fails although neither lost row belonged to 1002: the gap is judged by time, not by
  // token.
  ASSERT_FALSE(gap);
  EXPECT_EQ(revud_iri_diradad::error::kotak_error_display(gap.error()),
            "storage error: Live chart recording encountered a gap in this period; some recorded "
            "points were lost.");
  // Starting at 04:00:01 falls after the lost rows and before the new one.
  auto after = rt_.block_on(storage::kotak_ticks_between(backend().state->storage, "1002",
                                                         "2026-03-05T04:00:01+00:00", "3000"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), 1u);
}

// Fractions are cut off, so 87.5 becomes 87; negatives become 0; and 1e300 stops at INT64_MAX,
// where a plain cast would be undefined.
TEST(SfeedConsumerParts, StrikesAreStoredAsWholeNumbers) {
  const std::pair<double, std::int64_t> cases[] = {
      {24550.0, 24550}, {87.5, 87}, {-10.0, 0}, {0.0, 0}, {1e300, INT64_MAX}};
  for (auto [strike, stored] : cases) {
    EXPECT_EQ(revud_iri_diradad::lib::kotak_straddle_strike(strike), stored) << strike;
  }
}

// --- end to end: the fake SFeed, the feed worker and the back end's own consumer

class SfeedConsumerEndToEndTest : public KotakRoutesTest {
 protected:
  // Unlike `ticks`, a failed read only gives an empty list, because this is polled until a row
  // turns up.
  std::vector<storage::KotakTickPoint> ticks_of(KotakBrokerRuntime& r, std::string key) {
    auto got = rt_.block_on(
        storage::kotak_ticks_between(r.state->storage, std::move(key), "2000", "3000"));
    return got ? *got : std::vector<storage::KotakTickPoint>{};
  }
};

// Three strikes with a call and a put each; the token is the strike followed by 1 or 2, so the
// 47900 call is 479001.
std::vector<revud_iri_diradad::market::registry::KotakInstrument> bank_chain() {
  std::vector<revud_iri_diradad::market::registry::KotakInstrument> rows;
  for (double k : {47900.0, 48000.0, 48100.0}) {
    // Cast to int first, as `std::to_string` of a double would add six decimals to the token.
    const auto s = std::to_string(static_cast<int>(k));
    rows.push_back(chain_fixture::option(s + "1", k, "CE", "27MAR2025", "BANKNIFTY"));
    rows.push_back(chain_fixture::option(s + "2", k, "PE", "27MAR2025", "BANKNIFTY"));
  }
  return rows;
}

// The selection first fails for want of a spot price but stays pending; the consumer completes it
// when the matching index arrives, and the snapshot event shows that it did.
TEST_F(SfeedConsumerEndToEndTest, AnIndexPriceCompletesTheChainSelectionWaitingForIt) {
  FakeSfeed feed("sid-1", "YX1AB");
  auto& r = backend();
  connect_market_feed(r, feed);
  install(bank_chain());
  auto waiting = rt_.block_on(revud_iri_diradad::market::subscription::kotak_subscribe_option_chain(
      r.state->subscriptions, "BANKNIFTY", std::string("27MAR2025")));
  ASSERT_FALSE(waiting);
  EXPECT_EQ(revud_iri_diradad::error::kotak_error_display(waiting.error()),
            "feed error: waiting for BANKNIFTY spot price");
  // Subscribed before the first frame is pushed, so neither price's events can be missed.
  auto stream = r.state->market_events.subscribe();

  // NIFTY's price leaves the BANKNIFTY selection waiting.
  frames::RawIndex nifty;
  nifty.token = 26000;
  nifty.name = "Nifty 50";
  // Frame prices are in hundredths: 2245050 stands for 22450.50.
  nifty.ltp = 2245050;
  nifty.close = 2240000;
  ASSERT_EQ(feed.push_binary(frames::index_frame(nifty)), 1u);
  bool spot = false;
  // Other events may come in between, so up to ten are read before giving up.
  for (int i = 0; i < 10 && !spot; ++i) {
    auto e = rt_.block_on(rt::timeout(3s, stream.recv()));
    ASSERT_TRUE(e && *e);
    spot = (**e)->event == "spot_update";
  }
  ASSERT_TRUE(eventually([&] { return !ticks_of(r, "Nifty 50").empty(); }));
  // Checked only once the NIFTY row is stored, so the price has really been through the consumer
  // and the selection still waits.
  EXPECT_TRUE(r.state->subscriptions.pending_chain->value);
  EXPECT_FALSE(r.state->market->kotak_chain_selection());

  frames::RawIndex bank = nifty;
  bank.token = 26009;
  bank.name = "Nifty Bank";
  bank.ltp = 4801000;
  bank.close = 4790000;
  ASSERT_EQ(feed.push_binary(frames::index_frame(bank)), 1u);
  std::optional<json> snapshot;
  // The data is copied out because the event itself lives only for one turn of the loop.
  for (int i = 0; i < 10 && !snapshot; ++i) {
    auto e = rt_.block_on(rt::timeout(5s, stream.recv()));
    ASSERT_TRUE(e && *e);
    if ((**e)->event == "option_chain_snapshot") snapshot = (**e)->data;
  }
  ASSERT_TRUE(snapshot);
  EXPECT_EQ((*snapshot)["index"], "BANKNIFTY");
  EXPECT_EQ((*snapshot)["spot"], 48010.0);
  EXPECT_FALSE(r.state->subscriptions.pending_chain->value);
  EXPECT_EQ(r.state->market->kotak_chain_selection()->underlying, "BANKNIFTY");
  // The price is found under the index's name, not its token 26009.
  EXPECT_EQ(r.state->market->kotak_last_price("nse_cm", "Nifty Bank"), 48010.0);
  EXPECT_EQ(logged("spot price arrived, applying pending chain selection").size(), 1u);
}

}  // namespace
