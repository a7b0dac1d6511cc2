// Installing a package over a program folder: what the archive may hold and what stays put.
#include "platform/install.h"
#include "testing/fakes/updates/fake_updates.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
namespace fake = testing::fakes::updates;

// Installs small archives over a throwaway program folder and checks what is on disk afterwards.
// The fixture gives each test a root holding only app/, with an old program and a stale file. A
// good package must replace app/ as a whole and put its share/ content under data/; a bad one must
// give the exact message and leave root as it was. Bad archives are made by naming unwanted
// members or by editing the bytes of a valid one. A file that cannot be opened reads as "", so
// comparing with expected text also shows that the file exists.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets the type flag of the header at `offset` and fixes its checksum.
void set_type(std::string& tar, std::size_t offset, char type) {
  tar[offset + 156] = type;
  // A tar checksum is summed with its own eight bytes taken as spaces, so the old value must be
  // blanked before the loop.
  std::memset(tar.data() + offset + 148, ' ', 8);
  unsigned sum = 0;
  for (std::size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(tar[offset + i]);
  // Writes six octal digits and a zero byte, then the next line puts a space in the last of the
  // eight bytes. The sum is at most 512 * 255 = 130560, which is 377000 in octal, so six digits
  // are enough.
  std::snprintf(tar.data() + offset + 148, 8, "%06o", sum);
  tar[offset + 155] = ' ';
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "install-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the writable buffer of `t`.
    root = ::mkdtemp(t.data());
    fs::create_directories(root / "app");
    std::ofstream(root / "app" / "halvex-zurove") << "old";
    std::ofstream(root / "app" / "stale-file") << "old";
  }
  void TearDown() override {
    // With an error code, a failed cleanup does not throw out of TearDown.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  [[nodiscard]] platform::InstallPaths paths() const { return {root / "app", root / "data"}; }
  void expect_untouched() const {
    EXPECT_EQ(read(root / "app" / "halvex-zurove"), "old");
    EXPECT_TRUE(fs::exists(root / "app" / "stale-file"));
    // SetUp does not create data/, so its presence would show that a refused package was partly
    // installed.
    EXPECT_FALSE(fs::exists(root / "data"));
    // No staging folder is left behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(root)) ++entries;
    // The one entry is app/. Counting finds a leftover folder whatever its name.
    EXPECT_EQ(entries, 1u);
  }

  fs::path root;
};

TEST_F(InstallTest, ReplacesTheWholeProgramFolder) {
  const auto package =
      fake::make_package({{"halvex-zurove", "new", true},
                          {"lib/module.so", "module", false},
                          {"share/icons/hicolor/128x128/apps/x.png", "icon", false}});
  auto installed = platform::install_package(package, paths());
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, root / "app" / "halvex-zurove");
  EXPECT_EQ(read(root / "app" / "halvex-zurove"), "new");
  EXPECT_EQ(read(root / "app" / "lib" / "module.so"), "module");
  EXPECT_FALSE(fs::exists(root / "app" / "stale-file")) << "the old folder went as a whole";
  // The leading share/ is dropped: share/icons/... in the package becomes data/icons/..., and the
  // check below shows that no copy stays in the program folder.
  EXPECT_EQ(read(root / "data/icons/hicolor/128x128/apps/x.png"), "icon");
  EXPECT_FALSE(fs::exists(root / "app" / "share"));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root)) ++entries;
  EXPECT_EQ(entries, 2u) << "only app/ and data/ remain";
}

TEST_F(InstallTest, RefusesArchivesThatReachOutsideTheirPlaces) {
  struct Case {
    std::vector<fake::PackageFile> files;
    std::string expected;
  };
  // The first four cases add one bad member to a package that has its program; the last has no
  // program at all. The expected message names the path only as far as the part that is refused,
  // such as share/autostart without the file below it.
  const Case cases[] = {
      {{{"halvex-zurove", "x", true}, {"../evil", "x", false}},
       "The update package holds an unexpected entry: ../"},
      {{{"halvex-zurove", "x", true}, {"share/autostart/evil.desktop", "x", false}},
       "The update package holds an unexpected entry: share/autostart"},
      {{{"halvex-zurove", "x", true}, {"share/icons/hicolor/64x32/apps/x.png", "x", false}},
       "The update package holds an unexpected entry: share/icons/hicolor/64x32"},
      {{{"halvex-zurove", "x", true}, {"share/applications/x.sh", "x", false}},
       "The update package holds an unexpected entry: share/applications/x.sh"},
      {{{"other", "x", true}}, "The update package has no program."},
  };
  for (const auto& c : cases) {
    auto r = platform::install_package(fake::make_package(c.files), paths());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
    // Checked after each case because all cases share one root.
    expect_untouched();
  }
}

