// A Fyers back end behind the front door, signed in to the fake Fyers through the front door's
// callback listener: one quote per frame sent by the fake HSM socket for 10 s at 1,000 and at
// 2,000 a second, and the delay from each send to its `market_data` envelope on the front door's
// /ws/market, median, p99 and max, with how many were sent and arrived.
// Pin it to the quiet cores for the figures: taskset -c 6,7
// build/default/bench/bench_fyers_front_door
#include "bench/front_door.h"
#include "bench/quote_delay.h"
#include "foundation/src/json/json.h"
#include "foundation/src/net/http_client.h"
#include "foundation/src/net/websocket.h"
#include "quennovar-backend/src/adapters/fyers.h"
#include "testing/fakes/fyers/fake_fyers.h"
#include "testing/fakes/fyers/fake_fyers_book.h"
#include "testing/fakes/fyers/fake_hsm.h"
#include "testing/fakes/fyers/fake_order_socket.h"
#include "testing/support/free_port.h"
#include "testing/support/fyers_front_door.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace net = foundation::net;
namespace fake = testing::fakes::fyers;
using namespace std::chrono_literals;

const std::string kToken = "f7f0feedf7f0feedf7f0feedf7f0feedf7f0feedf7f0feedf7f0feedf7f0feed";

// A price below the numbered ones (0.50 in paise): a quote the delay reader passes over.
constexpr std::int32_t kUnnumberedPrice = 50;

// The back end behind the front door, its fakes and the browser's HTTP client.
class FyersFrontDoor {
 public:
  FyersFrontDoor()
      : door_(kToken, "bench-fyers-front"),
        book_(fake_.account().client_id),
        socket_(fake_, book_),
        hsm_(fake_) {
    book_.serve(fake_);
    callback_port_ = testing_support::free_port(door_.runtime().executor());
    door_.serve(quennovar_backend::adapters::make_fyers_adapter(
        testing_support::fyers::front_door_settings(fake_, hsm_, socket_, callback_port_,
                                                    door_.dir()),
        nullptr));
  }
  ~FyersFrontDoor() { door_.stop(); }
  FyersFrontDoor(const FyersFrontDoor&) = delete;
  FyersFrontDoor& operator=(const FyersFrontDoor&) = delete;

  // Signs in, retried while the back end starts; the last failure when it never did.
  std::expected<void, std::string> sign_in(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::string last;
    while (std::chrono::steady_clock::now() < until) {
      auto r = testing_support::fyers::sign_in(door_.runtime(), client_, door_.port(), kToken,
                                               fake_, callback_port_);
      if (r && *r == 200) return {};
      last = r ? "callback status " + std::to_string(*r) : r.error();
      std::this_thread::sleep_for(100ms);
    }
    return std::unexpected(last);
  }

  bench_front_door::FrontDoor& door() { return door_; }
  fake::FakeHsm& hsm() { return hsm_; }

 private:
  // Declared first: its runtime outlives the fakes and the client.
  bench_front_door::FrontDoor door_;
  net::HttpClient client_ = [] {
    net::HttpClientOptions o;
    o.use_environment_proxy = false;
    return net::HttpClient::create(std::move(o)).value();
  }();
  fake::FakeFyers fake_;
  fake::FakeFyersBook book_;
  fake::FakeOrderSocket socket_;
  fake::FakeHsm hsm_;
  std::uint16_t callback_port_ = 0;
};

// The option's quote topic of the latest session, empty when it has none.
std::string option_topic(const fake::FakeHsm& hsm) {
  for (const auto& topic : hsm.subscribed()) {
    if (topic.starts_with("sf|nse_fo|")) return topic;
  }
  return {};
}

// Sends `topic`'s quote (unnumbered) until one shows on `ws`: the stream's hub subscription may
// land just after the upgrade.
bool primed(foundation::runtime::Runtime& runtime, fake::FakeHsm& hsm, const std::string& topic,
            const net::WebSocket& ws) {
  for (int i = 0; i < 20; ++i) {
    (void)hsm.push_prices_of({topic});
    const auto until = std::chrono::steady_clock::now() + 250ms;
    for (;;) {
      auto frame = runtime.block_on(ws.receive_until(until));
      if (!frame) break;
      if (frame->kind != net::FrameKind::Text) continue;
      auto env = foundation::json::parse(frame->data);
      if (env && (*env)["event"] == "market_data") return true;
    }
  }
  return false;
}

void BM_FyersFeedToFrontDoorDelay(benchmark::State& st) {
  const int per_second = static_cast<int>(st.range(0));
  const int messages = per_second * 10;
  const auto gap = std::chrono::nanoseconds(1'000'000'000 / per_second);
  for (auto _ : st) {
    // The option's next price in paise, read by the fake as it builds the frame; declared before
    // the fake that reads it.
    std::atomic<std::int32_t> paise{kUnnumberedPrice};
    std::string topic;
    FyersFrontDoor front;
    if (auto signed_in = front.sign_in(20s); !signed_in) {
      st.SkipWithError(("no sign-in: " + signed_in.error()).c_str());
      return;
    }
    auto& hsm = front.hsm();
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (topic.empty() && std::chrono::steady_clock::now() < until) {
      // The chain's strikes follow the index's spot: price it until the option is subscribed.
      (void)hsm.push_prices();
      std::this_thread::sleep_for(20ms);
      topic = option_topic(hsm);
    }
    if (topic.empty()) {
      std::string subscribed;
      for (const auto& t : hsm.subscribed()) subscribed += " " + t;
      st.SkipWithError(
          ("the market socket never subscribed the option; it has:" + subscribed).c_str());
      return;
    }
    auto ws = front.door().stream("/ws/market");
    if (!ws) {
      st.SkipWithError("no market stream");
      return;
    }
    auto& runtime = front.door().runtime();
    hsm.price_by([&](std::string_view t) -> std::optional<double> {
      if (t != topic) return std::nullopt;
      return static_cast<double>(paise.load()) / 100.0;
    });
    if (!primed(runtime, hsm, topic, *ws)) {
      st.SkipWithError("no price reached the market stream");
      return;
    }

    std::vector<std::chrono::steady_clock::time_point> sent(messages);
    const auto deadline = std::chrono::steady_clock::now() + messages * gap + 15s;
    quote_delay::StreamDelays seen;
    std::thread reader(
        [&] { seen = quote_delay::read_quote_delays(runtime, *ws, sent, deadline); });
    const auto begun = std::chrono::steady_clock::now();
    for (int i = 0; i < messages; ++i) {
      std::this_thread::sleep_until(begun + i * gap);
      // The price in paise is 100 + the sequence number (quote_delay.h).
      paise.store(100 + i);
      const std::string bytes = hsm.prices_frame_of({topic});
      sent[static_cast<std::size_t>(i)] = std::chrono::steady_clock::now();
      (void)hsm.push_binary(bytes);
    }
    reader.join();
    quote_delay::report_delays(st, seen.delays_us, begun, seen.last_seen);
    st.counters["sent"] = messages;
    st.counters["resync_required"] = seen.resync_required ? 1 : 0;
    if (!seen.ended.empty()) st.SetLabel("stream ended: " + seen.ended);
  }
}
BENCHMARK(BM_FyersFeedToFrontDoorDelay)
    ->Arg(1000)
    ->Arg(2000)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
