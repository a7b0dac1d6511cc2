// The update commands against the fake update service, with packages signed by minisign.
#include "app/src/updates/updates.h"
#include "app/src/updates/minisign.h"
#include "app/src/updates/updater.h"
#include "app/src/updates/version.h"
#include "foundation/src/json/json.h"
#include "testing/fakes/updates/fake_updates.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace rt = foundation::runtime;
namespace u = app::updates;
namespace fake = testing::fakes::updates;
using nlohmann::json;

// Turns success and failure into one string, so a table of cases can hold either outcome and a
// single comparison checks it.
std::string text_of(const app::CommandResult& r) {
  return r ? foundation::json::write(*r) : "error: " + r.error();
}

// A file that cannot be opened reads as an empty string, so comparing with known content also
// proves that the file exists.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Owns a unique folder for the lifetime of one test. Copying it would make two objects delete the
// same folder, so it is held by value and handed out only as a path.
class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "updates-test-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place, hence the writable buffer in `t`.
    path_ = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form does not throw on a failed removal, which would end the program if it
    // left a destructor.
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The same version gives the same input each time, so tests call this again to learn the size of a
// package they published. The version is echoed by the program's script, which lets a test tell
// from the installed file which release it came from.
std::string package_of(const std::string& version) {
  return fake::make_package(
      {{"halvex-zurove", "#!/bin/sh\necho " + version + "\n", true},
       {"halvex-zurove-window-shell.so", std::string(1500, 'w'), false},
       {"share/applications/com.halvex.quennovar.desktop",
        "[Desktop Entry]\nName=Halvex Zurove\nExec=halvex-zurove\n"
        "TryExec=halvex-zurove\nIcon=com.halvex.quennovar\n",
        false},
       {"share/icons/hicolor/64x64/apps/com.halvex.quennovar.png", "PNG64", false}});
}

// Gives each test a running fake service, a program folder with an old program in it, and one
// install lock. A test publishes releases, runs a command to its end on the runtime, then checks
// the answer, the events and the files on disk.
class UpdatesTest : public ::testing::Test {
 protected:
  // Some tests call this again inside a loop: it replaces the service, which drops its releases
  // and options, and rewrites the program file. It does not empty the install folder, so other
  // files from an earlier pass stay there.
  void SetUp() override {
    auto s = fake::FakeUpdateService::create();
    ASSERT_TRUE(s.has_value()) << s.error();
    service = std::move(*s);
    fs::create_directories(install.path() / "program");
    std::ofstream(install.path() / "program" / "halvex-zurove") << "old program";
  }

  // Reads the address and key from the live service, so it must be called after SetUp, and again
  // after the service is replaced. Each call returns a new copy that a test can alter without
  // affecting later calls.
  u::UpdateSettings settings() const {
    u::UpdateSettings s;
    s.base_url = service->base_url();
    s.public_key = service->public_key();
    s.current_version = "0.1.2";
    s.target = "linux";
    s.arch = "x86_64";
    s.install_dir = install.path() / "program";
    s.data_home = install.path() / "share";
    // Kept small so that an ordinary test package needs several chunks and gives several Progress
    // events.
    s.chunk_bytes = 1024;
    s.timeout = std::chrono::seconds(10);
    return s;
  }

  // Builds a package only when the release brings none. The assertion leaves just this helper on
  // failure; the calling test goes on.
  void publish(fake::FakeRelease r) {
    if (r.package.empty()) r.package = package_of(r.version);
    auto ok = service->publish(std::move(r));
    ASSERT_TRUE(ok.has_value()) << ok.error();
  }

  // What one install run left behind: its answer, the events in the order sent, and each program
  // path handed to the restart callback.
  struct Installed {
    app::CommandResult result;
    std::vector<std::string> events;
    std::vector<fs::path> restarted;
  };
  // Runs an install to its end on the calling thread. Both callbacks write into `out` by
  // reference, which is valid because block_on returns only once the install is over.
  Installed install_version(std::optional<std::string> target, std::string window = "main") {
    Installed out;
    auto send = [&out](const json& e) { out.events.push_back(foundation::json::write(e)); };
    auto after = [&out](const fs::path& p) { out.restarted.push_back(p); };
    out.result = runtime.block_on(
        u::updates_install(settings(), lock, std::move(window), std::move(target), send, after));
    return out;
  }