TEST_F(InstallTest, RefusesLinksAndDamagedArchives) {
  auto with_link = fake::make_package({{"halvex-zurove", "x", true}, {"link", "", false}});
  // The first member takes 512 bytes of header and one byte of content padded to 512, so the
  // second header starts at 1024.
  set_type(with_link, 1024, '2');  // the second member becomes a symbolic link
  auto r = platform::install_package(with_link, paths());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The update package holds an unexpected entry: link");

  auto damaged = fake::make_package({{"halvex-zurove", "x", true}});
  // Byte 10 lies in the header's name field. Flipping its lowest bit changes the byte sum by one,
  // so the stored checksum no longer fits.
  damaged[10] ^= 1;
  r = platform::install_package(damaged, paths());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "The update package is not a valid archive: a header checksum does not match");

  auto cut = fake::make_package({{"halvex-zurove", std::string(2000, 'x'), true}});
  // The first 1000 bytes hold the 512-byte header and 488 of the 2000 content bytes.
  r = platform::install_package(std::string_view(cut).substr(0, 1000), paths());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The update package is not a valid archive: it ends inside a file");
  r = platform::install_package("", paths());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The update package is not a valid archive: it ends inside a header");
  // One check at the end covers all four refusals, since none of them may leave a trace.
  expect_untouched();
}

TEST_F(InstallTest, InstallsAPackageMadeLikeTheReleasePackage) {
  // The layout scripts/package writes with GNU tar: the program, the desktop entry and the icon
  // set from packaging/linux.
  const fs::path stage = root / "stage";
  fs::create_directories(stage / "share" / "applications");
  std::ofstream(stage / "halvex-zurove") << "program";
  // tar records the file mode, so the program needs its execute bit before it is packed.
  fs::permissions(stage / "halvex-zurove", fs::perms::owner_all);
  const fs::path linux = fs::path(HZ_SOURCE_DIR) / "packaging" / "linux";
  fs::copy_file(linux / "com.halvex.quennovar.desktop",
                stage / "share" / "applications" / "com.halvex.quennovar.desktop");
  fs::copy(linux / "icons", stage / "share" / "icons", fs::copy_options::recursive);
  const fs::path tar = root / "package.tar";
  const std::string command =
      "tar --format=ustar -C '" + stage.string() + "' -cf '" + tar.string() + "' .";
  ASSERT_EQ(std::system(command.c_str()), 0);
  // Removes the staging copy, so what is checked below can only come from the archive.
  fs::remove_all(stage);

  auto installed = platform::install_package(read(tar), paths());
  ASSERT_TRUE(installed) << installed.error();
  const auto program = root / "app" / "halvex-zurove";
  EXPECT_EQ(read(program), "program");
  const auto entry = read(root / "data" / "applications" / "com.halvex.quennovar.desktop");
  // The expected path lies in this test's temporary folder, so the installer itself must have
  // written it into the entry. The newlines on both sides make the match cover a whole line.
  EXPECT_NE(entry.find("\nExec=\"" + program.string() + "\"\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=com.halvex.quennovar\n"), std::string::npos) << entry;
  for (const int size : {16, 22, 24, 32, 48, 64, 128, 256, 512}) {
    const auto icon = root / "data" / "icons" / "hicolor" /
                      (std::to_string(size) + "x" + std::to_string(size)) / "apps" /
                      "com.halvex.quennovar.png";
    // A PNG file starts with one non-text byte followed by the letters PNG, hence the offset of 1.
    EXPECT_EQ(read(icon).substr(1, 3), "PNG") << icon;
  }
}

}  // namespace
