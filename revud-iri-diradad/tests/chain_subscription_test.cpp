/*
 * Checks how selecting an option chain changes the feed subscriptions, the tracked entries and the
 * market state. A selection finds its contracts in the registry, waits as pending if there is no
 * spot, subscribes the strikes near the spot, and then unsubscribes old entries that are no longer
 * needed. The tests run the real coroutines against a fake worker that reads the command queue,
 * records each command and gives prepared answers. A subscribe waits for its answer but an
 * unsubscribe is only queued, so the log has to be read through sent(), which first makes sure the
 * worker has caught up.
 */
#include "revud-iri-diradad/src/market/subscription/subscription.h"

#include "foundation/src/log/log.h"
#include "revud-iri-diradad/tests/chain_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace {

namespace rt = foundation::runtime;
namespace flog = foundation::log;
namespace feed_client = revud_iri_diradad::market::feed::client;
namespace lib = revud_iri_diradad::lib;
using namespace revud_iri_diradad::market::subscription;
using chain_fixture::option;
using feed_client::FeedIntent;
using feed_client::InstrumentItem;
using feed_client::InstrumentItems;
using revud_iri_diradad::KotakError;
using revud_iri_diradad::market::broadcast::KotakChainSelection;
using Entry = std::tuple<std::string, std::string, std::uint8_t>;
using namespace std::chrono_literals;

// The third part of a tracked entry is the intent as a number: 0 goes with FeedIntent::Scrips and
// 4 with FeedIntent::Indices. The same instrument can be tracked once for each intent.
constexpr std::uint8_t kScrip = 0;
constexpr std::uint8_t kIndex = 4;

// What the feed worker was asked, in order.
struct Sent {
  bool subscribe = false;
  InstrumentItems items;
  FeedIntent intent{};
};

// Stands in for the market-feed worker at the other end of its command queue.
struct FakeWorker {
  // The worker runs on the runtime while the test thread reads the log, so log() copies it under
  // this lock. Tests set answers and on_command between requests, when the worker has nothing to
  // do.
  std::mutex mu;
  std::vector<Sent> sent;
  // The answer to each subscribe, in turn; success once they run out.
  std::vector<feed_client::FeedResult> answers;
  // Runs when a command arrives, before it is answered.
  std::function<void(const Sent&)> on_command;

  std::vector<Sent> log() {
    std::lock_guard lk(mu);
    return sent;
  }
};

rt::Task<void> serve(rt::mpsc::Receiver<feed_client::SFeedCommand> rx,
                     std::shared_ptr<FakeWorker> w) {
  for (;;) {
    // An empty result means that all senders are gone and the queue is drained, which ends the
    // worker.
    auto command = co_await rx.recv();
    if (!command) co_return;
    Sent s;
    std::optional<rt::oneshot::Sender<feed_client::FeedResult>> reply;
    if (auto* sub = std::get_if<feed_client::Subscribe>(&*command)) {
      s = Sent{true, sub->items, sub->kind};
      reply.emplace(std::move(sub->reply));
    } else if (auto* un = std::get_if<feed_client::Unsubscribe>(&*command)) {
      s = Sent{false, un->items, un->kind};
    } else {
      // Other commands are neither logged nor answered, so the tests count subscribes and
      // unsubscribes only.
      continue;
    }
    // A default result is a success, so a test has to queue only the refusals it wants.
    feed_client::FeedResult answer;
    {
      std::lock_guard lk(w->mu);
      // Logged before the reply is sent, so once a selection has returned, its subscribe is
      // already in the log.
      w->sent.push_back(s);
      if (reply && !w->answers.empty()) {
        answer = w->answers.front();
        w->answers.erase(w->answers.begin());
      }
    }
    // Runs without the lock, so a callback may read the log, and before the reply, so whatever it
    // changes happens while the subscriber is still waiting.
    if (w->on_command) w->on_command(s);
    // Only a subscribe carries a reply channel; an unsubscribe ends here with nobody waiting.
    if (reply) (void)reply->send(std::move(answer));
  }
}

