// The Kotak back end started through its adapter: behind the front door's session gate, and its
// start failures as the front door receives them.
#include "quennovar-backend/src/adapters/kotak.h"

#include "foundation/src/json/json.h"
#include "foundation/src/net/http_client.h"
#include "quennovar-backend/src/api/local_server.h"
#include "testing/fakes/kotak/fake_kotak.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace quennovar_backend::adapters {
namespace {

namespace fs = std::filesystem;
namespace net = foundation::net;
namespace rt = foundation::runtime;
using namespace std::chrono_literals;

// Starts the Kotak adapter two ways over one temporary data folder and a fake broker. The first
// test runs it inside the whole local server and talks to it over HTTP; the second calls the
// broker start directly and reads the error it returns. Both ways use token_, which the first test
// cancels to stop the server and the second inspects to see that a failed start left it alone.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class KotakAdapterTest : public ::testing::Test {
 protected:
  // The process id and test name in the folder name keep parallel runs apart. The body runs after
  // every member is built, so kotak_ can already take its queued replies: three refusals, which
  // keep the back end from signing in on those attempts.
  KotakAdapterTest()
      : dir_(fs::temp_directory_path() /
             ("kotak-adapter-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (int i = 0; i < 3; ++i) {
      kotak_.enqueue_login(testing::fakes::FakeReply::json(R"({"message":"refused"})", 401));
    }
  }
  ~KotakAdapterTest() override { fs::remove_all(dir_); }

  revud_iri_diradad::KotakConfig config(std::uint16_t port = 0) {
    const auto& a = kotak_.account();
    auto c = revud_iri_diradad::desktop_kotak_config(a.consumer_key, a.mobile_number, a.ucc,
                                                     a.totp_secret, a.mpin, dir_, port);
    // Both addresses must point at the fake: one serves the sign-in, the other replaces the base
    // URL for the calls after it.
    c.login_base_url = kotak_.base_url();
    c.base_url_override = kotak_.base_url();
    return c;
  }

  std::expected<BrokerRuntime, std::string> start(revud_iri_diradad::KotakConfig c) {
    return runtime_.block_on(
        start_broker(make_kotak_adapter(std::move(c), nullptr), new_shutdown_handle(token_)));
  }

  rt::Runtime runtime_{3};
  fs::path dir_;
  testing::fakes::kotak::FakeKotak kotak_;
  rt::CancellationToken token_;
};

TEST_F(KotakAdapterTest, ServedOnlyBehindTheSessionGateAndStopsWithTheFrontDoor) {
  auto listener = net::Listener::bind(runtime_.executor(), "127.0.0.1", 0);
  ASSERT_TRUE(listener);
  const auto port = listener->port();
  auto adapter = make_kotak_adapter(config(port), nullptr);
  EXPECT_EQ(adapter->kind(), BrokerKind::Kotak);
  EXPECT_EQ(adapter->callback_port(), std::nullopt);
  auto run = rt::spawn(runtime_.executor(),
                       api::run_local_server(*listener, kToken, std::move(adapter), token_));

  auto client = net::HttpClient::create().value();
  auto get = [&](std::string path, bool with_token) {
    auto request = net::HttpRequest::get("http://127.0.0.1:" + std::to_string(port) + path);
    if (with_token) request.header("x-halvex-session", kToken);
    request.timeout = 5s;
    return runtime_.block_on(client.send(std::move(request)));
  };
  auto gated = get("/health", false);
  ASSERT_TRUE(gated) << gated.error().message;
  EXPECT_EQ(gated->status, 401);
  // A 401 that still carried the back end's own health reply would pass the status check alone.
  EXPECT_NE(gated->body, R"({"success":true})");
  auto health = get("/health", true);
  ASSERT_TRUE(health) << health.error().message;
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(foundation::json::parse(health->body).value(), (nlohmann::json{{"success", true}}));

  // The front door's stop waits for the Kotak shutdown task, which ends.
  token_.cancel();
  // Three results are nested here: the timeout, the join and the server's own outcome. The first
  // two are asserted because the next line dereferences them.
  auto ended = runtime_.block_on(rt::timeout(5s, run.join()));
  ASSERT_TRUE(ended);
  ASSERT_TRUE(*ended);
  EXPECT_TRUE(**ended);
}

TEST_F(KotakAdapterTest, StartFailuresReachTheFrontDoorAsTheirMessage) {
  // A regular file stands where a parent folder is needed, so creating the data folder fails
  // whatever the user's permissions.
  std::ofstream(dir_ / "file") << "x";
  auto c = config();
  c.data_dir = dir_ / "file" / "kotak";
  auto unwritable = start(c);
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error(), "failed to create data directory");

  c.data_dir = dir_ / "kotak";
  // A folder under the database's name lets the data folder step pass and makes the later storage
  // step fail.
  fs::create_directories(c.data_dir / "ticks.db");
  auto unopenable = start(c);
  ASSERT_FALSE(unopenable);
  EXPECT_EQ(unopenable.error(), "failed to open tick storage");
  // Nothing is left running: the front door's token was never cancelled by a shutdown.
  EXPECT_FALSE(token_.is_cancelled());
}

}  // namespace
}  // namespace quennovar_backend::adapters
