// The automation commands as the page calls them: the program's dispatcher with the commands
// this build registers, a window shell, the shared automation state with a document loaded in a
// temporary folder, and the replies the page receives.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "app/src/app.h"
#include "app/src/automation/state.h"
#include "app/src/automation/store.h"
#include "app/src/components.h"
#include "app/src/dispatcher.h"
#include "app/tests/fake_shell.h"
#include "foundation/src/runtime/runtime.h"
#include "platform/tests/temp_env.h"

namespace automation_commands_testing {

namespace au = app::automation;
using nlohmann::json;

inline constexpr const char* kAccount = "AB1234";

// What the page got back: the view, or the error text.
struct Answer {
  bool ok = false;
  json value;         // when ok
  std::string error;  // otherwise
};

class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest() {
    app_.shell = &shell_;
    app_.states.manage(automation_);
    app::register_builtin_commands(dispatcher_, app_);
  }

  // Loads the account's (empty) document under the temporary folder.
  void load(au::BrokerKind broker = au::BrokerKind::Zerodha, std::string account = kAccount) {
    ASSERT_TRUE(au::load_automation_store(*automation_, broker, account, tmp_.path()));
  }

  // Runs `change` on the record under its lock.
  template <class F>
  auto with_state(F change) {
    std::lock_guard lock(automation_->mu);
    return change(automation_->state);
  }

  // Writes `journal` as the account's document.
  void seed(const au::Journal& journal) {
    with_state([&](au::AutomationState& s) {
      ASSERT_TRUE(au::persist_journal(s, [&](au::Journal& j) { j = journal; }));
    });
  }

  // Sends the command from `window` and waits for its answer (a task's within a few seconds).
  Answer call(const std::string& command, json args = json::object(),
              const std::string& window = "main") {
    const std::uint64_t id = ++next_id_;
    shell_call(command, std::move(args), window, id);
    return answer(id);
  }
  void shell_call(const std::string& command, json args, const std::string& window,
                  std::uint64_t id) {
    platform::shell::Invocation inv{command, std::make_shared<json>(std::move(args)), window,
                                    platform::shell::Reply(page_, id)};
    EXPECT_TRUE(dispatcher_.dispatch(shell_, inv)) << command;
  }
  Answer answer(std::uint64_t id) {
    const json reply = page_->reply_to(id, std::chrono::seconds(20));
    Answer a;
    if (!reply.is_object()) {
      a.error = "no reply";
      return a;
    }
    a.ok = reply.value("ok", false);
    if (a.ok) {
      a.value = reply.at("value");
    } else {
      a.error = reply.value("error", std::string());
    }
    return a;
  }
  std::uint64_t take_id() { return ++next_id_; }

  Answer save(json patch, const std::string& window = "main") {
    return call("automation_save", {{"account", kAccount}, {"patch", std::move(patch)}}, window);
  }
  Answer arm(bool armed, const std::string& window = "main") {
    return call("automation_arm", {{"account", kAccount}, {"armed", armed}}, window);
  }
  Answer discard(const std::string& window = "main") {
    return call("automation_discard_continuation", {{"account", kAccount}}, window);
  }
  json view() {
    auto a = call("automation_get", json::object(), "chart-1");
    EXPECT_TRUE(a.ok) << a.error;
    return a.value;
  }

  // The document's text on disk ("" while there is none).
  std::string document_text() {
    const auto path = with_state([](au::AutomationState& s) { return s.document_path; });
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The record and the document as they are, to compare after a refusal.
  struct Snapshot {
    au::Journal journal;
    std::uint64_t revision = 0;
    std::optional<au::ArmedSession> session;
    std::string notice;
    std::string text;
    bool operator==(const Snapshot&) const = default;
  };
  Snapshot snapshot() {
    Snapshot s = with_state([](au::AutomationState& st) {
      return Snapshot{st.journal, st.revision, st.session, st.notice, {}};
    });
    s.text = document_text();
    return s;
  }

  foundation::runtime::Runtime runtime_{2};
  app::testing::FakeShell shell_{runtime_};
  app::App app_;
  app::Dispatcher dispatcher_;
  std::shared_ptr<au::Automation> automation_ = au::new_automation_state();
  std::shared_ptr<app::testing::RecordingPage> page_ =
      std::make_shared<app::testing::RecordingPage>();
  platform::testing::TempDir tmp_;
  std::uint64_t next_id_ = 0;
};

}  // namespace automation_commands_testing
