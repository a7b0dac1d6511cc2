// The back-end contract suite: the house's rules, each stated once, run against every back end's
// rig (rig.h). A rule a back end does not follow by design is marked not applicable by its rig,
// with the reason, and reported as such.
#include "testing/contract/rig.h"

#include "broker-core/src/runtime/backend.h"
#include "foundation/src/json/json.h"
#include "quennovar-backend/src/api/orders.h"

#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

namespace contract {
namespace {

namespace rt = foundation::runtime;
using namespace std::chrono_literals;

struct RigCase {
  const char* name;
  std::function<std::unique_ptr<Rig>()> make;
};

std::ostream& operator<<(std::ostream& out, const RigCase& c) {
  return out << c.name;
}

class Contract : public ::testing::TestWithParam<RigCase> {
 protected:
  // Why `scenario` does not apply to this back end, as its rig says; nothing when it applies.
  std::optional<std::string> not_applicable(Scenario scenario) {
    rig_ = GetParam().make();
    return rig_->not_applicable(scenario);
  }
  // Starts the rig and signs in; false (with the failure recorded) when that failed.
  bool started() {
    auto up = rig_->start(rt_);
    EXPECT_TRUE(up.has_value()) << up.error();
    if (!up) return false;
    reader_.emplace(rt_, rig_->backend());
    return true;
  }

  // The index of the first event from `from` on that satisfies `wanted`, or a failure naming
  // `what` and the stream's last events.
  std::optional<std::size_t> expect_event(
      std::size_t from, const char* what,
      const std::function<bool(const StreamReader::Event&)>& wanted,
      std::chrono::milliseconds limit) {
    auto at = reader_->wait_for(from, wanted, limit);
    if (!at) {
      std::string seen;
      const auto all = reader_->events();
      for (std::size_t i = all.size() > 12 ? all.size() - 12 : 0; i < all.size(); ++i) {
        seen += "\n  " + std::string(all[i].stream == Stream::Market ? "market " : "trading ") +
                foundation::json::write(all[i].envelope).substr(0, 160);
      }
      ADD_FAILURE() << GetParam().name << ": " << what << " within " << limit.count()
                    << " ms; the last events:" << seen;
    }
    return at;
  }

  // (a) for one feed: down, back, and the news that makes the stream's clients reload.
  void drop_and_expect_back(Stream stream) {
    const char* name = stream == Stream::Market ? "market" : "trading";
    SCOPED_TRACE(name);
    const auto mark = reader_->size();
    ASSERT_TRUE(rig_->drop_feed(stream));
    const auto dropped = std::chrono::steady_clock::now();
    // Each step is looked for even when the one before it did not come, so that one run names
    // every rule the back end breaks.
    auto down = expect_event(
        mark, "connection_status false after the drop",
        [&](const auto& e) { return connection(e, stream, false); }, 15s);
    auto up = expect_event(
        down.value_or(mark), "connection_status true after the drop",
        [&](const auto& e) { return e.at > dropped && connection(e, stream, true); }, 30s);
    ASSERT_TRUE(up);
    const auto news = rig_->reconnect_news(stream);
    const auto is_news = [&](const StreamReader::Event& e) {
      for (const auto& n : news)
        if (is(e, stream, n)) return true;
      return false;
    };
    if (rig_->news_before_connected(stream)) {
      ASSERT_TRUE(down);
      const auto all = reader_->events();
      EXPECT_TRUE(std::any_of(all.begin() + static_cast<std::ptrdiff_t>(*down),
                              all.begin() + static_cast<std::ptrdiff_t>(*up), is_news))
          << GetParam().name << ": no event telling clients to reload before the reconnect was "
          << "announced";
      return;
    }
    const auto limit = rig_->reconnect_news_limit(stream);
    const auto back_at = reader_->events()[*up].at;
    auto told =
        expect_event(*up, "an event telling clients to reload after the reconnect", is_news, limit);
    if (told) {
      const auto late = reader_->events()[*told].at - back_at;
      EXPECT_LE(late, limit) << "the news came "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(late).count()
                             << " ms after the feed was back";
    }
  }

