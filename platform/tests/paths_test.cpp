/*
 * Checks where the per-user data folders resolve to and how they are created. The environment
 * variables are replaced for the length of each test, so the results do not depend on the account
 * that runs it.
 */
#include "platform/paths.h"

#include "platform/tests/temp_env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

namespace platform {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

struct FolderCase {
  const char* name;
  DataFolder which;
  std::optional<std::string> xdg;  // value of the XDG variable
  const char* expected;            // relative to HOME (~) or absolute
};

class DataFolderTest : public ::testing::TestWithParam<FolderCase> {};

TEST_P(DataFolderTest, ResolvesFromXdgOrHome) {
  const auto& c = GetParam();
  ScopedEnv home("HOME", "/home/tester");
  // Only the variable that belongs to the folder under test gets the case's value; the other one
  // gets nullopt.
  ScopedEnv data("XDG_DATA_HOME", c.which == DataFolder::kLocal ? c.xdg : std::nullopt);
  ScopedEnv config("XDG_CONFIG_HOME", c.which == DataFolder::kRoaming ? c.xdg : std::nullopt);
  auto folder = data_folder(c.which, "com.example.app");
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_EQ(folder->string(), c.expected);
}

// An empty or relative XDG value counts as not set: "rel/dir" leads to the default below HOME, not
// to a folder below the working directory.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataFolderTest,
    ::testing::Values(FolderCase{"LocalDefault", DataFolder::kLocal, std::nullopt,
                                 "/home/tester/.local/share/com.example.app"},
                      FolderCase{"LocalXdg", DataFolder::kLocal, "/data", "/data/com.example.app"},
                      FolderCase{"LocalEmptyIgnored", DataFolder::kLocal, "",
                                 "/home/tester/.local/share/com.example.app"},
                      FolderCase{"LocalRelativeIgnored", DataFolder::kLocal, "rel/dir",
                                 "/home/tester/.local/share/com.example.app"},
                      FolderCase{"RoamingDefault", DataFolder::kRoaming, std::nullopt,
                                 "/home/tester/.config/com.example.app"},
                      FolderCase{"RoamingXdg", DataFolder::kRoaming, "/cfg",
                                 "/cfg/com.example.app"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DataFolder, DefaultIdentifierNamesTheFolder) {
  ScopedEnv data("XDG_DATA_HOME", "/x");
  EXPECT_EQ(data_folder(DataFolder::kLocal)->string(), "/x/com.halvex.quennovar");
}

TEST(DataFolder, RefusesIdentifiersThatAreNotOneFolderName) {
  // Joined to the base folder, these would name the base itself, its parent or a nested folder,
  // and "/abs" would replace the base altogether.
  for (const char* bad : {"", ".", "..", "a/b", "/abs"}) {
    EXPECT_FALSE(data_folder(DataFolder::kLocal, bad).has_value()) << bad;
  }
}

TEST(EnsureDataFolder, CreatesMissingLevelsPrivately) {
  TempDir tmp;
  // Neither "a" nor "b" exists yet, so three levels have to be made, counting "id".
  ScopedEnv data("XDG_DATA_HOME", (tmp.path() / "a" / "b").string());
  auto folder = ensure_data_folder(DataFolder::kLocal, "id");
  ASSERT_TRUE(folder.has_value()) << folder.error();
  for (const auto& p : {tmp.path() / "a", tmp.path() / "a" / "b", *folder}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type bits. Every new level must be closed to group and others, not
    // just the last one.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  // A second call accepts the existing folder.
  EXPECT_TRUE(ensure_data_folder(DataFolder::kLocal, "id").has_value());
}

TEST(EnsureDataFolder, FailsWhenAFileStandsInTheWay) {
  TempDir tmp;
  {
    std::FILE* f = std::fopen((tmp.path() / "file").c_str(), "w");
    std::fclose(f);
  }
  // The base is a regular file, so no folder can be made beneath it.
  ScopedEnv data("XDG_DATA_HOME", (tmp.path() / "file").string());
  auto folder = ensure_data_folder(DataFolder::kLocal, "id");
  ASSERT_FALSE(folder.has_value());
  // The message has to name the step that failed.
  EXPECT_NE(folder.error().find("create folder: "), std::string::npos) << folder.error();
}

}  // namespace
}  // namespace platform
