#include "foundation/src/net/http_client.h"
#include "foundation/tests/net/test_support.h"
#include "testing/fakes/fake_server.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

namespace foundation::net {
namespace {

using namespace test;
using ::testing::fakes::FakeReply;
using ::testing::fakes::FakeServer;

class HttpClientTest : public ::testing::Test {
 protected:
  std::expected<HttpResponse, HttpError> fetch(const HttpClient& c, HttpRequest r) {
    return rt.block_on(c.send(std::move(r)));
  }
  runtime::Runtime rt{4};
  FakeServer fake;
};

TEST_F(HttpClientTest, StatusHeadersAndBodies) {
  fake.on("GET", "/json", FakeReply::json(R"({"status":"success"})"));
  fake.on("GET", "/csv", FakeReply::csv("a,b\n1,2\n", 201));
  fake.on("GET", "/html", FakeReply::html("<html>login</html>", 500));
  auto with_header = FakeReply::text("teapot", 418);
  with_header.headers.add("X-Request-Id", "r1");
  with_header.headers.add("Set-Cookie", "a=1");
  with_header.headers.add("Set-Cookie", "b=2");
  fake.on("GET", "/tea", with_header);
  auto c = direct_client();
  struct Case {
    std::string path;
    int status;
    std::string type, body;
  } cases[] = {
      {"/json", 200, "application/json", R"({"status":"success"})"},
      {"/csv", 201, "text/csv", "a,b\n1,2\n"},
      {"/html", 500, "text/html; charset=utf-8", "<html>login</html>"},
      {"/tea", 418, "text/plain; charset=utf-8", "teapot"},
      {"/missing", 404, "", ""},
  };
  for (const auto& k : cases) {
    auto r = fetch(c, HttpRequest::get(fake.base_url() + k.path + "?q=1"));
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, k.status) << k.path;
    EXPECT_EQ(r->headers.get("Content-Type").value_or(""), k.type) << k.path;
    EXPECT_EQ(r->body, k.body) << k.path;
    EXPECT_EQ(r->url, fake.base_url() + k.path + "?q=1");
  }
  auto tea = fetch(c, HttpRequest::get(fake.base_url() + "/tea"));
  EXPECT_EQ(tea->headers.get("x-request-id"), "r1");
  EXPECT_EQ(tea->headers.get_all("set-cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
}

TEST_F(HttpClientTest, SendsMethodsHeadersAndBodiesAsGiven) {
  fake.on("POST", "/session/token", FakeReply::json("{}"));
  fake.on("PUT", "/orders/regular/1", FakeReply::json("{}"));
  fake.on("DELETE", "/orders/regular/1", FakeReply::json("{}"));
  auto c = direct_client();
  auto form = HttpRequest::post(fake.base_url() + "/session/token")
                  .form({{"api_key", "k 1"}, {"request_token", "r&t"}, {"checksum", "c=="}});
  form.header("X-Kite-Version", "3");
  ASSERT_TRUE(fetch(c, form).has_value());
  auto put = HttpRequest::get(fake.base_url() + "/orders/regular/1");
  put.method = "PUT";
  put.form({{"quantity", "75"}, {"price", "10.5"}});
  ASSERT_TRUE(fetch(c, put).has_value());
  auto del = HttpRequest::get(fake.base_url() + "/orders/regular/1");
  del.method = "DELETE";
  ASSERT_TRUE(fetch(c, del).has_value());
  auto json = HttpRequest::post(fake.base_url() + "/session/token")
                  .json(nlohmann::json::parse(R"({"b":1,"a":[2]})"));
  ASSERT_TRUE(fetch(c, json).has_value());

  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, "api_key=k+1&request_token=r%26t&checksum=c%3D%3D");
  EXPECT_EQ(reqs[0].headers.get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0].headers.get("X-Kite-Version"), "3");
  EXPECT_FALSE(reqs[0].headers.contains("Expect"));
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].body, "quantity=75&price=10.5");
  EXPECT_EQ(reqs[2].method, "DELETE");
  EXPECT_TRUE(reqs[2].body.empty());
  EXPECT_FALSE(reqs[2].headers.contains("Content-Type"));
  EXPECT_EQ(reqs[3].body, R"({"a":[2],"b":1})");  // foundation/json's member order
  EXPECT_EQ(reqs[3].headers.get("Content-Type"), "application/json");
}

