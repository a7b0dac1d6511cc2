/*
 * Drives the command dispatcher from a call to its reply, with a recording page in place of a
 * window. The fixture wraps name, arguments, window label and a Reply into an invocation; the
 * dispatcher looks up the name, checks the arguments, runs the registered handler and answers
 * through the Reply. Answers are found again by call id, so calls within one test need distinct
 * ids. Commands come in two kinds, those finished before dispatch returns and those run as tasks,
 * and a handler must be registered as the kind the table gives.
 */
#include "app/src/dispatcher.h"

#include "app/tests/fake_shell.h"
#include "foundation/src/json/json.h"
#include "platform/shell/bridge.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <set>

namespace app {
namespace {

namespace shell = platform::shell;
namespace rt = foundation::runtime;
using nlohmann::json;
using namespace std::chrono_literals;

using app::testing::RecordingPage;

// Just enough of an application for the dispatcher: executor() hands out the test's runtime, while
// most other methods return a fixed answer or do nothing.
class FakeApp final : public shell::AppHandle {
 public:
  explicit FakeApp(rt::Runtime& r) : runtime_(r) {}
  shell::ShellKind kind() const override { return shell::ShellKind::kBrowser; }
  // Accepts any label, although window_labels lists only "main", so a call from "chart-1" does not
  // fail for want of a window.
  bool has_window(std::string_view) const override { return true; }
  std::vector<std::string> window_labels() const override { return {"main"}; }
  std::vector<std::string> page_origins() const override { return {}; }
  std::expected<void, std::string> show_window(std::string_view) override { return {}; }
  std::expected<void, std::string> set_zoom(std::string_view, double) override { return {}; }
  void emit(std::string_view, const json&) override {}
  void emit_to(std::string_view, std::string_view, const json&) override {}
  // The callback is dropped and the id is a constant, so no listener ever fires in these tests.
  shell::ListenId listen(std::string, std::function<void(const json&, std::string_view)>) override {
    return 0;
  }
  void unlisten(shell::ListenId) override {}
  // Runs the function at once on the calling thread, as there is no main loop to post it to.
  void run_on_main(std::function<void()> fn) override { fn(); }
  void request_restart() override {}
  void request_exit(int) override {}
  rt::Executor executor() override { return runtime_.executor(); }

 private:
  // Not owned; the runtime has to outlive this object.
  rt::Runtime& runtime_;
};

class DispatcherTest : public ::testing::Test {
 protected:
  // Dispatches `command` with `args` from `window`; yields whether it was taken.
  bool call(const std::string& command, json args, std::uint64_t id = 1,
            const std::string& window = "main") {
    // The invocation shares this object instead of getting a copy, so a test can look at the
    // arguments after the handler has run. Each call replaces the pointer, and an earlier call
    // keeps its own arguments alive.
    last_args = std::make_shared<json>(std::move(args));
    // The Reply belongs to this local invocation, so a call that is not taken drops it at the
    // latest when this function returns. That is what produces the "ended without a reply" answer.
    shell::Invocation inv{command, last_args, window, shell::Reply(page, id)};
    return dispatcher.dispatch(app, inv);
  }
  // Also used straight after starting a task, so it has to cope with an answer that has not
  // arrived yet.
  json reply(std::uint64_t id) { return page->reply_to(id); }
  // The full message a successful call sends: ok(3, "dhan") is kind "reply", id 3, ok true and
  // value "dhan". Comparing whole objects also catches extra or missing members. A failure carries
  // "error" in place of "value".
  static json ok(std::uint64_t id, json value) {
    return {{"kind", "reply"}, {"id", id}, {"ok", true}, {"value", std::move(value)}};
  }
  static json err(std::uint64_t id, std::string text) {
    return {{"kind", "reply"}, {"id", id}, {"ok", false}, {"error", std::move(text)}};
  }

