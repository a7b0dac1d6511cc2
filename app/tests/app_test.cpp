/*
 * Checks start-up and shutdown: the order of the set-up steps, the failures that stop it early, a
 * browser-mode run that asks to restart, and the store of states keyed by type. The shell double
 * and the stub components write into one shared list of steps, so a single comparison covers the
 * order across both. Scenarios that get past the instance lock run in a child process, whose exit
 * code carries the verdict back to the test.
 */
#include "app/src/app.h"

#include "foundation/src/log/log.h"
#include "platform/lock.h"
#include "platform/tests/temp_env.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>

namespace app {
namespace {

namespace shell = platform::shell;
using nlohmann::json;
using platform::testing::ScopedEnv;
using platform::testing::TempDir;

// The parts of the shell the set-up uses, recording what happens.
class RecordingShell final : public shell::AppHandle {
 public:
  // The list is held by reference and shared with recording(), so it must outlive the shell.
  explicit RecordingShell(std::vector<std::string>& steps) : steps_(steps) {}
  shell::ShellKind kind() const override { return shell::ShellKind::kWindow; }
  bool has_window(std::string_view label) const override { return label == "main"; }
  std::vector<std::string> window_labels() const override { return {"main"}; }
  std::vector<std::string> page_origins() const override { return {}; }
  std::expected<void, std::string> show_window(std::string_view label) override {
    steps_.push_back("show " + std::string(label));
    return std::unexpected(std::string("ignored"));  // a failure to show is not fatal
  }
  std::expected<void, std::string> set_zoom(std::string_view, double) override { return {}; }
  void emit(std::string_view, const json&) override {}
  void emit_to(std::string_view, std::string_view, const json&) override {}
  shell::ListenId listen(std::string, std::function<void(const json&, std::string_view)>) override {
    return 0;
  }
  void unlisten(shell::ListenId) override {}
  void run_on_main(std::function<void()> fn) override { fn(); }
  void request_restart() override {}
  void request_exit(int) override {}
  // No executor is offered here: a set-up step that asked for one would end the process at once.
  foundation::runtime::Executor executor() override { std::abort(); }

 private:
  std::vector<std::string>& steps_;
};

// The callbacks keep a reference to `steps`, so the list must outlive the returned components.
// Only the last part of the log folder's path is recorded, which keeps expectations free of the
// temporary path.
Components recording(std::vector<std::string>& steps) {
  Components c;
  c.init_logging = [&steps](const std::filesystem::path& logs) -> std::expected<void, std::string> {
    steps.push_back("logging " + logs.filename().string());
    return {};
  };
  c.apply_saved_zoom = [&steps](App&) { steps.push_back("zoom"); };
  c.start_backend = [&steps](App&) { steps.push_back("start backend"); };
  c.stop_backend = [&steps](App&) { steps.push_back("stop backend"); };
  return c;
}

TEST(SetUp, FailsBeforeAnythingElseWhenTheDataFolderCannotBeMade) {
  TempDir tmp;
  {
    // A plain file stands where the data root should be, so no folder can be made below it,
    // whatever the user's permissions.
    std::FILE* f = std::fopen((tmp.path() / "file").c_str(), "w");
    std::fclose(f);
  }
  ScopedEnv data("XDG_DATA_HOME", (tmp.path() / "file").string());
  std::vector<std::string> steps;
  RecordingShell shell(steps);
  App app;
  app.shell = &shell;
  auto done = setup_app(app, recording(steps));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "Unable to create local app data.");
  EXPECT_TRUE(steps.empty());  // no window shown, no back end
}

TEST(SetUp, FailsWhenTheLockFileCannotBeOpened) {
  TempDir tmp;
  ScopedEnv data("XDG_DATA_HOME", tmp.path().string());
  // A folder takes the lock file's name, so it cannot be opened as a lock file. The empty step
  // list then shows that the lock comes before logging.
  std::filesystem::create_directories(tmp.path() / "com.halvex.quennovar" / "running.lock");
  std::vector<std::string> steps;
  RecordingShell shell(steps);
  App app;
  app.shell = &shell;
  auto done = setup_app(app, recording(steps));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "Unable to open the Halvex instance lock.");
  EXPECT_TRUE(steps.empty());
}