  // An instrument the back end streams (an option or future of the fake's chain).
  std::optional<std::uint32_t> some_leg() {
    std::vector<std::uint32_t> legs;
    const bool found = testing_support::eventually(
        [&] {
          auto quoted = rig_->quoted_instruments();
          if (quoted && !quoted->empty()) legs = std::move(*quoted);
          return !legs.empty();
        },
        30s);
    EXPECT_TRUE(found) << "the back end subscribed no instruments at the fake";
    if (!found) return std::nullopt;
    return legs.front();
  }

  struct Leg {
    const char* side = "BUY";
    std::int64_t quantity = 75;
    const char* order_type = "MARKET";
    double price = 0;
    double trigger_price = 0;
    bool exit = false;
  };
  // A batch as the front door hands it to the back end (its checks, and a Kotak leg rewritten
  // in Kotak's terms).
  foundation::net::Request order_request(std::uint32_t leg, const Leg& l,
                                         bool cancel_first = false) {
    nlohmann::ordered_json o = {{"exchange", "NFO"},          {"instrument_token", leg},
                                {"transaction_type", l.side}, {"product", "NRML"},
                                {"order_type", l.order_type}, {"quantity", l.quantity},
                                {"validity", "DAY"}};
    // Protection is for orders that execute at the market.
    if (std::string_view(l.order_type) == "MARKET" || std::string_view(l.order_type) == "SL-M")
      o["market_protection_pct"] = 5;
    if (l.price > 0) o["price"] = l.price;
    if (l.trigger_price > 0) o["trigger_price"] = l.trigger_price;
    if (l.exit) o["exit_position"] = true;
    nlohmann::ordered_json body = {{"orders", nlohmann::ordered_json::array({o})}};
    if (cancel_first) body["cancel_all_orders_first"] = true;
    EXPECT_TRUE(
        quennovar_backend::api::normalize_orders(rig_->kind(), "/api/trading/orders", body));
    foundation::net::Request r("POST", "/api/trading/orders");
    r.headers.set("Content-Type", "application/json");
    r.body = foundation::json::write(body);
    return r;
  }
  // The back end's answer to a batch: its status and its JSON body (null when it is none).
  struct Answer {
    int status = 0;
    nlohmann::json body;
    std::string text;
    // The batch's `data`, or null when the answer carries none (a refusal of the whole batch).
    [[nodiscard]] nlohmann::json data() const {
      if (!body.is_object() || !body.contains("data") || !body.at("data").is_object()) return {};
      return body.at("data");
    }
    [[nodiscard]] std::int64_t succeeded() const {
      const auto d = data();
      return d.is_object() ? d.value("succeeded", 0) : 0;
    }
    // The first result entry of the batch (an empty object when there is none).
    [[nodiscard]] nlohmann::json first_result() const {
      const auto d = data();
      if (!d.is_object() || !d.contains("results") || !d.at("results").is_array() ||
          d.at("results").empty() || !d.at("results").at(0).is_object()) {
        return nlohmann::json::object();
      }
      return d.at("results").at(0);
    }
  };
  Answer send(std::uint32_t leg, const Leg& l, bool cancel_first = false) {
    // A gate shut for a reconciliation of the back end's own is no answer to the order.
    (void)testing_support::eventually([&] { return rig_->ready_for_orders(); }, 15s);
    auto r = rt_.block_on(rig_->backend().router(order_request(leg, l, cancel_first)));
    auto parsed = foundation::json::parse(r.body);
    return {r.status, parsed ? *parsed : nlohmann::json(), r.body};
  }
  // Sends `l` until the back end takes it (it may not be ready for orders just after sign-in);
  // the answer that took it, or a failure.
  std::optional<Answer> send_once_ready(std::uint32_t leg, const Leg& l) {
    Answer last;
    if (testing_support::eventually(
            [&] {
              last = send(leg, l);
              if (last.status == 200 && last.succeeded() == 1) return true;
              std::this_thread::sleep_for(1s);
              return false;
            },
            40s)) {
      return last;
    }
    ADD_FAILURE() << GetParam().name << ": the back end took no order: " << last.status << " "
                  << last.text;
    return std::nullopt;
  }
  // One lot bought and filled: the position book holds it.
  bool hold_one_lot(std::uint32_t leg) {
    const auto mark = reader_->size();
    if (!send_once_ready(leg, {})) return false;
    auto held = [&](const StreamReader::Event& e) {
      if (!is(e, Stream::Trading, "position")) return false;
      const auto d = e.envelope.value("data", nlohmann::json());
      if (!d.is_array() && !d.is_object()) return false;
      const auto rows = d.is_array() ? d : d.value("positions", nlohmann::json::array());
      for (const auto& row : rows) {
        if (row.value("exchange_instrument_id", 0u) == leg && row.value("net_qty", 0) == 75)
          return true;
      }
      return false;
    };
    if (!expect_event(mark, "the bought lot in the position book", held, 30s)) return false;
    const bool ready = testing_support::eventually([&] { return rig_->ready_for_orders(); }, 15s);
    EXPECT_TRUE(ready) << GetParam().name << ": not ready for orders after the fill";
    return ready;
  }
  std::size_t placed_so_far() {
    auto placed = rig_->placements();
    EXPECT_TRUE(placed) << placed.error();
    return placed ? placed->size() : 0;
  }

