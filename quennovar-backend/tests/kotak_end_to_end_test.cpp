// A saved Kotak account behind the front door, against the whole fake Kotak over real sockets:
// the sign-in, the scrip master, the market feed with its spot indices and the default chain, the
// order feed, and what reaches the front door's two streams; then the stop.
#include "quennovar-backend/src/adapters/kotak.h"

#include "foundation/src/json/json.h"
#include "foundation/src/log/log.h"
#include "foundation/src/net/http_client.h"
#include "foundation/src/net/websocket.h"
#include "quennovar-backend/src/api/local_server.h"
#include "quennovar-backend/tests/eventually.h"
#include "testing/fakes/kotak/fake_kotak.h"
#include "testing/fakes/kotak/fake_order_feed.h"
#include "testing/fakes/kotak/fake_scrip_master.h"
#include "testing/fakes/kotak/fake_sfeed.h"
#include "testing/fakes/kotak/sfeed_frames.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

namespace quennovar_backend::adapters {
namespace {

namespace fs = std::filesystem;
namespace net = foundation::net;
namespace rt = foundation::runtime;
namespace flog = foundation::log;
namespace fk = testing::fakes::kotak;
namespace frames = testing::fakes::kotak::sfeed;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Runs the local server with a Kotak back end on its own thread pool while the test thread acts as
// both broker and client. The fixture prepares the fake's files before start() spawns the server;
// the test then waits for each stage of the startup, pushes feed frames from the fake and reads
// the resulting events from the two streams. Each push depends on an earlier subscription, so the
// waits cannot be reordered. Cancelling cancel_ ends the run, and the captured log shows how it
// ended.
const std::string kEndToEndToken =
    "5ca1ab1e5ca1ab1e5ca1ab1e5ca1ab1e5ca1ab1e5ca1ab1e5ca1ab1e5ca1ab1e";

using tests::eventually;

class KotakEndToEndTest : public ::testing::Test {
 protected:
  // The fake's files and the log capture are in place before start() is called, because the back
  // end fetches its contract files during startup and the messages counted at the end pass through
  // this sink.
  KotakEndToEndTest()
      : dir_(fs::temp_directory_path() /
             ("kotak-e2e-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    logs_ = std::make_shared<flog::CaptureSink>();
    flog::logger().install(logs_, flog::Filter(flog::Level::Info));
    kotak_.use_published_samples();
    // After the samples, whose file list names Kotak's own host.
    files_ = std::make_unique<fk::FakeScripMaster>(kotak_);
    files_->serve_csv("/p/nse_cm.csv", fk::fixture("scrip_master_nse_cm_head.csv"));
    // Contracts of next year: the nearest expiry is always still to come.
    const std::chrono::year_month_day today(
        std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
    files_->serve_csv("/p/nse_fo.csv",
                      fk::generated_scrip_master_csv("nse_fo", 400, 0, 1, int(today.year()) + 1));
    // The list comes last, so both paths it names are already being served.
    files_->list_files({"/p/nse_cm.csv", "/p/nse_fo.csv"});
  }
  // The cancel covers a test that an assertion ended early. run_ is empty if start() could not
  // bind its listener, hence the check before the join. The logger is reset and the folder removed
  // only after the wait for the server, which uses both.
  ~KotakEndToEndTest() override {
    cancel_.cancel();
    if (run_.valid()) (void)runtime_.block_on(rt::timeout(10s, run_.join()));
    flog::logger().reset();
    fs::remove_all(dir_);
  }

  // Returns void because ASSERT_TRUE needs it. A failed assertion leaves this method but not the
  // test that called it.
  void start() {
    auto listener = net::Listener::bind(runtime_.executor(), "127.0.0.1", 0);
    ASSERT_TRUE(listener);
    port_ = listener->port();
    const auto& a = kotak_.account();
    auto c = revud_iri_diradad::desktop_kotak_config(a.consumer_key, a.mobile_number, a.ucc,
                                                     a.totp_secret, a.mpin, dir_, port_);
    c.login_base_url = kotak_.base_url();
    c.base_url_override = kotak_.base_url();
    run_ = rt::spawn(
        runtime_.executor(),
        api::run_local_server(*listener, kEndToEndToken, make_kotak_adapter(c, nullptr), cancel_));
  }

  // Gives null both when the request fails and when the body is not JSON, and ignores the status.
  // Indexing that null by key yields another null, so a polling caller simply sees a value that
  // does not match yet.
  json get(std::string path) {
    auto request = net::HttpRequest::get("http://127.0.0.1:" + std::to_string(port_) + path);
    request.header("x-halvex-session", kEndToEndToken);
    request.timeout = 5s;
    auto r = runtime_.block_on(client_.send(std::move(request)));
    if (!r) return nullptr;
    auto v = foundation::json::parse(r->body);
    return v ? *v : json();
  }
  net::WebSocket socket(std::string_view path) {
    // The session token travels in the query string here, where get() sends it as a header.
    auto ws =
        runtime_.block_on(net::connect_websocket("ws://127.0.0.1:" + std::to_string(port_) +
                                                 std::string(path) + "?session=" + kEndToEndToken));
    if (!ws) ADD_FAILURE() << "connect: " << ws.error().message;
    return ws ? *ws : net::WebSocket();
  }
  // The next event of `ws` named `name`, skipping the others; null when none came in time.
  json next(const net::WebSocket& ws, std::string_view name, int budget = 200) {
    // The budget counts frames, not time: binary frames and other events use it up too, and each
    // receive may wait 5 seconds. Skipped events are gone, so callers must ask for events in the
    // order they arrive.
    for (int i = 0; i < budget; ++i) {
      auto frame = runtime_.block_on(rt::timeout(5s, ws.receive()));
      if (!frame || !*frame) return nullptr;
      if ((*frame)->kind != net::FrameKind::Text) continue;
      auto v = foundation::json::parse((*frame)->data);
      if (v && (*v)["event"] == name) return *v;
    }
    return nullptr;
  }
  std::size_t logged(std::string_view message) const {
    std::size_t n = 0;
    // Counts exact matches of the whole message; each comparison adds 0 or 1.
    for (const auto& e : logs_->events()) n += e.message == message;
    return n;
  }
  // The first option token of the feed's last subscription of the nse_fo segment.
  std::optional<std::uint32_t> subscribed_option() {
    auto texts = kotak_.sfeed().texts();
    // Searches from the newest text back. The 7 is the length of "nse_fo|", and stoul stops at the
    // first character that is not a digit, so "nse_fo|35001" followed by a separator gives 35001.
    for (auto it = texts.rbegin(); it != texts.rend(); ++it) {
      const auto at = it->find("nse_fo|");
      if (at == std::string::npos) continue;
      return static_cast<std::uint32_t>(std::stoul(it->substr(at + 7)));
    }
    return std::nullopt;
  }

  fs::path dir_;
  std::shared_ptr<flog::CaptureSink> logs_;
  rt::Runtime runtime_{3};
  fk::FakeKotak kotak_;
  // Built over kotak_ and declared after it, so it is destroyed first.
  std::unique_ptr<fk::FakeScripMaster> files_;
  rt::CancellationToken cancel_;
  rt::JoinHandle<std::expected<void, std::string>> run_;
  std::uint16_t port_ = 0;
  net::HttpClient client_ = *net::HttpClient::create({.use_environment_proxy = false});
};

TEST_F(KotakEndToEndTest, SignsInStreamsMarketAndOrderUpdatesAndStops) {
  start();
  // The server answers requests while startup is still going on, so the stage is polled rather
  // than read once.
  ASSERT_TRUE(
      eventually([&] { return get("/api/market/master/status")["startup_stage"] == "done"; }));
  auto status = get("/api/market/master/status");
  EXPECT_EQ(status["ready"], true);
  ASSERT_TRUE(kotak_.sfeed().wait_for_authenticated(1, 10s));
  ASSERT_TRUE(kotak_.order_feed().wait_for_acknowledged(1, 10s));
  // The index frame below is pushed only once the feed has been asked for this index by name.
  ASSERT_TRUE(eventually([&] {
    for (const auto& t : kotak_.sfeed().texts())
      if (t.find("Nifty 50") != std::string::npos) return true;
    return false;
  }));

  // Both streams are open, and their first event has been read, before the fake pushes anything,
  // so no pushed update can come too early for them.
  auto market = socket("/ws/market");
  auto trading = socket("/ws/trading");
  EXPECT_FALSE(next(market, "connection_status").is_null());
  EXPECT_FALSE(next(trading, "connection_status").is_null());

  // The first index frame completes the default chain.
  frames::RawIndex nifty;
  nifty.token = 26000;
  nifty.name = "Nifty 50";
  nifty.ltp = 2210000;
  nifty.close = 2200000;
  ASSERT_EQ(kotak_.sfeed().push_binary(frames::index_frame(nifty)), 1u);
  auto snapshot = next(market, "option_chain_snapshot");
  ASSERT_FALSE(snapshot.is_null());
  EXPECT_EQ(snapshot["data"]["index"], "NIFTY");
  std::optional<std::uint32_t> option;
  // The option subscription may follow the snapshot with a delay. Taking the token from it makes
  // the quote below belong to an instrument the back end really asked for.
  ASSERT_TRUE(eventually([&] { return (option = subscribed_option()).has_value(); }));

  frames::RawQuote quote;
  quote.segment = 2;
  quote.token = *option;
  // Prices on the feed are in hundredths: 12345 must reach the client as 123.45.
  quote.ltp = 12345;
  quote.close = 12000;
  quote.open_interest = 1500;
  ASSERT_EQ(kotak_.sfeed().push_binary(frames::quote_frame(quote)), 1u);
  // A chain leg's quote: its chain delta first, then its market data.
  auto delta = next(market, "option_chain_delta");
  ASSERT_FALSE(delta.is_null());
  // This also proves the order: had the market data come before the delta, the search for the
  // delta would have dropped it.
  auto data = next(market, "market_data");
  ASSERT_FALSE(data.is_null());
  // The defaults turn a missing field into a failed comparison instead of an exception.
  EXPECT_EQ(data["data"].value("instrument_id", 0u), *option) << data.dump();
  EXPECT_EQ(data["data"].value("price", 0.0), 123.45);

  // An order report reaches the trading stream normalised.
  ASSERT_EQ(kotak_.order_feed().push_text(fk::fixture("order_feed_order.json")), 1u);
  auto order = next(trading, "order");
  ASSERT_FALSE(order.is_null());
  EXPECT_EQ(order["data"]["order_id"], "260216000308219") << order.dump();

  cancel_.cancel();
  auto ended = runtime_.block_on(rt::timeout(10s, run_.join()));
  ASSERT_TRUE(ended && *ended);
  EXPECT_TRUE(**ended);
  // Read after the join, when the run has finished logging. A count of exactly one also rules out
  // a shutdown that ran twice.
  EXPECT_EQ(logged("shutdown signal received, stopping background tasks"), 1u);
  EXPECT_EQ(logged("shutdown complete"), 1u);
}

}  // namespace
}  // namespace quennovar_backend::adapters