  rt::Runtime runtime{2};
  std::unique_ptr<fake::FakeUpdateService> service;
  // Shared by the installs of a test, which is how a second one notices the first.
  std::shared_ptr<app::InstallLock> lock = std::make_shared<app::InstallLock>();
  TempDir install;
};

// --- versions

TEST(UpdateVersion, ParsesAndOrdersSemanticVersions) {
  struct Case {
    const char* a;
    const char* b;
    int order;  // sign of a <=> b
  };
  // The pairs follow semantic versioning: numeric parts compare as numbers, so beta.2 is below
  // beta.11; a pre-release is below its release; a numeric identifier is below a word; a longer
  // list wins when the shorter one is its beginning; build text does not count.
  const Case cases[] = {
      {"1.2.3", "1.2.3", 0},
      {"1.2.3", "1.2.10", -1},
      {"1.10.0", "1.9.9", 1},
      {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.beta", "1.0.0-beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0-beta.11", 1},
      {"1.0.0-1", "1.0.0-alpha", -1},
      {"1.0.0+build.1", "1.0.0+build.2", 0},
  };
  for (const auto& c : cases) {
    auto a = u::parse_version(c.a);
    auto b = u::parse_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    const auto order = u::compare_precedence(*a, *b);
    // Only the sign is compared, since an ordering value has no number to print or match.
    EXPECT_EQ(order < 0 ? -1 : order > 0 ? 1 : 0, c.order) << c.a << " vs " << c.b;
  }
  auto v = u::parse_version("2.0.1-rc.1+linux.7");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->pre, "rc.1");
  EXPECT_EQ(v->build, "linux.7");
  EXPECT_EQ(v->to_string(), "2.0.1-rc.1+linux.7");
}

TEST(UpdateVersion, RefusesTextsThatAreNotVersions) {
  // Beyond missing parts, this covers leading zeros ("01.2.3" and the numeric identifier in
  // "1.2.3-01"), an empty identifier between two dots, and a stray "v" or space, which is not
  // trimmed.
  for (const char* bad : {"", "1", "1.2", "1.2.x", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+",
                          "v1.2.3", "1.2.3 ", "1.2.3-a..b"}) {
    EXPECT_FALSE(u::parse_version(bad).has_value()) << "'" << bad << "'";
  }
}

TEST(UpdateVersion, TargetRuleNeedsAnExactMatchOtherThanTheInstalledOne) {
  auto v = [](const char* t) { return *u::parse_version(t); };
  // The first and third versions must be equal and differ from the second, the installed one.
  // Being older is no obstacle: 0.1.0 is accepted over 0.1.2.
  EXPECT_TRUE(u::accepts_target_version(v("0.1.0"), v("0.1.2"), v("0.1.0")));
  EXPECT_FALSE(u::accepts_target_version(v("0.1.0"), v("0.1.2"), v("0.2.0")));
  EXPECT_FALSE(u::accepts_target_version(v("0.1.2"), v("0.1.2"), v("0.1.2")));
  // Build text counts here although precedence ignores it, so 1.0.0+a does not satisfy a request
  // for 1.0.0+b.
  EXPECT_FALSE(u::accepts_target_version(v("1.0.0+a"), v("0.1.2"), v("1.0.0+b")));
}

