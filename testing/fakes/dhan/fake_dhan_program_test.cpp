// fake-dhan as a newcomer starts it: its first line is its address, the next lines point the
// program at it, the default account signs in through the login endpoint, and /_fake/status
// counts the login.
#include "foundation/src/crypto/crypto.h"
#include "foundation/src/json/json.h"
#include "foundation/src/net/http_client.h"
#include "foundation/src/net/url.h"
#include "foundation/src/runtime/runtime.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace net = foundation::net;

class FakeDhanProgram {
 public:
  FakeDhanProgram() {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    char* argv[] = {const_cast<char*>(HZ_FAKE_DHAN), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, HZ_FAKE_DHAN, &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = ::fdopen(out[0], "r");
  }
  ~FakeDhanProgram() {
    ::close(stdin_);  // the end of its input ends it
    int status = 0;
    ::waitpid(pid_, &status, 0);
    if (stdout_) std::fclose(stdout_);
  }
  std::string line() {
    char buffer[512];
    if (!std::fgets(buffer, sizeof buffer, stdout_)) return {};
    std::string text(buffer);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

 private:
  pid_t pid_ = 0;
  int stdin_ = -1;
  std::FILE* stdout_ = nullptr;
};

TEST(FakeDhanProgram, PrintsItsAddressAndTheExportsAndSignsInItsDefaultAccount) {
  FakeDhanProgram program;
  const std::string base = program.line();
  ASSERT_TRUE(base.starts_with("http://127.0.0.1:")) << base;
  EXPECT_EQ(program.line(), "export HALVEX_DHAN_LOGIN_URL=" + base + "/app/generateAccessToken");
  EXPECT_EQ(program.line(), "export HALVEX_DHAN_API_URL=" + base + "/v2");
  EXPECT_EQ(program.line(), "export HALVEX_DHAN_SCRIP_MASTER_URL=" + base +
                                "/api-data/api-scrip-master-detailed.csv");
  EXPECT_EQ(program.line(), "export HALVEX_DHAN_MARKET_FEED_URL=ws" + base.substr(4));
  EXPECT_EQ(program.line(), "export HALVEX_DHAN_ORDER_FEED_URL=ws://127.0.0.1:" +
                                base.substr(std::string_view("http://127.0.0.1:").size()) +
                                "/order-feed");

  foundation::runtime::Runtime runtime(1);
  auto client = net::HttpClient::create().value();
  auto key = foundation::crypto::base32_decode("GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ").value();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::string query = net::form_encode_pairs({{"dhanClientId", "1000000001"},
                                                    {"pin", "123456"},
                                                    {"totp", foundation::crypto::totp(key, now)}});
  auto login = runtime.block_on(
      client.send(net::HttpRequest::post(base + "/app/generateAccessToken?" + query)));
  ASSERT_TRUE(login.has_value()) << login.error().message;
  EXPECT_EQ(login->status, 200);
  auto reply = foundation::json::parse(login->body).value();
  EXPECT_EQ(reply.value("dhanClientId", ""), "1000000001");
  EXPECT_FALSE(reply.value("accessToken", "").empty());

  auto status = runtime.block_on(client.send(net::HttpRequest::get(base + "/_fake/status")));
  ASSERT_TRUE(status.has_value());
  auto seen = foundation::json::parse(status->body).value();
  EXPECT_EQ(seen["logins"], 1);
  EXPECT_EQ(seen["profile_checks"], 0);
  EXPECT_EQ(seen["order_feed_logins"], 0);

  // A seeded order fills in the account: the order book and the trade book say so (no order-feed
  // session is connected, so no alert goes out).
  const std::string token = reply.value("accessToken", "");
  const auto post = [&](const std::string& path, std::string body) {
    auto request = net::HttpRequest::post(base + path);
    request.body = std::move(body);
    return runtime.block_on(client.send(std::move(request))).value();
  };
  const auto seeded = post("/_fake/orders", R"({"quantity":4,"price":101.5})");
  ASSERT_EQ(seeded.status, 200);
  const std::string id = foundation::json::parse(seeded.body).value().value("order_id", "");
  ASSERT_FALSE(id.empty());
  const auto filled = post("/_fake/orders/" + id + "/fill", "{}");
  EXPECT_EQ(filled.status, 200);
  EXPECT_EQ(foundation::json::parse(filled.body).value()["alerts_sent"], 0);
  EXPECT_EQ(post("/_fake/orders/" + id + "/fill", "{}").status, 404);
  const auto read = [&](const std::string& path) {
    auto request = net::HttpRequest::get(base + "/v2" + path);
    request.headers.set("access-token", token);
    request.headers.set("client-id", "1000000001");
    return foundation::json::parse(runtime.block_on(client.send(std::move(request)))->body).value();
  };
  const auto orders = read("/orders");
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0]["orderStatus"], "TRADED");
  EXPECT_EQ(orders[0]["filledQty"], 4);
  EXPECT_EQ(read("/trades")[0]["tradedQuantity"], 4);
  EXPECT_EQ(read("/positions")[0]["netQty"], 4);
  EXPECT_EQ(read("/orders/" + id)["orderId"], id);
  EXPECT_EQ(post("/_fake/order_feed/drop", "").status, 200);
  EXPECT_EQ(post("/_fake/order_feed/refuse", R"({"seconds":1})").status, 200);
  seen = foundation::json::parse(
             runtime.block_on(client.send(net::HttpRequest::get(base + "/_fake/status")))->body)
             .value();
  EXPECT_EQ(seen["order_book_reads"], 2);
  EXPECT_EQ(seen["trade_reads"], 1);
  EXPECT_EQ(seen["position_reads"], 1);
}

}  // namespace
