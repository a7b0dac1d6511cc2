/*
 * Checks which strings count as web addresses and how the opener program is started. A small shell
 * script stands in for the opener and writes down the arguments it receives, which the test then
 * reads back from a file.
 */
#include "platform/browser.h"

#include "platform/tests/temp_env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace platform {
namespace {

using testing::TempDir;

TEST(IsWebAddress, AcceptsOnlyPlainHttpAndHttps) {
  struct Case {
    const char* url;
    bool ok;
  };
  // The scheme is matched in any letter case, but something must follow it. Spaces and control
  // characters are refused anywhere in the address, and "--help" shows that text an opener could
  // read as an option does not pass.
  const Case cases[] = {
      {"https://kite.example.com/connect/login?v=3&api_key=x", true},
      {"http://127.0.0.1:5173/", true},
      {"HTTPS://EXAMPLE.COM", true},
      {"https://", false},
      {"ftp://example.com/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"/connect/login", false},
      {"--help", false},
      {"https://a.example/ b", false},
      {"https://a.example/\nb", false},
      {"https://a.example/\x7f", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_web_address(c.url), c.ok) << c.url;
}

TEST(OpenInBrowser, StartsTheOpenerWithTheAddressAsOneArgument) {
  TempDir tmp;
  const auto script = tmp.path() / "opener";
  const auto out = tmp.path() / "args";
  {
    std::ofstream s(script);
    // The script brackets each argument and renames the finished file into place, so the waiting
    // loop below cannot see a half-written one.
    s << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > " << out.string() << ".part\n"
      << "mv " << out.string() << ".part " << out.string() << "\n";
  }
  ::chmod(script.c_str(), 0700);
  // A shell would split or expand this at "&", "$(id)" and ";". One intact pair of brackets proves
  // that none was involved.
  const std::string url = "https://example.com/a?x=1&y=$(id);z";
  ASSERT_TRUE(open_in_browser(url, script.string()).has_value());
  // Generous: a loaded machine may take seconds to start a shell.
  for (int i = 0; i < 1500 && !std::filesystem::exists(out); ++i) {
    // 1500 rounds of 10 ms allow about 15 seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream in(out);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "[" + url + "]");
}

TEST(OpenInBrowser, RefusesWhatIsNoWebAddressAndReportsAMissingOpener) {
  // The opener exists here, so the refusal can only come from the address.
  auto refused = open_in_browser("file:///etc/passwd", "/bin/true");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, BrowserError::Code::kNotWebAddress);

  auto missing = open_in_browser("https://example.com/", "/nonexistent/opener");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, BrowserError::Code::kSpawn);
}

}  // namespace
}  // namespace platform
