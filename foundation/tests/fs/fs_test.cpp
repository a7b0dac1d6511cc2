/*
 * Runs replace_file, write_file and read_file in a temporary folder and checks contents, mode
 * bits, error values and leftover names. A replacement writes a side file next to the target and
 * renames it over the target; its steps are open, append, sync, close, rename and sync_dir, with
 * create_directories in front when create_parents is set. Tests pass their own FileSystem as the
 * last argument to see or disturb those steps: FaultInjectionFileSystem logs them, counts them
 * from 0 and fails a chosen one, and the subclasses here refuse opens. Step numbers in the tests
 * therefore depend on create_parents.
 */
#include "foundation/src/fs/fs.h"
#include "foundation/src/fs/fs_testing.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace foundation::fs {
namespace {

namespace stdfs = std::filesystem;

class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X's, so this has to be a writable array and not
    // a pointer to a literal.
    char tmpl[] = "/tmp/hz-fs-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  // A missing folder gives an empty set, so a check for leftovers also holds when the folder was
  // never made. A set makes the comparison independent of directory order.
  std::set<std::string> names_in(const stdfs::path& dir) const {
    std::set<std::string> out;
    if (!stdfs::exists(dir)) return out;
    for (const auto& e : stdfs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }

  stdfs::path dir_;
};

TEST_F(FsTest, ReplaceCreatesAndReplacesWholeFiles) {
  auto target = dir_ / "a.json";
  ASSERT_TRUE(replace_file(target, std::string_view("first")).has_value());
  EXPECT_EQ(read_file(target).value(), "first");
  ASSERT_TRUE(replace_file(target, std::string_view("second, longer")).has_value());
  EXPECT_EQ(read_file(target).value(), "second, longer");
  ASSERT_TRUE(replace_file(target, std::string_view("")).has_value());
  EXPECT_EQ(read_file(target).value(), "");
  EXPECT_EQ(names_in(dir_), std::set<std::string>{"a.json"});

  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FsTest, SideNamesFollowTheChosenForm) {
  struct Case {
    const char* target;
    SideName side;
    std::string expect_prefix;  // side file name, or its prefix for unique names
    bool unique;
  };
  const std::vector<Case> cases = {
      {"profile.json", SideName::append(".tmp"), "profile.json.tmp", false},
      {"pending-intents.json", SideName::replace_extension(".pending"), "pending-intents.pending",
       false},
      {"active-broker", SideName::replace_extension(".pending"), "active-broker.pending", false},
      {"profile.bin", SideName::unique(".tmp"), ".tmp", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    FaultInjectionFileSystem fi;
    auto target = dir_ / c.target;
    ASSERT_TRUE(replace_file(target, std::string_view("x"), {.side = c.side}, fi).has_value());
    // create_parents is off here, so the first logged step is the open of the side file and its
    // subject is that file's path.
    auto log = fi.log();
    ASSERT_FALSE(log.empty());
    ASSERT_EQ(log[0].name, "open");
    auto side = stdfs::path(log[0].subject);
    EXPECT_EQ(side.parent_path(), dir_);
    std::string name = side.filename().string();
    if (c.unique) {
      ASSERT_EQ(name.size(), c.expect_prefix.size() + 6);
      EXPECT_EQ(name.substr(0, c.expect_prefix.size()), c.expect_prefix);
      // The 4 is the length of ".tmp", the prefix of the one unique case, so another prefix length
      // needs another offset. The character is taken as unsigned because isalnum is undefined for
      // negative values other than EOF.
      EXPECT_TRUE(std::all_of(name.begin() + 4, name.end(),
                              [](unsigned char ch) { return std::isalnum(ch) != 0; }));
    } else {
      EXPECT_EQ(name, c.expect_prefix);
    }
    EXPECT_EQ(read_file(target).value(), "x");
    EXPECT_FALSE(stdfs::exists(side));
  }
}

// Fails step n of a replacement for n = 0, 1, 2, ... until the replacement succeeds. After each
// failure the old file is whole and no side file is left; the one failure after the rename
// (folder sync) leaves the new file in place.
TEST_F(FsTest, ReplacementFailedAtEachStepKeepsOldFileAndLeavesNoSideFile) {
  const std::vector<std::pair<const char*, SideName>> sides = {
      {"append", SideName::append(".tmp")},
      {"extension", SideName::replace_extension(".pending")},
      {"unique", SideName::unique(".tmp")},
  };
  // Entry n of this list and of expected_codes describe the same step, so both must change
  // together. The sync comes before the rename so that the new name does not point at data still
  // unwritten, and the folder sync comes last because it makes the rename itself durable.
  const std::vector<std::string> expected_steps = {
      "create_directories", "open", "append", "sync", "close", "rename", "sync_dir"};
  const std::vector<Error::Code> expected_codes = {
      Error::Code::kCreateDir, Error::Code::kOpen,   Error::Code::kWrite,  Error::Code::kSync,
      Error::Code::kClose,     Error::Code::kRename, Error::Code::kSyncDir};
  for (const auto& [label, side] : sides) {
    SCOPED_TRACE(label);
    auto folder = dir_ / label;
    auto target = folder / "doc.json";
    ASSERT_TRUE(replace_file(target, std::string_view("old contents"), {.create_parents = true})
                    .has_value());
    FaultInjectionFileSystem fi;
    int failures = 0;
    for (int n = 0;; ++n) {
      ASSERT_LT(n, 20) << "replacement never succeeded";
      SCOPED_TRACE(n);
      // Restore the old file after the one step that leaves the new contents in place.
      ASSERT_TRUE(replace_file(target, std::string_view("old contents")).has_value());
      // Without the reset, steps from the previous turn would shift n and log[n].
      fi.reset();
      fi.fail_step(n);
      auto r = replace_file(target, std::string_view("new contents, longer than the old"),
                            {.side = side, .create_parents = true}, fi);
      // There are seven steps, 0 to 6, so at n = 7 the armed failure is never reached and the
      // replacement succeeds. The log then holds one undisturbed run, compared with expected_steps
      // after the loop.
      if (r) {
        EXPECT_EQ(read_file(target).value(), "new contents, longer than the old");
        EXPECT_EQ(names_in(folder), std::set<std::string>{"doc.json"});
        break;
      }
      ++failures;
      ASSERT_LT(static_cast<std::size_t>(n), expected_codes.size());
      EXPECT_EQ(r.error().code, expected_codes[static_cast<std::size_t>(n)]) << r.error().message;
      EXPECT_EQ(r.error().sys_errno, EIO);
      auto log = fi.log();
      ASSERT_GT(log.size(), static_cast<std::size_t>(n));
      EXPECT_EQ(log[static_cast<std::size_t>(n)].name, expected_steps[static_cast<std::size_t>(n)]);
      EXPECT_TRUE(log[static_cast<std::size_t>(n)].failed);
      // sync_dir is step 6, after the rename at step 5, so an error here does not mean the old
      // contents are still in place.
      if (r.error().code == Error::Code::kSyncDir) {
        EXPECT_EQ(read_file(target).value(), "new contents, longer than the old");
      } else {
        EXPECT_EQ(read_file(target).value(), "old contents");
      }
      EXPECT_EQ(names_in(folder), std::set<std::string>{"doc.json"});
    }
    EXPECT_EQ(failures, 7);  // one per step: the matrix really exercised every step
    std::vector<std::string> names;
    for (const auto& s : fi.log()) names.push_back(s.name);
    EXPECT_EQ(names, expected_steps);
  }
}

TEST_F(FsTest, FailedFirstWriteLeavesNothingBehind) {
  auto target = dir_ / "new" / "first.json";
  FaultInjectionFileSystem fi;
  // With create_parents the steps count as create_directories 0, open 1, append 2, sync 3; without
  // it, 3 would be close.
  fi.fail_step(3);  // sync of the side file
  auto r = replace_file(target, std::string_view("data"), {.create_parents = true}, fi);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, Error::Code::kSync);
  EXPECT_TRUE(names_in(dir_ / "new").empty());
}

// A file system whose first exclusive creates find the name taken.
class TakenNamesFs : public FileSystem {
 public:
  // Exclusive creates still to refuse; each refusal lowers it, and at 0 opens go to the real file
  // system.
  int taken = 2;
  std::vector<std::string> tried;
  Result<std::unique_ptr<WritableFile>> open_for_write(const stdfs::path& p, CreateMode mode,
                                                       unsigned perms) override {
    tried.push_back(p.native());
    if (mode == CreateMode::kExclusive && taken > 0) {
      --taken;
      return std::unexpected(Error{Error::Code::kOpen, EEXIST, "open: taken"});
    }
    return real_file_system().open_for_write(p, mode, perms);
  }
  Result<> rename(const stdfs::path& a, const stdfs::path& b) override {
    return real_file_system().rename(a, b);
  }
  Result<> remove(const stdfs::path& p) override { return real_file_system().remove(p); }
  Result<> sync_dir(const stdfs::path& d) override { return real_file_system().sync_dir(d); }
  Result<> create_directories(const stdfs::path& d) override {
    return real_file_system().create_directories(d);
  }
};

TEST_F(FsTest, UniqueSideNameNeverReusesAnExistingName) {
  auto target = dir_ / "p.dpapi";
  TakenNamesFs tfs;
  ASSERT_TRUE(replace_file(target, std::string_view("v"), {.side = SideName::unique(".tmp")}, tfs)
                  .has_value());
  // Two refusals and one success make three opens, and a set of size 3 shows that each retry drew
  // a new name.
  ASSERT_EQ(tfs.tried.size(), 3u);
  EXPECT_EQ(std::set<std::string>(tfs.tried.begin(), tfs.tried.end()).size(), 3u);
  EXPECT_EQ(read_file(target).value(), "v");

  // A non-EEXIST failure is not retried.
  struct NoSpaceFs : TakenNamesFs {
    Result<std::unique_ptr<WritableFile>> open_for_write(const stdfs::path& p, CreateMode,
                                                         unsigned) override {
      tried.push_back(p.native());
      return std::unexpected(Error{Error::Code::kOpen, ENOSPC, "open: full"});
    }
  } full;
  auto r = replace_file(target, std::string_view("w"), {.side = SideName::unique(".tmp")}, full);
  ASSERT_FALSE(r.has_value());
  // One open only, and the target keeps "v" because the failure comes before any rename.
  EXPECT_EQ(full.tried.size(), 1u);
  EXPECT_EQ(read_file(target).value(), "v");
}

TEST_F(FsTest, RealFailuresCarryWhatAndSubject) {
  auto target = dir_ / "missing-folder" / "a.json";
  // With the default options parents are not created, so the open of the side file fails first;
  // the message names a.json.tmp, the path that was opened, and not the target.
  auto r = replace_file(target, std::string_view("x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, Error::Code::kOpen);
  EXPECT_EQ(r.error().sys_errno, ENOENT);
  EXPECT_EQ(r.error().message, "open: " + (dir_ / "missing-folder" / "a.json.tmp").native() +
                                   ": No such file or directory");

  // Renaming over a folder fails at the rename step; the side file is removed.
  stdfs::create_directories(dir_ / "busy" / "inner");
  auto r2 = replace_file(dir_ / "busy", std::string_view("x"));
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().code, Error::Code::kRename);
  EXPECT_EQ(r2.error().message.rfind("rename: " + (dir_ / "busy.tmp").native() + " -> ", 0), 0u)
      << r2.error().message;
  EXPECT_FALSE(stdfs::exists(dir_ / "busy.tmp"));
}

TEST_F(FsTest, ReadFileLimitsAndErrors) {
  auto p = dir_ / "bin";
  // The length is given because the constructor would otherwise stop at the NUL after "a".
  std::string data("a\0b\xff", 4);
  ASSERT_TRUE(write_file(p, data).has_value());
  EXPECT_EQ(read_file(p).value(), data);
  // The limit is inclusive: four bytes pass with 4 and fail with 3.
  EXPECT_EQ(read_file(p, 4).value(), data);
  auto big = read_file(p, 3);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().code, Error::Code::kTooLarge);

  auto missing = read_file(dir_ / "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, Error::Code::kNotFound);
  EXPECT_EQ(missing.error().message,
            "open: " + (dir_ / "nope").native() + ": No such file or directory");

  // A folder can be opened for reading but not read, so the error comes from the read step.
  auto folder = read_file(dir_);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().code, Error::Code::kRead);

  // A large file is read whole (several read chunks).
  std::string large(300 * 1024, 'z');
  // One distinct byte inside a uniform file moves if a chunk lands in the wrong place.
  large[123457] = 'q';
  ASSERT_TRUE(replace_file(p, large).has_value());
  EXPECT_EQ(read_file(p).value(), large);
  EXPECT_EQ(read_file(p, large.size() - 1).error().code, Error::Code::kTooLarge);
}

TEST_F(FsTest, WriteFileTruncatesInPlace) {
  auto p = dir_ / "cache.csv";
  ASSERT_TRUE(write_file(p, "a long first version").has_value());
  // Without truncation the shorter text would leave the old tail, giving "shortg first version".
  ASSERT_TRUE(write_file(p, "short").has_value());
  EXPECT_EQ(read_file(p).value(), "short");
  FaultInjectionFileSystem fi;
  fi.fail_step(1);
  auto r = write_file(p, "again", 0600, fi);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, Error::Code::kWrite);
}

}  // namespace
}  // namespace foundation::fs