TEST(UpdateDate, WritesThePublicationDateAsTheStatusShowsIt) {
  // The hour loses its leading zero, the fraction loses trailing zeros but keeps at least one
  // digit (.120 becomes .12, none becomes .0), and the offset gains seconds.
  const std::pair<const char*, const char*> cases[] = {
      {"2025-01-15T09:30:00Z", "2025-01-15 9:30:00.0 +00:00:00"},
      {"2025-01-15T23:05:09.120Z", "2025-01-15 23:05:09.12 +00:00:00"},
      {"2025-01-15T00:00:00.000000001+05:30", "2025-01-15 0:00:00.000000001 +05:30:00"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(u::display_date(in), out) << in;
  EXPECT_EQ(u::display_date("15 Jan 2025"), std::nullopt);
  // Month 13 has the right shape but is no date, so the answer is empty instead of an error text.
  EXPECT_EQ(u::display_date("2025-13-15T09:30:00Z"), std::nullopt);
}

// --- endpoint and app info

TEST_F(UpdatesTest, EndpointCarriesTheChosenVersionOnly) {
  auto s = settings();
  s.base_url = "https://updates.example.com";
  // The placeholders come back unfilled; the address as finally requested, with linux, x86_64 and
  // 0.1.2 in their places, is checked in the test of the check command.
  EXPECT_EQ(u::updater_endpoint(s, std::nullopt),
            "https://updates.example.com/api/update/{{target}}/{{arch}}/{{current_version}}");
  EXPECT_EQ(u::updater_endpoint(s, "1.2.0"),
            "https://updates.example.com/api/update/{{target}}/{{arch}}/"
            "{{current_version}}?version=1.2.0");
  // The version is encoded as a query value: "+" becomes %2B and a space becomes "+". A bare "+"
  // would be read as a space by the usual query decoding and lose the build text.
  EXPECT_EQ(u::updater_endpoint(s, "1.2.0+a b"),
            "https://updates.example.com/api/update/{{target}}/{{arch}}/"
            "{{current_version}}?version=1.2.0%2Ba+b");
  s.base_url = "http://updates.example.com";
  EXPECT_EQ(u::updater_endpoint(s, std::nullopt).error(),
            "Invalid updater endpoint: the update service must be an https:// address");
  s.base_url = "not a url";
  EXPECT_TRUE(
      u::updater_endpoint(s, std::nullopt).error().starts_with("Invalid updater endpoint: "));
}

TEST_F(UpdatesTest, AppInfoNamesTheInstalledVersionAndTheService) {
  EXPECT_EQ(foundation::json::write(u::updates_app_info(settings())),
            R"({"currentVersion":"0.1.2","target":"linux","arch":"x86_64","updaterBaseUrl":")" +
                service->base_url() + R"("})");
}

// --- version list

TEST_F(UpdatesTest, ListsTheOfferedVersionsAsReceived) {
  publish({.version = "0.2.0", .notes = "Faster.", .pub_date = "2026-01-15T09:30:00Z"});
  // This release is higher than 0.2.0 but is a disabled beta. It must still be listed, while
  // latestStable stays at 0.2.0.
  publish({.version = "0.3.0-beta.1", .channel = "beta", .enabled = false});
  auto r = runtime.block_on(u::updates_list_versions(settings()));
  ASSERT_TRUE(r) << r.error();
  const std::string base = service->base_url();
  // Sizes come from building the packages again, so a change to their content needs no new numbers
  // here.
  const auto size2 = std::to_string(package_of("0.2.0").size());
  const auto size3 = std::to_string(package_of("0.3.0-beta.1").size());
  EXPECT_EQ(text_of(r),
            R"({"currentVersion":"0.1.2","latestStable":"0.2.0","versions":[)"
            R"({"version":"0.2.0","channel":"stable","enabled":true,"notes":"Faster.",)"
            R"("pubDate":"2026-01-15T09:30:00Z","platform":"linux-x86_64",)"
            R"("filename":"halvex-zurove-0.2.0.tar","url":")" +
                base + R"(/packages/0.2.0/halvex-zurove-0.2.0.tar","size":)" + size2 +
                R"(,"sha256":null},)"
                R"({"version":"0.3.0-beta.1","channel":"beta","enabled":false,"notes":null,)"
                R"("pubDate":null,"platform":"linux-x86_64",)"
                R"("filename":"halvex-zurove-0.3.0-beta.1.tar","url":")" +
                base + R"(/packages/0.3.0-beta.1/halvex-zurove-0.3.0-beta.1.tar","size":)" + size3 +
                R"(,"sha256":null}]})");
  const auto asked = service->server().requests();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().target(), "/api/versions?target=linux&arch=x86_64");
}

