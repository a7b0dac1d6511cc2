/*
 * Drives the bridge between pages and program without a real window, socket or event loop. A fake
 * page records the texts posted to it as parsed JSON, and a fake host queues main-loop work until
 * the test drains it. Tests feed page messages in through the fixture, which drains the queue, and
 * then take the page's record and compare it whole, so an extra or reordered text fails too. They
 * cover command replies, events, the permission policy by window label, window creation and focus,
 * and channels, and end with the URL and name checks on their own.
 */
#include "platform/shell/bridge.h"

#include "foundation/src/json/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>

namespace platform::shell {
namespace {

using nlohmann::json;

// Stands in for a loaded document: what the bridge would send to the browser is kept in posting
// order for the test to inspect.
class FakePage final : public Page {
 public:
  using Page::Page;
  std::vector<json> texts;
  // Every text received so far, parsed; clears the record.
  std::vector<json> take() { return std::exchange(texts, {}); }

 protected:
  void post(std::string text) override {
    // The assertion returns from this function on unparsable text, so the failed result is never
    // dereferenced and nothing is recorded.
    auto v = foundation::json::parse(text);
    ASSERT_TRUE(v.has_value()) << text;
    texts.push_back(*v);
  }
};

class FakeHost final : public BridgeHost {
 public:
  std::deque<std::function<void()>> main;  // run by drain(), like the shell's main loop
  // The labels the host reports as existing. Attaching a page does not add its label here, so a
  // test that needs another window to exist inserts it.
  std::set<std::string, std::less<>> windows{"main"};
  std::vector<WindowConfig> created;
  std::vector<std::string> focused;

  void run_on_main(std::function<void()> fn) override { main.push_back(std::move(fn)); }
  bool window_exists(std::string_view label) const override {
    return windows.contains(std::string(label));
  }
  std::expected<void, std::string> create_window(const WindowConfig& w,
                                                 const std::shared_ptr<Page>&) override {
    created.push_back(w);
    // Recording the label makes window_exists find it from now on, which the duplicate-label case
    // relies on.
    windows.insert(w.label);
    return {};
  }
  std::expected<void, std::string> focus_window(std::string_view label) override {
    if (!window_exists(label)) return std::unexpected(std::string("no such window"));
    focused.emplace_back(label);
    return {};
  }
  void drain() {
    // Each function is moved out and popped before it runs, so it may queue further work; the loop
    // goes on until that has run as well.
    while (!main.empty()) {
      auto fn = std::move(main.front());
      main.pop_front();
      fn();
    }
  }
};

class BridgeTest : public ::testing::Test {
 protected:
  // The bridge is constructed before the configuration is filled in below. This works because it
  // refers to the fixture's config instead of copying it: plugin:app|version later answers
  // "0.1.2".
  BridgeTest() : bridge(config, host) {
    config.product_name = "Halvex Zurove";
    config.version = "0.1.2";
    config.identifier = "com.example";
    // The one grant of the fixture: "main" exactly and labels starting with "chart-" get the
    // core:default set. A bare "chart" or "main-tool" matches neither pattern.
    config.policy = *PermissionPolicy::build({{"default", {"main", "chart-*"}, {"core:default"}}});
    // Each command name takes a different path through Reply: answered twice, failed, dropped, or
    // streamed. The call is logged before the name is looked at, so a command that must not reach
    // the program can be detected.
    handlers.invoke = [this](AppHandle&, Invocation& inv) {
      calls.push_back(inv.command + "@" + inv.window);
      if (inv.command == "echo") {
        inv.reply.ok(*inv.args);
        inv.reply.ok("second reply is ignored");
        return true;
      }
      if (inv.command == "fail") {
        inv.reply.error("It failed.");
        return true;
      }
      if (inv.command == "silent") return true;  // drops its reply
      if (inv.command == "stream") {
        // The page names its channel inside the arguments, as {"onEvent": {"__channel": 4}}; the
        // id is meaningful only together with the calling page, so it is resolved through the
        // reply.
        auto ch = inv.reply.channel((*inv.args)["onEvent"]["__channel"].get<std::uint64_t>());
        ch.send(json{{"step", 1}});
        // Kept beyond the command, so a test can send on the channel after the reply has gone out
        // and after the page has closed.
        channels.push_back(ch);
        inv.reply.ok(nullptr);
        return true;
      }
      // Tells the bridge that the name is unknown, which it turns into the "not found" error for
      // the page.
      return false;
    };
    bridge.set_program(&handlers, app_placeholder());
  }

