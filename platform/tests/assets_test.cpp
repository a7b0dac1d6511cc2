/*
 * Checks the embedded file tables from generation to serving. The generated fixture table is
 * compared with the folder it was made from, then queried with request paths to see which file,
 * content type and fallback flag come back. Small hand-made tables cover the cases without an
 * index page, and the content type is also tested alone by extension. The last test reads the
 * placeholder page's HTML and checks that the files it refers to are embedded beside it.
 */
#include "platform/shell/assets.h"

#include "foundation/src/crypto/crypto.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace platform::shell::testing {
const AssetTable& fixture_files();  // generated from tests/assets_fixture by hz_embed_assets
}

namespace platform::shell {
namespace {

// Takes a table path, whose leading slash joins it to the folder name. The folder is relative, so
// the tests must run from the source root; a file that cannot be opened reads as an empty string.
std::string on_disk(const std::string& rel) {
  std::ifstream in("platform/tests/assets_fixture" + rel, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string bytes_of(const Asset& a) {
  return std::string(reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size());
}

TEST(EmbeddedTable, HoldsEveryFileOfTheFolderByteForByte) {
  const auto& table = testing::fixture_files();
  std::vector<std::string> paths;
  for (const auto& f : table.files()) paths.emplace_back(f.path);
  // Sorted by path; names starting with "." are left out.
  EXPECT_EQ(paths, (std::vector<std::string>{"/assets/index.js", "/index.html",
                                             "/sounds/order-filled.mp3"}));
  for (const auto& f : table.files()) {
    const std::string expected = on_disk(std::string(f.path));
    // An unreadable file also reads as empty, so the test stops here with the path instead of
    // reporting a confusing byte mismatch.
    ASSERT_FALSE(expected.empty()) << f.path;
    EXPECT_EQ(bytes_of(f), expected) << f.path;
    // The stored digest is recomputed from the file on disk, so it cannot drift from the content
    // unnoticed.
    EXPECT_EQ(f.sha256, foundation::crypto::sha256_hex(expected)) << f.path;
  }
}

TEST(EmbeddedTable, LookupServesFilesAndIndexForEverythingElse) {
  const auto& table = testing::fixture_files();
  struct Case {
    const char* request;
    const char* served;
    // True when the index stands in for a path that names no file; "/" and "" get the index as
    // their proper answer, so they expect false.
    bool fallback;
    const char* type;
  };
  // Query and fragment are cut and escapes decoded before the search: "/%61ssets/index.js" becomes
  // "/assets/index.js" since %61 is "a". A mistyped asset still yields the index as HTML, and
  // "/../index.html" is not resolved to the real file but falls back.
  const Case cases[] = {
      {"/", "/index.html", false, "text/html; charset=utf-8"},
      {"", "/index.html", false, "text/html; charset=utf-8"},
      {"/index.html", "/index.html", false, "text/html; charset=utf-8"},
      {"/sounds/order-filled.mp3", "/sounds/order-filled.mp3", false, "audio/mpeg"},
      {"/assets/index.js?v=3#top", "/assets/index.js", false, "text/javascript; charset=utf-8"},
      {"/%61ssets/index.js", "/assets/index.js", false, "text/javascript; charset=utf-8"},
      {"/chart-window?instrumentId=1&underlying=NIFTY", "/index.html", true,
       "text/html; charset=utf-8"},
      {"/chart-window", "/index.html", true, "text/html; charset=utf-8"},
      {"/app", "/index.html", true, "text/html; charset=utf-8"},
      {"/assets/missing.js", "/index.html", true, "text/html; charset=utf-8"},
      {"/assets/", "/index.html", true, "text/html; charset=utf-8"},
      {"/../index.html", "/index.html", true, "text/html; charset=utf-8"},
      {"/.hidden", "/index.html", true, "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    const auto hit = table.lookup(c.request);
    ASSERT_NE(hit.asset, nullptr) << c.request;
    EXPECT_EQ(hit.asset->path, c.served) << c.request;
    EXPECT_EQ(hit.fallback, c.fallback) << c.request;
    EXPECT_EQ(hit.content_type(), c.type) << c.request;
  }
}

TEST(AssetTable, WithoutIndexThereIsNothingToFallBackTo) {
  static const std::byte data[] = {std::byte{'x'}};
  static const Asset files[] = {{"/a.txt", data, ""}};
  AssetTable table(files);
  // Comparing addresses shows that the table points into the given array rather than copying its
  // entries.
  EXPECT_EQ(table.lookup("/a.txt").asset, &files[0]);
  const auto miss = table.lookup("/b.txt");
  EXPECT_EQ(miss.asset, nullptr);
  // The flag is set even though no index exists, so callers must test the asset pointer and not
  // rely on the flag.
  EXPECT_TRUE(miss.fallback);
  EXPECT_EQ(AssetTable().lookup("/").asset, nullptr);
}

TEST(ContentType, ByExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  // Case is ignored ("/icon.PNG" is a PNG), a dot in a folder name is no extension
  // ("/dir.d/file"), and an unlisted last extension such as ".gz" gives the generic binary type.
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index.js", "text/javascript; charset=utf-8"},
      {"/assets/index.css", "text/css; charset=utf-8"},
      {"/assets/inter-latin-wght-normal-abc.woff2", "font/woff2"},
      {"/brokers/zerodha.png", "image/png"},
      {"/brokers/fyers.svg", "image/svg+xml"},
      {"/brokers/sources.json", "application/json"},
      {"/icon.PNG", "image/png"},
      {"/sounds/error.mp3", "audio/mpeg"},
      {"/favicon.ico", "image/x-icon"},
      {"/no-extension", "application/octet-stream"},
      {"/dir.d/file", "application/octet-stream"},
      {"/archive.tar.gz", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace platform::shell

namespace platform::shell::testing {
const AssetTable& placeholder_files();  // the page embedded while the front end is not built
}

namespace platform::shell {
namespace {

TEST(PlaceholderPage, EveryFileItLoadsIsEmbedded) {
  const auto& table = testing::placeholder_files();
  const auto* index = table.find("/index.html");
  ASSERT_NE(index, nullptr);
  const std::string html(reinterpret_cast<const char*>(index->bytes.data()), index->bytes.size());
  for (const char* ref : {"/placeholder.js", "/placeholder.css"}) {
    // The search includes the quotes, so the path must be a whole quoted value in the page and not
    // part of a longer one.
    EXPECT_NE(html.find(std::string("\"") + ref + "\""), std::string::npos) << ref;
    EXPECT_NE(table.find(ref), nullptr) << ref;
  }
  EXPECT_NE(html.find("<title>Halvex Zurove</title>"), std::string::npos);
  // No inline script: the pages' content-security policy allows only the program's own files.
  EXPECT_EQ(html.find("<script>"), std::string::npos);
}

}  // namespace
}  // namespace platform::shell
