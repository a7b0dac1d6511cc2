/*
 * Runs the HTTP server on real loopback sockets and checks what a client receives: connection
 * reuse, size limits, framing, failures and shutdown. Requests go out either through fetch(),
 * which uses HttpClient on the fixture's runtime, or through raw_exchange(), which writes bytes by
 * hand and reads until the server closes. The tests before the concurrency one wrap their router
 * in ServerUnderTest. The later ones run serve() on their own Listener and have to cancel the stop
 * token and then join the task, since the serving task ends only after the stop.
 */
#include "foundation/src/net/router.h"
#include "foundation/tests/net/test_support.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <set>
#include <thread>

namespace foundation::net {
namespace {

using namespace test;
namespace asio = boost::asio;

class ServerTest : public ::testing::Test {
 protected:
  // Blocks until the exchange is over. An HTTP status such as 404 or 500 arrives as a value; the
  // error side is for exchanges that yield no response, such as a connection closed without an
  // answer.
  std::expected<HttpResponse, HttpError> fetch(const HttpClient& c, HttpRequest r) {
    return rt.block_on(c.send(std::move(r)));
  }

  // One raw exchange: sends `bytes` on a fresh connection and reads until the server closes.
  std::string raw_exchange(std::uint16_t port, const std::string& bytes) {
    // The socket is used only with blocking calls, so this io_context is never run and the
    // exchange does not depend on the runtime under test.
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(s, asio::buffer(bytes));
    std::string out;
    boost::system::error_code ec;
    // Reading to the end always finishes with an error code, normally end of file, so the overload
    // that throws would fail on every good exchange. The request must lead the server to close, by
    // Connection: close, HTTP/1.0 or a refusal; otherwise this waits until the server drops the
    // idle connection.
    asio::read(s, asio::dynamic_buffer(out), ec);
    return out;
  }

