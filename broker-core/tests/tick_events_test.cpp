// The quote record of a tick written over whatever a reused event left, and the events of a
// stream of ticks written over the records of the earlier ones.
#include "broker-core/src/feed/tick_events.h"

#include "foundation/src/json/json.h"
#include "foundation/src/time/time.h"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace rt = foundation::runtime;
using broker_core::feed::MergedTick;
using broker_core::feed::tick_chart_record;
using broker_core::feed::tick_quote_json;
using broker_core::feed::TickContract;
using broker_core::feed::TickEvents;
using broker_core::feed::TickSinks;
using broker_core::feed::write_tick_quote_into;
using broker_core::feed::write_tick_quote_text;
using broker_core::market::Tick;
using broker_core::market::TickMode;
using nlohmann::json;

// A tick with both sides filled to five levels: buy prices fall from 101 to 97, sell prices rise
// from 102 to 106. The infinite close is there because JSON has no such number, and it has to come
// out as null.
Tick deep_tick() {
  Tick t;
  t.instrument_token = 42;
  t.last_price = 101.5;
  t.tradable = true;
  t.mode = TickMode::Full;
  t.oi = 900;
  t.close = std::numeric_limits<double>::infinity();
  for (int i = 0; i < 5; ++i) {
    (void)t.buy.push_back({static_cast<std::uint32_t>(10 + i), 101.0 - i, 2});
    (void)t.sell.push_back({static_cast<std::uint32_t>(20 + i), 102.0 + i, 3});
  }
  return t;
}

// Each tick is written over each kind of leftover and compared with a record built from nothing.
// Since bare and deep are also among the leftovers, the depth lists have to shrink from five
// levels to none or one, and grow back.
TEST(TickQuoteJson, AnyEarlierContentIsOverwrittenToTheFreshRecord) {
  Tick bare;
  bare.instrument_token = 7;
  bare.mode = TickMode::Depth;
  (void)bare.sell.push_back({1, 99.5, 1});
  const Tick deep = deep_tick();
  json foreign = tick_quote_json(deep);
  foreign.erase("volume");
  // One key removed and one added leaves the count unchanged, so a writer that recognised its own
  // record by size alone would be caught out.
  foreign["zzz"] = 1;  // 21 keys, not the quote's
  json level_foreign = tick_quote_json(deep);
  // The same trap one layer down: a level also has three keys, so only their names tell this
  // object from a real one.
  level_foreign["buy"][0] = json{{"a", 1}, {"b", 2}, {"c", 3}};
  const std::vector<json> earlier = {
      json(),  json::array({1, 2}), json::object(), tick_quote_json(deep), tick_quote_json(bare),
      foreign, level_foreign};
  for (const Tick& t : {bare, deep}) {
    for (const json& before : earlier) {
      json out = before;
      write_tick_quote_into(out, t);
      EXPECT_EQ(out, tick_quote_json(t)) << before.dump();
    }
  }
  EXPECT_EQ(tick_quote_json(deep)["close"], nullptr);
  // Level 4 of the buy side: price 101 - 4 = 97 and quantity 10 + 4 = 14, with the keys in
  // alphabetical order.
  EXPECT_EQ(tick_quote_json(deep)["buy"][4].dump(), R"({"orders":2,"price":97.0,"quantity":14})");
  // Fields the tick lacks still have their keys, so the record keeps one shape whatever the tick
  // carries.
  EXPECT_EQ(tick_quote_json(bare).size(), 21u);
}