TEST_F(UpdatesTest, VersionListEdgeCases) {
  struct Case {
    std::string body;
    int status;
    std::string expected;
  };
  // Left without its closing brace, so that each case can append fields of its own before closing
  // the object.
  const std::string entry =
      R"({"version":"1.0.0","channel":"stable","enabled":true,"platform":"p","filename":"f","url":"u")";
  // The service must send currentVersion, yet the answer carries the installed 0.1.2 instead of
  // its "9". Optional fields that are absent or null both come out as null, and unknown ones are
  // dropped. Blanks after the document are accepted, other text is not. A bad status is reported
  // by itself, without a parse error for the body.
  const Case cases[] = {
      {R"({"currentVersion":"9","versions":[]})", 200,
       R"({"currentVersion":"0.1.2","latestStable":null,"versions":[]})"},
      {R"({"currentVersion":"9","latestStable":null,"versions":[)" + entry + R"(,"size":null}]} )",
       200,
       R"({"currentVersion":"0.1.2","latestStable":null,"versions":[{"version":"1.0.0","channel":"stable","enabled":true,"notes":null,"pubDate":null,"platform":"p","filename":"f","url":"u","size":null,"sha256":null}]})"},
      {R"({"currentVersion":"9","versions":[)" + entry + R"(,"extra":1}],"more":2})", 200,
       R"({"currentVersion":"0.1.2","latestStable":null,"versions":[{"version":"1.0.0","channel":"stable","enabled":true,"notes":null,"pubDate":null,"platform":"p","filename":"f","url":"u","size":null,"sha256":null}]})"},
      {R"({"currentVersion":"9","versions":[{"version":"1.0.0","enabled":true,"platform":"p","filename":"f","url":"u"}]})",
       200, "error: failed to parse versions response: missing field `channel`"},
      {R"({"versions":[]})", 200,
       "error: failed to parse versions response: missing field `currentVersion`"},
      {R"({"currentVersion":"9","versions":[]} x)", 200,
       "error: failed to parse versions response: "},
      {"{}", 500, "error: versions endpoint returned status 500 Internal Server Error"},
      {"", 404, "error: versions endpoint returned status 404 Not Found"},
  };
  for (const auto& c : cases) {
    service->set_versions_reply(testing::fakes::FakeReply::json(c.body, c.status));
    const auto got = text_of(runtime.block_on(u::updates_list_versions(settings())));
    // An expected text ending in ": " stands for a prefix, because the parser's own wording
    // follows it.
    if (c.expected.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.expected)) << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.body;
    }
  }
}

TEST_F(UpdatesTest, UnreachableServiceFailsTheList) {
  auto s = settings();
  s.base_url = "http://127.0.0.1:1";
  const auto got = text_of(runtime.block_on(u::updates_list_versions(s)));
  EXPECT_TRUE(got.starts_with("error: failed to fetch versions: ")) << got;
}

// --- check

