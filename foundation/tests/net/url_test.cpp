#include "foundation/src/net/url.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

namespace foundation::net {
namespace {

TEST(FormEncode, KeepsOnlyUnreservedBytes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abcXYZ019", "abcXYZ019"},
      {"*-._", "*-._"},
      {"a b", "a+b"},
      {"~!'()", "%7E%21%27%28%29"},
      {"NSE:INFY&x=1", "NSE%3AINFY%26x%3D1"},
      {"/+?#%", "%2F%2B%3F%23%25"},
      {"\xE2\x82\xB9", "%E2%82%B9"},  // multi-byte UTF-8, upper-case hex per byte
      {std::string("\0\x7f", 2), "%00%7F"},
  };
  for (const auto& c : cases) EXPECT_EQ(form_encode(c.in), c.out) << c.in;
  EXPECT_EQ(form_encode_pairs({{"i", "NSE:INFY"}, {"i", "BSE:SBIN"}, {"a b", ""}}),
            "i=NSE%3AINFY&i=BSE%3ASBIN&a+b=");
}

TEST(ParseQuery, FollowsFormRules) {
  struct Case {
    std::string in;
    QueryPairs out;
  } cases[] = {
      {"", {}},
      {"&&", {}},
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a", {{"a", ""}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"q=a+b%20c", {{"q", "a b c"}}},
      {"k=%zz%4", {{"k", "%zz%4"}}},            // broken escapes stay as written
      {"%73ession=x", {{"session", "x"}}},      // names are decoded too
      {"v=%FF", {{"v", "\xEF\xBF\xBD"}}},       // invalid UTF-8 becomes U+FFFD
      {"v=%E2%82", {{"v", "\xEF\xBF\xBD"}}},    // a truncated sequence is one U+FFFD
      {"v=%C3%A9", {{"v", "\xC3\xA9"}}},
      {"a=1&a=2", {{"a", "1"}, {"a", "2"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_query(c.in), c.out) << c.in;
}

TEST(ParseQuery, RoundTripsFormEncoding) {
  std::mt19937 gen(12345);
  for (int i = 0; i < 200; ++i) {
    std::string name, value;
    for (int j = 0; j < 8; ++j) name += static_cast<char>('a' + gen() % 26);
    // Valid UTF-8 text of ASCII and a two-byte letter, with reserved characters.
    static const char* pieces[] = {"a", " ", "+", "&", "=", "%", "\xC3\xA9", "/", "?"};
    for (int j = 0; j < 12; ++j) value += pieces[gen() % 9];
    auto parsed = parse_query(form_encode_pairs({{name, value}}));
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(parsed[0].first, name);
    EXPECT_EQ(parsed[0].second, value);
  }
}

TEST(ParseHost, NormalisesValidHosts) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"localhost", "localhost"},
      {"LOCALHOST", "localhost"},
      {"Example.COM", "example.com"},
      {"127.0.0.1", "127.0.0.1"},
      {"2130706433", "127.0.0.1"},           // one decimal number
      {"0x7f000001", "127.0.0.1"},           // one hex number
      {"0177.0.0.1", "127.0.0.1"},           // octal part
      {"0x7F.1", "127.0.0.1"},               // two parts: the last fills three bytes
      {"127.1", "127.0.0.1"},
      {"127.0.1", "127.0.0.1"},
      {"127.0.0.1.", "127.0.0.1"},           // one trailing dot is allowed
      {"0x", "0.0.0.0"},
      {"[::1]", "[::1]"},
      {"[0:0:0:0:0:0:0:1]", "[::1]"},
      {"[::]", "[::]"},
      {"[2001:DB8:0:0:1:0:0:1]", "[2001:db8::1:0:0:1]"},  // the first longest zero run
      {"[::ffff:127.0.0.1]", "[::ffff:7f00:1]"},
      {"[1:0:0:2:0:0:0:3]", "[1:0:0:2::3]"},
      {"exa%41mple", "exaample"},            // percent escapes are decoded, then lower-cased
      {"xn--nxasmq6b", "xn--nxasmq6b"},     // valid Punycode
  };
  for (const auto& c : cases) {
    auto r = parse_host(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message;
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

TEST(ParseHost, RefusesInvalidHosts) {
  const char* cases[] = {
      "",            "local host", "a<b",        "a%25b",      "x@y",        "1.2.3.256",
      "1.2.3.4.5",   "256.1",      "0x100000000", "foo.09",    "1..2",       "[::1",
      "[1:2:3:4:5:6:7:8:9]",       "[::1::]",    "[1:2:3:4:5:6:7]",          "[::ffff:1.2.3]",
      "[:1]",        "xn--",       "xn--ab",     "caf\xC3\xA9", "a\x01" "b",  "%zz",
  };
  for (const char* c : cases) EXPECT_FALSE(parse_host(c).has_value()) << c;
}

TEST(ParseUrl, SplitsSpecialUrls) {
  auto u = parse_url("  HTTP://user:pw@LOCALHOST:3000/a/b?x=1#frag \n");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->username, "user");
  EXPECT_EQ(u->password, "pw");
  EXPECT_EQ(u->host, "localhost");
  EXPECT_EQ(u->port, 3000);
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->query, "x=1");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->target(), "/a/b?x=1");

  auto w = parse_url("wss://ws.example.com?api_key=k");
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->port, std::nullopt);
  EXPECT_EQ(w->port_or_default(), 443);
  EXPECT_EQ(w->target(), "/?api_key=k");
  EXPECT_FALSE(w->host_is_ip());

