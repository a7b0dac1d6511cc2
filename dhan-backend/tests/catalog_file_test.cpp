/*
 * Checks the JSON form of the instrument catalog and the way it is put on disk. Records built by
 * hand or parsed from a generated CSV go through dhan_serialize_instruments and come back through
 * dhan_read_catalog_json, and the results are compared as exact text or as whole records. A table
 * of spoiled texts then shows that one bad record makes the reader give no catalog instead of a
 * shorter one. The last test writes through a file system that can be told to fail, in a temporary
 * folder of its own, and looks at what a reader would find after each failed step.
 */
#include "dhan-backend/src/catalog/catalog.h"
#include "dhan-backend/tests/fixtures.h"
#include "foundation/src/fs/fs_testing.h"
#include "testing/fakes/dhan/fake_scrip_master.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace dhan_backend::catalog {
namespace {

// An index record with the four optional fields left unset. The quote and the backslash in the
// symbol force the writer to escape and the reader to undo it.
Instrument index_record() {
  Instrument in;
  in.token = 51;
  in.security = 51;
  in.segment = "IDX_I";
  in.exchange = "NSE";
  in.symbol = "SEN\"SEX\\";
  in.underlying = "SENSEX";
  in.kind = "INDEX";
  in.lot = 1;
  in.tick = 0.05;
  return in;
}

TEST(DhanCatalogJson, CompactKeysInDeclarationOrderWithNulls) {
  const std::string text =
      dhan_serialize_instruments(std::vector{tests::sample_option(), index_record()});
  EXPECT_EQ(text,
            "[{\"token\":536905912,\"security\":35000,\"segment\":\"NSE_FNO\",\"exchange\":\"NFO\","
            "\"symbol\":\"NIFTY-Jan2027-23000-CE\",\"underlying\":\"NIFTY\",\"kind\":\"OPTIDX\","
            "\"expiry\":\"2027-01-28\",\"strike\":23000.0,\"option\":\"CE\",\"lot\":75,"
            "\"tick\":0.05,\"underlying_security\":13,\"freeze\":1800},"
            "{\"token\":51,\"security\":51,\"segment\":\"IDX_I\",\"exchange\":\"NSE\","
            "\"symbol\":\"SEN\\\"SEX\\\\\",\"underlying\":\"SENSEX\",\"kind\":\"INDEX\","
            "\"expiry\":null,\"strike\":null,\"option\":\"\",\"lot\":1,\"tick\":0.05,"
            "\"underlying_security\":null,\"freeze\":null}]");
  EXPECT_EQ(dhan_serialize_instruments({}), "[]");
  Instrument odd = index_record();
  // JSON has no NaN or infinity, so both are written as null. For strike that reads back as unset,
  // but a null tick is refused by the reader, as a case further down shows.
  odd.strike = std::numeric_limits<double>::quiet_NaN();
  odd.tick = std::numeric_limits<double>::infinity();
  const std::string nulls = dhan_serialize_instruments(std::vector{odd});
  EXPECT_NE(nulls.find("\"strike\":null"), std::string::npos);
  EXPECT_NE(nulls.find("\"tick\":null"), std::string::npos);
}

TEST(DhanCatalogJson, WrittenAndReadBackEqual) {
  const auto parsed =
      dhan_parse_catalog_csv(testing::fakes::dhan::generated_dhan_scrip_master_csv({.rows = 2000}));
  ASSERT_TRUE(parsed.has_value());
  std::vector<Instrument> list = *parsed;
  list.push_back(index_record());
  const auto back = dhan_read_catalog_json(dhan_serialize_instruments(list));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, list);
  // An empty array is a valid catalog without records, unlike an empty text, which gives no
  // catalog at all.
  const auto empty = dhan_read_catalog_json(" [ ] \n");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(DhanCatalogJson, RecordsAsArraysAndLeftOutOptionalKeys) {
  // An array record is read by position, in the order the keys are written. The first has 13
  // elements and stops before freeze, the second has all 14. In the keyed record the absent
  // optional keys read as unset and the unknown key is passed over.
  const auto read = dhan_read_catalog_json(
      "[[51,51,\"IDX_I\",\"NSE\",\"SENSEX\",\"SENSEX\",\"INDEX\",null,null,\"\",1,0.05,null],"
      "[536905912,35000,\"NSE_FNO\",\"NFO\",\"S\",\"NIFTY\",\"OPTIDX\",\"2027-01-28\",23000,"
      "\"CE\",75,5e-2,13,1800],"
      "{\"token\":7,\"security\":7,\"segment\":\"NSE_EQ\",\"exchange\":\"NSE\",\"symbol\":\"X\","
      "\"underlying\":\"X\",\"kind\":\"EQUITY\",\"option\":\"\",\"lot\":1,\"tick\":1,"
      "\"unknown\":[1,2]}]");
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), 3U);
  EXPECT_FALSE((*read)[0].freeze.has_value());
  EXPECT_EQ((*read)[1].strike, 23000.0);  // an integer where a float belongs
  EXPECT_EQ((*read)[1].freeze, 1800);
  EXPECT_DOUBLE_EQ((*read)[1].tick, 0.05);
  EXPECT_FALSE((*read)[2].expiry || (*read)[2].strike || (*read)[2].underlying_security ||
               (*read)[2].freeze);
  EXPECT_DOUBLE_EQ((*read)[2].tick, 1.0);
}