TEST_F(HttpClientTest, DeadlineCoversASlowBody) {
  FakeReply slow = FakeReply::text(std::string(2000, 's'));
  slow.chunk_bytes = 10;
  slow.chunk_interval = 50ms;  // the whole body would take 10 s
  fake.on("GET", "/slow", slow);
  HttpClientOptions o;
  o.timeout = 400ms;
  auto c = direct_client(o);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = fetch(c, HttpRequest::get(fake.base_url() + "/slow"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HttpError::Kind::Timeout);
  EXPECT_GE(seconds_since(t0), 0.35);
  EXPECT_LT(seconds_since(t0), 2.0);

  // A per-call deadline overrides the client's, and a stalled server times out the same way.
  fake.on("GET", "/stall", FakeReply{.stall = true});
  auto stalled = HttpRequest::get(fake.base_url() + "/stall");
  stalled.timeout = 150ms;
  auto s = fetch(c, stalled);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind, HttpError::Kind::Timeout);
}

TEST_F(HttpClientTest, CancellationStopsATransferMidBody) {
  FakeReply slow = FakeReply::text(std::string(2000, 's'));
  slow.chunk_bytes = 10;
  slow.chunk_interval = 50ms;
  fake.on("GET", "/slow", slow);
  auto c = direct_client();

  // By the call's token, fired while the body is arriving.
  runtime::CancellationToken token;
  auto req = HttpRequest::get(fake.base_url() + "/slow");
  req.cancel = token;
  auto call = runtime::spawn(rt.executor(), c.send(req));
  ASSERT_TRUE(fake.wait_for_requests(1, 2s));
  std::this_thread::sleep_for(150ms);
  const auto t0 = std::chrono::steady_clock::now();
  token.cancel();
  auto r = rt.block_on(call.join());
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().kind, HttpError::Kind::Cancelled);
  EXPECT_LT(seconds_since(t0), 0.5);

  // By losing a race: the await is cancelled and the transfer with it. The call's own result,
  // Cancelled, comes back from the race rather than being dropped for the timer's nothing.
  const auto t1 = std::chrono::steady_clock::now();
  auto raced = rt.block_on(
      runtime::race(c.send(HttpRequest::get(fake.base_url() + "/slow")), runtime::sleep(150ms)));
  ASSERT_EQ(raced.index(), 0u);
  ASSERT_FALSE(std::get<0>(raced).has_value());
  EXPECT_EQ(std::get<0>(raced).error().kind, HttpError::Kind::Cancelled);
  EXPECT_LT(seconds_since(t1), 1.0);

  // The client is still usable afterwards.
  fake.on("GET", "/ok", FakeReply::text("ok"));
  EXPECT_EQ(fetch(c, HttpRequest::get(fake.base_url() + "/ok"))->body, "ok");
}

// The runtime a call awaits in may be destroyed while its transfer runs: the transfer is ended at
// once and its completion never reaches the destroyed runtime; the client goes on.
TEST_F(HttpClientTest, ARuntimeDestroyedWithATransferInFlightEndsIt) {
  FakeReply slow = FakeReply::text(std::string(2000, 's'));
  slow.chunk_bytes = 10;
  slow.chunk_interval = 200ms;
  fake.on("GET", "/slow", slow);
  auto c = direct_client();
  const auto t0 = std::chrono::steady_clock::now();
  {
    runtime::Runtime doomed(2);
    auto call =
        runtime::spawn(doomed.executor(), c.send(HttpRequest::get(fake.base_url() + "/slow")));
    ASSERT_TRUE(fake.wait_for_requests(1, 2s));
  }
  EXPECT_LT(seconds_since(t0), 2.0);
  fake.on("GET", "/ok", FakeReply::text("ok"));
  EXPECT_EQ(fetch(c, HttpRequest::get(fake.base_url() + "/ok"))->body, "ok");
}