  // Declared before app, which keeps a reference to it. Members are destroyed in reverse order, so
  // the runtime goes last.
  rt::Runtime runtime{2};
  FakeApp app{runtime};
  Dispatcher dispatcher;
  std::shared_ptr<RecordingPage> page = std::make_shared<RecordingPage>();
  std::shared_ptr<json> last_args;
};

TEST(CommandTable, TheProgramsTwentyTwoCommandsWithTheirNamedArguments) {
  std::vector<std::string> rows;
  for (const auto& c : command_table()) {
    std::string row(c.name);
    // Each command becomes one line of name, kind and argument keys, for example "updates_install
    // task targetVersion onEvent". A wrong entry then shows up as readable text.
    row += c.runs == Runs::kAsTask ? " task" : " now";
    for (const auto& a : c.args) row += " " + std::string(a.key);
    rows.push_back(row);
    // The bounds fit the present names exactly: "broker_info" has 11 characters and
    // "automation_discard_continuation" has 31. A shorter or longer new name needs them changed.
    EXPECT_GE(c.name.size(), 11u);
    EXPECT_LE(c.name.size(), 31u);
  }
  // Compares the order too, of the commands and of their arguments. Argument order has an effect
  // of its own, since the first failing argument is the one reported.
  EXPECT_EQ(rows, (std::vector<std::string>{"get_zoom_level now",
                                            "set_zoom_level now level",
                                            "get_log_dates task",
                                            "get_logs_for_date task date",
                                            "get_backend_logs task",
                                            "backend_get_status now",
                                            "backend_retry now",
                                            "open_kite_login now url",
                                            "open_fyers_login now url",
                                            "broker_info now",
                                            "broker_edit_info now broker",
                                            "broker_save now credentials",
                                            "broker_select now broker",
                                            "updates_app_info now",
                                            "updates_list_versions task",
                                            "updates_check task targetVersion",
                                            "updates_install task targetVersion onEvent",
                                            "automation_get now",
                                            "automation_save now account patch",
                                            "automation_arm now account armed",
                                            "automation_discard_continuation now account",
                                            "automation_clear_unknown task account reviewedIds"}));
}

TEST_F(DispatcherTest, NamesOutsideTheTableAreNotTaken) {
  std::uint64_t id = 1;
  // Names are matched whole and by case; a trailing blank or a mere part of a name is enough to
  // miss.
  for (const char* name : {"Get_Zoom_Level", "GET_ZOOM_LEVEL", "get_zoom_level ", "zoom", ""}) {
    EXPECT_FALSE(call(name, json::object(), id)) << name;
    // The dispatcher left the call unanswered (the dropped reply says so by itself).
    EXPECT_EQ(reply(id), err(id, "The command ended without a reply")) << name;
    ++id;
  }
  // Registration reports a name the table does not hold through its result, so a caller has to
  // check it to notice a misspelling.
  EXPECT_FALSE(
      dispatcher.on("not_a_command", [](const CommandCall&) -> CommandResult { return 1; }));
  // Registered with the wrong kind of run: refused.
  EXPECT_FALSE(
      dispatcher.on("updates_check", [](const CommandCall&) -> CommandResult { return 1; }));
  // The reverse mismatch: set_zoom_level is answered at once and cannot be registered as a task.
  EXPECT_FALSE(dispatcher.on_task("set_zoom_level",
                                  [](CommandCall) -> rt::Task<CommandResult> { co_return 1; }));
}

// Handlers are registered for all but one of the commands used below, so the count shows that a
// bad argument stops the call before its handler. get_logs_for_date, broker_select and the others
// must answer with the argument error and not with their null result.
TEST_F(DispatcherTest, ArgumentErrorsNameTheCommandAndTheKeyAndNothingRuns) {
  int ran = 0;
  auto count = [&ran](const CommandCall&) -> CommandResult {
    ++ran;
    return nullptr;
  };
  for (const char* name : {"set_zoom_level", "broker_select", "broker_save", "automation_save",
                           "automation_arm", "open_kite_login"}) {
    ASSERT_TRUE(dispatcher.on(name, count)) << name;
  }
  for (const char* name : {"updates_install", "get_logs_for_date", "automation_clear_unknown"}) {
    // The call is taken by value, unlike in on(), because a task can outlast dispatch. A parameter
    // taken by value is kept in the coroutine's own frame.
    ASSERT_TRUE(dispatcher.on_task(name, [&ran](CommandCall) -> rt::Task<CommandResult> {
      ++ran;
      co_return nullptr;
    })) << name;
  }
  struct Case {
    const char* command;
    json args;
    const char* error;
  };
  // Each message names the argument, the command and then the reason; strings are shown in double
  // quotes, numbers in backticks and null bare. Nothing is converted: the string "1.5" is not a
  // number, and "ZERODHA" is not a broker key. The pair {"a", 2} becomes a JSON array, and its one
  // wrong element refuses the whole list.
  const Case cases[] = {
      {"set_zoom_level", json::object(),
       "invalid args `level` for command `set_zoom_level`: missing required key level"},
      {"set_zoom_level",
       {{"level", "1.5"}},
       "invalid args `level` for command `set_zoom_level`: invalid type: string \"1.5\", expected "
       "a number"},
      {"set_zoom_level",
       {{"level", nullptr}},
       "invalid args `level` for command `set_zoom_level`: invalid type: null, expected a number"},
      {"get_logs_for_date",
       {{"date", 15}},
       "invalid args `date` for command `get_logs_for_date`: invalid type: integer `15`, expected "
       "a string"},
      {"broker_select",
       {{"broker", "ZERODHA"}},
       "invalid args `broker` for command `broker_select`: unknown variant \"ZERODHA\", expected "
       "one "
       "of `zerodha`, `kotak`, `dhan`, `fyers`"},
      {"broker_select",
       {{"broker", "binance"}},
       "invalid args `broker` for command `broker_select`: unknown variant \"binance\", expected "
       "one "
       "of `zerodha`, `kotak`, `dhan`, `fyers`"},
      {"broker_save",
       {{"credentials", "secret"}},
       "invalid args `credentials` for command `broker_save`: invalid type: string \"secret\", "
       "expected a map"},
      // The first argument in parameter order that fails is the one reported.
      {"automation_save",
       {{"account", 7}, {"patch", json::array()}},
       "invalid args `account` for command `automation_save`: invalid type: integer `7`, expected "
       "a string"},
      // Any JSON value is a patch (the command judges it), but one must be given.
      {"automation_save",
       {{"account", "AB1234"}},
       "invalid args `patch` for command `automation_save`: missing required key patch"},
      {"automation_clear_unknown",
       {{"account", "AB1234"}, {"reviewedIds", {"a", 2}}},
       "invalid args `reviewedIds` for command `automation_clear_unknown`: invalid type: "
       "sequence, expected a sequence of strings"},
      {"automation_clear_unknown",
       {{"account", "AB1234"}},
       "invalid args `reviewedIds` for command `automation_clear_unknown`: missing required key "
       "reviewedIds"},
      {"automation_arm",
       {{"account", "AB1234"}, {"armed", "yes"}},
       "invalid args `armed` for command `automation_arm`: invalid type: string \"yes\", expected "
       "a boolean"},
      {"open_kite_login",
       {{"url", 1.5}},
       "invalid args `url` for command `open_kite_login`: invalid type: floating point `1.5`, "
       "expected "
       "a string"},
      {"updates_install",
       {{"targetVersion", nullptr}, {"onEvent", 3}},
       "invalid args `onEvent` for command `updates_install`: invalid type: integer `3`, expected "
       "a channel"},
      {"updates_install",
       {{"targetVersion", 2}, {"onEvent", {{"__channel", 1}}}},
       "invalid args `targetVersion` for command `updates_install`: invalid type: integer `2`, "
       "expected "
       "a string or null"},
  };
  std::uint64_t id = 1;
  for (const auto& c : cases) {
    // A known command with bad arguments still counts as taken: dispatch returns true and the
    // error goes out as the reply. Only an unknown name returns false.
    ASSERT_TRUE(call(c.command, c.args, id));
    EXPECT_EQ(reply(id), err(id, c.error)) << c.command << " " << c.args;
    ++id;
  }
  EXPECT_EQ(ran, 0);
}

TEST_F(DispatcherTest, AtOnceCommandsReplyBeforeDispatchReturns) {
  // A default thread id stands for no thread, so the comparison below also fails if the handler
  // never ran.
  std::thread::id ran_on;
  dispatcher.on("set_zoom_level", [&](const CommandCall& c) -> CommandResult {
    ran_on = std::this_thread::get_id();
    return c.args.number("level");
  });
  dispatcher.on("broker_select", [](const CommandCall& c) -> CommandResult {
    // The dispatcher passes the window label on and the handler does the refusing. The call from
    // "chart-1" is therefore taken and answered with the handler's own error text.
    if (c.window != "main")
      return std::unexpected(std::string("Switch brokers from the main window."));
    return c.args.broker_key("broker");
  });
  // The double just above 1.2, so any rounding on the way in or out would change the value and
  // fail the comparison.
  ASSERT_TRUE(call("set_zoom_level", {{"level", 1.2000000000000002}}, 1));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(page->wait_for(1, 0ms).size(), 1u);  // already there
  EXPECT_EQ(reply(1), ok(1, 1.2000000000000002));
  ASSERT_TRUE(call("broker_select", {{"broker", "dhan"}}, 2, "chart-1"));
  EXPECT_EQ(reply(2), err(2, "Switch brokers from the main window."));
  ASSERT_TRUE(call("broker_select", {{"broker", "dhan"}}, 3));
  EXPECT_EQ(reply(3), ok(3, "dhan"));
  // Extra keys are ignored; a missing optional text reads as null.
  dispatcher.on_task("updates_check", [](CommandCall c) -> rt::Task<CommandResult> {
    co_return c.args.optional_text("targetVersion").has_value();
  });
  ASSERT_TRUE(call("updates_check", {{"extra", true}}, 4));
  EXPECT_EQ(reply(4), ok(4, false));
}

TEST_F(DispatcherTest, KnownCommandWithoutImplementationSaysSo) {
  // No handler is registered here, but the name is in the table. The call is taken and answered,
  // unlike a name the table lacks.
  ASSERT_TRUE(call("get_log_dates", json::object(), 1));
  EXPECT_EQ(reply(1), err(1, "The command get_log_dates is not available in this build."));
  ASSERT_TRUE(call("updates_list_versions", json::object(), 2));
  EXPECT_EQ(reply(2), err(2, "The command updates_list_versions is not available in this build."));
}

TEST_F(DispatcherTest, TaskCommandsOverlapAndEachGetsItsReply) {
  // inside counts the handlers between entry and exit, and peak keeps the highest count seen. Both
  // are atomic because two tasks may run on different threads.
  std::atomic<int> inside{0}, peak{0};
  dispatcher.on_task("updates_list_versions", [&](CommandCall) -> rt::Task<CommandResult> {
    const int now = ++inside;
    int p = peak.load();
    // Raises peak to now unless it is already that high. A failed exchange reloads p, so the loop
    // ends once another task has stored as much. If the second handler enters with now 2 and p 1,
    // it stores 2.
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    // Suspends this task without holding up the other, and keeps inside raised long enough for
    // both to be counted together.
    co_await rt::sleep(400ms);
    --inside;
    co_return json::array({"0.1.2"});
  });
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(call("updates_list_versions", json::object(), 1));
  ASSERT_TRUE(call("updates_list_versions", json::object(), 2));
  // Dispatch did not wait for the first command's 400 ms (with room for a loaded machine).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);
  const auto texts = page->wait_for(2);
  ASSERT_EQ(texts.size(), 2u);
  // The two tasks may finish in either order, so the ids are compared as a set.
  std::set<std::uint64_t> ids;
  for (const auto& t : texts) {
    EXPECT_EQ(t["value"], json::array({"0.1.2"}));
    ids.insert(t["id"].get<std::uint64_t>());
  }
  EXPECT_EQ(ids, (std::set<std::uint64_t>{1, 2}));
  // Two at once shows a real overlap; run one after the other, the handlers would never get past
  // 1.
  EXPECT_EQ(peak.load(), 2);
}

TEST_F(DispatcherTest, ChannelsAndArgumentWiping) {
  dispatcher.on_task("updates_install", [](CommandCall c) -> rt::Task<CommandResult> {
    auto ch = c.args.channel("onEvent");
    // Sent before the command returns, so the page gets the channel message first and the reply
    // second. The number 5 under "__channel" in the argument comes back as "channel" in the
    // message.
    ch.send(json{{"event", "Started"}});
    co_return nullptr;
  });
  ASSERT_TRUE(
      call("updates_install", {{"targetVersion", nullptr}, {"onEvent", {{"__channel", 5}}}}, 1));
  const auto texts = page->wait_for(2);
  ASSERT_EQ(texts.size(), 2u) << json(texts);
  // The inner parentheses keep the commas inside the braces from being read as macro argument
  // separators.
  EXPECT_EQ(texts[0],
            (json{{"kind", "channel"}, {"channel", 5}, {"payload", {{"event", "Started"}}}}));
  EXPECT_EQ(texts[1], ok(1, nullptr));

  dispatcher.on("broker_save", [](const CommandCall& c) -> CommandResult {
    // Compares inside the handler, while the argument still holds its text. The true reply proves
    // that the secret arrived intact and was emptied only afterwards.
    return c.args.object("credentials")["api_secret"] == "s3cr3t";
  });
  ASSERT_TRUE(
      call("broker_save", {{"credentials", {{"broker", "zerodha"}, {"api_secret", "s3cr3t"}}}}, 2));
  EXPECT_EQ(reply(2), ok(2, true));
  // Once the command is done, the argument texts are gone from memory.
  EXPECT_EQ((*last_args)["credentials"]["api_secret"], "");
  // The broker name is emptied as well, so the wiping is not limited to the secret. The keys stay:
  // indexing a missing key would insert null, which does not equal an empty string.
  EXPECT_EQ((*last_args)["credentials"]["broker"], "");
}

}  // namespace
}  // namespace app