// Wires one market state into the subscription context, the trading state and the tests.
// Positions, quotes and tracked entries set by a test are therefore the ones the selection reads.
class ChainSubscriptionTest : public ::testing::Test {
 protected:
  ChainSubscriptionTest() {
    flog::logger().install(sink_, flog::Filter(flog::Level::Trace));
    auto [tx, rx] = rt::mpsc::channel<feed_client::SFeedCommand>(feed_client::kCommandQueueSize);
    context_.market = market_.state;
    context_.commands = tx;
    // The feed starts connected; tests clear the flag to have a request refused before it reaches
    // the queue.
    context_.connected = std::make_shared<std::atomic<bool>>(true);
    context_.trading = std::make_shared<lib::KotakTradingState>();
    context_.trading->market = market_.state;
    context_.pending_chain =
        std::make_shared<rt::AsyncRwLocked<std::optional<KotakChainSelection>>>();
    worker_task_ = rt::spawn(runtime_.executor(), serve(std::move(rx), worker_));
  }
  ~ChainSubscriptionTest() override {
    // The worker is stopped and joined while the runtime still exists, and only then is the logger
    // reset, so that no later test writes into this test's sink.
    context_.commands = {};
    worker_task_.abort();
    (void)runtime_.block_on(worker_task_.join());
    flog::logger().reset();
  }

  // Returns when the selection has finished or been refused, including the wait for the worker's
  // answer. Unsubscribes it queued may still be on their way.
  ChainResult select(std::string underlying, std::optional<std::string> expiry = std::nullopt) {
    return runtime_.block_on(
        kotak_subscribe_option_chain(context_, std::move(underlying), std::move(expiry)));
  }
  // An empty outer optional means that no pending selection matched the symbol; otherwise the
  // inner result is that of the selection it completed.
  std::optional<ChainResult> apply(std::string symbol, double price) {
    return runtime_.block_on(kotak_apply_pending_chain(context_, std::move(symbol), price));
  }
  // What the worker was sent, once it has taken every command queued so far: an unsubscribe is
  // only queued, so a subscribe of its own, answered after them, fences them off.
  std::vector<Sent> sent() {
    // A disconnected feed would refuse the fence, so the flag is raised for this one request and
    // then put back.
    const bool was = context_.connected->exchange(true);
    // The queue is first in, first out, so an answer to the fence proves that everything queued
    // before it was taken. The fence also uses up an entry of answers, so prepared refusals must
    // be consumed before this is called.
    auto fenced = runtime_.block_on(feed_client::kotak_feed_request(
        feed_client::KotakFeedHandle{context_.commands, context_.connected}, {{"fence", "0"}},
        FeedIntent::Scrips));
    context_.connected->store(was);
    EXPECT_TRUE(fenced);
    auto log = worker_->log();
    // Removes the fence from the copy only. Fences of earlier calls stay in the worker's log and
    // are filtered out again each time.
    std::erase_if(log, [](const Sent& s) { return s.items == InstrumentItems{{"fence", "0"}}; });
    return log;
  }
  std::optional<KotakChainSelection> pending() { return context_.pending_chain->value; }
  std::set<Entry> tracked() { return market_.state->kotak_subscriptions(); }
  std::vector<flog::CaptureSink::Event> logged(std::string_view message) {
    std::vector<flog::CaptureSink::Event> out;
    for (auto& e : sink_->events()) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }
  void registry(std::vector<revud_iri_diradad::market::broadcast::KotakInstrument> rows) {
    market_.state->kotak_install_registry(
        revud_iri_diradad::market::registry::kotak_build_registry(std::move(rows)));
  }
  // Puts a position straight into the trading state. The key holds the token as a number, so the
  // token must be numeric text, while the row keeps it as text.
  void position(std::string token, std::int64_t net_qty) {
    lib::KotakPositionKey key{"nse_fo", "NRML", std::stoll(token)};
    revud_iri_diradad::market::routes::PositionRow row;
    row.exchange_segment = "nse_fo";
    row.instrument_token = token;
    row.net_qty = net_qty;
    context_.trading->positions.positions.value[key] = row;
  }