TEST_F(HttpClientTest, ReusesConnectionsAndRunsCallsConcurrently) {
  fake.on("GET", "/a", FakeReply::text("a"));
  FakeReply delayed = FakeReply::text("d");
  delayed.delay = 300ms;
  fake.on("GET", "/d", delayed);
  auto c = direct_client();
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(fetch(c, HttpRequest::get(fake.base_url() + "/a"))->body, "a");
  EXPECT_EQ(fake.connections_accepted(), 1u);

  // Eight slow calls at once finish together, not one after another.
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<runtime::JoinHandle<std::expected<HttpResponse, HttpError>>> calls;
  for (int i = 0; i < 8; ++i)
    calls.push_back(
        runtime::spawn(rt.executor(), c.send(HttpRequest::get(fake.base_url() + "/d"))));
  for (auto& h : calls) {
    auto r = rt.block_on(h.join());
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ((*r)->body, "d");
  }
  EXPECT_LT(seconds_since(t0), 1.5);
}

TEST_F(HttpClientTest, DecodesCompressedReplies) {
  static const char gz[] =
      "\x1f\x8b\x08\x00\x35\x9b\x21\x6b\x02\xff\x4b\xce\xcf\x2d\x28\x4a\x2d\x2e\x4e\x4d\x51\xc8"
      "\x48\xcd\xc9\xc9\x57\x48\x1e\x15\xa0\x54\x00\x00\xad\x7b\x1b\xcf\x54\x01\x00\x00";
  FakeReply r = FakeReply::text(std::string(gz, sizeof gz - 1));
  r.headers.add("Content-Encoding", "gzip");
  fake.on("GET", "/gz", r);
  auto c = direct_client();
  auto res = fetch(c, HttpRequest::get(fake.base_url() + "/gz"));
  ASSERT_TRUE(res.has_value()) << res.error().message;
  std::string expected;
  for (int i = 0; i < 20; ++i) expected += "compressed hello ";
  EXPECT_EQ(res->body, expected);
  EXPECT_TRUE(fake.requests()[0].headers.get("Accept-Encoding")->find("gzip") !=
              std::string_view::npos);
}