  // The bridge only passes the handle on; these tests never use it.
  static AppHandle* app_placeholder() { return reinterpret_cast<AppHandle*>(alignof(AppHandle)); }

  std::shared_ptr<FakePage> page(const std::string& label) {
    auto p = std::make_shared<FakePage>(label);
    bridge.attach(p);
    return p;
  }
  // Delivers a message as text, the way a page does, and runs the work it queued, so its effects
  // can be checked as soon as this returns.
  void send(const std::shared_ptr<FakePage>& p, const json& msg) {
    bridge.receive(p, foundation::json::write(msg));
    host.drain();
  }
  static json reply_ok(std::uint64_t id, const json& value) {
    return {{"kind", "reply"}, {"id", id}, {"ok", true}, {"value", value}};
  }
  static json reply_err(std::uint64_t id, const std::string& text) {
    return {{"kind", "reply"}, {"id", id}, {"ok", false}, {"error", text}};
  }

  // The configuration and host are declared before the bridge because members are built in
  // declaration order and the bridge's constructor takes both.
  ShellConfig config;
  FakeHost host;
  Bridge bridge;
  ShellHandlers handlers;
  std::vector<std::string> calls;
  std::vector<Channel> channels;
};

TEST_F(BridgeTest, ProgramCommandsGetOneReplyOnTheMainLoop) {
  auto main = page("main");
  // Calls receive directly instead of send, so the moment between arrival and the main loop's turn
  // can be observed.
  bridge.receive(main, R"({"kind":"invoke","id":7,"cmd":"echo","args":{"level":1.5}})");
  EXPECT_TRUE(calls.empty());  // not before the main loop runs it
  host.drain();
  EXPECT_EQ(calls, std::vector<std::string>{"echo@main"});
  EXPECT_EQ(main->take(), std::vector<json>{reply_ok(7, {{"level", 1.5}})});

  send(main, {{"kind", "invoke"}, {"id", 8}, {"cmd", "fail"}});
  // Null arguments are accepted like absent ones, while the array sent with id 11 is refused with
  // an error. Id 10 shows that command names are case-sensitive.
  send(main, {{"kind", "invoke"}, {"id", 9}, {"cmd", "silent"}, {"args", nullptr}});
  send(main, {{"kind", "invoke"}, {"id", 10}, {"cmd", "Echo"}, {"args", json::object()}});
  send(main, {{"kind", "invoke"}, {"id", 11}, {"cmd", "echo"}, {"args", json::array()}});
  EXPECT_EQ(main->take(), (std::vector<json>{
                              reply_err(8, "It failed."),
                              reply_err(9, "The command ended without a reply"),
                              reply_err(10, "command Echo not found"),
                              reply_err(11, "invalid args for command echo"),
                          }));
}

TEST_F(BridgeTest, MalformedTextsAreDropped) {
  auto main = page("main");
  // The last three have a missing id, a negative id and a duplicate key. None gets even an error
  // reply, and the duplicate "cmd" is rejected outright instead of letting one of the two values
  // win.
  for (const char* text :
       {"", "not json", "[]", R"({"kind":5})", R"({"kind":"invoke","cmd":"echo"})",
        R"({"kind":"invoke","id":-1,"cmd":"echo"})",
        R"({"kind":"invoke","id":1,"cmd":"echo","cmd":"fail"})"}) {
    bridge.receive(main, text);
    host.drain();
  }
  EXPECT_TRUE(main->take().empty());
  EXPECT_TRUE(calls.empty());
}

TEST_F(BridgeTest, EventsReachOnlyListeningWindowsOfTheTarget) {
  auto main = page("main");
  auto chart = page("chart-1");
  auto other_chart = page("chart-2");
  send(main, {{"kind", "listen"}, {"event", "chart-trading-x"}});
  send(chart, {{"kind", "listen"}, {"event", "chart-trading-x"}});
  // To every window, the sender included.
  send(chart, {{"kind", "emit"},
               {"target", nullptr},
               {"event", "chart-trading-x"},
               {"payload", {{"type", "hello"}}}});
  // The delivered text carries neither the target nor the sender, so both receivers get identical
  // texts.
  const json event = {
      {"kind", "event"}, {"event", "chart-trading-x"}, {"payload", {{"type", "hello"}}}};
  EXPECT_EQ(main->take(), std::vector<json>{event});
  EXPECT_EQ(chart->take(), std::vector<json>{event});
  EXPECT_TRUE(other_chart->take().empty());  // not listening
  // To one label.
  send(chart, {{"kind", "emit"},
               {"target", "main"},
               {"event", "chart-trading-x"},
               {"payload", {{"type", "hello"}}}});
  EXPECT_EQ(main->take(), std::vector<json>{event});
  EXPECT_TRUE(chart->take().empty());
  // After unlisten nothing more arrives; the native side can still emit to others.
  send(main, {{"kind", "unlisten"}, {"event", "chart-trading-x"}});
  // No drain follows: an event emitted from the native side is posted to the pages before the call
  // returns.
  bridge.emit("chart-trading-x", {{"type", "hello"}});
  EXPECT_TRUE(main->take().empty());
  EXPECT_EQ(chart->take(), std::vector<json>{event});
}

TEST_F(BridgeTest, NativeListenersHearPageEmitsWithTheSender) {
  auto chart = page("chart-9");
  std::vector<std::string> heard;
  const auto id = bridge.listen("backend-log", [&](const json& payload, std::string_view from) {
    heard.push_back(payload.get<std::string>() + "@" + std::string(from));
  });
  // The target names another window, yet the native listener still hears the event, with the
  // emitting window's label and not the target's.
  send(chart, {{"kind", "emit"}, {"target", "main"}, {"event", "backend-log"}, {"payload", "x"}});
  EXPECT_EQ(heard, std::vector<std::string>{"x@chart-9"});
  bridge.unlisten(id);
  send(chart, {{"kind", "emit"}, {"target", nullptr}, {"event", "backend-log"}, {"payload", "y"}});
  EXPECT_EQ(heard.size(), 1u);
}

TEST_F(BridgeTest, ShellCommandsFollowThePolicyByLabel) {
  auto main = page("main");
  auto chart = page("chart-abc");
  // Near misses of the patterns: "chart" lacks the dash and "main-tool" merely begins with "main".
  auto plain = page("chart");
  auto lookalike = page("main-tool");
  // Windows whose label no pattern matches get nothing: their listen is ignored...
  for (const auto& p : {plain, lookalike}) {
    // A listen message has no id, so its refusal is silent. The same request as an invocation has
    // one and is answered, which is why exactly one text is expected.
    send(p, {{"kind", "listen"}, {"event", "e"}});
    send(p, {{"kind", "invoke"},
             {"id", 1},
             {"cmd", "plugin:event|listen"},
             {"args", {{"event", "e"}}}});
    EXPECT_EQ(p->take(),
              std::vector<json>{reply_err(
                  1, "plugin:event|listen not allowed for the window `" + p->label() + "`")});
  }
  bridge.emit("e", 1);
  EXPECT_TRUE(plain->take().empty());
  EXPECT_TRUE(lookalike->take().empty());
  // ...and their emits go nowhere.
  send(chart, {{"kind", "listen"}, {"event", "e"}});
  send(plain, {{"kind", "emit"}, {"target", nullptr}, {"event", "e"}, {"payload", 2}});
  EXPECT_TRUE(chart->take().empty());

  // Allowed windows: the granted commands run; others are refused before running.
  send(chart, {{"kind", "invoke"}, {"id", 2}, {"cmd", "plugin:app|version"}});
  send(chart, {{"kind", "invoke"}, {"id", 3}, {"cmd", "plugin:window|close"}});
  send(main, {{"kind", "invoke"}, {"id", 4}, {"cmd", "plugin:updater|check"}});
  send(main, {{"kind", "invoke"}, {"id", 5}, {"cmd", "plugin:window|show"}});
  // The invocation form of emit works like the emit message. Its event lands at the end of the
  // chart page's record, after replies 2 and 3, while main gets just the null reply because it
  // never listened.
  send(main, {{"kind", "invoke"},
              {"id", 6},
              {"cmd", "plugin:event|emit"},
              {"args", {{"event", "e"}, {"payload", 3}}}});
  EXPECT_EQ(
      chart->take(),
      (std::vector<json>{reply_ok(2, "0.1.2"),
                         reply_err(3, "plugin:window|close not allowed for the window `chart-abc`"),
                         {{"kind", "event"}, {"event", "e"}, {"payload", 3}}}));
  EXPECT_EQ(
      main->take(),
      (std::vector<json>{reply_err(4, "plugin:updater|check not allowed for the window `main`"),
                         reply_err(5, "plugin:window|show not allowed for the window `main`"),
                         reply_ok(6, nullptr)}));
  EXPECT_TRUE(calls.empty());  // shell commands never reach the program
}

TEST_F(BridgeTest, PagesMayOpenOnlyTheChartWindowRoute) {
  auto main = page("main");
  auto chart = page("chart-1");
  send(main, {{"kind", "create_window"},
              {"id", 1},
              {"label", "chart-2"},
              {"options",
               {{"url", "/chart-window?instrumentId=5&ownerId=o"},
                {"title", "Chart - NIFTY"},
                {"width", 1200},
                {"height", 800},
                {"minWidth", 600},
                {"minHeight", 400}}}});
  // An assertion rather than an expectation, since the lines below index the first element.
  ASSERT_EQ(host.created.size(), 1u);
  EXPECT_EQ(host.created[0].label, "chart-2");
  EXPECT_EQ(host.created[0].url, "/chart-window?instrumentId=5&ownerId=o");
  EXPECT_EQ(host.created[0].title, "Chart - NIFTY");
  EXPECT_EQ(host.created[0].width, 1200);
  EXPECT_EQ(host.created[0].min_width, 600);
  EXPECT_EQ(main->take(), std::vector<json>{reply_ok(1, nullptr)});

  struct Case {
    const char* label;
    json options;
    const char* error;
  };
  // The first case collides with the window opened above. The URL cases show an exact match of the
  // route: another origin, a longer name, a path going on after it, a fragment and an absent URL
  // all fail. Sizes must be numeric and not negative.
  const Case refused[] = {
      {"chart-2", {{"url", "/chart-window"}}, "a window with the label `chart-2` already exists"},
      {"chart 3", {{"url", "/chart-window"}}, "invalid window label"},
      {"chart-3",
       {{"url", "https://example.com/chart-window"}},
       "only the chart window route may be opened in a window"},
      {"chart-3",
       {{"url", "/chart-window/../app"}},
       "only the chart window route may be opened in a window"},
      {"chart-3",
       {{"url", "/chart-windows"}},
       "only the chart window route may be opened in a window"},
      {"chart-3",
       {{"url", "/chart-window?a=1#x"}},
       "only the chart window route may be opened in a window"},
      {"chart-3", json::object(), "only the chart window route may be opened in a window"},
      {"chart-3", {{"url", "/chart-window"}, {"width", "wide"}}, "invalid window size"},
      {"chart-3", {{"url", "/chart-window"}, {"height", -5}}, "invalid window size"},
  };
  // Each case has its own id, 10 to 18, so a reply left over from an earlier case could not pass
  // for the current one.
  std::uint64_t id = 10;
  for (const auto& c : refused) {
    send(chart,
         {{"kind", "create_window"}, {"id", id}, {"label", c.label}, {"options", c.options}});
    EXPECT_EQ(chart->take(), std::vector<json>{reply_err(id, c.error)}) << c.label << c.options;
    ++id;
  }
  // The count is unchanged, so the refusals happened before the host was asked to create anything.
  EXPECT_EQ(host.created.size(), 1u);
  // A window of another label may not open windows at all.
  auto stranger = page("tool");
  send(stranger, {{"kind", "create_window"},
                  {"id", 1},
                  {"label", "chart-9"},
                  {"options", {{"url", "/chart-window"}}}});
  // The create_window message is checked under the name of the matching plugin command, and that
  // name is what the page sees in the error.
  EXPECT_EQ(stranger->take(),
            std::vector<json>{reply_err(
                1, "plugin:webview|create_webview_window not allowed for the window `tool`")});
}

TEST_F(BridgeTest, SetFocusDefaultsToTheCallingWindow) {
  auto chart = page("chart-1");
  // Attaching the page did not tell the host about the window, and without this label the first
  // request would be refused.
  host.windows.insert("chart-1");
  send(chart, {{"kind", "set_focus"}, {"id", 1}, {"label", nullptr}});
  send(chart, {{"kind", "set_focus"}, {"id", 2}, {"label", "main"}});
  // The host's own error text is passed through to the page unchanged.
  send(chart, {{"kind", "set_focus"}, {"id", 3}, {"label", "nowhere"}});
  EXPECT_EQ(host.focused, (std::vector<std::string>{"chart-1", "main"}));
  EXPECT_EQ(chart->take(), (std::vector<json>{reply_ok(1, nullptr), reply_ok(2, nullptr),
                                              reply_err(3, "no such window")}));
}

TEST_F(BridgeTest, ChannelsStreamToTheCallingPageUntilItCloses) {
  auto main = page("main");
  send(main, {{"kind", "invoke"},
              {"id", 1},
              {"cmd", "stream"},
              {"args", {{"onEvent", {{"__channel", 4}}}}}});
  // The channel message precedes the reply because the command sends on the channel before it
  // answers.
  EXPECT_EQ(main->take(),
            (std::vector<json>{{{"kind", "channel"}, {"channel", 4}, {"payload", {{"step", 1}}}},
                               reply_ok(1, nullptr)}));
  ASSERT_EQ(channels.size(), 1u);
  EXPECT_TRUE(channels[0].send(json{{"step", 2}}));
  EXPECT_EQ(main->take().size(), 1u);
  // A reloaded page is a new page: the old one hears nothing more.
  main->close();
  bridge.detach(*main);
  EXPECT_FALSE(channels[0].send(json{{"step", 3}}));
  bridge.emit("anything", 1);
  EXPECT_TRUE(main->take().empty());
}

// The route must match from the first character, with nothing after it but an optional query.
// Inside the query a backslash (one, after C++ escaping) and a space are refused too.
TEST(ChartWindowUrl, OnlyTheRouteAndItsQuery) {
  EXPECT_TRUE(chart_window_url("/chart-window"));
  EXPECT_TRUE(chart_window_url("/chart-window?instrumentId=1&strike=SPOT"));
  EXPECT_FALSE(chart_window_url("/chart-window/"));
  EXPECT_FALSE(chart_window_url("chart-window"));
  EXPECT_FALSE(chart_window_url("//evil.example/chart-window"));
  EXPECT_FALSE(chart_window_url("/chart-window?a=\\x"));
  EXPECT_FALSE(chart_window_url("/chart-window? a"));
}

// Letters, digits and the separators - / : _ pass; empty text, spaces and non-ASCII letters do
// not, nor does a name of 201 characters.
TEST(ValidName, Charset) {
  EXPECT_TRUE(valid_name("chart-0b9f2c3e-aaaa-4bbb-8ccc-1234567890ab"));
  EXPECT_TRUE(valid_name("a/b:c_d"));
  EXPECT_FALSE(valid_name(""));
  EXPECT_FALSE(valid_name("a b"));
  EXPECT_FALSE(valid_name("é"));
  EXPECT_FALSE(valid_name(std::string(201, 'a')));
}

}  // namespace
}  // namespace platform::shell
