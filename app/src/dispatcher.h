// app dispatcher: the one handler of the page's calls to the program's own desktop commands.
//
// It knows the program's 22 commands by exact name, with their named arguments (camelCase keys
// of the argument object) and whether each runs at once or as a task. For every call it reads
// the named arguments in parameter order and refuses the call, before anything runs, at the
// first one that is missing or does not read as its type; then it runs the command's
// implementation at once (on the thread that delivered the call, replying before it returns) or
// spawns it on the shared asynchronous runtime (replying when the task ends). A name that is
// not one of the 22 is not taken, and the shell answers it as an unknown command.
//
// The implementations are registered by the components that provide them; a known command
// without one answers "The command <name> is not available in this build.".
//
// Replies: a command's success value is sent as its JSON form, a failure as its one error text.
// Argument values are wiped from memory once the command has finished (they may hold
// credentials).
//
// Thread safety: register everything before the shell runs; dispatch() may then be called from
// the shell's main thread while tasks run on the runtime.
#pragma once

#include "foundation/src/runtime/runtime.h"
#include "platform/shell/shell.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app {

enum class ArgType {
  kText,          // a JSON string
  kOptionalText,  // a JSON string or null (a missing key reads as null)
  kNumber,        // a JSON number
  kBoolean,
  kBrokerKey,    // one of "zerodha", "kotak", "dhan", "fyers"
  kCredentials,  // a JSON object (the broker commands decode it)
  kObject,       // a JSON object (a patch)
  kChannel,      // {"__channel": <id>}
  kAny,          // any JSON value, null included (a missing key is still refused)
  kTextList,     // a JSON array of strings
};

struct ArgSpec {
  std::string_view key;  // as the page sends it
  ArgType type;
};

enum class Runs { kAtOnce, kAsTask };

struct CommandSpec {
  std::string_view name;
  std::span<const ArgSpec> args;  // in parameter order
  Runs runs;
};

// The program's commands.
[[nodiscard]] std::span<const CommandSpec> command_table();
[[nodiscard]] const CommandSpec* find_command(std::string_view name);

// The named arguments of one call, already checked against the command's table entry. Copies
// share the values; they are wiped when the last copy goes.
class CommandArgs {
 public:
  CommandArgs() = default;
  CommandArgs(std::shared_ptr<nlohmann::json> values, platform::shell::Reply reply);

  // The typed readers. They read arguments the dispatcher has checked, so they cannot fail for
  // a key of the command's table entry.
  [[nodiscard]] std::string text(std::string_view key) const;
  [[nodiscard]] std::optional<std::string> optional_text(std::string_view key) const;
  [[nodiscard]] double number(std::string_view key) const;
  [[nodiscard]] bool boolean(std::string_view key) const;
  [[nodiscard]] std::string broker_key(std::string_view key) const;
  // kObject and kCredentials values.
  [[nodiscard]] const nlohmann::json& object(std::string_view key) const;
  [[nodiscard]] platform::shell::Channel channel(std::string_view key) const;
  // kAny values, as sent.
  [[nodiscard]] const nlohmann::json& value(std::string_view key) const;
  [[nodiscard]] std::vector<std::string> text_list(std::string_view key) const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// The argument error of the command channel, naming the command and the key.
[[nodiscard]] std::string argument_error(std::string_view command, std::string_view key,
                                         std::string_view reason);

using CommandResult = std::expected<nlohmann::json, std::string>;

// What a command receives besides its named arguments.
struct CommandCall {
  platform::shell::AppHandle* app = nullptr;  // lives for the whole run
  std::string window;                         // the calling window's label
  CommandArgs args;
};

using AtOnceCommand = std::function<CommandResult(const CommandCall&)>;
using TaskCommand = std::function<foundation::runtime::Task<CommandResult>(CommandCall)>;

class Dispatcher {
 public:
  // Installs the implementation of a command of the table that runs at once / as a task.
  // Returns false (and installs nothing) for a name that is not in the table or runs the other
  // way.
  bool on(std::string_view name, AtOnceCommand command);
  bool on_task(std::string_view name, TaskCommand command);

  // The shell's handler for the page's calls (see the top). True when the name is one of the
  // program's commands (the call has then been answered or will be).
  bool dispatch(platform::shell::AppHandle& app, platform::shell::Invocation& call);

 private:
  std::map<std::string, AtOnceCommand, std::less<>> at_once_;
  std::map<std::string, TaskCommand, std::less<>> tasks_;
};

}  // namespace app
