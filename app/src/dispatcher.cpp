/*
 * Holds the fixed table of desktop commands and runs the page's calls against it. Registration
 * accepts an implementation only if its name and way of running agree with the table. A call is
 * looked up by name, its arguments are checked against the table entry, and only then is the
 * implementation run directly or spawned as a task. The arguments travel in a shared state that
 * also carries the reply, from which channels are made, and that state wipes its strings when the
 * last copy goes. The two maps of implementations are read without a lock, so registration has to
 * be finished before calls arrive.
 */
#include "app/src/dispatcher.h"

#include "foundation/src/crypto/crypto.h"
#include "foundation/src/json/json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace app {

using nlohmann::json;
namespace rt = foundation::runtime;

namespace {

// CommandSpec holds only a span of its arguments, so these arrays need static storage. Their order
// is the order of checking, and so decides which error is reported when several arguments are
// wrong.
constexpr ArgSpec kLevel[] = {{"level", ArgType::kNumber}};
constexpr ArgSpec kDate[] = {{"date", ArgType::kText}};
constexpr ArgSpec kUrl[] = {{"url", ArgType::kText}};
constexpr ArgSpec kBroker[] = {{"broker", ArgType::kBrokerKey}};
constexpr ArgSpec kCredentials[] = {{"credentials", ArgType::kCredentials}};
constexpr ArgSpec kTargetVersion[] = {{"targetVersion", ArgType::kOptionalText}};
constexpr ArgSpec kInstall[] = {{"targetVersion", ArgType::kOptionalText},
                                {"onEvent", ArgType::kChannel}};
constexpr ArgSpec kSave[] = {{"account", ArgType::kText}, {"patch", ArgType::kAny}};
constexpr ArgSpec kArm[] = {{"account", ArgType::kText}, {"armed", ArgType::kBoolean}};
constexpr ArgSpec kAccount[] = {{"account", ArgType::kText}};
constexpr ArgSpec kClearUnknown[] = {{"account", ArgType::kText},
                                     {"reviewedIds", ArgType::kTextList}};

// The size is written out: a row too many does not compile, but a row too few leaves an entry with
// an empty name, so change the number together with the rows.
constexpr std::array<CommandSpec, 22> kCommands{{
    {"get_zoom_level", {}, Runs::kAtOnce},
    {"set_zoom_level", kLevel, Runs::kAtOnce},
    {"get_log_dates", {}, Runs::kAsTask},
    {"get_logs_for_date", kDate, Runs::kAsTask},
    {"get_backend_logs", {}, Runs::kAsTask},
    {"backend_get_status", {}, Runs::kAtOnce},
    {"backend_retry", {}, Runs::kAtOnce},
    {"open_kite_login", kUrl, Runs::kAtOnce},
    {"open_fyers_login", kUrl, Runs::kAtOnce},
    {"broker_info", {}, Runs::kAtOnce},
    {"broker_edit_info", kBroker, Runs::kAtOnce},
    {"broker_save", kCredentials, Runs::kAtOnce},
    {"broker_select", kBroker, Runs::kAtOnce},
    {"updates_app_info", {}, Runs::kAtOnce},
    {"updates_list_versions", {}, Runs::kAsTask},
    {"updates_check", kTargetVersion, Runs::kAsTask},
    {"updates_install", kInstall, Runs::kAsTask},
    {"automation_get", {}, Runs::kAtOnce},
    {"automation_save", kSave, Runs::kAtOnce},
    {"automation_arm", kArm, Runs::kAtOnce},
    {"automation_discard_continuation", kAccount, Runs::kAtOnce},
    {"automation_clear_unknown", kClearUnknown, Runs::kAsTask},
}};

// The refusal text in mismatch() spells these names out again; change both together.
constexpr std::array<std::string_view, 4> kBrokerKeys{"zerodha", "kotak", "dhan", "fyers"};

// Words the value for an error message. Scalars show their content, while arrays and objects give
// only their kind, so nested values such as credentials are not repeated in the reply.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + foundation::json::write(v) + "`";
    case json::value_t::number_float:
      return "floating point `" + foundation::json::write(v) + "`";
    case json::value_t::string:
      return "string " + foundation::json::quote(v.get_ref<const std::string&>());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "a value";
  }
}