  auto d = parse_url("http://127.0.0.1:80/");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->port, std::nullopt);  // the default port is dropped
  EXPECT_TRUE(d->host_is_ip());

  auto v6 = parse_url("ws://[::1]:9001/x");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->host, "[::1]");
  EXPECT_EQ(v6->host_for_connect(), "::1");
}

// The Host check forms "http://" + the header value and keeps the parsed host.
TEST(ParseUrl, HostHeaderForms) {
  struct Case {
    std::string host_header;
    std::optional<std::string> host;  // nullopt: does not parse
  } cases[] = {
      {"localhost:3000", "localhost"},
      {"LOCALHOST:1", "localhost"},
      {"127.0.0.1", "127.0.0.1"},
      {"[::1]:8080", "[::1]"},
      {"192.168.1.5", "192.168.1.5"},
      {"0x7f.0.0.1:80", "127.0.0.1"},
      {"evil.example@localhost", "localhost"},  // credentials are not the host
      {"localhost/path", "localhost"},
      {"localhost:99999", std::nullopt},
      {"localhost:80a", std::nullopt},
      {"", std::nullopt},
      {":80", std::nullopt},
      {"local host", std::nullopt},
  };
  for (const auto& c : cases) {
    auto u = parse_url("http://" + c.host_header);
    if (!c.host) {
      EXPECT_FALSE(u.has_value()) << c.host_header;
      continue;
    }
    ASSERT_TRUE(u.has_value()) << c.host_header << ": " << u.error().message;
    EXPECT_EQ(u->host, *c.host) << c.host_header;
  }
}

TEST(ParseUrl, RefusesOtherSchemesAndMissingHosts) {
  for (const char* c : {"ftp://x/", "mailto:a@b", "no scheme", "http://", "http://:8/x", "wss://:1/"}) {
    EXPECT_FALSE(parse_url(c).has_value()) << c;
  }
}

TEST(UrlHostIsLoopback, AcceptsOnlyHostsOnThisMachine) {
  struct Case {
    const char* url;
    bool loopback;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9000/x", true},
      {"ws://127.4.5.6/feed", true},
      {"https://127.255.255.255/", true},
      {"http://localhost:1", true},
      {"HTTP://LocalHost/", true},
      {"ws://[::1]:9/x", true},
      {"http://[0:0:0:0:0:0:0:1]/", true},
      {"http://user@127.0.0.1/", true},
      {"http://user:pw@localhost:8/", true},
      // Short and hexadecimal IPv4 forms name the same address for every resolver.
      {"http://127.1/", true},
      {"http://0x7f.0.0.1/", true},
      // A backslash after the authority is only a path byte.
      {"http://127.0.0.1/a\\b", true},
      // The user-name trick, and a domain that starts like an address.
      {"http://127.0.0.1@example/", false},
      {"http://127.0.0.1:80@example/", false},
      {"http://localhost@example/", false},
      {"http://127.0.0.1.example/", false},
      {"http://localhost.example/", false},
      // A backslash ends the host for parse_url but not for an RFC 3986 client.
      {"http://127.0.0.1\\@example/", false},
      {"http://localhost\\@example/", false},
      {"http://[::1]\\@example/", false},
      // What follows '#' or '?' is not the authority.
      {"http://example#@127.0.0.1/", false},
      {"http://example?@127.0.0.1/", false},
      {"http://example/127.0.0.1", false},
      // An escaped '@' is not a separator, and is refused in a host.
      {"http://127.0.0.1%40example/", false},
      {"http://128.0.0.1/", false},
      {"http://126.0.0.1/", false},
      {"http://127.0.0.256/", false},
      {"http://[::2]/", false},
      {"http://[::ffff:127.0.0.1]/", false},
      {"http:127.0.0.1/", false},
      {"ftp://127.0.0.1/", false},
      {"127.0.0.1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_host_is_loopback(c.url), c.loopback) << c.url;
}

}  // namespace
}  // namespace foundation::net

TEST(EndpointOverride, UnsetOrEmptyKeepsTheDefaultAndTrailingSlashesGo) {
  constexpr const char* kName = "HALVEX_TEST_ENDPOINT_OVERRIDE";
  ::unsetenv(kName);
  EXPECT_EQ(foundation::net::endpoint_override(kName), std::nullopt);
  struct Case {
    const char* value;
    std::optional<std::string> expected;
  };
  const Case cases[] = {{"", std::nullopt},
                        {"/", std::nullopt},
                        {"http://127.0.0.1:9000/api/v3/", "http://127.0.0.1:9000/api/v3"},
                        {"https://a.example//", "https://a.example"},
                        {"wss://a.example/x", "wss://a.example/x"}};
  for (const auto& c : cases) {
    ::setenv(kName, c.value, 1);
    EXPECT_EQ(foundation::net::endpoint_override(kName), c.expected) << c.value;
  }
  ::unsetenv(kName);
}