TEST_F(UpdatesTest, CheckFindsTheNewestReleaseOrTheChosenOne) {
  // One release on each side of the installed 0.1.2, so the cases can tell an upgrade from a
  // chosen downgrade.
  publish({.version = "0.1.0"});
  publish(
      {.version = "0.2.0", .notes = "Line one.\nLine two.", .pub_date = "2025-01-15T09:30:00Z"});
  struct Case {
    std::optional<std::string> target;
    std::string expected;
  };
  // With no choice the newest release is offered; choosing 0.1.0 offers the older one. Choosing
  // the installed version, or 0.5.0 which was not published, is a normal "not available" answer
  // and not an error.
  const Case cases[] = {
      {std::nullopt,
       R"({"available":true,"currentVersion":"0.1.2","version":"0.2.0","date":"2025-01-15 9:30:00.0 +00:00:00","body":"Line one.\nLine two.","target":"linux-x86_64"})"},
      {"0.1.0",
       R"({"available":true,"currentVersion":"0.1.2","version":"0.1.0","date":null,"body":null,"target":"linux-x86_64"})"},
      {"0.1.2",
       R"({"available":false,"currentVersion":"0.1.2","version":null,"date":null,"body":null,"target":null})"},
      {"0.5.0",
       R"({"available":false,"currentVersion":"0.1.2","version":null,"date":null,"body":null,"target":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(runtime.block_on(u::updates_check(settings(), c.target))), c.expected)
        << c.target.value_or("newest");
  }
  const auto asked = service->server().requests();
  // This is the request of the last case, so the expected version must change if the cases are
  // reordered.
  EXPECT_EQ(asked.back().target(), "/api/update/linux/x86_64/0.1.2?version=0.5.0");
}

TEST_F(UpdatesTest, CheckWithoutANewerReleaseAnswersNone) {
  // An older release is offered only when it is chosen by name; here nothing is chosen, so the
  // answer is none.
  publish({.version = "0.1.0"});
  EXPECT_EQ(
      text_of(runtime.block_on(u::updates_check(settings(), std::nullopt))),
      R"({"available":false,"currentVersion":"0.1.2","version":null,"date":null,"body":null,"target":null})");
}

TEST_F(UpdatesTest, CheckRefusesAWrongVersionBeforeAnyRequest) {
  const auto got = text_of(runtime.block_on(u::updates_check(settings(), "latest")));
  EXPECT_TRUE(got.starts_with("error: Invalid update version: ")) << got;
  // The version text is parsed before the service is contacted, so a bad one costs no request.
  EXPECT_TRUE(service->server().requests().empty());
}

// --- install

TEST_F(UpdatesTest, InstallsAVerifiedPackageWithProgress) {
  publish({.version = "0.2.0"});
  const auto size = package_of("0.2.0").size();
  auto got = install_version(std::nullopt);
  ASSERT_TRUE(got.result) << got.result.error();
  ASSERT_FALSE(got.events.empty());
  EXPECT_EQ(got.events.front(),
            R"({"event":"Started","data":{"contentLength":)" + std::to_string(size) + "}}");
  EXPECT_EQ(got.events.back(), R"({"event":"Finished"})");
  std::size_t received = 0;
  // Skips the first and last events, Started and Finished; what lies between must be Progress, and
  // its lengths must add up to the whole package.
  for (std::size_t i = 1; i + 1 < got.events.size(); ++i) {
    auto e = foundation::json::parse(got.events[i]);
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)["event"], "Progress");
    received += (*e)["data"]["chunkLength"].get<std::size_t>();
  }
  EXPECT_EQ(received, size);
  // One Progress per chunk, rounded up: 2048 bytes would give (2048 + 1023) / 1024 = 2 and 2049
  // bytes would give 3. The other two events are Started and Finished.
  EXPECT_EQ(got.events.size(), 2 + (size + 1023) / 1024);

  const auto program = install.path() / "program" / "halvex-zurove";
  EXPECT_EQ(read(program), "#!/bin/sh\necho 0.2.0\n");
  // The program has to be executable by its owner after the install, or the restart could not run
  // it.
  EXPECT_NE(fs::status(program).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(read(install.path() / "program" / "halvex-zurove-window-shell.so"),
            std::string(1500, 'w'));
  // The installer rewrites the entry to the full program path. Exec is a command line, so the path
  // is quoted there; TryExec is a plain path and stays unquoted.
  EXPECT_EQ(read(install.path() / "share" / "applications" / "com.halvex.quennovar.desktop"),
            "[Desktop Entry]\nName=Halvex Zurove\nExec=\"" + program.string() +
                "\"\nTryExec=" + program.string() + "\nIcon=com.halvex.quennovar\n");
  EXPECT_EQ(read(install.path() / "share/icons/hicolor/64x64/apps/com.halvex.quennovar.png"),
            "PNG64");
  ASSERT_EQ(got.restarted.size(), 1u);
  EXPECT_EQ(got.restarted[0], program);
  // The lock must be free once the install ends. The guard gained here is a temporary and lets go
  // at the end of the statement.
  EXPECT_TRUE(lock->mutex.try_lock().has_value());
}