// Why `value` does not read as `type`, or nothing when it does.
std::optional<std::string> mismatch(const json* value, ArgType type, std::string_view key) {
  // A null pointer means the key is absent, which differs from a JSON null: kOptionalText accepts
  // both, while kAny accepts null but not a missing key.
  if (!value) {
    if (type == ArgType::kOptionalText) return std::nullopt;
    return "missing required key " + std::string(key);
  }
  const json& v = *value;
  auto wrong = [&](std::string_view expected) {
    return "invalid type: " + describe(v) + ", expected " + std::string(expected);
  };
  switch (type) {
    case ArgType::kText:
      if (!v.is_string()) return wrong("a string");
      break;
    case ArgType::kOptionalText:
      if (!v.is_string() && !v.is_null()) return wrong("a string or null");
      break;
    case ArgType::kNumber:
      if (!v.is_number()) return wrong("a number");
      break;
    case ArgType::kBoolean:
      if (!v.is_boolean()) return wrong("a boolean");
      break;
    case ArgType::kBrokerKey: {
      if (!v.is_string()) return wrong("a broker key");
      const auto& s = v.get_ref<const std::string&>();
      bool known = false;
      for (auto b : kBrokerKeys) known = known || s == b;
      if (!known) {
        return "unknown variant " + foundation::json::quote(s) +
               ", expected one of `zerodha`, `kotak`, `dhan`, `fyers`";
      }
      break;
    }
    case ArgType::kCredentials:
    case ArgType::kObject:
      if (!v.is_object()) return wrong("a map");
      break;
    case ArgType::kChannel: {
      auto it = v.is_object() ? v.find("__channel") : v.end();
      // Unsigned is tested first because reading a very large unsigned id as int64 could turn it
      // negative. So {"__channel": 7} passes, while an id of -1 or 7.5, or a second key beside it,
      // is refused.
      const bool id_ok = it != v.end() && it->is_number_integer() &&
                         (it->is_number_unsigned() || it->get<std::int64_t>() >= 0);
      if (!v.is_object() || !id_ok || v.size() != 1) {
        return wrong("a channel");
      }
      break;
    }
    case ArgType::kAny:
      break;
    case ArgType::kTextList: {
      // An empty array passes, since all_of is true for an empty range.
      const bool texts =
          v.is_array() && std::all_of(v.begin(), v.end(), [](const json& e) { return e.is_string(); });
      if (!texts) return wrong("a sequence of strings");
      break;
    }
  }
  return std::nullopt;
}

// Works in place and descends into arrays and objects. Iterating an object visits its values, so
// the keys, numbers and booleans are left as they are.
void wipe_strings(json& v) {
  if (v.is_string()) {
    foundation::crypto::wipe(v.get_ref<std::string&>());
  } else if (v.is_structured()) {
    for (auto& child : v) wipe_strings(child);
  }
}

}  // namespace

std::span<const CommandSpec> command_table() {
  return kCommands;
}

// The returned pointer refers to the constant table and stays valid for the whole run; null means
// the name is not a command.
const CommandSpec* find_command(std::string_view name) {
  for (const auto& c : kCommands) {
    // Exact, so a name that differs only in letter case is not a command.
    if (c.name.size() == name.size() && c.name == name) return &c;
  }
  return nullptr;
}

