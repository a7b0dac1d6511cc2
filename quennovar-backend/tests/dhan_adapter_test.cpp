// The Dhan back end started through its adapter: behind the front door's session gate, its
// status routes and trading snapshot as the front end reads them, and its start failures as the
// front door receives them; ticks decoded from built feed frames reaching the market stream.
#include "quennovar-backend/src/adapters/dhan.h"

#include "dhan-backend/src/binary/feed.h"
#include "dhan-backend/src/catalog/catalog.h"
#include "dhan-backend/src/lib/start.h"
#include "dhan-backend/src/lib/state.h"
#include "dhan-backend/src/market/events.h"
#include "foundation/src/json/json.h"
#include "foundation/src/net/http_client.h"
#include "foundation/src/net/websocket.h"
#include "quennovar-backend/src/api/local_server.h"
#include "testing/fakes/dhan/feed_frames.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

namespace quennovar_backend::adapters {
namespace {

namespace fs = std::filesystem;
namespace net = foundation::net;
namespace rt = foundation::runtime;
using namespace std::chrono_literals;
using nlohmann::json;

// The HTTP requests present this token in the x-halvex-session header, and the websocket connects
// carry it in the session query parameter. Both must match what run_local_server was given.
const std::string kDhanSessionToken =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class DhanAdapterTest : public ::testing::Test {
 protected:
  // The process id keeps parallel runs apart and the test name keeps the tests of one run apart.
  // GoogleTest builds the fixture inside the running test, so current_test_info() is already set
  // here.
  DhanAdapterTest()
      : dir_(fs::temp_directory_path() /
             ("dhan-adapter-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    // Process ids are reused, so a directory left by an aborted run is cleared before the test
    // writes into it.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~DhanAdapterTest() override { fs::remove_all(dir_); }

  // Every endpoint a loopback listener that never answers: the login waits until the stop, and no
  // test reaches Dhan's hosts.
  dhan_backend::lib::DhanSettings settings(const fs::path& root) {
    auto s = dhan_backend::lib::dhan_config_from_credentials(
                 "1000000001", "123456", "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP", root)
                 .value();
    // The listener was bound to port 0, so the port the system picked is read back here.
    const std::string local = "http://127.0.0.1:" + std::to_string(silent_.port());
    s.login_url = local + "/app/generateAccessToken";
    s.rest_base_url = local + "/v2";
    s.scrip_master_url = local + "/api-data/api-scrip-master-detailed.csv";
    return s;
  }

  // Runs the adapter's start to its end on the calling thread with no front door around it, so a
  // test gets the runtime or the error text directly. The shutdown handle is made from token_,
  // which lets the test look afterwards at whether anything cancelled it.
  std::expected<BrokerRuntime, std::string> start(dhan_backend::lib::DhanSettings s) {
    return runtime_.block_on(
        start_broker(make_dhan_adapter(std::move(s), nullptr), new_shutdown_handle(token_)));
  }

  // Must stay the first member: silent_ binds on its executor while the fixture is built, and
  // members are destroyed in reverse order, so the listener is gone before the runtime ends.
  rt::Runtime runtime_{3};
  net::Listener silent_ = net::Listener::bind(runtime_.executor(), "127.0.0.1", 0).value();
  fs::path dir_;
  rt::CancellationToken token_;
};

TEST_F(DhanAdapterTest, ServedOnlyBehindTheSessionGateAndStopsWithTheFrontDoor) {
  auto listener = net::Listener::bind(runtime_.executor(), "127.0.0.1", 0);
  ASSERT_TRUE(listener);
  const auto port = listener->port();
  auto adapter = make_dhan_adapter(settings(dir_ / "dhan"), nullptr);
  // Both answers are read before the adapter is moved into the server task, after which this
  // pointer is empty.
  EXPECT_EQ(adapter->kind(), BrokerKind::Dhan);
  EXPECT_EQ(adapter->callback_port(), std::nullopt);
  auto run = rt::spawn(runtime_.executor(), api::run_local_server(*listener, kDhanSessionToken,
                                                                  std::move(adapter), token_));

  // A proxy set in the environment would otherwise be able to take these loopback requests.
  auto client = net::HttpClient::create({.use_environment_proxy = false}).value();
  // Leaving out the token sends no session header at all, which is the case the gate has to
  // refuse. The timeout turns a hung route into a failed expectation.
  auto get = [&](std::string path, bool with_token) {
    auto request = net::HttpRequest::get("http://127.0.0.1:" + std::to_string(port) + path);
    if (with_token) request.header("x-halvex-session", kDhanSessionToken);
    request.timeout = 5s;
    return runtime_.block_on(client.send(std::move(request)));
  };
  auto gated = get("/health", false);
  ASSERT_TRUE(gated) << gated.error().message;
  EXPECT_EQ(gated->status, 401);
  auto health = get("/health", true);
  ASSERT_TRUE(health) << health.error().message;
  EXPECT_EQ(health->status, 200);
  // The whole body is compared, so an added key fails the test as surely as a changed value.
  EXPECT_EQ(foundation::json::parse(health->body).value(),
            (json{{"broker", "dhan"}, {"success", true}}));

  // The session gate of the front end: the Dhan status route, with the front door's keys.
  auto session = get("/api/session", true);
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_EQ(session->status, 200);
  // The login is still waiting on the silent listener, hence restoring_session true with logged_in
  // false. The user id stays null although a client id is configured.
  EXPECT_EQ(foundation::json::parse(session->body).value(), (json{{"broker", "dhan"},
                                                                  {"credentials_configured", true},
                                                                  {"data_active", false},
                                                                  {"error", ""},
                                                                  {"logged_in", false},
                                                                  {"restoring_session", true},
                                                                  {"success", true},
                                                                  {"user_id", nullptr}}));
  auto market = get("/api/market/status", true);
  ASSERT_TRUE(market);
  // A 503 rather than the gate's 401: the request got past the front door, and it is the Dhan
  // session that is unavailable.
  EXPECT_EQ(market->status, 503);
  EXPECT_EQ(foundation::json::parse(market->body).value()["error"],
            "Dhan session expired or unavailable. Check saved PIN/TOTP and reconnect.");

  // The trading stream opens with the back end's snapshot (the front door keeps its watermark).
  auto ws = runtime_.block_on(net::connect_websocket("ws://127.0.0.1:" + std::to_string(port) +
                                                     "/ws/trading?session=" + kDhanSessionToken));
  ASSERT_TRUE(ws) << ws.error().message;
  std::vector<std::string> events;
  // Frames other than text are skipped without counting. The 5 s limit applies to each receive,
  // not to the loop as a whole.
  while (events.size() < 3) {
    auto frame = runtime_.block_on(rt::timeout(5s, ws->receive()));
    ASSERT_TRUE(frame && *frame);
    if ((*frame)->kind != net::FrameKind::Text) continue;
    auto v = foundation::json::parse((*frame)->data).value();
    events.push_back(v["event"].get<std::string>());
    if (v["event"] == "position")
      EXPECT_EQ(v["data"], (json{{"positions", json::array()}, {"revision", 0}}));
  }
  // The order is part of the check: orders first, then positions, then the sync status.
  EXPECT_EQ(events, (std::vector<std::string>{"orders_snapshot", "position", "sync_status"}));

  // The front door's stop waits for the Dhan stop task, which ends.
  token_.cancel();
  // Three layers come back: whether the join finished within 5 s, whether the task itself
  // completed, and the result run_local_server returned. Each is checked before the next is read.
  auto ended = runtime_.block_on(rt::timeout(5s, run.join()));
  ASSERT_TRUE(ended);
  ASSERT_TRUE(*ended);
  EXPECT_TRUE(**ended);
}

TEST_F(DhanAdapterTest, StartFailuresReachTheFrontDoorAsTheirText) {
  // A regular file where a directory is needed makes the creation fail whatever rights the user
  // running the test has. The temporary stream closes at the end of the statement, so the file is
  // complete before the start.
  std::ofstream(dir_ / "file") << "x";
  auto unwritable = start(settings(dir_ / "file"));
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error(), "Unable to create Dhan data directory");

  auto s = settings(dir_ / "dhan");
  fs::create_directories(s.data_dir);
  // An empty array is valid JSON, yet the start must refuse it as a journal instead of treating it
  // as no pending intents.
  std::ofstream(s.data_dir / "pending-intents.json") << "[]";
  auto unreadable = start(s);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(),
            "Dhan pending intent journal is unreadable. Review your Dhan order book before "
            "restoring this file.");
  // Nothing is left running: the front door's token was never cancelled by a stop.
  EXPECT_FALSE(token_.is_cancelled());
}

// The Dhan adapter's start, keeping the started back end's state for the test to feed ticks into.
class StateKeepingDhanAdapter final : public BrokerAdapter {
 public:
  // The state does not exist until the start has run, so the test and the adapter share a holder
  // that start() fills in later.
  StateKeepingDhanAdapter(dhan_backend::lib::DhanSettings settings,
                          std::shared_ptr<dhan_backend::lib::SharedDhanState> kept)
      : settings_(std::move(settings)), kept_(std::move(kept)) {}
  [[nodiscard]] BrokerKind kind() const override { return BrokerKind::Dhan; }
  [[nodiscard]] std::optional<std::uint16_t> callback_port() const override { return std::nullopt; }
  rt::Task<std::expected<BrokerRuntime, std::string>> start(ShutdownHandle handle) override {
    // Moving the settings out of the member means an adapter can be started only once.
    dhan_backend::lib::DhanSettings settings = std::move(settings_);
    auto started = co_await dhan_backend::lib::start_dhan_backend(
        std::move(settings), std::move(handle.limiter), nullptr);
    // On failure the holder stays empty and the error text goes on unchanged. On success the state
    // is copied out first, because the return moves the started back end away.
    if (!started) co_return std::unexpected(std::move(started.error()));
    *kept_ = started->state;
    co_return BrokerRuntime(std::move(*started));
  }