// The direct text writer must match the JSON route character for character, so the ticks are
// chosen for values whose text is easy to get wrong: exponents, negative zero, integer limits,
// values that are not finite, and optional fields that are absent or present as 0.
TEST(TickQuoteText, IsTheTextOfTheQuoteRecord) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Tick every = deep_tick();
  every.last_quantity = 75;
  every.average_price = 100.25;
  every.volume = 4'294'967'295u;
  every.total_buy = 0;
  every.total_sell = 12;
  every.open = 1e16;
  every.high = 1.5e-7;
  every.low = -0.0;
  every.close = nan;
  // The lowest 32-bit value, written as a subtraction because 2147483648 does not fit an int
  // before the minus sign is applied.
  every.price_change = -2'147'483'647 - 1;
  every.last_trade_time = 1'800'000'000;
  every.exchange_timestamp = 1'800'000'001;
  every.oi_high = 1;
  every.oi_low = 0;
  Tick unpriced;
  unpriced.last_price = -std::numeric_limits<double>::infinity();
  unpriced.mode = TickMode::DhanPreviousClose;
  (void)unpriced.buy.push_back({0, nan, 0});
  Tick one_side = deep_tick();
  one_side.sell.clear();
  one_side.price_change = 3;
  for (const Tick& t : {Tick(), deep_tick(), every, unpriced, one_side}) {
    // The writer appends, so text already in the buffer has to survive in front of the record.
    std::string text = "kept:";
    write_tick_quote_text(text, t);
    EXPECT_EQ(text, "kept:" + foundation::json::write(tick_quote_json(t)));
  }
}

// The market stream of a test, on a stopped clock.
struct Stream {
  rt::ManualClock clock{*foundation::time::parse_rfc3339("2026-03-05T09:37:09.120+05:30")};
  broker_core::events::EventSender channel = broker_core::events::new_module_channel();
  broker_core::events::EventReceiver rx = channel.subscribe();
  // Holds the addresses of the members above, so a Stream has to stay where it was built; a copy's
  // sinks would still point into the original.
  TickSinks sinks{&channel, nullptr, &clock};
};