  runtime::Runtime rt{4};
};

TEST_F(ServerTest, ServesRequestsOnOneKeptAliveConnection) {
  std::mutex mu;
  // A peer is an address with its port, so a second client connection would add a second entry to
  // the set.
  std::set<std::string> peers;
  Router r;
  r.get("/hello/:name", [&](Request req) -> Task<Response> {
    {
      std::lock_guard lk(mu);
      peers.insert(req.peer);
    }
    // The parameter can be dereferenced unchecked because the handler runs only when the pattern,
    // which contains :name, has matched.
    auto res = Response::text(200, "hi " + std::string(*req.param("name")));
    // Sends back the method the handler saw, which shows below that a HEAD request served by the
    // GET route still arrives as HEAD.
    res.headers.add("X-Method", req.method);
    co_return res;
  });
  r.post("/echo", [](Request req) -> Task<Response> {
    co_return Response::text(201,
                             std::string(req.headers.get("X-Tag").value_or("")) + ":" + req.body);
  });
  // Declared after the mutex and the set that its handler refers to, so it is destroyed before
  // them.
  ServerUnderTest server(rt, r.handler());
  auto client = direct_client();
  for (int i = 0; i < 3; ++i) {
    auto res = fetch(client, HttpRequest::get(server.url("/hello/ann")));
    ASSERT_TRUE(res.has_value()) << res.error().message;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "hi ann");
    EXPECT_EQ(res->headers.get("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res->headers.get("Content-Length"), "6");
  }
  EXPECT_EQ(peers.size(), 1u);  // the same client socket each time
  EXPECT_TRUE(peers.begin()->starts_with("127.0.0.1:"));

  // The request is built in a lambda called on the spot, so that its method can be changed to HEAD
  // before it is sent.
  auto head = fetch(client, [&] {
    auto q = HttpRequest::get(server.url("/hello/bo"));
    q.method = "HEAD";
    return q;
  }());
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
  // A HEAD reply announces the length that GET would have sent, here 5 for "hi bo", although no
  // body follows.
  EXPECT_EQ(head->headers.get("Content-Length"), "5");
  EXPECT_EQ(head->headers.get("X-Method"), "HEAD");

  auto post =
      fetch(client, HttpRequest::post(server.url("/echo")).header("X-Tag", "t").json_text("{}"));
  ASSERT_TRUE(post.has_value());
  EXPECT_EQ(post->status, 201);
  EXPECT_EQ(post->body, "t:{}");
  EXPECT_EQ(fetch(client, HttpRequest::get(server.url("/nope")))->status, 404);
}

TEST_F(ServerTest, HandlesPipelinedRequestsInOrder) {
  Router r;
  r.get("/n/:i", [](Request req) -> Task<Response> {
    co_return Response::text(200, std::string(*req.param("i")));
  });
  ServerUnderTest server(rt, r.handler());
  // All three requests go out in one write, so the server finds the later ones already waiting
  // behind the first. Only the last asks to close, which is what ends the read.
  auto out = raw_exchange(server.port(),
                          "GET /n/1 HTTP/1.1\r\nHost: x\r\n\r\n"
                          "GET /n/2 HTTP/1.1\r\nHost: x\r\n\r\n"
                          "GET /n/3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // Searching for the blank line together with the digit finds the start of each body, so a digit
  // inside a header can't match by accident.
  auto p1 = out.find("\r\n\r\n1"), p2 = out.find("\r\n\r\n2"), p3 = out.find("\r\n\r\n3");
  ASSERT_NE(p1, std::string::npos) << out;
  ASSERT_NE(p2, std::string::npos) << out;
  ASSERT_NE(p3, std::string::npos) << out;
  EXPECT_LT(p1, p2);
  EXPECT_LT(p2, p3);
}

TEST_F(ServerTest, BodyAndHeaderLimits) {
  Router r;
  // The handler returns the size it received, so an admitted body is seen to arrive whole. The
  // payload of repeated 'x' is not JSON, which doesn't matter as nothing parses it.
  auto size = [](Request req) -> Task<Response> {
    co_return Response::text(200, std::to_string(req.body.size()));
  };
  r.post("/orders", size).post("/other", size);
  ServerOptions o;
  o.body.max_bytes = 64;
  o.max_header_bytes = 1024;
  // The order route has a tighter cap with its own refusal.
  o.body_limit = [](const Request& head) -> std::optional<BodyLimit> {
    if (head.path() != "/orders") return std::nullopt;
    return BodyLimit{16, Response::text(400, "The order request is too large.")};
  };
  ServerUnderTest server(rt, r.handler(), o);
  auto client = direct_client();
  // The limits are inclusive: 16 and 64 bytes pass, and one byte more is refused.
  struct Case {
    std::string path;
    std::size_t bytes;
    int status;
    std::string body;
  } cases[] = {
      {"/orders", 16, 200, "16"},
      {"/orders", 17, 400, "The order request is too large."},
      {"/other", 64, 200, "64"},
      {"/other", 65, 413, "Request body is too large"},
  };
  for (const auto& c : cases) {
    auto res =
        fetch(client, HttpRequest::post(server.url(c.path)).json_text(std::string(c.bytes, 'x')));
    ASSERT_TRUE(res.has_value()) << res.error().message;
    EXPECT_EQ(res->status, c.status) << c.path << " " << c.bytes;
    EXPECT_EQ(res->body, c.body);
  }
  // A chunked body is held to the same limit while it is read.
  auto chunked =
      raw_exchange(server.port(),
                   "POST /orders HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "a\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n");
  // Each chunk size is hexadecimal, so "a" means 10 bytes, and the second chunk brings the total
  // to 20, over the cap of 16. No Content-Length announces this, so the refusal can only come
  // while reading. The request does not ask to close, so the read ending also relies on the server
  // closing after the refusal.
  EXPECT_TRUE(chunked.starts_with("HTTP/1.1 400")) << chunked;
  EXPECT_NE(chunked.find("The order request is too large."), std::string::npos);

  // The single 2000-byte value exceeds the 1024 bytes allowed for headers.
  auto big_header =
      fetch(client, HttpRequest::get(server.url("/other")).header("X-Big", std::string(2000, 'h')));
  ASSERT_TRUE(big_header.has_value());
  EXPECT_EQ(big_header->status, 431);
}

TEST_F(ServerTest, AnswersContinueBeforeAnAdmittedBody) {
  Router r;
  r.post("/up", [](Request req) -> Task<Response> { co_return Response::text(200, req.body); });
  ServerUnderTest server(rt, r.handler());
  // The body is sent along with the head instead of waiting for the interim reply, and the server
  // must still write that reply first.
  auto out = raw_exchange(server.port(),
                          "POST /up HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                          "Content-Length: 3\r\nConnection: close\r\n\r\nabc");
  // The interim response is a bare status line and a blank line, followed at once by the final
  // response on the same connection.
  EXPECT_TRUE(out.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK")) << out;
  EXPECT_TRUE(out.ends_with("abc"));
}

TEST_F(ServerTest, HandlerFailureIsA500AndTheServerGoesOn) {
  Router r;
  r.get("/boom", [](Request) -> Task<Response> {
    // The co_return after the throw is never reached, but it makes the lambda a coroutine. The
    // exception is thus raised while the task runs and not when the handler is called.
    throw std::runtime_error("boom");
    co_return Response::empty(200);
  });
  r.get("/ok", [](Request) -> Task<Response> { co_return Response::text(200, "ok"); });
  ServerUnderTest server(rt, r.handler());
  auto client = direct_client();
  EXPECT_EQ(fetch(client, HttpRequest::get(server.url("/boom")))->status, 500);
  // A second request through the same client shows that the exception ended one request and not
  // the server.
  EXPECT_EQ(fetch(client, HttpRequest::get(server.url("/ok")))->body, "ok");
  // Twelve characters cover the version and the status code, "HTTP/1.1 400", and leave out the
  // reason phrase.
  EXPECT_EQ(raw_exchange(server.port(), "NOT HTTP\r\n\r\n").substr(0, 12), "HTTP/1.1 400");
}

TEST_F(ServerTest, DropsHeaderFieldsThatWouldSplitTheResponse) {
  Router r;
  r.get("/h", [](Request) -> Task<Response> {
    auto res = Response::text(200, "x");
    // Written as it stands, the line break in this value would start a new header line, and the
    // client would see a cookie the handler never set as a field.
    res.headers.add("X-Evil", "a\r\nSet-Cookie: s=1");
    // The length comes from the body, one byte here, so a value set by the handler must not reach
    // the wire. A second, conflicting length would leave the client unsure where the body ends.
    res.headers.add("Content-Length", "999");
    res.headers.add("X-Good", "yes");
    co_return res;
  });
  ServerUnderTest server(rt, r.handler());
  auto raw = raw_exchange(server.port(), "GET /h HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(raw.find("Set-Cookie"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("999"), std::string::npos) << raw;
  EXPECT_NE(raw.find("X-Good: yes"), std::string::npos) << raw;
  EXPECT_NE(raw.find("Content-Length: 1"), std::string::npos) << raw;
}

// The response head as written on the wire: status line, the framing of each kind of reply and
// the persistence each protocol version implies.
TEST_F(ServerTest, FramesEachKindOfReply) {
  Router r;
  r.get("/ok", [](Request) -> Task<Response> {
    auto res = Response::text(200, "hello");
    // set replaces the type that Response::text put there, so the expected replies for /ok carry
    // no charset.
    res.headers.set("Content-Type", "text/plain");
    co_return res;
  });
  r.get("/missing", [](Request) -> Task<Response> { co_return Response::text(404, "no"); });
  r.get("/empty", [](Request) -> Task<Response> { co_return Response::text(200, ""); });
  // Statuses 204 and 304 never have a body. These handlers supply one on purpose, to show that
  // neither the text nor a Content-Length is written.
  r.get("/none", [](Request) -> Task<Response> { co_return Response::text(204, "dropped"); });
  r.get("/same", [](Request) -> Task<Response> { co_return Response::text(304, "dropped"); });
  r.get("/bye", [](Request) -> Task<Response> {
    auto res = Response::text(200, "x");
    res.headers.add("Connection", "close");
    co_return res;
  });
  ServerUnderTest server(rt, r.handler());
  // Replies are compared byte for byte, so the table also pins the order of the fields: the
  // handler's own first, then Connection, then Content-Length. Any header the server adds in
  // future will have to be added to the rows.
  struct Case {
    std::string request;
    std::string reply;  // everything the server sends before it closes
  };
  // HTTP/1.1 stays open by default and so states when it will close, while HTTP/1.0 closes by
  // default and states when it stays open. In the last row the first request keeps the connection
  // and the second, without that header, ends it.
  const Case cases[] = {
      {"GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n"
       "Content-Length: 5\r\n\r\nhello"},
      {"HEAD /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n"
       "Content-Length: 5\r\n\r\n"},
      {"GET /missing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\nContent-Length: 2\r\n\r\nno"},
      {"GET /empty HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\nContent-Length: 0\r\n\r\n"},
      {"GET /none HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n"},
      {"GET /same HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 304 Not Modified\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n"},
      // The handler's own Connection field is never copied; asking to close is honoured.
      {"GET /bye HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\nContent-Length: 1\r\n\r\nx"},
      // HTTP/1.0 closes unless asked to keep alive.
      {"GET /ok HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello"},
      {"GET /ok HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /ok HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nConnection: keep-alive\r\n"
       "Content-Length: 5\r\n\r\nhello"
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello"},
  };
  for (const auto& c : cases) {
    // The steady clock is not moved by changes to the system time, so the bound below measures
    // real waiting.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(raw_exchange(server.port(), c.request), c.reply) << c.request;
    // The server closes once it has said so, without waiting for the idle timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.request;
  }
}

TEST_F(ServerTest, StopLetsInFlightRequestsFinish) {
  // Set on a runtime thread and polled by the test thread, so it has to be atomic. It tells the
  // test that the request is inside the handler before the stop is fired.
  std::atomic<bool> started{false};
  Router r;
  r.get("/slow", [&](Request) -> Task<Response> {
    started = true;
    // Suspends without holding a thread and leaves time for the stop to arrive while the request
    // is still in flight.
    co_await runtime::sleep(300ms);
    co_return Response::text(200, "done");
  });
  ServerOptions o;
  o.shutdown_grace = 5s;
  ServerUnderTest server(rt, r.handler(), o);
  auto client = direct_client();
  auto idle = direct_client();  // leaves an idle keep-alive connection behind
  ASSERT_EQ(fetch(idle, HttpRequest::get(server.url("/x")))->status, 404);

  // The request runs as a task of its own, since fetch() would block the test thread, which still
  // has to fire the stop.
  auto call = runtime::spawn(rt.executor(), client.send(HttpRequest::get(server.url("/slow"))));
  while (!started) std::this_thread::sleep_for(1ms);
  const auto t0 = std::chrono::steady_clock::now();
  // Only signals the stop. Waiting for the server to finish is left to stop() below, so the answer
  // can be collected in between.
  server.fire_stop();
  auto res = rt.block_on(call.join());
  ASSERT_TRUE(res.has_value());
  // There are two layers of result: the outer one tells whether the task itself completed, the
  // inner one whether the HTTP exchange succeeded.
  ASSERT_TRUE(res->has_value()) << (*res).error().message;
  EXPECT_EQ((*res)->body, "done");
  // The client's request did not ask to close, so this header shows that the server announces its
  // shutdown in the replies it still sends.
  EXPECT_EQ((*res)->headers.get("Connection"), "close");
  server.stop();
  // The idle connection did not hold the stop for the grace period.
  EXPECT_LT(seconds_since(t0), 2.0);
}

TEST_F(ServerTest, StopAbortsWhatOutlivesTheGrace) {
  std::atomic<bool> started{false}, finished{false};
  Router r;
  r.get("/stuck", [&](Request) -> Task<Response> {
    started = true;
    // Far longer than the grace of 200 ms, so the handler can't finish by itself before the server
    // gives up on it.
    co_await runtime::sleep(30s);
    finished = true;
    co_return Response::empty(200);
  });
  ServerOptions o;
  o.shutdown_grace = 200ms;
  ServerUnderTest server(rt, r.handler(), o);
  auto client = direct_client();
  auto call = runtime::spawn(rt.executor(), client.send(HttpRequest::get(server.url("/stuck"))));
  while (!started) std::this_thread::sleep_for(1ms);
  const auto t0 = std::chrono::steady_clock::now();
  // Returns once the server is down, so the time taken includes the whole grace period.
  server.stop();
  const double took = seconds_since(t0);
  // The lower bound shows that the grace was granted and not skipped. It sits a little under 0.2
  // seconds to allow for timer slack.
  EXPECT_GE(took, 0.15);
  EXPECT_LT(took, 2.0);
  auto res = rt.block_on(call.join());
  ASSERT_TRUE(res.has_value());
  EXPECT_FALSE(res->has_value());  // the connection was closed without an answer
  EXPECT_FALSE(finished);
}

// A request on an idle keep-alive connection, sent after the stop began, is answered (with
// `Connection: close`) instead of being lost to a reset.
TEST_F(ServerTest, RequestOnAnIdleConnectionDuringTheStopIsAnswered) {
  Router r;
  r.get("/n", [](Request) -> Task<Response> { co_return Response::text(200, "still here"); });
  // The outcome depends on how the second request falls against the shutdown, so the exchange is
  // repeated, with a new server and connection each time.
  for (int round = 0; round < 5; ++round) {
    ServerUnderTest server(rt, r.handler());
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), server.port()});
    const std::string request = "GET /n HTTP/1.1\r\nHost: x\r\n\r\n";
    asio::write(s, asio::buffer(request));
    std::string first;
    // Stops once the body has arrived and leaves the connection open and idle. By then the full
    // head is in the buffer too, so the check for Connection: close sees all of it.
    asio::read_until(s, asio::dynamic_buffer(first), "still here");
    ASSERT_EQ(first.find("Connection: close"), std::string::npos) << first;

    server.fire_stop();
    std::this_thread::sleep_for(50ms);  // the server is stopping by now
    boost::system::error_code ec;
    // The error code overload keeps a failed write from throwing, so a server that had already
    // closed shows up as a failed expectation further down.
    asio::write(s, asio::buffer(request), ec);
    std::string second;
    asio::read(s, asio::dynamic_buffer(second), ec);  // until the server closes
    EXPECT_TRUE(second.starts_with("HTTP/1.1 200 OK\r\n")) << round << ": " << second;
    EXPECT_NE(second.find("Connection: close\r\n"), std::string::npos) << second;
    EXPECT_TRUE(second.ends_with("still here")) << second;
    // The read has overwritten the code from the write, so this looks at how the connection ended:
    // an orderly close gives end of file, a lost request a reset.
    EXPECT_NE(ec, asio::error::connection_reset) << round;
    server.stop();
  }
}

// Handlers that each hold their thread until all of them have started: they can only finish
// when the server runs them side by side. serve runs inside a task and the listener is bound on
// that task's executor, as the back end does; a server that nested its connections in the
// task's strand would run one handler at a time and every handler would give up.
TEST(ServerConcurrency, HandlersRunSideBySideWhenServeRunsInATask) {
  constexpr int kHandlers = 4;
  // Each handler blocks a thread while it waits, so the pool needs at least four threads for them.
  // The two extra leave room for the server's own work.
  runtime::Runtime rt(kHandlers + 2);
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  Router r;
  r.get("/together", [&](Request) -> Task<Response> {
    bool all = false;
    {
      std::unique_lock lk(mu);
      ++started;
      cv.notify_all();
      // The last handler to arrive makes the count 4 and its notification releases the others. The
      // wait drops the mutex, so they can enter in the meantime. After 3 seconds it gives up and
      // returns false, so a server that runs one handler at a time yields "alone" and status 500
      // instead of a hang.
      all = cv.wait_for(lk, 3s, [&] { return started >= kHandlers; });
    }
    co_return Response::text(all ? 200 : 500, all ? "together" : "alone");
  });
  runtime::CancellationToken stop;
  std::promise<std::uint16_t> port;
  // The token is captured by copy, yet cancelling the test's own token below still stops this
  // server, so copies share one state.
  auto server = runtime::spawn(rt.executor(), [&port, stop, h = r.handler()]() -> Task<void> {
    const runtime::Executor ex = co_await asio::this_coro::executor;
    auto l = Listener::bind(ex, "127.0.0.1", 0);
    // The promise is fulfilled even when binding fails, with 0, so the test thread wakes and fails
    // its assertion instead of waiting for ever. Binding to port 0 has the system pick a free
    // port, so a success is never reported as 0.
    port.set_value(l ? l->port() : 0);
    if (l) co_await serve(*l, h, ServerOptions(), stop);
  });
  const std::uint16_t p = port.get_future().get();
  ASSERT_NE(p, 0);

  // Sized before the threads start, so each writes only its own element and no reallocation can
  // move the strings. Joining the threads before the replies are read makes a lock unnecessary.
  std::vector<std::string> replies(kHandlers);
  std::vector<std::thread> clients;
  for (int i = 0; i < kHandlers; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads start.
    clients.emplace_back([&replies, i, p] {
      asio::io_context io;
      asio::ip::tcp::socket s(io);
      boost::system::error_code ec;
      s.connect({asio::ip::make_address("127.0.0.1"), p}, ec);
      // A failed connection leaves the reply empty, which the checks after the join then report.
      if (ec) return;
      asio::write(s,
                  asio::buffer(std::string_view("GET /together HTTP/1.1\r\nHost: x\r\n"
                                                "Connection: close\r\n\r\n")),
                  ec);
      asio::read(s, asio::dynamic_buffer(replies[i]), ec);
    });
  }
  for (auto& c : clients) c.join();
  for (const auto& reply : replies) {
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
    EXPECT_TRUE(reply.ends_with("together")) << reply;
  }
  // serve() returns only after the stop, so joining without this cancel would block for good. The
  // join also ends the use of the mutex and the condition variable before they are destroyed.
  stop.cancel();
  (void)rt.block_on(server.join());
}

// Options and responses written as temporaries inside a co_await expression (GCC 12 destroyed
// such aggregates twice).
TEST_F(ServerTest, OptionsAndResponsesWrittenAsTemporariesInsideCoAwait) {
  Router r;
  r.get("/t", [](Request) -> Task<Response> { co_return Response::text(200, "temporaries"); });
  auto l = Listener::bind(rt.executor(), "127.0.0.1", 0);
  ASSERT_TRUE(l.has_value());
  runtime::CancellationToken stop;
  // The listener is copied into the task, and the test's own l stays usable for asking the port.
  auto task = runtime::spawn(rt.executor(), [l = *l, stop, h = r.handler()]() -> Task<void> {
    co_await serve(l, h, {}, stop);
  });
  auto client = direct_client();
  auto res =
      fetch(client, HttpRequest::get("http://127.0.0.1:" + std::to_string(l->port()) + "/t"));
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->body, "temporaries");
  stop.cancel();
  (void)rt.block_on(task.join());

  // A step-by-step connection answering with a response built in place.
  auto fake = Listener::bind(rt.executor(), "127.0.0.1", 0);
  ASSERT_TRUE(fake.has_value());
  // Serves exactly one request without a router: accept, read, write. The request has to be read
  // before the reply is written, and a failure in either of the first two steps ends the task with
  // no reply, which the client side then reports.
  auto answer = runtime::spawn(rt.executor(), [fake = *fake]() -> Task<void> {
    auto c = co_await ServerConnection::accept(fake);
    if (!c) co_return;
    auto req = co_await c->read_request();
    if (!req) co_return;
    Headers fields;
    fields.add("X-Built", "in place");
    (void)co_await c->write_response(
        Response{201, std::move(fields), std::string(100, 'b'), nullptr}, false);
  });
  auto built =
      fetch(client, HttpRequest::get("http://127.0.0.1:" + std::to_string(fake->port()) + "/"));
  ASSERT_TRUE(built.has_value()) << built.error().message;
  EXPECT_EQ(built->status, 201);
  EXPECT_EQ(built->headers.get("X-Built"), "in place");
  // Checks all 100 bytes, so a body string damaged while the temporary was moved or destroyed
  // would be noticed.
  EXPECT_EQ(built->body, std::string(100, 'b'));
  (void)rt.block_on(answer.join());
}

TEST_F(ServerTest, ListenerAdoptionAndReuseAcrossServes) {
  auto l = Listener::bind(rt.executor(), "127.0.0.1", 0);
  ASSERT_TRUE(l.has_value());
  Router r;
  r.get("/", [](Request) -> Task<Response> { co_return Response::text(200, "one"); });
  auto client = direct_client();
  // Both rounds use one listener, so serve() must leave it open and accepting when it returns.
  // Each round needs a new token, because a cancelled one would stop the second server at once.
  // The handler is also built afresh, so handler() must not use up the router.
  for (int round = 0; round < 2; ++round) {
    runtime::CancellationToken stop;
    auto task = runtime::spawn(rt.executor(), serve(*l, r.handler(), {}, stop));
    auto res =
        fetch(client, HttpRequest::get("http://127.0.0.1:" + std::to_string(l->port()) + "/"));
    ASSERT_TRUE(res.has_value()) << res.error().message;
    EXPECT_EQ(res->body, "one");
    stop.cancel();
    (void)rt.block_on(task.join());
  }
  // An invalid descriptor has to come back as an error and not as a listener that fails later.
  EXPECT_FALSE(Listener::adopt(rt.executor(), -1).has_value());

  // A socket bound and listening elsewhere can be handed over by its descriptor.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero initialisation leaves the port at 0, so the kernel chooses a free one when the socket is
  // bound. Restricting the address to loopback keeps the test off the network.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  auto adopted = Listener::adopt(rt.executor(), fd);
  ASSERT_TRUE(adopted.has_value());
  // The test never learns the chosen port itself, so the listener must read it from the socket it
  // was given.
  ASSERT_NE(adopted->port(), 0);
  runtime::CancellationToken stop;
  auto task = runtime::spawn(rt.executor(), serve(*adopted, r.handler(), {}, stop));
  // The URL has no path, and the client must turn that into a request for "/" for the route to
  // match.
  auto res = fetch(client, HttpRequest::get("http://127.0.0.1:" + std::to_string(adopted->port())));
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->body, "one");
  stop.cancel();
  (void)rt.block_on(task.join());
}

}  // namespace
}  // namespace foundation::net
