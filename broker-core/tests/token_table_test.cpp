#include "broker-core/src/market/token_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>

namespace broker_core::market {
namespace {

TEST(TokenTable, AnEmptyTableFindsNothing) {
  const TokenTable none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.find(0), nullptr);
  EXPECT_EQ(TokenTable(100).find(7), nullptr);
}

TEST(TokenTable, KeepsTheFirstRowOrReplacesItAsAsked) {
  TokenTable table;
  EXPECT_TRUE(table.try_emplace(0, 3));  // token 0 is a key like any other
  EXPECT_FALSE(table.try_emplace(0, 9));
  ASSERT_NE(table.find(0), nullptr);
  EXPECT_EQ(*table.find(0), 3u);
  table.insert_or_assign(0, 9);
  table.insert_or_assign(0xffffffffu, 1);
  EXPECT_EQ(*table.find(0), 9u);
  EXPECT_EQ(*table.find(0xffffffffu), 1u);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.find(1), nullptr);
}

// Grown from nothing and sized up front, with keys that collide in their low bits, it answers as
// a map does.
TEST(TokenTable, AnswersAsAMapDoesThroughGrowth) {
  std::mt19937 gen(7);
  for (const std::size_t reserve : {std::size_t{0}, std::size_t{5000}}) {
    TokenTable table(reserve);
    std::map<std::uint32_t, std::uint32_t> expected;
    for (std::uint32_t row = 0; row < 5000; ++row) {
      const std::uint32_t key = row % 3 == 0 ? (gen() % 700) << 16 : gen() % 4000;
      table.insert_or_assign(key, row);
      expected[key] = row;
    }
    EXPECT_EQ(table.size(), expected.size());
    for (const auto& [key, row] : expected) {
      ASSERT_NE(table.find(key), nullptr) << key;
      EXPECT_EQ(*table.find(key), row);
    }
    for (std::uint32_t key = 4000; key < 4100; ++key) EXPECT_EQ(table.find(key), nullptr);
  }
}

}  // namespace
}  // namespace broker_core::market
