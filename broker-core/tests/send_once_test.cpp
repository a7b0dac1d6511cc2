// The send-once helper of order mutations against a fake broker on loopback: refused when
// nothing was written, unknown after the request went out without an answer, never sent twice,
// on kept-alive connections.
#include "broker-core/src/orders/send.h"

#include "foundation/src/runtime/monotonic_clock.h"
#include "foundation/src/runtime/runtime.h"
#include "testing/fakes/fake_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace broker_core::orders {
namespace {

namespace net = foundation::net;
namespace rt = foundation::runtime;
using ::testing::fakes::FakeReply;
using ::testing::fakes::FakeServer;
using namespace std::chrono_literals;
using Sent = std::expected<net::HttpResponse, MutationSendFailure>;

net::HttpClient client(net::HttpClientOptions o = {}) {
  o.use_environment_proxy = false;
  auto c = net::HttpClient::create(std::move(o));
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

net::HttpRequest order(const std::string& base, int id) {
  auto r = net::HttpRequest::post(base + "/orders");
  r.form({{"id", std::to_string(id)}});
  return r;
}

FakeReply dropped() {
  FakeReply r;
  r.drop = true;
  return r;
}

TEST(SendMutationOnce, ANoAnswerIsRefusedOnlyWhenNothingWasWritten) {
  rt::Runtime runtime{2};
  FakeServer fake;
  fake.on("POST", "/orders", FakeReply::json(R"({"order_id":"1"})"));
  auto c = client();
  struct Case {
    const char* name;
    std::string base;
    std::optional<FakeReply> reply;  // queued for this request
    std::optional<MutationState> failed;
    std::size_t arrived;  // requests the fake read
  };
  const Case cases[] = {
      {"an answer", fake.base_url(), std::nullopt, std::nullopt, 1},
      {"a 503 is an answer for the back end to read", fake.base_url(), FakeReply::status_only(503),
       std::nullopt, 1},
      {"closed after the request was read", fake.base_url(), dropped(), MutationState::Unknown, 1},
      {"the connection refused", "http://127.0.0.1:1", std::nullopt, MutationState::Refused, 0},
      {"a request that cannot be sent", "ftp://127.0.0.1", std::nullopt, MutationState::Refused, 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    if (k.reply) fake.enqueue("POST", "/orders", *k.reply);
    const auto before = fake.requests().size();
    Sent sent = runtime.block_on(send_mutation_once(c, order(k.base, 1)));
    EXPECT_EQ(fake.requests().size() - before, k.arrived);
    if (!k.failed) {
      ASSERT_TRUE(sent.has_value()) << sent.error().error.message;
      EXPECT_EQ(sent->status, k.reply ? k.reply->status : 200);
      continue;
    }
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().state, *k.failed) << sent.error().error.message;
  }
}

TEST(SendMutationOnce, MutationsShareAKeptAliveConnection) {
  rt::Runtime runtime{2};
  FakeServer fake;
  fake.on("POST", "/orders", FakeReply::json(R"({"order_id":"1"})"));
  auto c = client();
  // Even a request that asks for a fresh connection goes on the pooled one, at most once.
  for (int i = 0; i < 3; ++i) {
    auto request = order(fake.base_url(), i);
    request.fresh_connection = true;
    ASSERT_TRUE(runtime.block_on(send_mutation_once(c, std::move(request))).has_value());
  }
  EXPECT_EQ(fake.connections_accepted(), 1u);
}

// A thousand mutations, ten at a time on pooled connections, against a fake that reads every
// tenth and closes its connection without an answer: the fake's log holds every one exactly once.
TEST(SendMutationOnce, AThousandMutationsNoneArrivesTwice) {
  constexpr int kMutations = 1000;
  constexpr int kWorkers = 10;
  rt::Runtime runtime{4};
  FakeServer fake;
  std::atomic<int> read{0};
  fake.on("POST", "/orders", [&read](const net::Request&) {
    return ++read % 10 == 0 ? dropped() : FakeReply::json(R"({"order_id":"1"})");
  });
  net::HttpClientOptions o;
  o.max_cached_connections = 16;
  auto c = client(o);
  std::atomic<int> answered{0};
  std::atomic<int> unknown{0};
  std::atomic<int> refused{0};
  auto worker = [&](int first) -> rt::Task<void> {
    for (int id = first; id < kMutations; id += kWorkers) {
      Sent sent = co_await send_mutation_once(c, order(fake.base_url(), id));
      if (sent) {
        ++answered;
      } else if (sent.error().state == MutationState::Unknown) {
        ++unknown;
      } else {
        ++refused;
      }
    }
  };
  std::vector<rt::JoinHandle<void>> workers;
  for (int w = 0; w < kWorkers; ++w) workers.push_back(rt::spawn(runtime.executor(), worker(w)));
  for (auto& h : workers) ASSERT_TRUE(runtime.block_on(h.join()).has_value());

  std::map<std::string, int> arrivals;
  for (const auto& r : fake.requests()) ++arrivals[r.body];
  EXPECT_EQ(arrivals.size(), static_cast<std::size_t>(kMutations));
  for (const auto& [body, count] : arrivals) EXPECT_EQ(count, 1) << body;
  EXPECT_EQ(fake.requests().size(), static_cast<std::size_t>(kMutations));
  EXPECT_EQ(answered + unknown, kMutations);
  EXPECT_EQ(unknown, kMutations / 10);
  EXPECT_EQ(refused, 0);
}

// Once the back end is asked to stop, a mutation on the wire waits at most its stop grace (on
// the given clock) for the answer, then reads as unknown; an answer inside the grace is kept.
TEST(SendMutationOnce, TheStopGraceBoundsTheWaitForAnAnswer) {
  rt::Runtime runtime{2};
  FakeServer fake;
  FakeReply stalled;
  stalled.stall = true;
  fake.on("POST", "/orders", stalled);
  auto clock = std::make_shared<rt::ManualMonotonicClock>();
  MutationTasks where;
  where.stop_grace = 4500ms;
  where.clock = clock;
  auto sending =
      rt::spawn(runtime.executor(), send_mutation_once(client(), order(fake.base_url(), 1), where));
  for (int i = 0; i < 500 && fake.requests().empty(); ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(fake.requests().size(), 1u);
  where.stop.cancel();
  ASSERT_TRUE(clock->wait_for_sleepers(1, 10s));
  clock->advance(4499ms);
  EXPECT_FALSE(sending.is_finished());
  clock->advance(1ms);
  auto sent = runtime.block_on(sending.join());
  ASSERT_TRUE(sent.has_value());
  ASSERT_FALSE(sent->has_value());
  EXPECT_EQ(sent->error().state, MutationState::Unknown);
  EXPECT_EQ(sent->error().error.message, kNoAnswerBeforeStop);
  EXPECT_EQ(fake.requests().size(), 1u);  // never sent again
}

// The mutation runs as a task of the group: it goes on to its end (and its recording) when the
// caller is aborted, and the stop waits for it; a closed group runs nothing.
TEST(SendMutationOnce, AMutationInTheGroupOutlivesItsCaller) {
  rt::Runtime runtime{2};
  FakeServer fake;
  FakeReply late = FakeReply::json(R"({"order_id":"1"})");
  late.delay = 200ms;
  fake.on("POST", "/orders", late);
  MutationTasks where;
  auto c = client();
  auto recorded = std::make_shared<std::atomic<int>>(0);
  auto mutation = [c, recorded](std::string base) -> rt::Task<int> {
    Sent sent = co_await send_mutation_once(c, order(base, 1));
    const int status = sent ? sent->status : 0;
    recorded->store(status);
    co_return status;
  };
  auto caller = rt::spawn(runtime.executor(),
                          run_mutation_task(where, "order place", mutation(fake.base_url())));
  for (int i = 0; i < 500 && fake.requests().empty(); ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(where.tasks.running(), std::vector<std::string>{"order place"});
  caller.abort();
  EXPECT_TRUE(runtime.block_on(caller.join()).error().cancelled());
  auto left = runtime.block_on(where.tasks.close_and_wait(5s));
  EXPECT_TRUE(left.empty());
  EXPECT_EQ(recorded->load(), 200);

  auto refused =
      runtime.block_on(run_mutation_task(where, "order place", mutation(fake.base_url())));
  EXPECT_FALSE(refused.has_value());
  EXPECT_EQ(fake.requests().size(), 1u);
}

}  // namespace
}  // namespace broker_core::orders