  std::shared_ptr<flog::CaptureSink> sink_ = std::make_shared<flog::CaptureSink>();
  rt::Runtime runtime_{2};
  chain_fixture::Market market_;
  std::shared_ptr<FakeWorker> worker_ = std::make_shared<FakeWorker>();
  lib::KotakSubscriptionContext context_;
  rt::JoinHandle<void> worker_task_;
};

InstrumentItems items(std::initializer_list<const char*> tokens) {
  InstrumentItems out;
  for (const char* t : tokens) out.emplace_back("nse_fo", t);
  return out;
}

TEST_F(ChainSubscriptionTest, TheBandWithinTenPercentOfTheSpotCallsBeforePuts) {
  // With a spot of 24000 the band runs from 21600 to 26400. The strikes 21600 and 26400 sit on its
  // edges and count as inside, while 21550 and 26450 are just outside.
  auto rows = chain_fixture::chain_rows({21550, 21600, 24000, 26400, 26450});
  rows.push_back(option("250002", 25000, "PE"));  // a row with only a put
  registry(std::move(rows));
  market_.spot(24000.0);
  auto r = select("NIFTY", "27MAR2025");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (KotakChainSubscription{"NIFTY", "27MAR2025", "nse_fo", 24000.0, 24000.0 * 0.9,
                                        24000.0 * 1.1}));
  const auto log = sent();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].subscribe);
  EXPECT_EQ(log[0].intent, FeedIntent::Scrips);
  // Strikes ascend, each with its call before its put, and 25000 adds only the put it has. It was
  // appended to the registry last, so the order is that of the chain and not of the input.
  EXPECT_EQ(log[0].items,
            items({"216001", "216002", "240001", "240002", "250002", "264001", "264002"}));
  std::set<Entry> expected;
  for (auto& i : log[0].items) expected.emplace(i.segment, i.token, kScrip);
  EXPECT_EQ(tracked(), expected);
  const auto chain = market_.state->kotak_chain_state_snapshot();
  ASSERT_TRUE(chain);
  // The chain keeps all six strikes; the band limits only what is subscribed.
  EXPECT_EQ(chain->rows.size(), 6u);

  const auto strikes = logged("subscribed to option chain strikes within ±10% of spot");
  ASSERT_EQ(strikes.size(), 1u);
  EXPECT_EQ(strikes[0].target, "revud_iri_diradad::market::subscription");
  EXPECT_EQ(strikes[0].level, flog::Level::Info);
  EXPECT_EQ(strikes[0].field("underlying"), "NIFTY");
  EXPECT_EQ(strikes[0].field("expiry"), "27MAR2025");
  EXPECT_EQ(strikes[0].field("count"), "6");  // every strike of the chain
  const auto selected = logged("option chain selected");
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0].target, "revud_iri_diradad::market::subscription");
  EXPECT_EQ(selected[0].field("underlying"), "NIFTY");
}

TEST_F(ChainSubscriptionTest, TheUnderlyingAsGivenAndItsRefusals) {
  {
    auto r = select("NIFTY");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), KotakError::feed("instrument registry not loaded"));
  }
  registry(chain_fixture::chain_rows({24000}));
  market_.spot(24000.0);
  // The lower-case name finds the NIFTY contracts, but result, selection and chain all keep the
  // caller's spelling.
  auto r = select("nifty");  // the nearest expiry
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->underlying, "nifty");
  EXPECT_EQ(r->segment, "nse_fo");
  EXPECT_EQ(r->expiry, "27MAR2025");
  EXPECT_EQ(market_.state->kotak_chain_selection(),
            (KotakChainSelection{"nifty", "27MAR2025", "nse_fo"}));
  EXPECT_EQ(market_.state->kotak_chain_state_snapshot()->underlying, "nifty");

  // VIX and RELIANCE are not accepted as underlyings at all. BANKNIFTY is, but this registry has
  // no contract for it, hence the different message.
  const std::pair<const char*, const char*> refused[] = {
      {"VIX", "unknown underlying: VIX"},
      {"RELIANCE", "unknown underlying: RELIANCE"},
      {"BANKNIFTY", "no registry match for underlying: BANKNIFTY"},
  };
  for (auto [underlying, text] : refused) {
    auto e = select(underlying);
    ASSERT_FALSE(e) << underlying;
    EXPECT_EQ(e.error(), KotakError::feed(text));
  }
}

