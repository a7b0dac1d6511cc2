/*
 * Checks how the zoom level is read, clamped, stored and applied, using a real settings file in a
 * temporary folder and a fake shell that records the zooms it is given. The fixture points
 * XDG_CONFIG_HOME at that folder before a test body runs. Expectations cover the file's text as
 * well as the returned level, so a change of layout or an unwanted rewrite shows up too.
 */
#include "app/src/app_settings.h"

#include "app/tests/fake_shell.h"
#include "platform/tests/temp_env.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace app {
namespace {

namespace fs = std::filesystem;
using platform::testing::ScopedEnv;
using platform::testing::TempDir;

std::string read_settings_text(const fs::path& p) {
  // Binary mode keeps the bytes as stored; a file that cannot be opened reads as an empty string.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class Zoom : public ::testing::Test {
 protected:
  fs::path file() const { return tmp_.path() / "com.halvex.quennovar" / "app_settings.json"; }
  void spit(std::string_view text) {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::trunc) << text;
  }
  // Declaration order matters: env_ reads tmp_'s path and shell_ takes runtime_, so the members
  // they use must be built first.
  TempDir tmp_;
  ScopedEnv env_{"XDG_CONFIG_HOME", tmp_.path().string()};
  foundation::runtime::Runtime runtime_{1};
  testing::FakeShell shell_{runtime_};
};

TEST_F(Zoom, NoFileReadsOneAndCreatesOnlyTheFolder) {
  EXPECT_EQ(get_zoom_level(), 1.0);
  EXPECT_TRUE(fs::is_directory(file().parent_path()));
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(Zoom, StoredValuesAreClampedOnReading) {
  struct Case {
    const char* text;
    double expected;
  };
  // Numbers are held between 0.25 and 5; a missing or non-numeric zoom, or broken JSON, reads as
  // 1.0.
  const Case cases[] = {{"{}", 1.0},
                        {R"({"zoom": 7})", 5.0},
                        {R"({"zoom": 0.1})", 0.25},
                        {R"({"zoom": 1.5, "other": true})", 1.5},
                        {R"({"zoom": "2"})", 1.0},
                        {"not json", 1.0}};
  for (const auto& c : cases) {
    spit(c.text);
    EXPECT_EQ(get_zoom_level(), c.expected) << c.text;
    EXPECT_EQ(read_settings_text(file()), c.text);  // reading never rewrites
  }
}

TEST_F(Zoom, SetStoresAndAppliesTheClampedValueAndIsKeptBetweenRuns) {
  struct Case {
    double level;
    double stored;
    const char* text;
  };
  const Case cases[] = {
      {0.1, 0.25, "{\n  \"zoom\": 0.25\n}"},
      {9, 5.0, "{\n  \"zoom\": 5.0\n}"},
      {1.5, 1.5, "{\n  \"zoom\": 1.5\n}"},
      {1.0, 1.0, "{\n  \"zoom\": 1.0\n}"},
      {1.2000000000000002, 1.2000000000000002, "{\n  \"zoom\": 1.2000000000000002\n}"}};
  for (const auto& c : cases) {
    auto r = set_zoom_level(&shell_, c.level);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, c.stored);
    EXPECT_EQ(read_settings_text(file()), c.text);
    EXPECT_EQ(shell_.zooms.back(), (std::pair<std::string, double>{"main", c.stored}));
    EXPECT_EQ(get_zoom_level(), c.stored);  // what the next run's start-up applies
  }
  // Clearing the record leaves only what apply_saved_zoom does, which must be the last case's
  // stored level.
  shell_.zooms.clear();
  apply_saved_zoom(&shell_);
  EXPECT_EQ(shell_.zooms,
            (std::vector<std::pair<std::string, double>>{{"main", 1.2000000000000002}}));
  for (const auto& e : fs::directory_iterator(file().parent_path())) {
    EXPECT_EQ(e.path().filename(), "app_settings.json");  // no side file left
  }
}

TEST_F(Zoom, CorruptFileIsReplacedAndApplyFailureIsReportedAfterSaving) {
  spit("{\"zoom\": ");
  shell_.zoom_error = "web view gone";
  auto r = set_zoom_level(&shell_, 2.0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Failed to apply zoom: web view gone");
  EXPECT_EQ(get_zoom_level(), 2.0);  // the file already holds it
  // The zoom error is not reset, so success here shows that it no longer matters without a main
  // window.
  shell_.has_main = false;
  EXPECT_EQ(set_zoom_level(&shell_, 3.0).value(), 3.0);  // no main window: nothing to apply
}

TEST_F(Zoom, UnusableFolderIsReported) {
  // A plain file under the folder's name makes creating the folder fail.
  std::ofstream(tmp_.path() / "com.halvex.quennovar") << "a file";
  auto r = set_zoom_level(&shell_, 2.0);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Failed to create app data dir ")) << r.error();
  EXPECT_EQ(get_zoom_level(), 1.0);
}

}  // namespace
}  // namespace app
