#include "dhan-backend/src/catalog/catalog.h"
#include "testing/fakes/dhan/fake_scrip_master.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace dhan_backend::catalog {
namespace {

// Random and cut-short bytes: the parse gives a catalog or one of its own texts, never a crash
// and never a read past the input (the sanitizer run checks that).
TEST(DhanCatalogRandomInput, CsvParseGivesACatalogOrItsText) {
  const std::set<std::string> texts = {
      "Invalid Dhan catalog CSV",   "Dhan detailed catalog has no SECURITY_ID column",
      "Malformed Dhan catalog row", "Invalid Dhan catalog security ID",
      "Invalid Dhan security ID",   "Dhan catalog is empty"};
  const std::string seed_file =
      testing::fakes::dhan::generated_dhan_scrip_master_csv({.rows = 60, .expiry_year = 2030});
  std::mt19937_64 rng(20261218);
  const std::string alphabet = ",\"\r\n0123456789+-.eEINSDCMX_\xff\xc3\xa9 ";
  int catalogs = 0;
  for (int round = 0; round < 1500; ++round) {
    std::string body;
    switch (round % 3) {
      case 0:  // cut short anywhere
        body = seed_file.substr(0, rng() % (seed_file.size() + 1));
        break;
      case 1: {  // a few bytes changed
        body = seed_file;
        const int changes = 1 + static_cast<int>(rng() % 8);
        for (int i = 0; i < changes; ++i) {
          body[rng() % body.size()] = alphabet[rng() % alphabet.size()];
        }
        break;
      }
      default: {  // noise behind the header
        body = seed_file.substr(0, seed_file.find('\n') + 1);
        const std::size_t n = rng() % 400;
        for (std::size_t i = 0; i < n; ++i) body += alphabet[rng() % alphabet.size()];
        break;
      }
    }
    // A copy of exactly the body's size, so a read past it is a heap overflow.
    const std::vector<char> exact(body.begin(), body.end());
    const auto parsed = dhan_parse_catalog_csv(std::string_view(exact.data(), exact.size()));
    if (parsed) {
      ++catalogs;
      EXPECT_FALSE(parsed->empty());
    } else {
      EXPECT_TRUE(texts.contains(parsed.error())) << parsed.error();
    }
  }
  EXPECT_GT(catalogs, 0);
}

TEST(DhanCatalogRandomInput, CatalogJsonReadGivesACatalogOrNothing) {
  const auto list = dhan_parse_catalog_csv(
      testing::fakes::dhan::generated_dhan_scrip_master_csv({.rows = 30, .expiry_year = 2030}));
  ASSERT_TRUE(list.has_value());
  const std::string seed_file = dhan_serialize_instruments(*list);
  std::mt19937_64 rng(18122026);
  const std::string alphabet = "[]{},:\"0123456789.-eEnulltrf \\\xff";
  int read = 0;
  for (int round = 0; round < 1500; ++round) {
    std::string text;
    if (round % 2 == 0) {
      text = seed_file.substr(0, rng() % (seed_file.size() + 1));
    } else {
      text = seed_file;
      const int changes = 1 + static_cast<int>(rng() % 6);
      for (int i = 0; i < changes; ++i)
        text[rng() % text.size()] = alphabet[rng() % alphabet.size()];
    }
    const std::vector<char> exact(text.begin(), text.end());
    const auto back = dhan_read_catalog_json(std::string_view(exact.data(), exact.size()));
    if (back) ++read;
  }
  // Whole files read back; most damaged ones do not.
  EXPECT_GT(read, 0);
  EXPECT_LT(read, 1500);
}

}  // namespace
}  // namespace dhan_backend::catalog
