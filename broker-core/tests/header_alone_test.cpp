// Every header of broker core's market, chart and order pieces compiled alone (the generated
// units of this program), and none left out.
#include "broker-core/tests/header_alone.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

namespace {

TEST(HeaderAlone, EveryHeaderHasItsOwnUnit) {
  std::set<std::string> expected;
  std::stringstream list(HZ_ALONE_HEADERS);
  for (std::string header; std::getline(list, header, ',');) expected.insert(header);
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(hz_header_alone::compiled(), expected);
  for (const char* h : {"src/market/tick.h", "src/charts/charts.h", "src/orders/validation.h"}) {
    EXPECT_TRUE(expected.contains(h)) << h;
  }
}

}  // namespace
