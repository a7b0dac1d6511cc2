/*
 * Checks how a catalog download reports its outcome and how its file is saved. An HTTP error's
 * kind and status are turned into one of four texts, and the progress records are compared as
 * complete JSON text, so an added or renamed member fails too. The save is run against a file
 * system that fails at a chosen step, and catalog.json is read back after each failure.
 */
#include "broker-core/src/market/catalog_download.h"

#include "foundation/src/fs/fs_testing.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

using broker_core::market::catalog_download_failure;
using broker_core::market::CatalogDownloadTexts;
using foundation::net::HttpError;

constexpr CatalogDownloadTexts kTexts{"failed", "rejected", "interrupted", "too large"};

TEST(CatalogDownload, TheClientsErrorKindAndStatusDecideTheText) {
  struct Case {
    HttpError::Kind kind;
    int status;
    std::string_view text;
  };
  // TooLarge wins whatever the status. For the other kinds listed the status decides: 200 gives
  // "interrupted", while 0 gives "failed", so a Timeout appears under both texts.
  const Case cases[] = {
      {HttpError::Kind::TooLarge, 200, "too large"}, {HttpError::Kind::TooLarge, 0, "too large"},
      {HttpError::Kind::Other, 200, "interrupted"},  {HttpError::Kind::Timeout, 200, "interrupted"},
      {HttpError::Kind::Timeout, 0, "failed"},       {HttpError::Kind::Connect, 0, "failed"},
      {HttpError::Kind::Other, 0, "failed"},
  };
  for (const Case& c : cases) {
    HttpError error;
    error.kind = c.kind;
    error.status = c.status;
    EXPECT_EQ(catalog_download_failure(error, kTexts), c.text) << int(c.kind) << " " << c.status;
  }
}

TEST(CatalogDownload, ProgressRecords) {
  EXPECT_EQ(broker_core::market::catalog_progress_started("Downloading", 5).dump(),
            R"({"message":"Downloading","percent":5,"running":true,"stage":"download"})");
  EXPECT_EQ(broker_core::market::catalog_progress_succeeded("2026-03-05").dump(),
            R"({"date":"2026-03-05","exists":true,"message":"","percent":100,"running":false,)"
            R"("stage":"complete"})");
  EXPECT_EQ(broker_core::market::catalog_progress_failed("broken").dump(),
            R"({"date":"","exists":false,"message":"broken","percent":0,"running":false,)"
            R"("stage":"failed"})");
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(CatalogDownload, AFailedSaveLeavesThePreviousCatalogWhole) {
  testing_support::TempDir dir;
  ASSERT_TRUE(broker_core::market::write_catalog_file(dir.path(), "[1]"));
  EXPECT_EQ(read_text(dir.path() / "catalog.json"), "[1]");
  foundation::fs::FaultInjectionFileSystem faults;
  // Fails the save at step 0, then 1, and so on, until a save succeeds. The number of steps is
  // therefore not written down here, and a step added to the save is covered without changing the
  // test.
  for (int step = 0;; ++step) {
    faults.reset();
    faults.fail_step(step);
    if (broker_core::market::write_catalog_file(dir.path(), "[2]", faults)) break;
    // Before the rename the old file, after it (the folder's sync failed) the new one; whole.
    const std::string now = read_text(dir.path() / "catalog.json");
    EXPECT_TRUE(now == "[1]" || now == "[2]") << step << " " << now;
  }
  EXPECT_EQ(read_text(dir.path() / "catalog.json"), "[2]");
  // The successful save must leave no pending file beside the catalog, even after the failed
  // attempts before it.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "catalog.pending"));
}

}  // namespace