TEST_F(UpdatesTest, PackageOfThreeChunksGivesThreeProgressEvents) {
  publish({.version = "0.2.0"});
  auto s = settings();
  const auto size = package_of("0.2.0").size();
  // A remainder would add a fourth, short chunk. A package of 6144 bytes, for example, would go in
  // three chunks of 2048. Changing the files in package_of can break this condition.
  ASSERT_EQ(size % 3, 0u);
  s.chunk_bytes = size / 3;
  std::vector<std::string> kinds;
  auto send_kind = [&](const json& e) {
    auto parsed = foundation::json::parse(foundation::json::write(e));
    kinds.push_back((*parsed)["event"].get<std::string>());
  };
  auto r = runtime.block_on(
      u::updates_install(s, lock, "main", std::nullopt, send_kind, [](const fs::path&) {}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"Started", "Progress", "Progress", "Progress", "Finished"}));
}

TEST_F(UpdatesTest, AcceptsLegacySignaturesAndOlderChosenVersions) {
  // Covers two things at once: a signature in minisign's older form, and a release below the
  // installed 0.1.2, which installs because it is chosen by name.
  publish({.version = "0.1.0", .legacy_signature = true});
  auto got = install_version("0.1.0");
  ASSERT_TRUE(got.result) << got.result.error();
  EXPECT_EQ(read(install.path() / "program" / "halvex-zurove"), "#!/bin/sh\necho 0.1.0\n");
}

TEST_F(UpdatesTest, RefusesBadPackagesAndLeavesTheProgramAlone) {
  struct Case {
    fake::FakeRelease release;
    std::string expected;
    bool finished;  // the download itself completed
  };
  // Each case ends its download normally, so Finished is sent before the signature is checked.
  // Finished therefore means that the bytes have arrived, not that the package was accepted or
  // installed. The package cut by 700 bytes shows it too: it downloads to its end and then fails
  // the signature.
  const Case cases[] = {
      {{.version = "0.2.0", .fault = fake::SignatureFault::kOtherBytes},
       "The update signature does not match the downloaded package.",
       true},
      {{.version = "0.2.0", .fault = fake::SignatureFault::kOtherVersion},
       "The update signature was made for version 9.9.9, not for version 0.2.0.",
       true},
      {{.version = "0.2.0", .fault = fake::SignatureFault::kNoVersion},
       "The update signature does not specify the version it was signed for, which "
       "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
       "`requireSignedVersion`.",
       true},
      {{.version = "0.2.0", .truncate_by = 700},
       "The update signature does not match the downloaded package.",
       true},
  };
  for (const auto& c : cases) {
    SetUp();  // a fresh service and program folder per case
    publish(c.release);
    auto got = install_version(std::nullopt);
    ASSERT_FALSE(got.result);
    EXPECT_EQ(got.result.error(), c.expected);
    // The emptiness test comes first because back() on an empty vector is undefined.
    EXPECT_EQ(!got.events.empty() && got.events.back() == R"({"event":"Finished"})", c.finished);
    EXPECT_EQ(read(install.path() / "program" / "halvex-zurove"), "old program");
    // Not even the data folder may appear: nothing is unpacked before the signature has been
    // accepted.
    EXPECT_FALSE(fs::exists(install.path() / "share"));
    EXPECT_TRUE(got.restarted.empty());
    EXPECT_TRUE(lock->mutex.try_lock().has_value()) << "the lock is free again";
  }
}

