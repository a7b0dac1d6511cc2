// Loading the window shell's module: found beside the executable, refused with a clear text when
// it is missing or is not one.
#include "platform/shell/window_module.h"

#include "platform/tests/temp_env.h"

#include <gtest/gtest.h>

#include <fstream>

namespace platform::shell {
namespace {

TEST(WindowModule, MissingModuleIsReportedWithItsPath) {
  const auto got = load_window_module("/nonexistent-hz/halvex-zurove-window-shell.so");
  ASSERT_FALSE(got.has_value());
  // The loader's own message follows the path, so the exact match also pins the C library's
  // wording.
  EXPECT_EQ(got.error(),
            "Unable to load the window shell: /nonexistent-hz/halvex-zurove-window-shell.so: "
            "cannot open shared object file: No such file or directory");
}

TEST(WindowModule, AFileThatIsNoModuleIsRefused) {
  testing::TempDir tmp;
  const auto path = tmp.path() / "halvex-zurove-window-shell.so";
  // The temporary stream is flushed and closed here, so the loader sees the full text.
  std::ofstream(path) << "not a module\n";
  const auto got = load_window_module(path);
  ASSERT_FALSE(got.has_value());
  // Only the prefix is compared, because the rest is the loader's reason for refusing the file.
  EXPECT_TRUE(got.error().starts_with("Unable to load the window shell: " + path.string() + ": "))
      << got.error();
}

TEST(WindowModule, TheBuiltModuleSitsBesideTheExecutableAndLoads) {
  const auto path = window_module_path();
  EXPECT_EQ(path.filename(), "halvex-zurove-window-shell.so");
  // Resolving the /proc link gives the real folder of the test binary, whatever the working
  // directory is.
  EXPECT_EQ(path.parent_path(), std::filesystem::canonical("/proc/self/exe").parent_path());
#ifdef HZ_HAVE_WINDOW_SHELL
  const auto got = load_window_module(path);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ((*got)->abi, kWindowModuleAbi);
  EXPECT_NE((*got)->make, nullptr);
#else
  // The path checks above run in this build too, and a failure there still fails the test despite
  // the skip.
  GTEST_SKIP() << "this build has no window shell";
#endif
}

}  // namespace
}  // namespace platform::shell
