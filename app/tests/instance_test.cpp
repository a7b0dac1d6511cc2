// The program itself, started as a user starts it: browser mode, one instance per user.
#include "app/src/components.h"

#include "foundation/src/json/json.h"
#include "foundation/src/net/http_client.h"
#include "foundation/src/net/websocket.h"
#include "platform/tests/temp_env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

// Runs the real executable as a child process and judges it from outside, by its output, exit
// code, open and mapped files and what it serves on the loopback address. Program owns the child
// and the read ends of its output pipes. address() reads only standard output and wait_exit()
// drains both pipes, so out() and err() show just what those calls have read. Most tests wait for
// address() as the sign of a finished start before they act. Two Programs with the same home
// compete for one running.lock, while each test's own TempDir keeps tests apart.
extern char** environ;

namespace app {
namespace {

namespace net = foundation::net;
namespace rt = foundation::runtime;
using nlohmann::json;
using platform::testing::TempDir;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How a Program is started: which executable, with what arguments, on which display.
struct Start {
  std::string exe = HZ_APP_EXE;
  std::vector<std::string> args = {"--browser"};
  std::optional<std::string> display;  // DISPLAY; none by default
};

// One run of halvex-zurove (by default --browser) with its own application-data folders.
class Program {
 public:
  // `start` is taken by value because argv needs writable pointers into its strings, which must
  // stay alive until the spawn.
  explicit Program(const std::filesystem::path& home, Start start = {}) {
    int out[2], err[2];
    // Close-on-exec keeps the original pipe ends out of this child and of any other Program
    // started meanwhile. The copies that dup2 makes as descriptors 1 and 2 do not carry the flag,
    // so they survive the exec.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<std::string> env_text;
    // Drops the inherited values instead of adding second ones, since a name that appears twice
    // has no reliable winner. Without the display variables a test behaves the same on a desktop
    // and on a machine with no screen.
    for (char** e = environ; *e; ++e) {
      const std::string_view v(*e);
      if (v.starts_with("XDG_DATA_HOME=") || v.starts_with("XDG_CONFIG_HOME=") ||
          v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=")) {
        continue;
      }
      env_text.emplace_back(v);
    }
    env_text.push_back("XDG_DATA_HOME=" + (home / "data").string());
    env_text.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    if (start.display) env_text.push_back("DISPLAY=" + *start.display);
    std::vector<char*> envp;
    // Pointers are taken only once env_text is complete, because a later push_back could move the
    // strings.
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{start.exe.data()};
    for (auto& a : start.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    started_ = Clock::now();
    EXPECT_EQ(::posix_spawn(&pid_, start.exe.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    // Only the read ends stay open here. With the write ends closed, a read reports the end of the
    // pipe once the child is gone.
    out_ = out[0];
    err_ = err[0];
  }
  ~Program() {
    // wait_exit sets pid_ to -1 once it has reaped the child, so only a child not yet reaped is
    // killed, and never another process that was given the same number.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  // The address the program printed, or "" when none came within `limit`.
  std::string address(std::chrono::milliseconds limit) {
    // The pattern runs to the end of the label, so an address that has been read only in part does
    // not match yet.
    const std::regex re("http://127\\.0\\.0\\.1:[0-9]+/\\?hz_token=[0-9a-f]{64}&hz_label=main");
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      std::smatch m;
      if (std::regex_search(stdout_, m, re)) return m.str();
      // False means the time is up or the pipe has ended, so a child that dies early does not use
      // up the whole limit.
      if (!read_some(out_, stdout_, until)) break;
    }
    return "";
  }

  // Waits for the exit; nullopt when the program still runs after `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    for (;;) {
      int status = 0;
      // WNOHANG returns at once while the child runs; the loop asks again every 10 ms, so the
      // limit can be kept.
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        // Taken before the pipes are drained, so that reading does not count towards ran_for().
        ended_ = Clock::now();
        // Output written just before the exit is still in the pipe. The loop stops at the end of
        // the pipe, or after 100 ms without data if another process still holds the write end.
        while (read_some(err_, stderr_, Clock::now() + 100ms)) {
        }
        while (read_some(out_, stdout_, Clock::now() + 100ms)) {
        }
        // Follows the shell convention: a child killed by SIGTERM (15) gives 143. A test that
        // expects 0 after terminate() therefore checks that the program handled the signal and
        // exited by itself.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (Clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }

  // Call this only while the child has not been reaped: after wait_exit has returned a code pid_
  // is -1, which kill() takes as every process it may signal.
  void terminate() { ::kill(pid_, SIGTERM); }
  // The files mapped into the running program (its executable, modules, shared libraries).
  [[nodiscard]] std::set<std::string> mapped_files() const {
    std::set<std::string> files;
    std::ifstream maps("/proc/" + std::to_string(pid_) + "/maps");
    for (std::string line; std::getline(maps, line);) {
      // In a maps line the first slash begins the path; anonymous mappings have none and are
      // skipped. The set merges the several segments of one file.
      const auto slash = line.find('/');
      if (slash != std::string::npos) files.insert(line.substr(slash));
    }
    return files;
  }
  // True once the program holds a descriptor of `path` open.
  [[nodiscard]] bool has_open(const std::filesystem::path& path) const {
    std::error_code ec;
    for (const auto& fd :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
      // A descriptor can close between the listing and this call. The failed read then gives an
      // empty path, which does not match.
      std::error_code link_ec;
      if (std::filesystem::read_symlink(fd.path(), link_ec) == path) return true;
    }
    return false;
  }
  [[nodiscard]] const std::string& err() const { return stderr_; }
  [[nodiscard]] const std::string& out() const { return stdout_; }
  // Meaningful only after wait_exit has returned a code, since ended_ is set there.
  [[nodiscard]] Clock::duration ran_for() const { return ended_ - started_; }

 private:
  static bool read_some(int fd, std::string& into, Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    pollfd p{fd, POLLIN, 0};
    // A deadline already past is raised to 0, because poll takes a negative timeout as waiting
    // without limit. Data that is ready is still read.
    if (::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string stdout_, stderr_;
  Clock::time_point started_, ended_;
};

std::string origin_of(const std::string& address) {
  return address.substr(0, address.find("/?"));
}
std::string token_of(const std::string& address) {
  // Skips the 9 characters of "hz_token=" and takes the 64 digits that the pattern in address()
  // demands.
  return address.substr(address.find("hz_token=") + 9, 64);
}

TEST(Program, StartsInBrowserModeWithNoBrokerSelectedAndExitsOnTerminate) {
  TempDir home;
  Program p(home.path());
  const auto address = p.address(10s);
  ASSERT_FALSE(address.empty()) << p.out() << p.err();

  rt::Runtime runtime(2);
  net::WsConnectOptions o;
  o.headers.set("Origin", origin_of(address));
  std::string ws = origin_of(address);
  ws.replace(0, 4, "ws");
  auto bridge = runtime.block_on(net::connect_websocket(
      ws + "/__halvex/bridge?token=" + token_of(address) + "&label=main", o));
  ASSERT_TRUE(bridge.has_value()) << bridge.error().message;
  // Sends one request and takes the next reply as its answer, so requests must go one at a time.
  // The 3 s limit applies to each message received; a timeout or a closed connection gives "no
  // reply", which fails the comparison instead of hanging.
  auto ask = [&](const json& msg) {
    EXPECT_TRUE(bridge->try_send(net::Message::text(foundation::json::write(msg))).has_value());
    for (;;) {
      auto got = runtime.block_on(rt::timeout(3s, bridge->receive()));
      if (!got || !*got) return json("no reply");
      auto message = *foundation::json::parse((*got)->data);
      if (message.value("kind", "") == "reply") return message;  // skip zoom and events
    }
  };
  EXPECT_EQ(ask({{"kind", "invoke"}, {"id", 1}, {"cmd", "backend_get_status"}}),
            (json{{"kind", "reply"}, {"id", 1}, {"ok", true}, {"value", {{"error", nullptr}}}}));
  EXPECT_EQ(ask({{"kind", "invoke"}, {"id", 2}, {"cmd", "backend_retry"}}),
            (json{{"kind", "reply"}, {"id", 2}, {"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(
      ask({{"kind", "invoke"}, {"id", 3}, {"cmd", "set_zoom_level"}, {"args", json::object()}}),
      (json{{"kind", "reply"},
            {"id", 3},
            {"ok", false},
            {"error",
             "invalid args `level` for command `set_zoom_level`: missing required key level"}}));
  EXPECT_EQ(ask({{"kind", "invoke"}, {"id", 4}, {"cmd", "plugin:app|version"}}),
            (json{{"kind", "reply"}, {"id", 4}, {"ok", true}, {"value", "0.1.2"}}));

  // The folder lies under the XDG_DATA_HOME given to the child, so this also shows that the
  // program keeps to it.
  EXPECT_TRUE(
      std::filesystem::exists(home.path() / "data" / "com.halvex.quennovar" / "running.lock"));
  p.terminate();
  const auto code = p.wait_exit(3s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << p.err();
}

TEST(Program, SecondStartWaitsThenGivesUpAndTheFirstKeepsWorking) {
  TempDir home;
  Program first(home.path());
  const auto address = first.address(10s);
  ASSERT_FALSE(address.empty()) << first.err();

  Program second(home.path());
  const auto code = second.wait_exit(8s);
  ASSERT_TRUE(code.has_value()) << "the second start did not give up";
  EXPECT_EQ(*code, 1);
  EXPECT_EQ(second.err(), "Halvex Zurove is already running.\n");
  EXPECT_EQ(second.out(), "");  // never got as far as serving
  // The lower bound shows that the second start waited for the lock instead of failing at once.
  EXPECT_GE(second.ran_for(), 2900ms);
  EXPECT_LT(second.ran_for(), 6s);

  rt::Runtime runtime(1);
  // The proxy settings of the environment are ignored, so the request goes straight to the
  // loopback address.
  auto client = net::HttpClient::create({.use_environment_proxy = false});
  auto page = runtime.block_on(client->send(net::HttpRequest::get(origin_of(address) + "/")));
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status, 200);
}

TEST(Program, StartWaitingForTheLockTakesOverWhenTheHolderEnds) {
  TempDir home;
  Program first(home.path());
  ASSERT_FALSE(first.address(10s).empty()) << first.err();
  Program second(home.path());
  // Once the second has the lock file open it is in its wait for the lock.
  const auto lock_file = home.path() / "data" / "com.halvex.quennovar" / "running.lock";
  const auto until = Clock::now() + 5s;
  while (!second.has_open(lock_file) && Clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(second.has_open(lock_file)) << second.err();
  // Ending the first before the second has opened the lock file could let the second find the lock
  // free, and the takeover would not be tested.
  first.terminate();
  ASSERT_EQ(first.wait_exit(3s), std::optional<int>(0));
  EXPECT_FALSE(second.address(4s).empty()) << second.err();
  second.terminate();
  EXPECT_EQ(second.wait_exit(3s), std::optional<int>(0));
}

// The window toolkit is loaded only for a window: the browser mode maps none of it.
TEST(Program, BrowserModeLoadsNoWindowToolkitEvenWithADisplay) {
  TempDir home;
  Program p(home.path(), {.display = ":987654"});
  ASSERT_FALSE(p.address(10s).empty()) << p.err();
  // Read after the address has been printed and while the program still runs, so what was loaded
  // during the start is in the list.
  for (const auto& file : p.mapped_files()) {
    EXPECT_EQ(file.find("libgtk-3"), std::string::npos) << file;
    EXPECT_EQ(file.find("libwebkit2gtk"), std::string::npos) << file;
    EXPECT_EQ(file.find("halvex-zurove-window-shell"), std::string::npos) << file;
  }
}

// With a display the program loads its window shell from beside itself; a display that cannot be
// opened leaves it in browser mode, as before.
TEST(Program, DisplayThatCannotBeOpenedLoadsTheWindowShellThenServesTheBrowser) {
  TempDir home;
  // Empty args leave out the default --browser, so the display decides what is tried first.
  Program p(home.path(), {.args = {}, .display = ":987654"});
  ASSERT_FALSE(p.address(10s).empty()) << p.err();
  const std::string module = HZ_WINDOW_MODULE;
  if (!module.empty()) {
    // The kernel lists resolved paths, so the module's path is made canonical before the lookup.
    EXPECT_TRUE(p.mapped_files().contains(std::filesystem::canonical(module).string()));
  }
  p.terminate();
  EXPECT_EQ(p.wait_exit(3s), std::optional<int>(0)) << p.err();
}

TEST(Program, MissingWindowShellWithADisplayIsReported) {
  const std::string module = HZ_WINDOW_MODULE;
  if (module.empty()) GTEST_SKIP() << "this build has no window shell";
  TempDir home;
  // The program alone in a folder of its own, without its module.
  const auto exe = home.path() / "bin" / "halvex-zurove";
  std::filesystem::create_directories(exe.parent_path());
  std::error_code ec;
  // A hard link, unlike a symbolic one, makes the program see this folder as its own, where the
  // module is absent. The copy serves when linking fails, for example across file systems.
  std::filesystem::create_hard_link(HZ_APP_EXE, exe, ec);
  if (ec) std::filesystem::copy_file(HZ_APP_EXE, exe);
  Program p(home.path(), {.exe = exe.string(), .args = {}, .display = ":987654"});
  // A missing module ends the program with code 1, unlike a display that cannot be opened, which
  // leads to browser mode.
  ASSERT_EQ(p.wait_exit(10s), std::optional<int>(1));
  EXPECT_EQ(p.err(), "Unable to load the window shell: " + exe.parent_path().string() +
                         "/halvex-zurove-window-shell.so: cannot open shared object file: No "
                         "such file or directory\nStart with --browser to use a web browser "
                         "instead.\n");
  EXPECT_EQ(p.out(), "");
}

}  // namespace
}  // namespace app