TEST_F(ChainSubscriptionTest, WithoutASpotTheSelectionWaitsForTheFirstIndexPrice) {
  registry(chain_fixture::chain_rows({24000}));
  EXPECT_FALSE(apply("NIFTY", 24000.0).has_value());  // nothing pending

  auto r = select("NIFTY");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), KotakError::feed("waiting for NIFTY spot price"));
  // The nearest expiry is settled before the selection is parked, so what waits is complete and
  // needs only the spot.
  EXPECT_EQ(pending(), (KotakChainSelection{"NIFTY", "27MAR2025", "nse_fo"}));
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(market_.state->kotak_chain_selection());
  const auto queued = logged("queuing chain selection until spot price arrives");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].field("underlying"), "NIFTY");
  EXPECT_EQ(queued[0].field("expiry"), "27MAR2025");

  EXPECT_FALSE(apply("BANKNIFTY", 50000.0).has_value());  // another index's price
  EXPECT_TRUE(pending());

  // The spot is recorded before the pending selection is applied, the same order the feed consumer
  // uses.
  market_.spot(24000.0);
  // The symbol matches the pending underlying in any letter case. The chain keeps the pending
  // spelling NIFTY, while the log line shows the symbol as it was passed in.
  auto applied = apply("nifty", 24000.0);
  ASSERT_TRUE(applied);
  ASSERT_TRUE(*applied) << applied->error().text();
  EXPECT_EQ((*applied)->underlying, "NIFTY");
  EXPECT_FALSE(pending());
  EXPECT_EQ(market_.state->kotak_chain_selection(),
            (KotakChainSelection{"NIFTY", "27MAR2025", "nse_fo"}));
  const auto arrived = logged("spot price arrived, applying pending chain selection");
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_EQ(arrived[0].field("underlying"), "nifty");
  EXPECT_EQ(arrived[0].field("price"), "24000.0");
}

// The feed consumer records a spot and then looks for a pending selection. A spot that arrives
// after the selection found none and before it stored itself as pending finds nothing to apply;
// the selection then goes on by itself instead of waiting for a spot that already came.
TEST_F(ChainSubscriptionTest, ASpotArrivingWhileTheSelectionQueuesItselfIsNotMissed) {
  registry(chain_fixture::chain_rows({24000}));
  // Holding the write lock stops the selection at the moment it wants to store itself as pending,
  // after it has already found no spot.
  auto held = std::make_optional(runtime_.block_on(context_.pending_chain->lock.write()));
  auto selection =
      rt::spawn(runtime_.executor(), kotak_subscribe_option_chain(context_, "NIFTY", std::nullopt));
  // The log line is written before the lock is requested, so it signals that the spot check is
  // over. The wait is at most 500 times 2 ms, about a second.
  for (int i = 0; i < 500 && logged("queuing chain selection until spot price arrives").empty();
       ++i) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(logged("queuing chain selection until spot price arrives").size(), 1u);
  // The consumer's turn: the spot is recorded and nothing is pending yet.
  market_.spot(24000.0);
  EXPECT_FALSE(context_.pending_chain->value);
  // Once the lock is free the selection stores itself, sees the spot that has come in meanwhile
  // and carries on, so nothing is left pending.
  held.reset();

  auto r = runtime_.block_on(selection.join());
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << (*r).error().text();
  EXPECT_EQ((*r)->spot, 24000.0);
  EXPECT_FALSE(pending());
  EXPECT_EQ(market_.state->kotak_chain_selection(),
            (KotakChainSelection{"NIFTY", "27MAR2025", "nse_fo"}));
}

