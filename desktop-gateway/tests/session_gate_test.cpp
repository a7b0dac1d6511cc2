/*
 * Runs the session gate end to end and checks which requests reach the handler behind it and in
 * what shape. Each check builds a request, sends it through run_gate, and reads an Outcome that
 * tells a pass from a refusal by whether the handler was called. The table test covers where the
 * credential may sit and what happens when copies agree or differ; the others cover header
 * removal, untouched passes, bad paths and token generation. Every run_gate call makes its own
 * runtime and handler, so nothing carries over between cases.
 */
#include "desktop-gateway/src/session_gate.h"

#include "foundation/src/net/url.h"

#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

namespace desktop_gateway {
namespace {

namespace net = foundation::net;
namespace rt = foundation::runtime;

// The token ends in 'f' and contains letters, so with_last_changed and upper each yield a text
// that differs from it.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Keeps the length and changes only the final character, so a refusal cannot be put down to a
// length mismatch. For kToken the final 'f' becomes 'e'.
std::string with_last_changed(std::string token) {
  token.back() = token.back() == 'f' ? 'e' : 'f';
  return token;
}

std::string upper(std::string text) {
  // The cast to unsigned char matters because std::toupper is undefined for negative values other
  // than EOF.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Encodes every byte, even those a URL could carry as they are, so the result shares no literal
// run with the token. '0' (0x30) becomes "%30" and 'a' (0x61) becomes "%61".
std::string percent_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// `seen` doubles as the admission flag: it stays empty unless the gate called `next`.
struct Outcome {
  int status = 0;                    // 0: passed on
  std::optional<net::Request> seen;  // the request `next` received
  net::Response reply;
};

Outcome run_gate(net::Request request, bool allow_kite_callback = false) {
  rt::Runtime runtime(1);
  Outcome out;
  // The handler holds `out` by reference, which is sound because block_on finishes the task before
  // run_gate returns. It answers 299, a status the gate never refuses with, so a reply from `next`
  // cannot be mistaken for the gate's own.
  net::Handler next = [&out](net::Request r) -> rt::Task<net::Response> {
    out.seen = r;
    co_return net::Response::text(299, "from next");
  };
  out.reply = runtime.block_on(
      check_session(SessionGateState{kToken, allow_kite_callback}, std::move(request), next));
  // An admitted request keeps status 0 here, while `reply.status` still holds the handler's 299.
  if (!out.seen) out.status = out.reply.status;
  return out;
}

net::Request request(std::string method, std::string target,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
  net::Request r(std::move(method), std::move(target));
  // One add per pair, in list order, so a case can give the same header name twice and choose
  // which copy comes first.
  for (auto& [n, v] : headers) r.headers.add(n, v);
  return r;
}

struct Case {
  std::string name;
  net::Request request;
  int status;                // 0 when admitted
  std::string target_after;  // when admitted
};

// Conflicting copies are tried in both orders, since a gate that looked only at the first or the
// last copy would pass one order and fail the other.
TEST(SessionGate, AdmitsOrRefusesByTheCredentialInItsPlace) {
  const std::string header = std::string(kSessionHeader);
  const std::vector<Case> cases = {
      {"options without token", request("OPTIONS", "/api/trading/orders"), 0,
       "/api/trading/orders"},
      {"socket query", request("GET", "/ws/market?session=" + kToken), 0, "/ws/market"},
      {"socket query among others loses them", request("GET", "/ws/market?foo=1&session=" + kToken),
       0, "/ws/market"},
      {"right pair twice", request("GET", "/ws/market?session=" + kToken + "&session=" + kToken), 0,
       "/ws/market"},
      {"same pair twice, once percent-encoded",
       request("GET", "/ws/market?session=" + kToken + "&session=" + percent_encoded(kToken)), 0,
       "/ws/market"},
      {"wrong pair before the right one",
       request("GET", "/ws/market?session=wrong&session=" + kToken), 401, ""},
      {"wrong pair after the right one",
       request("GET", "/ws/market?session=" + kToken + "&session=wrong"), 401, ""},
      {"socket query and the same header",
       request("GET", "/ws/market?session=" + kToken, {{header, kToken}}), 0, "/ws/market"},
      {"socket query and another header",
       request("GET", "/ws/market?session=" + kToken, {{header, "other"}}), 401, ""},
      {"percent-encoded token", request("GET", "/ws/trading?session=" + percent_encoded(kToken)), 0,
       "/ws/trading"},
      {"one character changed", request("GET", "/ws/market?session=" + with_last_changed(kToken)),
       401, ""},
      {"token prefix only", request("GET", "/ws/market?session=" + kToken.substr(0, 63)), 401, ""},
      {"socket with header only", request("GET", "/ws/market", {{header, kToken}}), 401, ""},
      {"socket with empty query", request("GET", "/ws/market?", {{header, kToken}}), 401, ""},
      {"socket pair named otherwise", request("GET", "/ws/market?Session=" + kToken), 401, ""},
      {"header on an api path", request("GET", "/api/capabilities", {{header, kToken}}), 0,
       "/api/capabilities"},
      {"header with a trailing space",
       request("GET", "/api/capabilities", {{header, kToken + " "}}), 401, ""},
      {"header in upper case", request("GET", "/api/capabilities", {{header, upper(kToken)}}), 401,
       ""},
      {"token in the query of an api path", request("GET", "/health?session=" + kToken), 401, ""},
      {"no credential", request("GET", "/health"), 401, ""},
      {"kite callback without token", request("GET", "/api/auth/kite/callback?request_token=x"),
       401, ""},
      {"post to a socket path judged by header",
       request("POST", "/ws/market?x=1", {{header, kToken}}), 0, "/ws/market?x=1"},
      {"post to a socket path with another query copy",
       request("POST", "/ws/market?session=x", {{header, kToken}}), 401, ""},
      {"header and the same query copy on an api path",
       request("GET", "/health?session=" + kToken, {{header, kToken}}), 0,
       "/health?session=" + kToken},
      {"post to a socket path with the query only", request("POST", "/ws/market?session=" + kToken),
       401, ""},
      {"/ws alone is no socket path", request("GET", "/ws?session=" + kToken), 401, ""},
      {"lower-case get is no GET", request("get", "/ws/market?session=" + kToken), 401, ""},
      {"the same header twice",
       request("GET", "/api/capabilities", {{header, kToken}, {header, kToken}}), 0,
       "/api/capabilities"},
      {"wrong header before the right one",
       request("GET", "/api/capabilities", {{header, "wrong"}, {header, kToken}}), 401, ""},
      {"right header before a wrong one",
       request("GET", "/api/capabilities", {{header, kToken}, {header, "wrong"}}), 401, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `run_gate` takes its request by value, so the table's entry is copied and stays unchanged.
    auto out = run_gate(c.request);
    EXPECT_EQ(out.status, c.status);
    if (c.status == 0) {
      // ASSERT rather than EXPECT, because the next line dereferences `seen`. A failure here
      // leaves the whole test, so later cases do not run.
      ASSERT_TRUE(out.seen);
      EXPECT_EQ(out.seen->target(), c.target_after);
      EXPECT_EQ(out.reply.status, 299);  // next's reply comes back unchanged
      EXPECT_EQ(out.reply.body, "from next");
    } else {
      EXPECT_TRUE(out.reply.body.empty());
      EXPECT_TRUE(out.reply.headers.empty());
    }
  }
}

// The header is sent under two spellings, and an unrelated header must survive the removal.
TEST(SessionGate, AdmittedRequestsLoseEverySessionHeader) {
  const std::string header = std::string(kSessionHeader);
  auto out = run_gate(request("POST", "/api/trading/orders",
                              {{header, kToken}, {"X-Halvex-Session", kToken}, {"a", "b"}}));
  ASSERT_TRUE(out.seen);
  EXPECT_FALSE(out.seen->headers.contains(header));
  EXPECT_EQ(out.seen->headers.get("a"), "b");

  // A socket upgrade admitted by its query loses a header copy of the token too.
  out = run_gate(request("GET", "/ws/market?session=" + kToken, {{header, kToken}}));
  ASSERT_TRUE(out.seen);
  EXPECT_FALSE(out.seen->headers.contains(header));
}

// The credentials here are deliberately wrong, so these requests could not pass by being judged.
// The unchanged target and header show that they skip the rewriting as well.
TEST(SessionGate, OptionsAndTheAllowedCallbackPassUntouched) {
  const std::string header = std::string(kSessionHeader);
  auto out = run_gate(request("OPTIONS", "/ws/market?session=x", {{header, "wrong"}}));
  ASSERT_TRUE(out.seen);
  EXPECT_EQ(out.seen->target(), "/ws/market?session=x");
  EXPECT_EQ(out.seen->headers.get(header), "wrong");

  out = run_gate(request("GET", "/api/auth/kite/callback?request_token=x", {{header, "w"}}), true);
  ASSERT_TRUE(out.seen);
  EXPECT_EQ(out.seen->target(), "/api/auth/kite/callback?request_token=x");
  EXPECT_EQ(out.seen->headers.get(header), "w");

  // The flag covers exactly that GET.
  EXPECT_EQ(run_gate(request("POST", "/api/auth/kite/callback"), true).status, 401);
  // A trailing slash makes it a different path, which the flag does not cover.
  EXPECT_EQ(run_gate(request("GET", "/api/auth/kite/callback/"), true).status, 401);
}

TEST(SessionGate, AQueryMatchOnAnUnusablePathIsBadRequest) {
  // The token is right and only the space in the path is bad, so 400 instead of 401 shows that the
  // credential was accepted first.
  auto out = run_gate(request("GET", "/ws/mar ket?session=" + kToken));
  EXPECT_EQ(out.status, 400);
  EXPECT_TRUE(out.reply.body.empty());
  EXPECT_FALSE(is_uri_path("/a#b"));
  EXPECT_FALSE(is_uri_path("relative"));
  EXPECT_TRUE(is_uri_path("/ws/market"));
}

TEST(SessionToken, IsTwoRandomVersion4UuidsInLowerCaseHex) {
  auto a = new_session_token();
  auto b = new_session_token();
  ASSERT_TRUE(a && b);
  // Each version-4 UUID has 122 random bits, so two equal tokens by chance are not a practical
  // concern.
  EXPECT_NE(*a, *b);
  ASSERT_EQ(a->size(), 64u);
  for (char c : *a) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;
  // Each half is one UUID without its dashes, so the fixed digits sit at offsets 12 and 16 of a
  // half, which are 12, 16, 44 and 48 of the token.
  for (std::size_t half : {0u, 32u}) {
    EXPECT_EQ((*a)[half + 12], '4');                                          // version nibble
    EXPECT_NE(std::string("89ab").find((*a)[half + 16]), std::string::npos);  // RFC variant
  }
}

}  // namespace
}  // namespace desktop_gateway