TEST_F(UpdatesTest, RefusesAPackageSignedWithAnotherKey) {
  auto other = fake::FakeUpdateService::create();
  ASSERT_TRUE(other);
  publish({.version = "0.2.0"});
  auto s = settings();
  // The second service has its own key pair, so the package is validly signed, just not by the key
  // these settings trust. The error names the key instead of calling the package damaged.
  s.public_key = (*other)->public_key();
  auto r = runtime.block_on(u::updates_install(
      s, lock, "main", std::nullopt, [](const json&) {}, nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The update signature was made with another key.");
  s.public_key = "";
  r = runtime.block_on(u::updates_install(
      s, lock, "main", std::nullopt, [](const json&) {}, nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Invalid update public key: no key is configured");
  EXPECT_EQ(read(install.path() / "program" / "halvex-zurove"), "old program");
}

// The window, the chosen version and the lock are each checked before the package is fetched,
// which the request count of zero confirms.
TEST_F(UpdatesTest, InstallRefusalsBeforeAnyDownload) {
  publish({.version = "0.2.0"});
  EXPECT_EQ(install_version(std::nullopt, "chart-1").result.error(),
            "Install updates from the main window.");
  EXPECT_EQ(install_version("0.1.2").result.error(), "selected version is not installable");
  EXPECT_EQ(install_version("0.4.0").result.error(), "selected version is not installable");
  EXPECT_TRUE(install_version("x").result.error().starts_with("Invalid update version: "));
  EXPECT_EQ(service->package_requests(), 0u);
  {
    // The guard lives until the closing brace. Were it held longer, the 404 install below would be
    // refused for the lock and never reach the download.
    auto held = lock->mutex.try_lock();
    ASSERT_TRUE(held);
    EXPECT_EQ(install_version(std::nullopt).result.error(), "An update is already installing.");
  }
  EXPECT_EQ(service->package_requests(), 0u);
  service->set_serve_options({.package_status = 404});
  auto got = install_version(std::nullopt);
  EXPECT_EQ(got.result.error(), "Download request failed with status: 404 Not Found");
  // Started is sent only after the service has answered with a good status, so a refused download
  // sends no events at all.
  EXPECT_TRUE(got.events.empty());
}

TEST_F(UpdatesTest, PackageWithoutAKnownSizeStartsWithNullLength) {
  for (const bool ranges : {true, false}) {
    // The second pass needs a new service without the first pass's release and options.
    SetUp();
    publish({.version = "0.2.0"});
    service->set_serve_options({.ranges = ranges, .total_known = false});
    auto got = install_version(std::nullopt);
    ASSERT_TRUE(got.result) << got.result.error();
    if (ranges) {
      EXPECT_EQ(got.events.front(), R"({"event":"Started","data":{"contentLength":null}})");
    } else {
      // One reply with the whole package: its Content-Length is the total.
      EXPECT_EQ(got.events.front(), R"({"event":"Started","data":{"contentLength":)" +
                                        std::to_string(package_of("0.2.0").size()) + "}}");
      // Without range support the whole package arrives in one reply and counts as one Progress,
      // however small chunk_bytes is: Started, Progress, Finished.
      EXPECT_EQ(got.events.size(), 3u);
    }
  }
}

TEST_F(UpdatesTest, SecondInstallDuringASlowDownloadIsRefusedAtOnce) {
  publish({.version = "0.2.0"});
  // Slows the download so that the first install is still running when the second one is tried.
  service->set_serve_options({.piece_delay = std::chrono::milliseconds(100)});
  // Atomic because the callback counts while the test thread reads. The first Progress event
  // proves that the first install already holds the lock, so the second attempt cannot win it.
  std::atomic<int> progress{0};
  auto first = rt::spawn(runtime.executor(), [this, &progress]() -> rt::Task<app::CommandResult> {
    co_return co_await u::updates_install(
        settings(), lock, "main", std::nullopt, [&progress](const json&) { ++progress; },
        [](const fs::path&) {});
  });
  while (progress.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto second = install_version(std::nullopt);
  EXPECT_EQ(second.result.error(), "An update is already installing.");
  // Waiting here shows that the refused attempt did not disturb the first install, and keeps
  // `progress` alive until the callback is done with it. The outer result tells whether the task
  // completed, the inner one whether the install did.
  auto done = runtime.block_on(first.join());
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->has_value()) << done->error();
  EXPECT_EQ(read(install.path() / "program" / "halvex-zurove"), "#!/bin/sh\necho 0.2.0\n");
}

TEST_F(UpdatesTest, CutConnectionFailsTheDownload) {
  publish({.version = "0.2.0"});
  auto s = settings();
  // One chunk of 1 MiB exceeds the 4096-byte body, so the cut falls within a single request.
  s.chunk_bytes = 1 << 20;
  // Replaces the package route after publishing: the reply has a body of 4096 bytes, but the
  // connection drops after 100.
  service->server().on(
      "GET", "/packages/0.2.0/halvex-zurove-0.2.0.tar",
      testing::fakes::FakeReply{.body = std::string(4096, 'x'), .drop_after_bytes = 100});
  auto r = runtime.block_on(u::updates_install(
      s, lock, "main", std::nullopt, [](const json&) {}, nullptr));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Download failed: ")) << r.error();
}

// --- the verifier against minisign directly

TEST_F(UpdatesTest, VerifierAgreesWithMinisign) {
  const std::string data = "the package bytes";
  // Both signature forms go through the same checks; `prehashed` is the only field expected to
  // differ between them.
  for (const bool legacy : {false, true}) {
    auto sig = service->sign(data, "timestamp:1\tfile:x\tversion:1.0.0", legacy);
    ASSERT_TRUE(sig) << sig.error();
    auto key = u::parse_public_key(service->public_key());
    ASSERT_TRUE(key) << key.error();
    auto parsed = u::parse_signature(*sig);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->prehashed, !legacy);
    EXPECT_EQ(u::signed_version(*parsed), "1.0.0");
    EXPECT_TRUE(u::verify(*key, *parsed, data).has_value());
    EXPECT_EQ(u::verify(*key, *parsed, data + "!").error(),
              "The update signature does not match the downloaded package.");
    // Changes only the trusted comment and leaves the data and both signatures alone. The signed
    // version is read from that comment, so it must be covered by a signature too; otherwise an
    // old package could be passed off as version 2.0.0.
    auto forged = *parsed;
    forged.trusted_comment = "timestamp:1\tfile:x\tversion:2.0.0";
    EXPECT_EQ(u::verify(*key, forged, data).error(),
              "The update signature's trusted comment is not signed by the update key.");
  }
}

TEST(UpdateMinisign, RefusesMalformedKeysAndSignatures) {
  EXPECT_EQ(u::parse_public_key("@@@@").error(), "Invalid update public key: not base64 text");
  // The outer base64 and the two-line layout are right, but AAAA decodes to 3 bytes, while a
  // minisign public key has 42: 2 for the algorithm, 8 for the id and 32 for the key.
  EXPECT_EQ(u::parse_public_key(fake::base64_encode("untrusted comment: x\nAAAA\n")).error(),
            "Invalid update public key: the key has the wrong length");
  const char* bad[] = {"", "untrusted comment: a\nAAAA\ntrusted comment: b\nAAAA\n", "one line",
                       "untrusted comment: a\n\n\n\n\n"};
  for (const char* s : bad) {
    auto r = u::parse_signature(s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Invalid update signature: ")) << r.error();
  }
  // Four characters carry three bytes, and each "=" takes one away. Padding is required and must
  // come last, so "YWJ" with its three characters and "YQ=a" with text after the padding are
  // refused.
  EXPECT_EQ(u::base64_decode("YWJj"), "abc");
  EXPECT_EQ(u::base64_decode("YWI="), "ab");
  EXPECT_EQ(u::base64_decode("YQ=="), "a");
  EXPECT_EQ(u::base64_decode("YQ=a"), std::nullopt);
  EXPECT_EQ(u::base64_decode("YWJ"), std::nullopt);
}

}  // namespace
