// broker_core::runtime coalesced runs: one job asked for often, run at most once at a time.
//
// A back end asks for the same job again and again (a re-seed after each report of a feed, a
// reconciliation after each order alert and each tick of an interval) without ever waiting for it.
// `CoalescedRuns` runs the job in a task of its own in the back end's group: a request while one
// runs only marks that one more is due, and however many requests came meanwhile, exactly one
// more starts when the running one ends (it reads what all of them changed). The job is told
// whether such a follow-up is already due, so it can judge a failure the follow-up will mend.
//
// Thread safety: every member may be called from any thread; `request` never waits.
#pragma once

#include "foundation/src/runtime/runtime.h"
#include "foundation/src/runtime/task_group.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace broker_core::runtime {

class CoalescedRuns {
 public:
  // True while a request came in after the running job started.
  using FollowUpDue = std::function<bool()>;
  // One run of the job; it reports its own failures.
  using Job = std::function<foundation::runtime::Task<void>(FollowUpDue)>;

  // Runs `job` in tasks named `name` of `tasks` (the back end's group) spawned on `ex`; none
  // starts once the group is closed.
  CoalescedRuns(foundation::runtime::Executor ex, std::string name, Job job,
                foundation::runtime::TaskGroup tasks = {});

  // Starts a run when none runs; otherwise marks that one more is due once it ends. Does nothing
  // once stopped.
  void request();

  // No run starts from now on; the one running, if any, is aborted and awaited.
  [[nodiscard]] foundation::runtime::Task<void> stop();

  // Runs started so far.
  [[nodiscard]] std::uint64_t started() const;
  // Whether a run is going on now.
  [[nodiscard]] bool running() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace broker_core::runtime
