/*
 * Runs the broker commands against a fake shell and a temporary data folder, and checks their
 * replies together with the state they leave behind. The fixture wires one App to the shell, the
 * runtime state and the automation state, and its helpers build a call for a named window and hand
 * it to a command. A save or select can change the files in the profile folder, the shell's
 * restart count, the backend cancel token and the automation revision and restarting flag, so
 * tests read those after the reply. Later steps in a test build on the disk and state left by
 * earlier ones, so their order matters.
 */
#include "app/src/broker_commands.h"
#include "app/src/automation/state.h"
#include "app/src/broker_profile_store.h"
#include "app/src/runtime_state.h"
#include "app/tests/fake_shell.h"
#include "foundation/src/json/json.h"
#include "platform/tests/temp_env.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeShell;
using testing::make_call;

// 32 Base32 characters carry 160 bits, or 20 bytes, which is long enough for both the Kotak and
// the Dhan setup key rules.
const std::string kCommandsTotp = "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP";

// These three objects are complete and valid, so a save that uses one unchanged gets past reading
// and validation. A test that needs a refusal builds its own object with one thing wrong.
const json kZerodha = {{"broker", "zerodha"}, {"api_key", "kitekey"}, {"api_secret", "kitesecret"}};
const json kDhan = {{"broker", "dhan"},
                    {"client_id", "1100012345"},
                    {"pin", "123456"},
                    {"totp_secret", kCommandsTotp}};
const json kKotak = {
    {"broker", "kotak"}, {"consumer_key", "tok"},        {"mobile_number", "+919876543210"},
    {"ucc", "UCC1"},     {"totp_secret", kCommandsTotp}, {"mpin", "123456"}};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Pairs each status with a broker by position, in the order info replies use. For example,
// {"saved", "missing", "saved", "missing"} marks zerodha and dhan as saved. Pass at most four
// statuses, because a fifth would read past the end of keys.
json profiles(std::initializer_list<const char*> statuses) {
  json out = json::array();
  const char* keys[] = {"zerodha", "kotak", "dhan", "fyers"};
  int i = 0;
  for (const char* s : statuses) out.push_back({{"broker", keys[i++]}, {"status", s}});
  return out;
}

// Every test gets a fresh fixture, so restart counts, the revision and the folder start anew.
// Members are built in declaration order before the constructor body runs, which is why the body
// can use tmp_ although it is declared last.
class BrokerCommands : public ::testing::Test {
 protected:
  BrokerCommands() {
    // Points at a subfolder that is not created here, so a test can tell from the missing profile
    // folder that a command wrote nothing.
    app_.local_data_dir = tmp_.path() / "local";
    app_.shell = &shell_;
    app_.states.manage(state_);
    app_.states.manage(automation_);
  }
  fs::path folder() const { return app_.local_data_dir / "broker-profiles"; }

  CommandResult save(const json& credentials, std::string window = "main") {
    return broker_save(app_, make_call(&shell_, std::move(window), {{"credentials", credentials}}),
                       *state_);
  }
  CommandResult select(const char* broker, std::string window = "main") {
    return broker_select(app_, make_call(&shell_, std::move(window), {{"broker", broker}}),
                         *state_);
  }
  CommandResult edit(const char* broker, std::string window = "main") {
    // The reply goes through read_back, so the tests compare what the page would parse and not the
    // in-memory value.
    return read_back(broker_edit_info(
        app_, make_call(&shell_, std::move(window), {{"broker", broker}}), *state_));
  }
  json info(std::string window = "main") {
    auto r = read_back(broker_info(app_, make_call(&shell_, std::move(window)), *state_));
    // A failed reply is recorded here and null is returned, so the test carries on to its next
    // check.
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? *r : json();
  }
  // A reply as the page reads it: its written text, parsed.
  static CommandResult read_back(CommandResult reply) {
    // Errors pass through untouched, so callers can still compare the exact error text.
    if (!reply) return reply;
    auto parsed = foundation::json::parse(foundation::json::write(*reply));
    EXPECT_TRUE(parsed.has_value());
    return parsed ? *parsed : json();
  }
  bool token_cancelled() {
    // The token is looked at under cancel_mu, the mutex kept beside it in the runtime state. The
    // automation getters below take their own mutex in the same way.
    std::lock_guard lk(state_->cancel_mu);
    return state_->backend_cancel.is_cancelled();
  }
  // Returns a copy taken under the lock. To prove that a command raised the revision, read it
  // before the call and compare afterwards.
  std::uint64_t revision() {
    std::lock_guard lk(automation_->mu);
    return automation_->state.revision;
  }
  bool restarting() {
    std::lock_guard lk(automation_->mu);
    return automation_->state.restarting;
  }
  // As a new runtime loop leaves it when it starts.
  void clear_restarting() {
    std::lock_guard lk(automation_->mu);
    automation_->state.restarting = false;
  }

