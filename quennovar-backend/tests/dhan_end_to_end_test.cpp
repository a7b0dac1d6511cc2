// A saved Dhan account behind the front door, against the fake Dhan over real sockets: the
// back end signs in by itself, the session and the market status show it, and the stop ends it.
#include "quennovar-backend/src/adapters/dhan.h"

#include "dhan-backend/src/lib/settings.h"
#include "foundation/src/json/json.h"
#include "foundation/src/net/http_client.h"
#include "quennovar-backend/src/api/local_server.h"
#include "quennovar-backend/tests/eventually.h"
#include "testing/fakes/dhan/fake_dhan.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

namespace quennovar_backend::adapters {
namespace {

namespace fs = std::filesystem;
namespace net = foundation::net;
namespace rt = foundation::runtime;
using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kToken = "d4a2d4a2d4a2d4a2d4a2d4a2d4a2d4a2d4a2d4a2d4a2d4a2d4a2d4a2d4a2d4a2";

using tests::eventually;

class DhanEndToEndTest : public ::testing::Test {
 protected:
  DhanEndToEndTest()
      : dir_(fs::temp_directory_path() /
             ("dhan-e2e-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~DhanEndToEndTest() override {
    cancel_.cancel();
    if (run_.valid()) (void)runtime_.block_on(rt::timeout(10s, run_.join()));
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void start() {
    auto listener = net::Listener::bind(runtime_.executor(), "127.0.0.1", 0);
    ASSERT_TRUE(listener);
    port_ = listener->port();
    const auto a = dhan_.account();
    auto s = dhan_backend::lib::dhan_config_from_credentials(a.client_id, a.pin, a.totp_secret,
                                                             dir_ / "dhan")
                 .value();
    s.login_url = dhan_.login_url();
    s.rest_base_url = dhan_.rest_base_url();
    s.scrip_master_url = dhan_.scrip_master_url();
    run_ = rt::spawn(runtime_.executor(), api::run_local_server(*listener, kToken,
                                                                make_dhan_adapter(std::move(s),
                                                                                  [this](bool ok) {
                                                                                    if (ok)
                                                                                      ++signed_in_;
                                                                                  }),
                                                                cancel_));
  }

  json get(std::string path) {
    auto request = net::HttpRequest::get("http://127.0.0.1:" + std::to_string(port_) + path);
    request.header("x-halvex-session", kToken);
    request.timeout = 5s;
    auto r = runtime_.block_on(client_.send(std::move(request)));
    if (!r) return nullptr;
    auto v = foundation::json::parse(r->body);
    return v ? *v : json();
  }

  fs::path dir_;
  testing::fakes::dhan::FakeDhan dhan_;
  rt::Runtime runtime_{3};
  net::HttpClient client_ = net::HttpClient::create().value();
  rt::CancellationToken cancel_;
  rt::JoinHandle<std::expected<void, std::string>> run_;
  std::uint16_t port_ = 0;
  std::atomic<int> signed_in_{0};
};

TEST_F(DhanEndToEndTest, TheBackEndSignsInByItselfAndTheStopEndsIt) {
  start();
  ASSERT_TRUE(
      eventually([&] { return get("/api/market/status").value("instrument_count", 0) > 0; }));
  const json session = get("/api/session");
  EXPECT_EQ(session["success"], true);
  EXPECT_EQ(session["broker"], "dhan");
  EXPECT_EQ(session["logged_in"], true);
  EXPECT_EQ(session["user_id"], dhan_.account().client_id);
  EXPECT_EQ(get("/api/market/status")["instrument_count"], 1000);
  EXPECT_GE(signed_in_.load(), 1);
  EXPECT_EQ(dhan_.logins(), 1u);

  cancel_.cancel();
  auto ended = runtime_.block_on(rt::timeout(10s, run_.join()));
  EXPECT_TRUE(ended.has_value()) << "the front door did not stop within its deadline";
}

}  // namespace
}  // namespace quennovar_backend::adapters