// Each tick's events read exactly as written from scratch, whatever the tick before left in the
// reused records: an expiry and a strike or none, open interest or none, an index, a future.
TEST(TickEvents, EveryTickWritesItsOwnEventsOverTheRecordsOfTheLast) {
  Stream stream;
  auto& rx = stream.rx;
  const TickSinks& sinks = stream.sinks;
  // One object serves all the cases below, since what is tested is whether its reused records
  // carry anything over from one tick to the next.
  TickEvents events;
  Tick priced;
  priced.instrument_token = 12;
  priced.last_price = 151.25;
  priced.oi = 90000;
  Tick bare;
  bare.instrument_token = 13;
  bare.last_price = 80.05;
  TickContract call;
  call.underlying = "NIFTY";
  call.expiry = "2026-03-10";
  call.strike = 22000.0;
  call.option = "CE";
  TickContract put;  // no expiry, no strike
  put.underlying = "BANKNIFTY";
  put.option = "PE";
  TickContract index;
  index.underlying = "NIFTY";
  index.index = true;
  TickContract future;
  future.underlying = "NIFTY";
  future.expiry = "2026-03-26";
  struct Case {
    // References to the contracts and ticks above, which therefore have to outlive the table.
    const TickContract& contract;
    const Tick& tick;
    std::vector<std::string> events;  // name, then the data's text
  };
  const std::string priced_quote = foundation::json::write(tick_quote_json(priced));
  const std::string bare_quote = foundation::json::write(tick_quote_json(bare));
  // The order matters: neighbouring cases differ in what they fill in. After the first case, the
  // put with the bare tick must turn expiry and strike back into null and send no oi_update; the
  // future then sends market_data alone, and the call after it must bring expiry and strike back.
  const std::vector<Case> cases = {
      {call,
       priced,
       {"market_data", R"({"instrument_id":12,"price":151.25,"tick":)" + priced_quote + "}",
        "option_chain_delta",
        R"({"expiry":"2026-03-10","index":"NIFTY","instrument_id":12,"option_type":"CE",)"
        R"("price":151.25,"straddle":null,"strike":22000.0})",
        "oi_update",
        R"({"expiry":"2026-03-10","index":"NIFTY","instrument_id":12,"open_interest":90000,)"
        R"("option_type":"CE","strike":22000.0})"}},
      {put,
       bare,
       {"market_data", R"({"instrument_id":13,"price":80.05,"tick":)" + bare_quote + "}",
        "option_chain_delta",
        R"({"expiry":null,"index":"BANKNIFTY","instrument_id":13,"option_type":"PE",)"
        R"("price":80.05,"straddle":null,"strike":null})"}},
      {put,
       priced,
       {"market_data", R"({"instrument_id":12,"price":151.25,"tick":)" + priced_quote + "}",
        "option_chain_delta",
        R"({"expiry":null,"index":"BANKNIFTY","instrument_id":12,"option_type":"PE",)"
        R"("price":151.25,"straddle":null,"strike":null})",
        "oi_update",
        R"({"expiry":null,"index":"BANKNIFTY","instrument_id":12,"open_interest":90000,)"
        R"("option_type":"PE","strike":null})"}},
      {index,
       bare,
       {"market_data", R"({"instrument_id":13,"price":80.05,"tick":)" + bare_quote + "}",
        "spot_update", R"({"index":"NIFTY","spot":80.05})"}},
      {index,
       priced,
       {"market_data", R"({"instrument_id":12,"price":151.25,"tick":)" + priced_quote + "}",
        "spot_update", R"({"index":"NIFTY","spot":151.25})"}},
      {future,
       priced,
       {"market_data", R"({"instrument_id":12,"price":151.25,"tick":)" + priced_quote + "}"}},
      {call,
       bare,
       {"market_data", R"({"instrument_id":13,"price":80.05,"tick":)" + bare_quote + "}",
        "option_chain_delta",
        R"({"expiry":"2026-03-10","index":"NIFTY","instrument_id":13,"option_type":"CE",)"
        R"("price":80.05,"straddle":null,"strike":22000.0})"}},
  };
  // The second round makes the first case, too, write over used records, those left by the last
  // case.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      events.publish_priced(sinks, c.contract, c.tick);
      std::vector<std::string> got;
      // Drained until empty, so an event too many shows up as a difference just as a missing one
      // does.
      while (auto e = rx.try_recv()) {
        got.push_back((*e)->event);
        got.push_back(foundation::json::write((*e)->data));
        // The clock's 09:37:09.120 at +05:30, given in UTC: five and a half hours earlier.
        EXPECT_EQ((*e)->ts, "2026-03-05T04:07:09.120+00:00");
      }
      EXPECT_EQ(got, c.events) << c.contract.underlying << " " << c.tick.instrument_token;
    }
  }
  // Depth events come from the same object after the priced ones. Going from priced to bare and
  // back checks that the open interest does not linger in the reused record.
  for (const Tick& t : {priced, bare, priced}) {
    events.publish_depth(sinks, t);
    const auto e = rx.try_recv();
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)->event, "depth_update");
    EXPECT_EQ(foundation::json::write((*e)->data),
              R"({"instrument_id":)" + std::to_string(t.instrument_token) + R"(,"tick":)" +
                  foundation::json::write(tick_quote_json(t)) + "}");
  }
}

// The tick's own token is left unset here, so the 874321 in the key can only come from the row.
// The time passed in appears twice, as the record's ts and as the payload's timestamp.
TEST(TickChartRecord, IsKeyedByTheRowAndCarriesThePayloadText) {
  broker_core::market::MasterInstrument row;
  row.instrument_token = 874'321;
  row.exchange = "NFO";
  row.tradingsymbol = "NIFTY26MAR22000CE";
  Tick t;
  t.last_price = 151.25;
  t.average_price = 149.5;
  t.oi = 90000;
  t.last_quantity = 75;
  t.volume = 1200;
  Tick bare;
  bare.last_price = 80.0;
  const auto full = tick_chart_record(row, t, 1'772'683'229'120);
  EXPECT_EQ(full.record_key, "874321:NFO:NIFTY26MAR22000CE");
  EXPECT_EQ(full.kind, broker_core::charts::kChartKindTick);
  EXPECT_EQ(full.ts, 1'772'683'229'120);
  EXPECT_EQ(foundation::json::write(full.payload),
            R"({"average_traded_price":149.5,"oi":90000,"price":151.25,"qty":75,)"
            R"("timestamp":1772683229120,"total_traded_quantity":1200})");
  // Values the tick does not have are written as null, with their keys kept.
  EXPECT_EQ(foundation::json::write(tick_chart_record(row, bare, 5).payload),
            R"({"average_traded_price":null,"oi":null,"price":80.0,"qty":null,)"
            R"("timestamp":5,"total_traded_quantity":null})");
}

