// The automation commands on the desktop command dispatcher: `automation_clear_unknown` runs as
// a task on the shared runtime (it waits for the local API), the other four at once on the
// thread that delivered the call.
#include <utility>

#include "app/src/automation/clear_unknown.h"
#include "app/src/automation/commands.h"
#include "app/src/dispatcher.h"

namespace app::automation {

namespace {

namespace rt = foundation::runtime;

constexpr std::string_view kEngineUnavailable = "The automation engine is unavailable";

// Moves the error text or the value out of the command's reply, so both the immediate and the task
// commands answer the dispatcher in one form.
CommandResult reply_of(CommandReply reply) {
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::move(*reply);
}

// Gives the task command a way to report a missing engine: its handler has to return a task even
// when there is nothing to wait for.
rt::Task<CommandResult> missing_engine() {
  co_return std::unexpected(std::string(kEngineUnavailable));
}

// Both parameters are taken by value, so the coroutine frame owns the engine and the call for as
// long as the awaited command runs.
rt::Task<CommandResult> clear_unknown_reply(std::shared_ptr<Automation> automation,
                                            CommandCall call) {
  co_return reply_of(co_await automation_clear_unknown(
      std::move(automation), call.window, call.args.text("account"),
      call.args.text_list("reviewedIds")));
}

}  // namespace

void register_automation_commands(Dispatcher& d,
                                  std::function<std::shared_ptr<Automation>()> automation) {
  using Work = std::function<CommandReply(Automation&, const CommandCall&)>;
  // Wraps a command body for immediate use. The engine is asked for on every call, not at
  // registration, so commands may be registered before it exists; the local shared pointer then
  // keeps it alive until the work returns.
  auto at_once = [automation](Work work) {
    return [automation, work = std::move(work)](const CommandCall& call) -> CommandResult {
      auto state = automation();
      if (!state) return std::unexpected(std::string(kEngineUnavailable));
      return reply_of(work(*state, call));
    };
  };
  d.on("automation_get", at_once([](Automation& a, const CommandCall&) -> CommandReply {
         return automation_get(a);
       }));
  d.on("automation_save", at_once([](Automation& a, const CommandCall& call) {
         return automation_save(a, call.window, call.args.text("account"),
                                call.args.value("patch"));
       }));
  d.on("automation_arm", at_once([](Automation& a, const CommandCall& call) {
         return automation_arm(a, call.window, call.args.text("account"),
                               call.args.boolean("armed"));
       }));
  d.on("automation_discard_continuation", at_once([](Automation& a, const CommandCall& call) {
         return automation_discard_continuation(a, call.window, call.args.text("account"));
       }));
  // This handler is a plain function that returns a task, not a coroutine itself. Its capture is
  // therefore read before it returns, and the task depends only on what was moved into it, not on
  // the lifetime of the closure.
  d.on_task("automation_clear_unknown", [automation](CommandCall call) -> rt::Task<CommandResult> {
    auto state = automation();
    if (!state) return missing_engine();
    return clear_unknown_reply(std::move(state), std::move(call));
  });
}

}  // namespace app::automation
