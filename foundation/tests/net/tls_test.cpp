// TLS round trips against a certificate authority made for the test (loopback only).
#include "foundation/src/net/http_client.h"
#include "foundation/src/net/websocket.h"
#include "foundation/tests/net/test_support.h"
#include "testing/fakes/fake_server.h"
#include "testing/fakes/test_ca.h"

#include <cstdio>

namespace foundation::net {
namespace {

using namespace test;
using ::testing::fakes::FakeReply;
using ::testing::fakes::FakeServer;
using ::testing::fakes::FakeSocketScript;
using ::testing::fakes::make_test_certificates;
using ::testing::fakes::TestCertificates;

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto made = make_test_certificates({"localhost"}, {"127.0.0.1"});
    ASSERT_TRUE(made.has_value()) << made.error();
    // Kept in static pointers because suite setup runs before a fixture object exists; the tests
    // then only read them.
    certs = new TestCertificates(std::move(*made));
    auto other = make_test_certificates({"other.test"}, {});
    ASSERT_TRUE(other.has_value()) << other.error();
    other_host = new TestCertificates(std::move(*other));
  }
  static void TearDownTestSuite() {
    // The path is stored inside the object, so the file has to be removed before the delete below.
    std::remove(certs->ca_file.c_str());
    std::remove(other_host->ca_file.c_str());
    delete certs;
    delete other_host;
  }
  // The server gets only its certificate and key. The authority file goes to the clients, so a
  // test can leave it out.
  static FakeServer::Options tls(const TestCertificates& c) {
    return FakeServer::Options{ServerTls{c.server_cert_pem, c.server_key_pem}};
  }

  static inline TestCertificates* certs = nullptr;
  static inline TestCertificates* other_host = nullptr;
  runtime::Runtime rt{4};
};

TEST_F(TlsTest, HttpsRoundTripTrustsTheTestAuthorityOnlyWhenTold) {
  FakeServer fake(tls(*certs));
  fake.on("GET", "/secure", FakeReply::json(R"({"ok":true})"));
  ASSERT_TRUE(fake.base_url().starts_with("https://"));

  HttpClientOptions trusted;
  trusted.extra_ca_file = certs->ca_file;
  auto ok = rt.block_on(direct_client(trusted).send(HttpRequest::get(fake.base_url() + "/secure")));
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, R"({"ok":true})");
  // By host name as well as by address.
  auto by_name = rt.block_on(direct_client(trusted).send(
      HttpRequest::get("https://localhost:" + std::to_string(fake.port()) + "/secure")));
  ASSERT_TRUE(by_name.has_value()) << by_name.error().message;

  // Same server and URL as the first request, but default options: the missing authority is the
  // one difference that can cause the failure.
  auto untrusted = rt.block_on(direct_client().send(HttpRequest::get(fake.base_url() + "/secure")));
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().kind, HttpError::Kind::Tls);
}

TEST_F(TlsTest, HttpsRefusesACertificateForAnotherHost) {
  FakeServer fake(tls(*other_host));
  fake.on("GET", "/", FakeReply::text("x"));
  HttpClientOptions o;
  o.extra_ca_file = other_host->ca_file;  // the chain is trusted; the name is wrong
  auto r = rt.block_on(direct_client(o).send(HttpRequest::get(fake.base_url() + "/")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, HttpError::Kind::Tls);
  // The handshake fails before any HTTP is sent, so the server must have recorded no request.
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(TlsTest, SecureWebSocketRoundTrip) {
  FakeServer fake(tls(*certs));
  fake.on_socket("/ws", FakeSocketScript{.echo = true});
  WsConnectOptions o;
  o.extra_ca_file = certs->ca_file;
  auto ws = rt.block_on(connect_websocket(fake.ws_url("/ws"), o));
  ASSERT_TRUE(ws.has_value()) << ws.error().message;
  // Sending and then reading the echo proves that frames pass through TLS in both directions, not
  // just that the handshake worked.
  ASSERT_TRUE(ws->try_send(Message::text("over tls")));
  auto m = rt.block_on(ws->receive());
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, Message::text("over tls"));
  ASSERT_TRUE(rt.block_on(ws->close(CloseFrame{1000, "bye"}, 1s)).has_value());

  auto by_name = rt.block_on(
      connect_websocket("wss://localhost:" + std::to_string(fake.port()) + "/ws", o));
  EXPECT_TRUE(by_name.has_value()) << by_name.error().message;

  // Without options the client has no extra authority, so the URL that connected above must now
  // fail.
  auto untrusted = rt.block_on(connect_websocket(fake.ws_url("/ws")));
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().kind, WsConnectError::Kind::Tls);
}

TEST_F(TlsTest, SecureWebSocketChecksTheHostName) {
  FakeServer fake(tls(*other_host));
  fake.on_socket("/ws", FakeSocketScript{.echo = true});
  WsConnectOptions o;
  // Trusting the authority leaves the host name as the only reason to refuse; without this line
  // the test would pass for the wrong reason.
  o.extra_ca_file = other_host->ca_file;
  auto r = rt.block_on(connect_websocket(fake.ws_url("/ws"), o));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, WsConnectError::Kind::Tls);
}

}  // namespace
}  // namespace foundation::net