TEST_F(HttpClientTest, ProxyFromTheEnvironmentUnlessTurnedOff) {
  FakeServer proxy;
  proxy.on("GET", "http://127.0.0.1:" + std::to_string(fake.port()) + "/p",
           FakeReply::text("via proxy"));
  fake.on("GET", "/p", FakeReply::text("direct"));
  ::setenv("http_proxy", proxy.base_url().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  auto env = HttpClient::create({});
  ASSERT_TRUE(env.has_value());
  auto via = fetch(*env, HttpRequest::get(fake.base_url() + "/p"));
  auto direct = fetch(direct_client(), HttpRequest::get(fake.base_url() + "/p"));
  ::unsetenv("http_proxy");
  ASSERT_TRUE(via.has_value()) << via.error().message;
  EXPECT_EQ(via->body, "via proxy");
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(direct->body, "direct");
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST_F(HttpClientTest, FailuresAreTold) {
  fake.on("GET", "/drop", FakeReply{.drop = true});
  auto cut = FakeReply::text(std::string(1000, 'c'));
  cut.drop_after_bytes = 100;
  fake.on("GET", "/cut", cut);
  fake.on("GET", "/big", FakeReply::text(std::string(5000, 'b')));
  // Announced past the limit and cut after 100 bytes: refused for its size at its first bytes.
  FakeReply announced = FakeReply::text(std::string(5000, 'a'));
  announced.drop_after_bytes = 100;
  fake.on("GET", "/announced", announced);
  fake.on("GET", "/from", [&] {
    auto r = FakeReply::status_only(302);
    r.headers.add("Location", "/to");
    return r;
  }());
  fake.on("GET", "/to", FakeReply::text("arrived"));
  HttpClientOptions o;
  o.max_response_bytes = 4096;
  auto c = direct_client(o);
  // `not_sent`: whether the error proves that nothing of the request was written; `status`: the
  // reply's, when its status line had come.
  struct Case {
    std::string url;
    HttpError::Kind kind;
    bool not_sent;
    int status;
  } cases[] = {
      {fake.base_url() + "/drop", HttpError::Kind::Other, false, 0},
      {fake.base_url() + "/cut", HttpError::Kind::Other, false, 200},
      {fake.base_url() + "/big", HttpError::Kind::TooLarge, false, 200},
      {fake.base_url() + "/announced", HttpError::Kind::TooLarge, false, 200},
      {"http://127.0.0.1:1/", HttpError::Kind::Connect, true, 0},
      {"ftp://127.0.0.1/", HttpError::Kind::InvalidRequest, true, 0},
      {"not a url", HttpError::Kind::InvalidRequest, true, 0},
  };
  for (const auto& k : cases) {
    auto r = fetch(c, HttpRequest::get(k.url));
    ASSERT_FALSE(r.has_value()) << k.url;
    EXPECT_EQ(r.error().kind, k.kind) << k.url << ": " << r.error().message;
    EXPECT_EQ(r.error().not_sent, k.not_sent) << k.url << ": " << r.error().message;
    EXPECT_EQ(r.error().status, k.status) << k.url << ": " << r.error().message;
    EXPECT_FALSE(r.error().message.empty());
  }
  // A header that would change the request is refused before anything is sent.
  const auto before = fake.requests().size();
  auto bad = fetch(
      c, HttpRequest::get(fake.base_url() + "/to").header("Authorization", "token a\r\nX: y"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, HttpError::Kind::InvalidRequest);
  EXPECT_TRUE(bad.error().not_sent);
  EXPECT_EQ(fake.requests().size(), before);

  // Redirects are followed only when asked.
  EXPECT_EQ(fetch(c, HttpRequest::get(fake.base_url() + "/from"))->status, 302);
  HttpClientOptions follow;
  follow.follow_redirects = true;
  auto f = fetch(direct_client(follow), HttpRequest::get(fake.base_url() + "/from"));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->body, "arrived");
  EXPECT_EQ(f->url, fake.base_url() + "/to");
}

// A body whose length is announced is held in one reservation of that length, up to the
// client's limit, even past the cap used when there is none: never regrown into a second copy.
TEST_F(HttpClientTest, AnAnnouncedBodyIsReservedOnceUpToTheLimit) {
  const std::size_t size = (std::size_t{64} << 20) + 1;
  fake.on("GET", "/large", FakeReply::text(std::string(size, 'c')));
  HttpClientOptions o;
  o.max_response_bytes = 100'000'000;
  auto r = fetch(direct_client(o), HttpRequest::get(fake.base_url() + "/large"));
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->body.size(), size);
  EXPECT_EQ(r->body.capacity(), size);
}

TEST_F(HttpClientTest, QueuedRepliesComeFirst) {
  fake.on("GET", "/seq", FakeReply::text("steady"));
  fake.enqueue("GET", "/seq", FakeReply::status_only(500));
  fake.enqueue("GET", "/seq", FakeReply::status_only(503));
  auto c = direct_client();
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i)
    statuses.push_back(fetch(c, HttpRequest::get(fake.base_url() + "/seq"))->status);
  EXPECT_EQ(statuses, (std::vector<int>{500, 503, 200, 200}));
}

