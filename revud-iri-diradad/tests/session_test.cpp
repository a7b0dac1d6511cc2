/*
 * Checks the session cell and the configuration built from the environment or from desktop
 * arguments. The cell is written and read as one record, through tasks run on a small runtime. The
 * endpoint test changes variables of the whole process, so it removes them again before it looks
 * at the defaults.
 */
#include "revud-iri-diradad/src/lib/config.h"

#include "foundation/src/runtime/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

namespace {

namespace rt = foundation::runtime;
using namespace std::chrono_literals;
using revud_iri_diradad::KotakSession;

TEST(KotakSessionCellTest, StartsWithTwelveEmptyTextsAndStoresWholeRecords) {
  rt::Runtime runtime(2);
  auto cell = revud_iri_diradad::new_kotak_session_cell();
  EXPECT_EQ(runtime.block_on(cell->snapshot()), KotakSession{});
  KotakSession s;
  // Two fields are set and the whole record is compared, so the untouched fields must come back
  // unchanged too.
  s.token = "t1";
  s.sid = "s1";
  runtime.block_on(cell->store(s));
  EXPECT_EQ(runtime.block_on(cell->snapshot()), s);
}

TEST(KotakEndpointsTest, EnvironmentReplacesEachEndpoint) {
  ::setenv("HALVEX_KOTAK_LOGIN_URL", "http://127.0.0.1:9/", 1);
  ::setenv("HALVEX_KOTAK_API_URL", "http://127.0.0.1:8", 1);
  ::setenv("HALVEX_KOTAK_SFEED_URL", "ws://127.0.0.1:7/feed", 1);
  ::setenv("HALVEX_KOTAK_ORDER_FEED_URL", "", 1);
  auto e = revud_iri_diradad::kotak_endpoints_from_environment();
  // The login address loses its trailing slash; the feed address keeps its path.
  EXPECT_EQ(e.login_base_url, "http://127.0.0.1:9");
  EXPECT_EQ(e.base_url_override, "http://127.0.0.1:8");
  EXPECT_EQ(e.sfeed_url, "ws://127.0.0.1:7/feed");
  EXPECT_EQ(e.order_feed_url_override, std::nullopt);
  for (const char* n : {"HALVEX_KOTAK_LOGIN_URL", "HALVEX_KOTAK_API_URL", "HALVEX_KOTAK_SFEED_URL",
                        "HALVEX_KOTAK_ORDER_FEED_URL"}) {
    ::unsetenv(n);
  }
  // With the variables gone the feed still has a built-in address, while the login address stays
  // unset.
  auto d = revud_iri_diradad::kotak_endpoints_from_environment();
  EXPECT_EQ(d.login_base_url, std::nullopt);
  EXPECT_EQ(d.sfeed_url, "wss://mlhsm.kotaksecurities.com/betafeed");

  auto c = revud_iri_diradad::desktop_kotak_config("ck", "m", "u", "T", "1", "/home/x/app", 4100);
  EXPECT_EQ(c.environment, "prod");
  EXPECT_EQ(c.data_dir, std::filesystem::path("/home/x/app/data/kotak"));
  EXPECT_EQ(c.neo_fin_key, "neotradeapi");
  EXPECT_EQ(c.segments,
            (std::vector<std::string>{"nse_cm", "nse_fo", "bse_cm", "bse_fo", "mcx_fo"}));
  EXPECT_EQ(c.risk_free_rate_pct, 6.0);
  EXPECT_EQ(c.tick_retention_days, 5u);
  // The one port given, 4100, serves both the API and the websocket.
  EXPECT_EQ(c.api_port, 4100);
  EXPECT_EQ(c.ws_port, 4100);
  EXPECT_EQ(c.login_base_url, std::nullopt);
  EXPECT_EQ(c.base_url_override, std::nullopt);
}

}  // namespace
