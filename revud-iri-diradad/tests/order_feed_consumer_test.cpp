// The order-feed consumer over a real back end start: order reports with their instrument from
// the registry, position updates seeded from the fake Kotak's position book.
#include "revud-iri-diradad/tests/backend_rig.h"

#include "revud-iri-diradad/src/lib/order_feed_consumer.h"
#include "testing/fakes/kotak/fake_kotak_trading.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace {

using namespace kotak_test;
using nlohmann::json;
namespace reg = revud_iri_diradad::market::registry;
namespace fk = testing::fakes::kotak;
namespace me = revud_iri_diradad::module_events;
using revud_iri_diradad::trading::feed::client::OrderData;
using revud_iri_diradad::trading::feed::client::OrderFeedEvent;
using revud_iri_diradad::trading::feed::client::OrderUpdate;
using revud_iri_diradad::trading::feed::client::PositionUpdate;

// The rows differ in segment, token and symbol alone. With strike, expiry and the rest the same,
// one expected instrument fits every lookup.
reg::KotakInstrument row(std::string segment, std::string token, std::string symbol) {
  reg::KotakInstrument i;
  i.exchange_segment = std::move(segment);
  i.instrument_token = std::move(token);
  i.trading_symbol = std::move(symbol);
  i.instrument_name = "NIFTY";
  i.option_type = "CE";
  i.strike_price = 24000;
  i.expiry = "30-Dec-2025";
  i.lot_size = 75;
  i.multiplier = 1;
  return i;
}

// A day's long position: 75 bought for 7500.00 and none sold. Quantities and amounts are texts, as
// in the position book, and the symbol follows from the token, so "101" gives "SYM101".
json item(std::string token) {
  return {{"actId", "A"},     {"exSeg", "nse_fo"},   {"trdSym", "SYM" + token},
          {"tok", token},     {"prod", "NRML"},      {"flBuyQty", "75"},
          {"flSellQty", "0"}, {"buyAmt", "7500.00"}, {"sellAmt", "0.00"},
          {"lotSz", "75"},    {"multiplier", "1"}};
}

// Runs the consumer between two ends that the test holds: the sender of its queue and a
// subscription to the channel it publishes on. The position book behind it is the fake Kotak's.
class OrderFeedConsumerTest : public KotakBackendTest {
 protected:
  void SetUp() override {
    backend_ = &started(config());
    // Reading the position book takes a trade session, so it is stored before any position update
    // can arrive.
    store_trade_session(*backend_);
    // The back end's own channel: the position re-seeds publish there.
    channel_ = backend_->state->trading_events;
    // Subscribed before the consumer starts, so that its first event cannot be missed.
    events_.emplace(channel_.subscribe());
    // Sixteen places are fewer than the 40 events of the burst test, so that test passes only if
    // the consumer keeps emptying the queue while a book read is held up.
    auto [tx, rx] = rt::mpsc::channel<OrderFeedEvent>(16);
    tx_.emplace(std::move(tx));
    consumer_ = rt::spawn(rt_.executor(),
                          kotak_consume_order_feed(std::move(rx), backend_->state, channel_));
  }
  void TearDown() override {
    // The gate opens first, so an answer still held by a failed test is let go before the consumer
    // is stopped. For a gate that was not closed this changes nothing the tests look at.
    book_gate_->release();
    consumer_.abort();
  }
  void install(std::vector<reg::KotakInstrument> rows) {
    backend_->state->market->kotak_install_registry(reg::kotak_build_registry(std::move(rows)));
  }
  // try_send does not wait, so a full or closed queue shows up as a failure here. ASSERT leaves
  // just this helper; the calling test runs on.
  void push(OrderFeedEvent e) { ASSERT_TRUE(tx_->try_send(std::move(e))); }
  // Empty on a timeout and also when the receive gives nothing. The three stars step through the
  // timeout's result, the receive's result and the handle to the shared event, which is then
  // copied out.
  std::optional<me::KotakEvent> next(std::chrono::milliseconds limit = 3000ms) {
    auto r = rt_.block_on(rt::timeout(limit, events_->recv()));
    if (!r || !*r) return std::nullopt;
    return ***r;
  }
  // Sets the order number and the three fields used to find the instrument; the rest stay absent
  // and are published as null.
  static OrderData order(std::string segment, std::string symbol, std::string token) {
    OrderData o;
    o.nOrdNo = "1";
    o.exSeg = std::move(segment);
    o.trdSym = std::move(symbol);
    o.tok = std::move(token);
    return o;
  }