// The server reads the request and closes the connection without a word. On a reused connection
// libcurl takes that for a stale connection and sends the request again on a new one; a call
// with a fresh connection, or one sent at most once, is sent once and fails.
TEST_F(HttpClientTest, AFreshOrAtMostOnceCallIsNeverSentTwice) {
  enum class Mode { Pooled, Fresh, AtMostOnce };
  struct Case {
    std::string name;
    Mode mode;
    std::size_t posts;
    bool answered;
    std::size_t new_connections;  // opened for the POST
  };
  // At most once: libcurl still opens the connection for its resend, and nothing is written
  // on it.
  const std::vector<Case> cases = {
      {"a pooled connection resends", Mode::Pooled, 2, true, 1},
      {"a fresh connection sends once", Mode::Fresh, 1, false, 1},
      {"at most once on the pooled connection sends once", Mode::AtMostOnce, 1, false, 1},
  };
  fake.on("GET", "/warm", FakeReply::text("warm"));
  fake.on("POST", "/orders/regular", FakeReply::json(R"({"order_id":"1"})"));
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = direct_client();
    ASSERT_TRUE(fetch(c, HttpRequest::get(fake.base_url() + "/warm")).has_value());
    const auto accepted = fake.connections_accepted();
    const auto before = fake.requests().size();
    FakeReply dropped;
    dropped.drop = true;
    fake.enqueue("POST", "/orders/regular", dropped);
    auto post = HttpRequest::post(fake.base_url() + "/orders/regular").form({{"quantity", "1"}});
    post.fresh_connection = k.mode == Mode::Fresh;
    post.send_at_most_once = k.mode == Mode::AtMostOnce;
    auto r = fetch(c, std::move(post));
    EXPECT_EQ(fake.requests().size() - before, k.posts);
    EXPECT_EQ(r.has_value(), k.answered);
    // A connection on which nothing was written may be counted a moment after the call failed:
    // the server accepts it on its own thread.
    for (int i = 0; i < 100 && fake.connections_accepted() < accepted + k.new_connections; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(fake.connections_accepted(), accepted + k.new_connections);
    if (k.mode == Mode::AtMostOnce) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, HttpError::Kind::Other);
      EXPECT_EQ(r.error().message,
                "connection lost after the request was sent; it was not sent again");
      EXPECT_FALSE(r.error().not_sent);
    }
    if (k.mode == Mode::Fresh) {
      // Its own connection, not put back: the next call goes on the pooled one again.
      ASSERT_TRUE(fetch(c, HttpRequest::get(fake.base_url() + "/warm")).has_value());
      EXPECT_EQ(fake.connections_accepted(), accepted + 1);
    }
  }
}

TEST_F(HttpClientTest, AtMostOnceCallsKeepTheirConnectionsAlive) {
  FakeReply slow = FakeReply::json(R"({"order_id":"1"})");
  slow.delay = 100ms;
  fake.on("POST", "/orders", slow);
  HttpClientOptions o;
  o.max_cached_connections = 16;
  o.follow_redirects = true;
  auto c = direct_client(o);
  auto order = [&] {
    auto post = HttpRequest::post(fake.base_url() + "/orders").form({{"quantity", "1"}});
    post.send_at_most_once = true;
    return post;
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(fetch(c, order()).has_value());
  EXPECT_EQ(fake.connections_accepted(), 1u);

  // Two bursts of ten at once: the second finds the first's connections open.
  for (int round = 0; round < 2; ++round) {
    std::vector<runtime::JoinHandle<std::expected<HttpResponse, HttpError>>> calls;
    for (int i = 0; i < 10; ++i) calls.push_back(runtime::spawn(rt.executor(), c.send(order())));
    for (auto& h : calls) {
      auto r = rt.block_on(h.join());
      ASSERT_TRUE(r.has_value() && r->has_value());
    }
  }
  EXPECT_EQ(fake.connections_accepted(), 10u);
  EXPECT_EQ(fake.requests().size(), 23u);

  // A connection the server closed while it sat in the pool is not taken: the call goes out
  // once, on a new connection.
  auto closing = FakeReply::json(R"({"order_id":"2"})");
  closing.drop_after_bytes = closing.body.size();
  fake.enqueue("POST", "/orders", closing);
  auto single = direct_client();
  ASSERT_TRUE(fetch(single, order()).has_value());
  std::this_thread::sleep_for(50ms);
  auto after = fetch(single, order());
  ASSERT_TRUE(after.has_value()) << after.error().message;
  EXPECT_EQ(fake.requests().size(), 25u);
  EXPECT_EQ(fake.connections_accepted(), 12u);

  // Redirects are not followed, even by a client that follows them.
  fake.on("POST", "/moved", [&] {
    auto r = FakeReply::status_only(307);
    r.headers.add("Location", "/orders");
    return r;
  }());
  auto moved = HttpRequest::post(fake.base_url() + "/moved").form({{"quantity", "1"}});
  moved.send_at_most_once = true;
  auto r = fetch(c, std::move(moved));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 307);
  EXPECT_EQ(fake.requests().size(), 26u);
}

}  // namespace
}  // namespace foundation::net