  rt::Runtime rt_{4};
  std::unique_ptr<Rig> rig_;
  std::optional<StreamReader> reader_;
};

// (a) Each feed dropped and back: the stream says so (`connection_status` false, then true) and
// tells its clients what changed in the gap.
TEST_P(Contract, EachFeedDroppedAndBackIsAnnouncedAndMakesClientsReload) {
  if (auto why = not_applicable(Scenario::FeedDroppedAndBack))
    GTEST_SKIP() << "not applicable: " << *why;
  ASSERT_TRUE(started());
  drop_and_expect_back(Stream::Market);
  drop_and_expect_back(Stream::Trading);
}

// (b) A burst of 1,000 quotes a second for 5 s: every quote goes out as its `market_data`, each
// soon after it arrived (a price is published before anything stores it, so none waits for the
// disk).
TEST_P(Contract, EveryQuoteOfABurstIsPublishedWithoutWaiting) {
  if (auto why = not_applicable(Scenario::TickBurst)) GTEST_SKIP() << "not applicable: " << *why;
  ASSERT_TRUE(started());
  std::vector<std::uint32_t> legs;
  ASSERT_TRUE(testing_support::eventually(
      [&] {
        auto quoted = rig_->quoted_instruments();
        if (quoted && quoted->size() >= 20) legs = std::move(*quoted);
        return !legs.empty();
      },
      30s))
      << "the back end subscribed no instruments at the fake";
  if (legs.size() > 100) legs.resize(100);
  // 10 messages a second, each with 1,000 / 10 quotes spread over the legs; every price is new.
  const std::size_t per_message = 100;
  std::map<std::pair<std::uint32_t, std::int64_t>, std::chrono::steady_clock::time_point> sent;
  std::int64_t step = 0;
  const auto mark = reader_->size();
  const auto begun = std::chrono::steady_clock::now();
  for (int m = 0; m < 50; ++m) {
    std::this_thread::sleep_until(begun + m * 100ms);
    std::vector<std::pair<std::uint32_t, double>> quotes;
    for (std::size_t i = 0; i < per_message; ++i) {
      const std::int64_t paise = 50000 + 5 * ++step;  // 500.05, 500.10, ...
      const auto leg = legs[i % legs.size()];
      quotes.emplace_back(leg, static_cast<double>(paise) / 100.0);
      sent[{leg, paise}] = std::chrono::steady_clock::now();
    }
    ASSERT_TRUE(rig_->push_quotes(quotes));
  }
  // Every quote's market_data, and how long after its push it went out.
  std::vector<std::chrono::milliseconds> delays;
  std::size_t seen = mark;
  std::size_t ours = 0;
  for (int pass = 0; pass < 10 && !sent.empty(); ++pass) {
    std::this_thread::sleep_for(1s);
    const auto events = reader_->events();
    for (; seen < events.size(); ++seen) {
      const auto& e = events[seen];
      if (!is(e, Stream::Market, "market_data")) continue;
      const auto& d = e.envelope["data"];
      if (!d.is_object() || !d["price"].is_number() || !d["instrument_id"].is_number_integer()) {
        continue;
      }
      const auto key = std::pair{d["instrument_id"].get<std::uint32_t>(),
                                 std::llround(d["price"].get<double>() * 100.0)};
      if (std::find(legs.begin(), legs.end(), key.first) != legs.end()) ++ours;
      if (auto it = sent.find(key); it != sent.end()) {
        delays.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(e.at - it->second));
        sent.erase(it);
      }
    }
  }
  std::printf("%s: %zu market_data events of the burst's instruments after it began\n",
              GetParam().name, ours);
  EXPECT_TRUE(sent.empty()) << sent.size() << " of 5000 quotes never went out as market_data";
  EXPECT_EQ(reader_->lagged(), 0u);
  std::sort(delays.begin(), delays.end());
  ASSERT_FALSE(delays.empty());
  const auto p99 = delays[delays.size() * 99 / 100];
  std::printf("%s: %zu quotes published, p50 %lld ms, p99 %lld ms, max %lld ms\n", GetParam().name,
              delays.size(), static_cast<long long>(delays[delays.size() / 2].count()),
              static_cast<long long>(p99.count()), static_cast<long long>(delays.back().count()));
  EXPECT_LT(p99, 500ms) << "quotes waited before they were published";
}

// (e) Two identical square-offs 50 ms apart (a double click): one exit reaches the broker.
TEST_P(Contract, TwoIdenticalSquareOffsFiftyMillisecondsApartSendOneExit) {
  if (auto why = not_applicable(Scenario::DoubleSquareOff)) {
    GTEST_SKIP() << "not applicable: " << *why;
  }
  ASSERT_TRUE(started());
  const auto leg = some_leg();
  ASSERT_TRUE(leg);
  ASSERT_TRUE(hold_one_lot(*leg));

  // The same exit twice, 50 ms apart, as two clicks send it.
  const auto before = placed_so_far();
  auto router = rig_->backend().router;
  const Leg exit{.side = "SELL", .exit = true};
  auto first = rt::spawn(rt_.executor(), router(order_request(*leg, exit)));
  std::this_thread::sleep_for(50ms);
  auto second = rt::spawn(rt_.executor(), router(order_request(*leg, exit)));
  const auto one = rt_.block_on(first.join());
  const auto two = rt_.block_on(second.join());
  ASSERT_TRUE(one && two);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(placed_so_far() - before, 1u) << "first exit: " << one->status << " " << one->body
                                          << "\nsecond exit: " << two->status << " " << two->body;
}

// (d) An exit whose connection closes after the broker took it: its outcome is unknown and the
// back end says so, records it (the record is what refuses the same exit clicked again while
// the outcome is open), and never sends it again, on its own or on the repeat.
TEST_P(Contract, AnOrderWhoseReplyIsLostIsUnknownRecordedAndNeverSentAgain) {
  if (auto why = not_applicable(Scenario::OrderOutcomeUnknown))
    GTEST_SKIP() << "not applicable: " << *why;
  ASSERT_TRUE(started());
  const auto leg = some_leg();
  ASSERT_TRUE(leg);
  ASSERT_TRUE(hold_one_lot(*leg));

  const auto before = placed_so_far();
  ASSERT_TRUE(rig_->lose_next_placement_reply());
  // An exit that rests at the broker, so that no fill settles its outcome while the test looks.
  const Leg exit{.side = "SELL", .order_type = "LIMIT", .price = kRestingSellPrice, .exit = true};
  const auto lost = send(*leg, exit);
  const auto again = send(*leg, exit);  // the user clicks again
  std::this_thread::sleep_for(3s);      // time for any retry of the back end's own
  EXPECT_EQ(lost.first_result().value("state", ""), "unknown") << lost.status << " " << lost.text;
  EXPECT_EQ(lost.succeeded(), 0) << lost.text;
  EXPECT_EQ(again.succeeded(), 0) << "the repeat was taken: " << again.text;
  EXPECT_EQ(again.body.is_object() ? again.body.value("error", "") : "",
            rig_->unknown_exit_refusal())
      << again.status << " " << again.text;
  EXPECT_EQ(placed_so_far() - before, 1u)
      << "the broker received the exit more than once; the repeat answered " << again.status << " "
      << again.text;
}

// (f) An order that filled in part and then was rejected for margin: whatever the back end
// places again for it (a reduced retry) is never more than what is left of it.
TEST_P(Contract, APartlyFilledOrderRefusedForMarginIsNeverPlacedAgainForMoreThanIsLeft) {
  if (auto why = not_applicable(Scenario::PartFillThenMarginRetry))
    GTEST_SKIP() << "not applicable: " << *why;
  ASSERT_TRUE(started());
  const auto leg = some_leg();
  ASSERT_TRUE(leg);
  // Four lots that rest (no fake market reaches the price) until the fake moves them on.
  const std::int64_t quantity = 4 * 75;
  const std::int64_t filled = 3 * 75;
  const auto placed = send_once_ready(
      *leg,
      {.side = "SELL", .quantity = quantity, .order_type = "LIMIT", .price = kRestingSellPrice});
  ASSERT_TRUE(placed);
  const auto sent_at = std::chrono::steady_clock::now();
  const auto before = placed_so_far();
  const auto id = placed->first_result().value("order_id", nlohmann::json());
  ASSERT_TRUE(id.is_string()) << placed->text;
  ASSERT_TRUE(rig_->fill_part_then_refuse_for_margin(id.get<std::string>(), filled));
  // A back end follows its orders for margin rejections for a few seconds after it placed them.
  std::this_thread::sleep_until(sent_at + 7s);
  auto all = rig_->placements();
  ASSERT_TRUE(all) << all.error();
  std::int64_t again = 0;
  std::string seen;
  for (std::size_t i = before; i < all->size(); ++i) {
    again += (*all)[i].quantity;
    seen += " " + (*all)[i].side + " " + std::to_string((*all)[i].quantity);
  }
  EXPECT_LE(again, quantity - filled)
      << "placed again after " << filled << " of " << quantity << " filled:" << seen;
  std::printf("%s: placed again after the part fill and the margin rejection: %lld\n",
              GetParam().name, static_cast<long long>(again));
}

// (g) An exit that asks to cancel first, with a stop-loss working on the position: the broker
// takes the cancellation at once but confirms it only a second later (until then the stop-loss
// could still fill), and the exit goes out only after that confirmation.
TEST_P(Contract, ACancelFirstExitGoesOutOnlyOnceTheStopLossIsCancelled) {
  if (auto why = not_applicable(Scenario::CancelFirstExit))
    GTEST_SKIP() << "not applicable: " << *why;
  ASSERT_TRUE(started());
  const auto leg = some_leg();
  ASSERT_TRUE(leg);
  ASSERT_TRUE(hold_one_lot(*leg));
  // A trigger no fake market falls to; the lowest whose protection price (5 % below it, on the
  // tick) is still a price.
  const auto stop = send(*leg, {.side = "SELL", .order_type = "SL-M", .trigger_price = 0.10});
  ASSERT_EQ(stop.succeeded(), 1) << "the stop-loss was not taken: " << stop.status << " "
                                 << stop.text;
  const auto stop_id = stop.first_result().value("order_id", "");
  ASSERT_TRUE(rig_->confirm_cancellations_after(1s));

  const auto before = placed_so_far();
  const auto exit = send(*leg, {.side = "SELL", .exit = true}, /*cancel_first=*/true);
  EXPECT_EQ(exit.succeeded(), 1) << exit.status << " " << exit.text;
  auto placements = rig_->placements();
  auto cancellations = rig_->cancellations();
  ASSERT_TRUE(placements && cancellations);
  ASSERT_EQ(placements->size() - before, 1u) << "one exit";
  const double exit_at = placements->back().at_ms;
  bool stop_cancelled = false;
  for (const auto& c : *cancellations) {
    SCOPED_TRACE("the cancellation of " + c.order_id);
    ASSERT_TRUE(c.effective_ms) << "the exit went out before the cancellation took effect";
    EXPECT_GT(exit_at, *c.effective_ms) << "the exit went out " << *c.effective_ms - exit_at
                                        << " ms before the cancellation took effect";
    if (c.order_id == stop_id) stop_cancelled = true;
  }
  EXPECT_TRUE(stop_cancelled) << "the stop-loss " << stop_id << " was never cancelled";
}

// (c) The stop ends within its deadline; what it had to abort it names, and a sound back end
// leaves nothing to abort.
TEST_P(Contract, TheStopEndsWithinItsDeadlineAndNamesWhatItAborted) {
  if (auto why = not_applicable(Scenario::StopWithinDeadline))
    GTEST_SKIP() << "not applicable: " << *why;
  ASSERT_TRUE(started());
  reader_.reset();
  auto runtime = rig_->release();
  const auto deadline = runtime.stop_deadline;
  const auto begun = std::chrono::steady_clock::now();
  const auto report = rt_.block_on(broker_core::runtime::stop_backend(std::move(runtime)));
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_LE(took, deadline + 1s)
      << "the stop took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
      << " ms";
  std::string aborted;
  for (const auto& name : report.aborted) aborted += " \"" + name + "\"";
  EXPECT_TRUE(report.aborted.empty()) << "the stop had to abort:" << aborted;
}

// (h) Every event on both streams, through start-up, live ticks and a reconnect of each feed,
// matches the schema of its name: the front end's own schemas, applied by a Node step.
TEST_P(Contract, EveryEventOnBothStreamsMatchesTheSchemaOfItsName) {
  if (auto why = not_applicable(Scenario::EventsMatchSchemas))
    GTEST_SKIP() << "not applicable: " << *why;
  ASSERT_TRUE(started());
  std::this_thread::sleep_for(3s);
  // Through a reconnect of each feed too; whether the reconnect follows its own rule is (a)'s
  // business, here only what the streams carry counts.
  for (auto stream : {Stream::Market, Stream::Trading}) {
    ASSERT_TRUE(rig_->drop_feed(stream));
    const auto dropped = std::chrono::steady_clock::now();
    (void)reader_->wait_for(
        0, [&](const auto& e) { return e.at > dropped && connection(e, stream, true); }, 30s);
    std::this_thread::sleep_for(1s);
  }
  const auto events = reader_->events();
  const auto path = recording_path() + "/" + rig_->name() + ".jsonl";
  const auto unread = rig_->unread_events();
  {
    std::ofstream out(path, std::ios::trunc);
    std::map<std::string, std::size_t> left_out;
    for (const auto& e : events) {
      const auto name = e.envelope.value("event", "");
      if (std::any_of(unread.begin(), unread.end(),
                      [&](const auto& u) { return u.first == name; })) {
        ++left_out[name];
        continue;
      }
      nlohmann::json line = nlohmann::json::object();
      line["broker"] = rig_->name();
      line["stream"] = e.stream == Stream::Market ? "market" : "trading";
      line["event"] = e.envelope.value("event", "");
      line["data"] = e.envelope.contains("data") ? e.envelope["data"] : nlohmann::json();
      out << foundation::json::write(line) << '\n';
    }
    for (const auto& [name, why] : unread) {
      std::printf("%s: %zu %s events left out: %s\n", GetParam().name, left_out[name], name.c_str(),
                  why.c_str());
    }
  }
  ASSERT_GT(events.size(), 10u);
  const std::string command =
      "node " HZ_CONTRACT_SOURCE_DIR "/check-events.mjs '" + path + "' 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string said;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, p)) said += buffer;
  const int status = ::pclose(p);
  EXPECT_EQ(status, 0) << said;
  EXPECT_NE(said.find("events match their schemas"), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(Rigs, Contract,
                         ::testing::Values(RigCase{"Zerodha", zerodha_rig},
                                           RigCase{"Kotak", kotak_rig}, RigCase{"Dhan", dhan_rig},
                                           RigCase{"Fyers", fyers_rig}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace contract