// A frame: every tick merged under one hold of the quote lock before any event goes out, then the
// events of each merged tick in frame order, as publishing them one by one writes them.
TEST(TickEvents, AFrameIsMergedUnderOneHoldOfTheLockThenPublishedInOrder) {
  Stream stream;
  auto& rx = stream.rx;
  const TickSinks& sinks = stream.sinks;
  TickContract call;
  call.underlying = "NIFTY";
  call.expiry = "2026-03-10";
  call.strike = 22000.0;
  call.option = "CE";
  std::vector<Tick> frame(4, deep_tick());
  frame[1].instrument_token = 43;  // depth only
  frame[2].instrument_token = 99;  // dropped by the merge
  // The first and last ticks share token 42, so the changed price is what shows that both are
  // published, and in frame order.
  frame[3].last_price = 101.55;
  const auto drain = [&rx] {
    std::vector<std::string> got;
    while (auto e = rx.try_recv()) {
      got.push_back((*e)->event);
      got.push_back(foundation::json::write((*e)->data));
    }
    return got;
  };
  std::vector<std::string> expected;
  {
    // A separate object writes the reference events, so the one under test starts its first round
    // with nothing in its records.
    TickEvents one_by_one;
    one_by_one.publish_priced(sinks, call, frame[0]);
    one_by_one.publish_depth(sinks, frame[1]);
    one_by_one.publish_priced(sinks, call, frame[3]);
    expected = drain();
  }
  // The deep tick has open interest, so each of the two priced ticks sends three events and the
  // depth tick one: 7 events, two strings each. Asserted first so that two empty lists cannot pass
  // as equal.
  ASSERT_EQ(expected.size(), 14U);
  std::mutex quotes;
  std::vector<std::uint32_t> merged_tokens;
  std::vector<bool> held;
  TickEvents events;
  for (int round = 0; round < 2; ++round) {
    merged_tokens.clear();
    held.clear();
    events.publish_frame(sinks, quotes, frame,
                         [&](const Tick& received, std::vector<MergedTick>& merged) {
                           merged_tokens.push_back(received.instrument_token);
                           bool free = false;
                           // The lock is tried from another thread because calling try_lock on a
                           // std::mutex the calling thread already holds is undefined. The join
                           // comes before `free` is read, and the helper itself unlocks if it got
                           // the lock.
                           std::thread([&] {
                             free = quotes.try_lock();
                             if (free) quotes.unlock();
                           }).join();
                           // True when the lock was held and no event had come out yet. An event
                           // sent too early would be taken off the channel here and recorded as
                           // false.
                           held.push_back(!free && !rx.try_recv());
                           // Returning without adding anything is how the merge drops a tick; the
                           // ticks after it are still offered.
                           if (received.instrument_token == 99) return;
                           // The last value marks a tick that goes out as a depth event only, here
                           // the one with token 43.
                           merged.push_back({received, call, received.instrument_token == 43});
                         });
    EXPECT_EQ(merged_tokens, (std::vector<std::uint32_t>{42, 43, 99, 42}));
    // One entry per received tick, the dropped one included, so the lock was held at each of the
    // four merges.
    EXPECT_EQ(held, std::vector<bool>(4, true));
    EXPECT_EQ(drain(), expected) << "round " << round;
  }
}

}  // namespace