TEST_F(ChainSubscriptionTest, APendingAliasIsNeverCompletedAndAnotherSelectionClearsIt) {
  auto rows = chain_fixture::chain_rows({24000});
  rows.push_back(option("500001", 50000, "CE", "27MAR2025", "BANKNIFTY"));
  registry(std::move(rows));
  // The alias is accepted as an underlying and waits under its own spelling. A price reported for
  // "NIFTY" is compared with that text and does not match it.
  ASSERT_FALSE(select("Nifty 50"));
  EXPECT_EQ(pending()->underlying, "Nifty 50");
  market_.spot(24000.0);
  EXPECT_FALSE(apply("NIFTY", 24000.0).has_value());
  EXPECT_TRUE(pending());

  market_.state->kotak_record_quote("nse_cm", "Nifty Bank", 50000.0);
  // A selection that goes through replaces whatever was waiting, even for another index.
  auto r = select("BANKNIFTY");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(pending());
}

TEST_F(ChainSubscriptionTest, OpenPositionsAndIndicesStaySubscribedAcrossAChainChange) {
  auto rows = chain_fixture::chain_rows({24000, 24100});
  rows.push_back(option("500001", 50000, "CE", "27MAR2025", "BANKNIFTY"));
  registry(std::move(rows));
  market_.spot(24000.0);
  market_.state->kotak_record_quote("nse_cm", "Nifty Bank", 50000.0);
  market_.state->kotak_track_subscription("nse_cm", "Nifty 50", kIndex);
  // Subscribes 240001, 240002, 241001 and 241002. The entries added below give the chain change
  // one case each to keep or to drop.
  ASSERT_TRUE(select("NIFTY"));
  position("240001", -75);                                           // short: open
  position("240002", 0);                                             // flat
  market_.state->kotak_track_subscription("nse_fo", "777", kScrip);  // from the route
  market_.state->kotak_track_subscription("nse_fo", "241001", 1);    // another intent

  ASSERT_TRUE(select("BANKNIFTY"));
  // Four commands: the first band, the new band, and one unsubscribe for each intent among the old
  // entries.
  const auto log = sent();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_TRUE(log[1].subscribe);  // the new band first
  EXPECT_EQ(log[1].items, items({"500001"}));
  // Collected in a set because the order of the two unsubscribes does not matter.
  std::set<std::pair<FeedIntent, InstrumentItems>> unsubscribed;
  for (std::size_t i = 2; i < log.size(); ++i) {
    EXPECT_FALSE(log[i].subscribe);
    unsubscribed.emplace(log[i].intent, log[i].items);
  }
  // 240001 stays because its net quantity is not zero; a short position counts as open. The flat
  // 240002 goes, and so does 777, which was never part of a chain. 241001 is dropped once for each
  // intent it was tracked under.
  EXPECT_EQ(unsubscribed, (std::set<std::pair<FeedIntent, InstrumentItems>>{
                              {FeedIntent::Scrips, items({"240002", "241001", "241002", "777"})},
                              {FeedIntent::ScripsLite, items({"241001"})}}));
  EXPECT_EQ(tracked(), (std::set<Entry>{{"nse_cm", "Nifty 50", kIndex},
                                        {"nse_fo", "240001", kScrip},
                                        {"nse_fo", "500001", kScrip}}));
}

TEST_F(ChainSubscriptionTest, AnExpiryWithoutContractsInstallsAnEmptyChain) {
  registry(chain_fixture::chain_rows({24000}));
  market_.spot(24000.0);
  auto r = select("NIFTY", "03APR2025");
  ASSERT_TRUE(r) << r.error().text();
  // There is nothing to subscribe, so no empty command is sent, but the chain is still replaced by
  // one without rows.
  EXPECT_TRUE(sent().empty());
  const auto chain = market_.state->kotak_chain_state_snapshot();
  ASSERT_TRUE(chain);
  EXPECT_TRUE(chain->rows.empty());
  EXPECT_TRUE(logged("subscribed to option chain strikes within ±10% of spot").empty());
}