  // Holds Kotak's answers to the position book while closed.
  std::shared_ptr<FakeGate> book_gate_ = std::make_shared<FakeGate>();

  // Points at what started() returned by reference; the fixture does not own it.
  KotakBrokerRuntime* backend_ = nullptr;
  me::ModuleChannel channel_;
  std::optional<me::ModuleReceiver> events_;
  // Optional so that a test can drop the sender, which closes the consumer's queue.
  std::optional<rt::mpsc::Sender<OrderFeedEvent>> tx_;
  rt::JoinHandle<void> consumer_;
};

TEST_F(OrderFeedConsumerTest, InstrumentTypeOfAnOrderReport) {
  // Two segments are known as EQUITY and one as IO, in lower or upper case. Whatever else comes,
  // the misspelt "bsefo" and the empty text included, falls back to OPTIDX.
  const std::pair<const char*, const char*> cases[] = {
      {"nse_cm", "EQUITY"}, {"NSE_CM", "EQUITY"}, {"bse_cm", "EQUITY"},
      {"bse_fo", "IO"},     {"BSE_FO", "IO"},     {"bsefo", "OPTIDX"},
      {"nse_fo", "OPTIDX"}, {"mcx_fo", "OPTIDX"}, {"", "OPTIDX"}};
  for (auto [segment, type] : cases) {
    EXPECT_EQ(kotak_order_instrument_type(segment), type) << segment;
  }
}

TEST_F(OrderFeedConsumerTest, BeforeTheRegistryAReportGoesOutWithoutInstrument) {
  push(OrderUpdate{order("nse_fo", "NIFTY25DEC24000CE", "35000")});
  auto e = next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->event, "order");
  // 21 is the count without an instrument. Absent fields keep their key with a null value, whereas
  // a missing instrument leaves out its key.
  EXPECT_EQ(e->data.size(), 21u);
  EXPECT_FALSE(e->data.contains("instrument"));
  EXPECT_EQ(e->data["nOrdNo"], "1");
  EXPECT_TRUE(e->data["qty"].is_null());
  EXPECT_TRUE(e->data["rejRsn"].is_null());
}

TEST_F(OrderFeedConsumerTest, ReportsCarryTheirInstrument) {
  // A scrip master that writes the option type in lower case still gives "CE".
  auto lower = row("nse_cm", "14428", "ITBEES-EQ");
  lower.option_type = "ce";
  install({row("nse_fo", "35000", "NIFTY25DEC24000CE"), row("bse_fo", "800", "SENSEXCE"),
           std::move(lower)});
  struct Case {
    OrderData order;
    const char* type;
  };
  // The lookup works by symbol with no token, and by token when the symbol is unknown. The type
  // follows from the segment, so three rows that are otherwise alike give OPTIDX, IO and EQUITY.
  const Case cases[] = {
      {order("nse_fo", "NIFTY25DEC24000CE", ""), "OPTIDX"},
      {order("nse_fo", "UNKNOWN", "35000"), "OPTIDX"},  // found by its token
      {order("bse_fo", "SENSEXCE", ""), "IO"},
      {order("nse_cm", "ITBEES-EQ", ""), "EQUITY"},
  };
  for (const auto& c : cases) {
    push(OrderUpdate{c.order});
    auto e = next();
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->data.contains("instrument")) << e->data.dump();
    EXPECT_EQ(e->data["instrument"], (json{{"strike", 24000.0},
                                           {"optionType", "CE"},
                                           {"expiry", "30-Dec-2025"},
                                           {"underlying", "NIFTY"},
                                           {"instrumentType", c.type}}));
  }
  // Neither the symbol nor token "1" is in the registry; the report must still go out, just
  // without its instrument.
  push(OrderUpdate{order("nse_fo", "UNKNOWN", "1")});
  auto e = next();
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->data.contains("instrument"));
}