// For example, set_zoom_level called without its argument gives "invalid args `level` for command
// `set_zoom_level`: missing required key level".
std::string argument_error(std::string_view command, std::string_view key,
                           std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

// ---------------------------------------------------------------------------------------------
// CommandArgs

struct CommandArgs::State {
  // The same JSON object the invocation holds, not a copy, so the wipe below also clears the
  // strings seen through the invocation.
  std::shared_ptr<json> values;
  platform::shell::Reply reply;
  ~State() {
    if (values) wipe_strings(*values);
  }
  // An absent key reads as a shared static null, so the readers need only a type test and can
  // return a reference in either case.
  const json& at(std::string_view key) const {
    static const json kNull;
    auto it = values->find(key);
    return it == values->end() ? kNull : *it;
  }
};

CommandArgs::CommandArgs(std::shared_ptr<json> values, platform::shell::Reply reply)
    : s_(std::make_shared<State>()) {
  // A call without arguments gets an empty object, so `values` is never null once this constructor
  // has run.
  s_->values = values ? std::move(values) : std::make_shared<json>(json::object());
  s_->reply = std::move(reply);
}

// Returns the caller's own copy, which stays usable after the shared values have been wiped.
std::string CommandArgs::text(std::string_view key) const {
  const auto& v = s_->at(key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Null and a missing key both give nullopt; an empty string is still a value.
std::optional<std::string> CommandArgs::optional_text(std::string_view key) const {
  const auto& v = s_->at(key);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

double CommandArgs::number(std::string_view key) const {
  const auto& v = s_->at(key);
  return v.is_number() ? v.get<double>() : 0.0;
}

bool CommandArgs::boolean(std::string_view key) const {
  const auto& v = s_->at(key);
  return v.is_boolean() && v.get<bool>();
}

std::string CommandArgs::broker_key(std::string_view key) const {
  return text(key);
}

// The reference points into the shared values, so it must not be kept beyond the last copy of
// these arguments.
const json& CommandArgs::object(std::string_view key) const {
  return s_->at(key);
}

// The id is read as unsigned, which relies on dispatch() having refused negative and fractional
// ids. Without a channel object the result is a default-constructed Channel.
platform::shell::Channel CommandArgs::channel(std::string_view key) const {
  const auto& v = s_->at(key);
  if (!v.is_object() || !v.contains("__channel")) return {};
  return s_->reply.channel(v["__channel"].get<std::uint64_t>());
}

const json& CommandArgs::value(std::string_view key) const {
  return s_->at(key);
}

std::vector<std::string> CommandArgs::text_list(std::string_view key) const {
  std::vector<std::string> out;
  const auto& v = s_->at(key);
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Dispatcher

bool Dispatcher::on(std::string_view name, AtOnceCommand command) {
  const auto* spec = find_command(name);
  // An empty function is refused here, so dispatch() can call whatever it finds in the map.
  // Registering a name a second time replaces the earlier implementation.
  if (!spec || spec->runs != Runs::kAtOnce || !command) return false;
  at_once_.insert_or_assign(std::string(name), std::move(command));
  return true;
}

bool Dispatcher::on_task(std::string_view name, TaskCommand command) {
  // The same rules for commands that run as tasks. A name can be in only one of the two maps,
  // because the table gives it one way of running.
  const auto* spec = find_command(name);
  if (!spec || spec->runs != Runs::kAsTask || !command) return false;
  tasks_.insert_or_assign(std::string(name), std::move(command));
  return true;
}

// Returns false only for a name outside the table. A refused argument or an absent implementation
// has been answered with an error, so those paths return true; otherwise the shell would treat the
// call as unknown.
bool Dispatcher::dispatch(platform::shell::AppHandle& app, platform::shell::Invocation& call) {
  const auto* spec = find_command(call.command);
  if (!spec) return false;
  CommandArgs args(call.args, call.reply);
  static const json kNoArgs = json::object();
  // Absent arguments are checked as an empty object: a command with no parameters passes, and one
  // with a required key gets the usual missing-key error. Keys the table does not name are
  // ignored.
  const json& values = call.args ? *call.args : kNoArgs;
  for (const auto& a : spec->args) {
    auto it = values.find(a.key);
    const json* value = it == values.end() ? nullptr : &*it;
    if (auto why = mismatch(value, a.type, a.key)) {
      call.reply.error(argument_error(spec->name, a.key, *why));
      return true;
    }
  }
  CommandCall cc{&app, call.window, std::move(args)};
  // Captures nothing, so the task below can hold its own copy after dispatch() has returned.
  auto send = [](const platform::shell::Reply& reply, CommandResult result) {
    if (result) {
      reply.ok(*result);
    } else {
      reply.error(std::move(result.error()));
    }
  };
  if (spec->runs == Runs::kAtOnce) {
    auto it = at_once_.find(spec->name);
    if (it == at_once_.end()) {
      call.reply.error("The command " + std::string(spec->name) +
                       " is not available in this build.");
      return true;
    }
    // The reply is sent while `cc` still holds the arguments; they can be wiped only once it goes
    // out of scope on return.
    send(call.reply, it->second(cc));
    return true;
  }
  auto it = tasks_.find(spec->name);
  if (it == tasks_.end()) {
    call.reply.error("The command " + std::string(spec->name) + " is not available in this build.");
    return true;
  }
  // The lambda (and with it the command and its arguments) lives as long as the task.
  rt::spawn(
      app.executor(),
      [command = it->second, cc = std::move(cc), reply = call.reply, send]() -> rt::Task<void> {
        // The command receives a copy of `cc` that shares the argument values. The one held by the
        // lambda keeps them from being wiped until the reply has been sent.
        auto result = co_await command(cc);
        send(reply, std::move(result));
      });
  return true;
}

}  // namespace app