// The new legs must be confirmed before anything old is dropped, so a refusal at either stage
// leaves the earlier chain running.
TEST_F(ChainSubscriptionTest, AFailedSubscribeKeepsTheOldChainAndItsLegs) {
  registry(chain_fixture::chain_rows({24000, 24100}));
  market_.spot(24000.0);
  ASSERT_TRUE(select("NIFTY", "27MAR2025"));
  const auto before = tracked();
  const auto chain = market_.state->kotak_chain_state_snapshot();

  // Disconnected: refused before anything is sent.
  context_.connected->store(false);
  // The band moves to 21645 to 26455 and still holds both strikes, so only the refusals can decide
  // the outcome.
  market_.spot(24050.0);
  auto r = select("NIFTY", "27MAR2025");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), KotakError::feed("Kotak market feed is disconnected"));
  // Refused by the worker (no confirmation in time).
  context_.connected->store(true);
  worker_->answers.push_back(
      std::unexpected(KotakError::feed("Kotak market subscription confirmation timed out")));
  r = select("NIFTY", "27MAR2025");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), KotakError::feed("Kotak market subscription confirmation timed out"));

  // The log holds the first subscribe and the one the worker refused. The disconnected attempt
  // never reached the queue.
  for (const auto& s : sent()) EXPECT_TRUE(s.subscribe);  // nothing unsubscribed
  EXPECT_EQ(tracked(), before);
  EXPECT_EQ(market_.state->kotak_chain_state_snapshot(), chain);
}

TEST_F(ChainSubscriptionTest, ReselectingTheChainKeepsItsLegsWithoutAGap) {
  registry(chain_fixture::chain_rows({24000, 24100}));
  market_.spot(24000.0);
  ASSERT_TRUE(select("NIFTY", "27MAR2025"));
  const auto before = tracked();
  ASSERT_TRUE(select("NIFTY", "27MAR2025"));
  const auto log = sent();
  // The same legs are subscribed again and no unsubscribe follows, because each old entry is also
  // in the new band.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[1].subscribe);
  EXPECT_EQ(tracked(), before);
}

TEST_F(ChainSubscriptionTest, AnEntryAddedDuringTheSubscribeIsUnsubscribedWithTheOldLegs) {
  registry(chain_fixture::chain_rows({24000, 24100}));
  market_.spot(24000.0);
  ASSERT_TRUE(select("NIFTY", "27MAR2025"));
  registry(chain_fixture::chain_rows({24200}, "03APR2025"));
  // The hook runs while the selection waits for its answer, which puts the new entry between the
  // start of the subscribe and the choice of what to drop.
  worker_->on_command = [&](const Sent& s) {
    // The new band's subscribe, not the test's fence.
    if (s.subscribe && s.items[0].segment == "nse_fo") {
      market_.state->kotak_track_subscription("nse_fo", "888", kScrip);
    }
  };
  ASSERT_TRUE(select("NIFTY", "03APR2025"));
  const auto log = sent();
  ASSERT_EQ(log.size(), 3u);
  // 888 is on the list, so the old entries are read after the subscribe was answered and not
  // before it.
  EXPECT_EQ(log[2].items, items({"240001", "240002", "241001", "241002", "888"}));
  EXPECT_EQ(tracked(),
            (std::set<Entry>{{"nse_fo", "242001", kScrip}, {"nse_fo", "242002", kScrip}}));
}

TEST_F(ChainSubscriptionTest, OnlyTheEntriesUnsubscribedAreRemoved) {
  registry(chain_fixture::chain_rows({24000, 24100}));
  market_.spot(24000.0);
  ASSERT_TRUE(select("NIFTY", "27MAR2025"));
  // The subscriptions route adds an instrument while the old legs are being unsubscribed.
  worker_->on_command = [&](const Sent& s) {
    // By now the list to unsubscribe is fixed, so 888 is not on it. Removing everything outside
    // the new band at this point would lose an entry that was never unsubscribed.
    if (!s.subscribe) market_.state->kotak_track_subscription("nse_fo", "888", kScrip);
  };
  // This expiry has no contracts, so the unsubscribe is the only command sent.
  ASSERT_TRUE(select("NIFTY", "03APR2025"));
  // Besides counting, sent() makes sure the hook has run; without that wait, 888 might not be
  // tracked yet when it is checked.
  ASSERT_EQ(sent().size(), 2u);  // the worker has taken the unsubscribe
  EXPECT_EQ(tracked(), (std::set<Entry>{{"nse_fo", "888", kScrip}}));
}