TEST_F(OrderFeedConsumerTest, APositionUpdateReseedsAndPublishesBothEvents) {
  fk::serve_positions(kotak_, fk::http_status(500));
  push(PositionUpdate{});
  // Waits for the warning before the served reply changes; otherwise the first update could read
  // the good reply and the failure would go untested.
  ASSERT_TRUE(eventually(
      [&] { return logged("Unable to reconcile a Kotak position update").size() == 1; }));
  EXPECT_EQ(logged("Unable to reconcile a Kotak position update")[0].level, flog::Level::Warn);
  // A failed read publishes neither event, so pages keep the positions they had.
  EXPECT_FALSE(next(200ms));

  // Read after the failed attempt, so the later comparison measures the successful re-seed alone.
  const auto before = backend_->state->trading->positions.revision.load();
  fk::serve_positions(kotak_, fk::positions_reply(fk::PositionsShape::DataArray, {item("101")}));
  push(PositionUpdate{});
  // The bare rows come first and the snapshot second. Both carry the same rows; the snapshot adds
  // the revision that orders it against earlier ones.
  auto position = next();
  ASSERT_TRUE(position);
  EXPECT_EQ(position->event, "position");
  ASSERT_EQ(position->data.size(), 1u);
  EXPECT_EQ(position->data[0]["trading_symbol"], "SYM101");
  auto snapshot = next();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->event, "position_snapshot");
  EXPECT_GT(snapshot->data["revision"].get<std::uint64_t>(), before);
  EXPECT_EQ(snapshot->data["positions"], position->data);
}

// A burst of fills: the position re-seeds never hold up an order report, and twenty position
// reports within a second cost at most two reads of Kotak's position book.
TEST_F(OrderFeedConsumerTest, ABurstOfPositionReportsCostsTwoReadsAndHoldsUpNoOrder) {
  // The handler keeps its own share of the gate, so the gate lives as long as the handler does,
  // even past the fixture.
  auto gate = book_gate_;
  gate->close();
  kotak_.on_rest("GET", fk::kPositionsPath, [gate](const fk::RestCall&) {
    return gate->pass(
        [] { return fk::positions_reply(fk::PositionsShape::DataArray, {item("101")}); });
  });
  // Twenty rounds of 50 ms spread the burst over about a second, all of it while the first book
  // read is held at the gate.
  for (int i = 1; i <= 20; ++i) {
    auto report = order("nse_fo", "SYM101", "101");
    report.nOrdNo = std::to_string(i);
    push(OrderUpdate{std::move(report)});
    push(PositionUpdate{});
    std::this_thread::sleep_for(50ms);
  }
  // Every order report is out, in order, while the first read of the book still waits.
  for (int i = 1; i <= 20; ++i) {
    auto e = next();
    ASSERT_TRUE(e) << i;
    EXPECT_EQ(e->event, "order");
    EXPECT_EQ(e->data["nOrdNo"], std::to_string(i));
  }
  // Nineteen more position updates arrived while that read was waiting, and none of them started a
  // second one.
  EXPECT_EQ(kotak_.rest_calls(fk::kPositionsPath).size(), 1u);

  // Opens the gate for good, so the follow-up read passes without waiting.
  gate->release();
  std::vector<std::string> events;
  // Two reads with two events each make four.
  for (int i = 0; i < 4; ++i) {
    auto e = next();
    ASSERT_TRUE(e) << i;
    events.push_back(e->event);
  }
  EXPECT_EQ(events, (std::vector<std::string>{"position", "position_snapshot", "position",
                                              "position_snapshot"}));
  // The one read that began after the burst saw everything it changed; no third follows.
  EXPECT_FALSE(next(300ms));
  EXPECT_EQ(kotak_.rest_calls(fk::kPositionsPath).size(), 2u);
  // The back end's own count of started re-seeds must agree with the requests that reached the
  // fake.
  EXPECT_EQ(backend_->state->position_refresh->started(), 2u);
}

TEST_F(OrderFeedConsumerTest, AClosedQueueStopsTheConsumer) {
  // Drops the one sender the fixture holds, so the consumer sees its queue end and returns by
  // itself, unlike the abort in TearDown.
  tx_.reset();
  ASSERT_TRUE(eventually([&] { return consumer_.is_finished(); }));
  EXPECT_EQ(logged("order feed consumer stopped").size(), 1u);
}

}  // namespace