TEST(DhanCatalogJson, UnusableFilesReadAsNoCatalog) {
  const std::string good =
      "{\"token\":7,\"security\":7,\"segment\":\"NSE_EQ\",\"exchange\":\"NSE\",\"symbol\":\"X\","
      "\"underlying\":\"X\",\"kind\":\"EQUITY\",\"option\":\"\",\"lot\":1,\"tick\":0.05}";
  // Replaces the first match of one fragment in the good record and wraps the result as a
  // one-record array. The fragment must occur in the text: a failed find gives npos, and replace
  // would then throw.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return "[" + s + "]";
  };
  // The unchanged record must read, or the refusals below would prove nothing about the changed
  // fragment.
  ASSERT_TRUE(dhan_read_catalog_json("[" + good + "]").has_value());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"repeated key", with("\"lot\":1", "\"lot\":1,\"lot\":2")},
      {"no tick", with(",\"tick\":0.05", "")},
      {"no token", with("\"token\":7,", "")},
      {"negative token", with("\"token\":7", "\"token\":-7")},
      {"fractional token", with("\"token\":7", "\"token\":7.0")},
      {"token past 32 bits", with("\"token\":7", "\"token\":4294967296")},
      {"fractional lot", with("\"lot\":1", "\"lot\":1.5")},
      {"text lot", with("\"lot\":1", "\"lot\":\"1\"")},
      {"text tick", with("\"tick\":0.05", "\"tick\":\"0.05\"")},
      {"null tick", with("\"tick\":0.05", "\"tick\":null")},
      {"number symbol", with("\"symbol\":\"X\"", "\"symbol\":5")},
      {"number expiry", with("\"lot\":1", "\"lot\":1,\"expiry\":20270128")},
      {"negative underlying security", with("\"lot\":1", "\"lot\":1,\"underlying_security\":-1")},
      {"fractional freeze", with("\"lot\":1", "\"lot\":1,\"freeze\":1.5")},
      {"trailing text", "[" + good + "] x"},
      {"two values", "[" + good + "][]"},
      {"not an array", good},
      {"a number record", "[" + good + ",5]"},
      {"short array record", "[[51,51,\"IDX_I\",\"NSE\",\"S\",\"S\",\"INDEX\",null,null,\"\",1]]"},
      {"long array record",
       "[[51,51,\"IDX_I\",\"NSE\",\"S\",\"S\",\"INDEX\",null,null,\"\",1,0.05,null,null,1]]"},
      {"cut short", "[" + good.substr(0, 40)},
      {"empty file", ""},
  };
  for (const auto& [name, text] : cases) {
    EXPECT_FALSE(dhan_read_catalog_json(text).has_value()) << name;
  }
}

class DhanCatalogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dhan-catalog-XXXXXX";
    // mkdtemp fills in the X characters in place, so the template has to be a writable array.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  [[nodiscard]] std::string read_catalog() const {
    // A missing file gives an empty string, so a lost catalog shows up as a mismatch with the
    // expected bytes.
    std::ifstream in(dir_ / "catalog.json", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path dir_;
};

TEST_F(DhanCatalogFile, EachFailedStepLeavesTheOldFileReadable) {
  const std::string old_bytes = dhan_serialize_instruments(std::vector{index_record()});
  const std::string new_bytes =
      dhan_serialize_instruments(std::vector{tests::sample_option(), index_record()});
  ASSERT_TRUE(dhan_write_catalog_file(dir_, old_bytes).has_value());
  EXPECT_EQ(dhan_catalog_path(dir_), dir_ / "catalog.json");

  foundation::fs::FaultInjectionFileSystem faults;
  // The write runs with a fault at one step after another until it gets through, and the second
  // callback inspects the folder after each failure.
  const auto failed = foundation::fs::fail_each_step(
      faults, [&] { return dhan_write_catalog_file(dir_, new_bytes, faults).has_value(); },
      [&](const std::string& step) {
        // When syncing the folder fails, the new bytes are already in place and are accepted. A
        // failure at an earlier step must leave the old ones.
        if (step == "sync_dir" && read_catalog() == new_bytes) return;  // after the rename
        EXPECT_EQ(read_catalog(), old_bytes) << step;
        EXPECT_TRUE(dhan_read_catalog_json(read_catalog()).has_value()) << step;
        EXPECT_FALSE(std::filesystem::exists(dir_ / "catalog.pending")) << step;
      });
  ASSERT_TRUE(failed.succeeded);
  // The side file is written, synced and closed, renamed over the target, and the folder synced.
  EXPECT_EQ(failed.names,
            (std::vector<std::string>{"open", "append", "sync", "close", "rename", "sync_dir"}));
  const auto log = faults.log();
  ASSERT_FALSE(log.empty());
  bool renamed_pending = false;
  for (const auto& step : log) {
    if (step.name == "rename") {
      // Each rename overwrites the flag, so the last one in the log decides.
      renamed_pending = step.subject.find("catalog.pending") != std::string::npos;
    }
  }
  EXPECT_TRUE(renamed_pending);
  EXPECT_EQ(read_catalog(), new_bytes);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "catalog.pending"));
}

}  // namespace
}  // namespace dhan_backend::catalog