// The usual order needs room for old and new legs together. When the worker refuses for the limit,
// the old legs are dropped first and the same band is sent again, unlike other refusals, which
// keep the old chain.
TEST_F(ChainSubscriptionTest, AtTheInstrumentLimitTheOldLegsGoFirst) {
  registry(chain_fixture::chain_rows({24000, 24100}));
  market_.spot(24000.0);
  ASSERT_TRUE(select("NIFTY", "27MAR2025"));
  // Only one refusal is prepared, so the second attempt gets the default success.
  worker_->answers.push_back(std::unexpected(
      KotakError::input("Kotak supports 3,000 subscribed instruments per connection")));
  registry(chain_fixture::chain_rows({24200, 24300}, "03APR2025"));
  ASSERT_TRUE(select("NIFTY", "03APR2025"));
  const auto log = sent();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_TRUE(log[1].subscribe);
  EXPECT_FALSE(log[2].subscribe);
  EXPECT_EQ(log[2].items, items({"240001", "240002", "241001", "241002"}));
  EXPECT_TRUE(log[3].subscribe);
  // The second attempt repeats the refused band unchanged.
  EXPECT_EQ(log[3].items, log[1].items);
  EXPECT_EQ(tracked().size(), 4u);
  EXPECT_EQ(market_.state->kotak_chain_selection()->expiry, "03APR2025");
}

TEST_F(ChainSubscriptionTest, TheDefaultChainWithoutARegistryLeavesNothingPending) {
  auto r = runtime_.block_on(kotak_select_default_chain(context_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), KotakError::feed("instrument registry not loaded"));
  // A missing spot is worth waiting for, but without a registry there is no expiry to choose, so
  // nothing is parked as pending.
  EXPECT_FALSE(pending());

  registry(chain_fixture::chain_rows({24000}));
  market_.spot(24000.0);
  r = runtime_.block_on(kotak_select_default_chain(context_));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->underlying, "NIFTY");
  EXPECT_EQ(r->expiry, "27MAR2025");
}

TEST_F(ChainSubscriptionTest, TheSpotIndices) {
  auto r = runtime_.block_on(kotak_subscribe_spot_indices(context_));
  ASSERT_TRUE(r) << r.error().text();
  const auto log = sent();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].intent, FeedIntent::Indices);
  // The names serve as tokens, and "Nifty 50" and "Nifty Bank" are the very keys under which the
  // tests record spot prices, so spelling and letter case matter.
  const InstrumentItems expected = {
      {"nse_cm", "Nifty 50"},         {"nse_cm", "Nifty Bank"}, {"nse_cm", "Nifty Fin Service"},
      {"nse_cm", "NIFTY MID SELECT"}, {"nse_cm", "INDIA VIX"},  {"nse_cm", "Nifty Next 50"},
      {"bse_cm", "SENSEX"},           {"bse_cm", "BANKEX"}};
  EXPECT_EQ(log[0].items, expected);
  std::set<Entry> entries;
  for (auto& i : expected) entries.emplace(i.segment, i.token, kIndex);
  EXPECT_EQ(tracked(), entries);
  const auto events = logged("subscribed to spot indices");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "revud_iri_diradad::market::subscription");
  EXPECT_EQ(events[0].level, flog::Level::Info);
  EXPECT_EQ(events[0].field("count"), "8");

  // A refusal tracks nothing.
  market_.state->kotak_retain_subscriptions([](const Entry&) { return false; });
  context_.connected->store(false);
  r = runtime_.block_on(kotak_subscribe_spot_indices(context_));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), KotakError::feed("Kotak market feed is disconnected"));
  EXPECT_TRUE(tracked().empty());
}

}  // namespace