namespace foundation::fs {
namespace {

// A file left behind with wider bits (a stale side file, an old cache) must not pass them on.
TEST_F(FsTest, AnExistingFileNeverKeepsBitsBeyondTheAskedMode) {
  struct Case {
    std::string name;
    stdfs::path stale;  // created 0644 first
    std::function<Result<>()> write;
    // The file whose mode is checked; it differs from stale when a side file is renamed into
    // place.
    stdfs::path result;
    unsigned mode;
  };
  const auto side_target = dir_ / "kite-session.bin";
  const auto cache = dir_ / "cache.csv";
  const auto shared = dir_ / "shared.txt";
  // The rename carries the side file's mode to the target, so a stale 0644 side file would leave
  // the target at 0644 instead of 0600. For the writes in place, a mode passed to open applies
  // only when the file is created, so an existing file needs its bits set explicitly.
  const std::vector<Case> cases = {
      {"a stale side file before a replacement", stdfs::path(side_target.string() + ".tmp"),
       [&] { return replace_file(side_target, std::string_view("sealed")); }, side_target, 0600},
      {"a file written over in place", cache, [&] { return write_file(cache, "rows"); }, cache,
       0600},
      {"a narrower ask than the old file", shared, [&] { return write_file(shared, "x", 0640); },
       shared, 0640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_file(c.stale, "stale", 0644).has_value());
    // The umask can narrow the mode at creation, so chmod makes sure that the old bits really are
    // 0644.
    ASSERT_EQ(::chmod(c.stale.c_str(), 0644), 0);
    ASSERT_TRUE(c.write().has_value());
    struct stat st {};
    ASSERT_EQ(::stat(c.result.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
}

TEST_F(FsTest, TheStepHookSeesEveryStepBeforeItIsTaken) {
  FaultInjectionFileSystem fi;
  std::vector<std::string> seen;
  fi.on_step([&](std::string_view name) {
    seen.emplace_back(name);
    // The hook runs outside the injector's lock: it may look at the counter.
    EXPECT_EQ(fi.steps(), static_cast<int>(seen.size()) - 1);
  });
  // Default options leave out create_directories, so six steps are expected and the hook sees
  // counts 0 to 5.
  ASSERT_TRUE(replace_file(dir_ / "a.json", std::string_view("x"), {}, fi).has_value());
  const std::vector<std::string> expected = {"open",  "append", "sync",
                                             "close", "rename", "sync_dir"};
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace foundation::fs