  // runtime_ must stay above shell_, which is built from it, and shell_ above app_, which holds a
  // pointer to it. Destruction runs in reverse, so each outlives its user.
  foundation::runtime::Runtime runtime_{1};
  FakeShell shell_{runtime_};
  App app_;
  std::shared_ptr<RuntimeState> state_ = new_runtime_state();
  std::shared_ptr<app::automation::Automation> automation_ =
      app::automation::new_automation_state();
  platform::testing::TempDir tmp_;
};

TEST_F(BrokerCommands, FirstStartShowsFourMissingProfilesAndNoConnection) {
  EXPECT_EQ(info(), (json{{"active", nullptr},
                          {"profiles", profiles({"missing", "missing", "missing", "missing"})},
                          {"selection_error", nullptr},
                          {"connection", nullptr}}));
  // Asking for info on a first start leaves the disk as it was.
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(BrokerCommands, RepliesWriteTheirMembersInTheirOwnOrder) {
  // Compares the written text, because json equality ignores member order and would accept the
  // same members in another sequence.
  EXPECT_EQ(foundation::json::write(*broker_info(app_, make_call(&shell_, "main"), *state_)),
            R"({"active":null,"profiles":[{"broker":"zerodha","status":"missing"},)"
            R"({"broker":"kotak","status":"missing"},{"broker":"dhan","status":"missing"},)"
            R"({"broker":"fyers","status":"missing"}],"selection_error":null,"connection":null})");
  ASSERT_TRUE(save(kKotak));
  const auto text =
      foundation::json::write(*broker_info(app_, make_call(&shell_, "main"), *state_));
  // The port and token are not constants of the test, so the expected ending is put together from
  // their current values.
  EXPECT_TRUE(text.ends_with(R"("selection_error":null,"connection":{"port":)" +
                             std::to_string(info()["connection"]["port"].get<int>()) +
                             R"(,"token":")" + state_->session_token + R"("}})"))
      << text;
  // Calls the command directly instead of through edit(), whose read_back would parse the text and
  // lose the order under test.
  auto edited = broker_edit_info(app_, make_call(&shell_, "main", {{"broker", "kotak"}}), *state_);
  ASSERT_TRUE(edited.has_value()) << edited.error();
  EXPECT_EQ(foundation::json::write(*edited),
            R"({"values":{"mobile_number":"+919876543210","ucc":"UCC1"},)"
            R"("saved_fields":["consumer_key","mobile_number","ucc","totp_secret","mpin"]})");
}

TEST_F(BrokerCommands, SavingTheFirstBrokerSelectsItAndRestarts) {
  auto saved = save(kZerodha);
  ASSERT_TRUE(saved.has_value()) << saved.error();
  // The reply tells the page whether the save restarted the back end: true here, false when the
  // saved broker is not the active one.
  EXPECT_EQ(*saved, json(true));
  EXPECT_EQ(shell_.restart_count(), 1);
  EXPECT_TRUE(token_cancelled());
  EXPECT_EQ(revision(), 1u);
  EXPECT_TRUE(restarting());
  // The selection file holds the bare broker key. slurp reads it in binary, so an added newline
  // would fail the comparison.
  EXPECT_EQ(slurp(folder() / "active-broker"), "zerodha");

  const json reply = info();
  EXPECT_EQ(reply["active"], "zerodha");
  EXPECT_EQ(reply["profiles"], profiles({"saved", "missing", "missing", "missing"}));
  ASSERT_TRUE(reply["connection"].is_object());
  const auto port = reply["connection"]["port"].get<int>();
  EXPECT_GE(port, 1);
  EXPECT_LE(port, 65535);
  EXPECT_EQ(reply["connection"]["token"], state_->session_token);
  EXPECT_EQ(info()["connection"], reply["connection"]);  // same port and token every time
  // The address goes to the main window and to the chart windows the program opened, nowhere
  // else.
  shell_.opened = {"chart-0f8fad5b", "chart", "mainframe"};
  // A window needs both the chart label form and an entry in the shell's opened list. "chart" and
  // "mainframe" are in the list but get no connection for want of the form, and "chart-1d2e3f" has
  // the form but was not opened.
  EXPECT_EQ(info("chart-0f8fad5b")["connection"], reply["connection"]);
  for (const char* other : {"chart-1d2e3f", "chart", "chart-", "mainframe", "main2", ""}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(info(other)["connection"], json(nullptr));
    // Windows without the address still learn which broker is active; just the connection is
    // withheld.
    EXPECT_EQ(info(other)["active"], "zerodha");
  }
}

TEST_F(BrokerCommands, SavingAnotherBrokerOnlyStoresIt) {
  ASSERT_TRUE(save(kZerodha));
  EXPECT_EQ(save(kDhan).value(), json(false));
  EXPECT_EQ(shell_.restart_count(), 1);  // only the first save restarted
  EXPECT_EQ(slurp(folder() / "active-broker"), "zerodha");
  EXPECT_EQ(info()["profiles"], profiles({"saved", "missing", "saved", "missing"}));
}

TEST_F(BrokerCommands, ResavingTheActiveBrokerWithBlanksKeepsValuesAndRestarts) {
  ASSERT_TRUE(save(kKotak));
  auto before = load_broker_profile(folder(), Broker::Kotak);
  ASSERT_TRUE(before.has_value() && before->has_value());
  // An empty text means "keep the saved value". The blanks have to be filled from the stored
  // profile before validation, since an empty consumer key or MPIN is refused.
  const json blanks = {{"broker", "kotak"}, {"consumer_key", ""}, {"mobile_number", ""},
                       {"ucc", ""},         {"totp_secret", ""},  {"mpin", ""}};
  EXPECT_EQ(save(blanks).value(), json(true));
  EXPECT_EQ(shell_.restart_count(), 2);
  auto after = load_broker_profile(folder(), Broker::Kotak);
  ASSERT_TRUE(after.has_value() && after->has_value());
  EXPECT_EQ((*after)->credentials.get("consumer_key"), "tok");
  EXPECT_EQ((*after)->credentials.get("mpin"), "123456");
  // The stored revision changes on each of these saves even though the credential values stay the
  // same.
  EXPECT_NE((*after)->revision, (*before)->revision);
}

TEST_F(BrokerCommands, FailedSaveChangesNothing) {
  // The letters in the client ID are the one fault, so the error must come from that rule.
  const json bad = {
      {"broker", "dhan"}, {"client_id", "12AB"}, {"pin", "123456"}, {"totp_secret", kCommandsTotp}};
  auto r = save(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Enter a valid numeric Dhan client ID.");
  EXPECT_EQ(shell_.restart_count(), 0);
  // A refusal has to come before any side effect: the running back end keeps its token and no
  // folder appears.
  EXPECT_FALSE(token_cancelled());
  EXPECT_FALSE(fs::exists(folder()));

  // All five Kotak fields are present and `pin` is the one extra, so the refusal comes from
  // reading the object. The command puts its argument and command name in front of the reader's
  // own text.
  const json extra = {
      {"broker", "kotak"}, {"consumer_key", "tok"},        {"mobile_number", "+919876543210"},
      {"ucc", "U"},        {"totp_secret", kCommandsTotp}, {"mpin", "123456"},
      {"pin", "1"}};
  auto refused = save(extra);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "invalid args `credentials` for command `broker_save`: unknown field `pin`, expected "
            "one of `consumer_key`, `mobile_number`, `ucc`, `totp_secret`, `mpin`");
}

TEST_F(BrokerCommands, UnreadableSelectionIsReportedAndASaveReplacesIt) {
  // No save has run yet, so the folder must be made by hand. The stream in the next line is a
  // temporary that closes at the end of its statement, so the unknown key is on disk before info()
  // reads it.
  fs::create_directories(folder());
  { std::ofstream(folder() / "active-broker") << "robinhood"; }
  const json reply = info();
  EXPECT_EQ(reply["active"], json(nullptr));
  EXPECT_EQ(reply["selection_error"],
            "The broker selection is unreadable. Select a broker to continue.");
  EXPECT_EQ(reply["connection"], json(nullptr));
  // A bad selection does not fail the whole reply; the four profiles are still listed so that the
  // page can offer a choice.
  EXPECT_EQ(reply["profiles"].size(), 4u);

  // An unreadable selection counts as none, so this save selects its broker and restarts, as a
  // first save does.
  EXPECT_EQ(save(kDhan).value(), json(true));
  EXPECT_EQ(slurp(folder() / "active-broker"), "dhan");
}

TEST_F(BrokerCommands, UndecryptableActiveProfileIsUnreadableAndGivesNoConnection) {
  ASSERT_TRUE(save(kZerodha));
  { std::ofstream(folder() / "zerodha.dpapi", std::ios::trunc) << "damaged"; }
  // The selection file is still good, so the broker stays active while its profile reads as
  // unreadable. Without usable credentials there is no connection to hand out.
  const json reply = info();
  EXPECT_EQ(reply["active"], "zerodha");
  EXPECT_EQ(reply["profiles"][0]["status"], "unreadable");
  EXPECT_EQ(reply["connection"], json(nullptr));
}

TEST_F(BrokerCommands, SelectSwitchesOnlyToASavedBroker) {
  ASSERT_TRUE(save(kZerodha));
  // The save above already restarted once, so later counts are compared with this one.
  const int restarts = shell_.restart_count();
  EXPECT_EQ(select("zerodha").value(), json(nullptr));  // already active: nothing happens
  EXPECT_EQ(shell_.restart_count(), restarts);

  auto missing = select("fyers");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Save credentials for this broker first.");
  EXPECT_EQ(slurp(folder() / "active-broker"), "zerodha");
  EXPECT_EQ(shell_.restart_count(), restarts);

  ASSERT_EQ(save(kDhan).value(), json(false));
  const auto gen = revision();
  // The first save left the flag set. Without clearing it, the last check would pass even if
  // select never set it.
  clear_restarting();
  EXPECT_EQ(select("dhan").value(), json(nullptr));
  EXPECT_EQ(slurp(folder() / "active-broker"), "dhan");
  EXPECT_EQ(shell_.restart_count(), restarts + 1);
  EXPECT_EQ(revision(), gen + 1);
  EXPECT_TRUE(restarting());
}

TEST_F(BrokerCommands, EditInfoHandsBackOnlyNonSecretValues) {
  ASSERT_TRUE(save(kKotak));
  // Names of all five saved fields come back, but values just for the two that are not secret, so
  // the page can show that a secret exists without receiving it.
  EXPECT_EQ(
      edit("kotak").value(),
      (json{{"values", {{"mobile_number", "+919876543210"}, {"ucc", "UCC1"}}},
            {"saved_fields", {"consumer_key", "mobile_number", "ucc", "totp_secret", "mpin"}}}));
  auto none = edit("fyers");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "No saved credentials for this broker");
}

TEST_F(BrokerCommands, EditingCommandsServeOnlyTheMainWindow) {
  struct Case {
    CommandResult result;
    const char* text;
  };
  // All three commands run while this array is built. No profile is saved, yet the errors speak of
  // the window, so the window check comes before the profile lookup. "Main" shows that the label
  // is matched with case.
  Case cases[] = {
      {edit("kotak", "chart-1"), "Edit broker credentials from the main window."},
      {save(kZerodha, "chart-1"), "Edit broker credentials from the main window."},
      {select("zerodha", "Main"), "Switch brokers from the main window."},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(c.result.error(), c.text);
  }
  EXPECT_FALSE(fs::exists(folder()));
  EXPECT_EQ(shell_.restart_count(), 0);
}

}  // namespace
}  // namespace app