// Runs in a child process: the lock, once taken, stays for the life of the process.
int setup_order_child() {
  bool ok = false;
  {
    TempDir tmp;
    ScopedEnv data("XDG_DATA_HOME", tmp.path().string());
    auto sink = std::make_shared<foundation::log::CaptureSink>();
    // The sink goes in before setup_app so that it catches the start-up event; the stub
    // init_logging leaves it in place.
    foundation::log::logger().install(sink, foundation::log::Filter(foundation::log::Level::Info));
    std::vector<std::string> steps;
    RecordingShell shell(steps);
    App app;
    app.shell = &shell;
    const auto components = recording(steps);
    auto done = setup_app(app, components);
    // The exit event is what adds "stop backend", the last expected step; setup_app itself must
    // not stop the back end.
    on_run_event(app, components, shell::RunEvent::kExit);
    const auto events = sink->events();
    const bool logged = events.size() == 1 && events[0].target == "halvex_zurove_lib" &&
                        events[0].message == "Halvex Zurove desktop starting" &&
                        events[0].field("operation") == "desktop_startup";
    // Asking again from the same process must find the lock held, even after the exit event has
    // been handled.
    auto second =
        platform::LockFile::acquire(app.local_data_dir, "running.lock",
                                    {std::chrono::milliseconds(0), std::chrono::milliseconds(10)});
    const std::vector<std::string> expected = {"logging logs", "show main", "zoom", "start backend",
                                               "stop backend"};
    ok = done && steps == expected && logged &&
         app.local_data_dir == tmp.path() / "com.halvex.quennovar" && !second &&
         second.error().code == platform::LockError::Code::kHeld;
    if (!ok) {
      for (const auto& s : steps) std::fprintf(stderr, "step: %s\n", s.c_str());
      std::fprintf(stderr, "logged=%d done=%d\n", logged, done.has_value());
    }
  }
  // The caller ends with _Exit, which need not flush open streams, so the diagnostics are pushed
  // out here.
  std::fflush(stderr);
  return ok ? 0 : 1;
}

// Set-up has the lock by the time logging fails, hence a process of its own. The empty step list
// shows that the window comes after logging.
int logging_failure_child() {
  bool ok = false;
  {
    TempDir tmp;
    ScopedEnv data("XDG_DATA_HOME", tmp.path().string());
    std::vector<std::string> steps;
    RecordingShell shell(steps);
    App app;
    app.shell = &shell;
    auto components = recording(steps);
    components.init_logging = [](const std::filesystem::path&) -> std::expected<void, std::string> {
      return std::unexpected(std::string("Unable to initialize backend logs: denied"));
    };
    auto done = setup_app(app, components);
    ok = !done && done.error() == "Unable to initialize backend logs: denied" && steps.empty();
  }
  return ok ? 0 : 1;
}

// A whole run in browser mode whose set-up asks for a restart at once.
int restart_child() {
  bool ok = false;
  {
    TempDir tmp;
    ScopedEnv data("XDG_DATA_HOME", (tmp.path() / "data").string());
    ScopedEnv config("XDG_CONFIG_HOME", (tmp.path() / "config").string());
    RunOptions o;
    o.force_browser = true;
    o.relaunch = false;
    std::string url;
    o.announce = [&url](const std::string& u) { url = u; };
    // The restart is requested as soon as the shell is ready, so the run ends without any outside
    // input.
    o.on_ready = [](shell::AppHandle& h) { h.request_restart(); };
    const auto r = run(std::move(o));
    // The resume state reads "port:token" and is split at the first colon. If it is missing, "?"
    // has no colon, so port and token both become "?" and the address comparison fails instead of
    // throwing.
    const std::string resume = r.resume_state.value_or("?");
    const std::string port = resume.substr(0, resume.find(':'));
    const std::string token = resume.substr(resume.find(':') + 1);
    ok = r.restart_requested && !r.error && r.exit_code == 0 &&
         url == "http://127.0.0.1:" + port + "/?hz_token=" + token + "&hz_label=main";
    if (!ok) std::fprintf(stderr, "url=%s resume=%s\n", url.c_str(), resume.c_str());
  }
  std::fflush(stderr);
  return ok ? 0 : 1;
}

TEST(Run, RestartEndsTheRunAndHandsTheBrowserAddressOn) {
  // In this style the child starts the test binary afresh rather than carrying on from a fork, so
  // it does not inherit the state of threads or locks from earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(restart_child()), ::testing::ExitedWithCode(0), "");
}

TEST(SetUp, StepsRunInOrderAndTheLockIsHeldAfterwards) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(setup_order_child()), ::testing::ExitedWithCode(0), "");
}

TEST(SetUp, LoggingFailureEndsTheSetUpBeforeAnyWindowIsShown) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(logging_failure_child()), ::testing::ExitedWithCode(0), "");
}

TEST(ManagedStates, EachTypeOnceInOrder) {
  ManagedStates states;
  struct A {
    int v = 1;
  };
  struct B {};
  EXPECT_TRUE(states.manage(std::make_shared<A>()));
  EXPECT_TRUE(states.manage(std::make_shared<B>()));
  // A second value of a type already held is refused, and types() still lists that type once, at
  // its first place.
  EXPECT_FALSE(states.manage(std::make_shared<A>()));
  ASSERT_NE(states.get<A>(), nullptr);
  EXPECT_EQ(states.get<A>()->v, 1);
  // A type that was never managed gives null.
  EXPECT_EQ(states.get<InstallLock>(), nullptr);
  EXPECT_EQ(states.types(), (std::vector<std::type_index>{typeid(A), typeid(B)}));
}

}  // namespace
}  // namespace app