 private:
  dhan_backend::lib::DhanSettings settings_;
  std::shared_ptr<dhan_backend::lib::SharedDhanState> kept_;
};

dhan_backend::catalog::Instrument nifty_record(std::uint32_t security, std::string segment,
                                               std::string option) {
  dhan_backend::catalog::Instrument in;
  // Worked out before segment is moved into the record below; option is likewise read for the
  // symbol before its own move.
  const bool index = segment == "IDX_I";
  in.security = security;
  // An option's token has 2 in the top four bits above the security id: 35000 becomes 536870912 +
  // 35000 = 536905872. The index keeps its bare id, 13.
  in.token = (index ? 0u : 2u << 28) + security;
  in.segment = std::move(segment);
  in.exchange = index ? "NSE" : "NFO";
  in.symbol = index ? "NIFTY" : "NIFTY-Jan2027-23000-" + option;
  in.underlying = "NIFTY";
  in.kind = index ? "INDEX" : "OPTIDX";
  if (!index) {
    in.expiry = "2027-01-28";
    in.strike = 23000.0;
  }
  in.option = std::move(option);
  in.lot = 75;
  return in;
}

TEST_F(DhanAdapterTest, TicksOfBuiltFramesReachTheMarketStreamAfterTheChainSnapshot) {
  namespace feed = testing::fakes::dhan::feed;
  auto s = settings(dir_ / "dhan");
  fs::create_directories(s.data_dir);
  // The catalog the start installs; its NIFTY expiry becomes the default chain subscription.
  std::ofstream(dhan_backend::catalog::dhan_catalog_path(s.data_dir))
      << dhan_backend::catalog::dhan_serialize_instruments(
             std::vector{nifty_record(13, "IDX_I", ""), nifty_record(35000, "NSE_FNO", "CE"),
                         nifty_record(35001, "NSE_FNO", "PE")});

  auto listener = net::Listener::bind(runtime_.executor(), "127.0.0.1", 0);
  ASSERT_TRUE(listener);
  const auto port = listener->port();
  auto kept = std::make_shared<dhan_backend::lib::SharedDhanState>();
  auto run =
      rt::spawn(runtime_.executor(),
                api::run_local_server(*listener, kDhanSessionToken,
                                      std::make_unique<StateKeepingDhanAdapter>(s, kept), token_));
  auto ws = runtime_.block_on(net::connect_websocket("ws://127.0.0.1:" + std::to_string(port) +
                                                     "/ws/market?session=" + kDhanSessionToken));
  ASSERT_TRUE(ws) << ws.error().message;
  // Gives the next text event, or a null json when 5 s pass or the receive fails, so callers test
  // for null instead of hanging.
  auto next = [&]() -> json {
    for (;;) {
      auto frame = runtime_.block_on(rt::timeout(5s, ws->receive()));
      if (!frame || !*frame) return nullptr;
      if ((*frame)->kind == net::FrameKind::Text)
        return foundation::json::parse((*frame)->data).value();
    }
  };
  // The back end's chain snapshot comes before any live event.
  json event = next();
  while (!event.is_null() && event["event"] != "option_chain_snapshot") {
    EXPECT_NE(event["event"], "market_data");
    event = next();
  }
  ASSERT_FALSE(event.is_null());
  EXPECT_EQ(event["data"]["index"], "NIFTY");
  EXPECT_EQ(event["data"]["expiry"], "2027-01-28");
  EXPECT_EQ(event["data"]["rows"][0]["ce_id"], (2u << 28) + 35000);
  // Checked before the state is dereferenced for publishing below.
  ASSERT_TRUE(*kept);

  feed::RawFull call;
  // The frame carries the bare security id; the expectations below look for the full token with
  // the segment bits.
  call.quote.security_id = 35000;
  // 101.5 is exact in binary floating point, so the comparisons with the double 101.5 below can be
  // strict.
  call.quote.last_price = 101.5F;
  call.oi = 900;
  const std::string message = feed::feed_message(
      {feed::full_packet(call), feed::open_interest_packet({.security_id = 35001, .oi = 5})});
  // The decoder is called directly on the built message, so no feed socket takes part, and the
  // ticks go straight into the running back end's state.
  auto ticks = dhan_backend::binary::dhan_decode_feed_frame(std::as_bytes(std::span(message)));
  ASSERT_TRUE(ticks) << ticks.error();
  dhan_backend::market::dhan_publish_ticks(**kept,
                                           std::span<const broker_core::market::Tick>(*ticks));

  std::vector<std::string> seen;
  // Stops at three events or at the first silence; a short list then fails the comparison below.
  while (seen.size() < 3) {
    event = next();
    if (event.is_null()) break;
    const std::string name = event["event"].get<std::string>();
    // These two can arrive between the tick's events at any moment, so they are left out of the
    // order being checked.
    if (name == "heartbeat" || name == "connection_status") continue;
    seen.push_back(name);
    if (name == "market_data") {
      EXPECT_EQ(event["data"]["instrument_id"], (2u << 28) + 35000);
      EXPECT_EQ(event["data"]["price"], 101.5);
      EXPECT_EQ(event["data"]["tick"]["oi"], 900);
      EXPECT_EQ(event["data"]["tick"]["mode"], "8");
    }
    if (name == "option_chain_delta") {
      // The price comes from the tick, while the option type and strike come from the catalog
      // record written before the start.
      EXPECT_EQ(event["data"]["price"], 101.5);
      EXPECT_EQ(event["data"]["option_type"], "CE");
      EXPECT_EQ(event["data"]["strike"], 23000.0);
    }
  }
  // The unpriced open-interest packet of the put publishes nothing.
  EXPECT_EQ(seen, (std::vector<std::string>{"market_data", "option_chain_delta", "oi_update"}));

  token_.cancel();
  // The arrow reaches the state pointer inside the holder, so the test lets go of the back end's
  // state before it waits for the server to end.
  kept->reset();
  auto ended = runtime_.block_on(rt::timeout(5s, run.join()));
  ASSERT_TRUE(ended);
  ASSERT_TRUE(*ended);
}

}  // namespace
}  // namespace quennovar_backend::adapters
