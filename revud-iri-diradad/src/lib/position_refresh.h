// revud_iri_diradad::lib position_refresh: re-seeds of the position context, coalesced.
//
// Every position report of the order feed, and every connect of that feed, asks for the
// position context to be seeded again from Kotak. `PositionRefreshRequests` runs at most one
// re-seed at a time, in a task of its own, so nobody who asks ever waits for Kotak: a request
// while one runs only marks that one more is due, and however many requests came meanwhile,
// exactly one more starts when the running one ends (it reads what all of them changed).
//
// Thread safety: every member may be called from any thread; `request` never waits.
#pragma once

#include "foundation/src/runtime/runtime.h"
#include "foundation/src/runtime/task_group.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace revud_iri_diradad::lib {

class PositionRefreshRequests {
 public:
  // One re-seed; it reports its own failures.
  using Refresh = std::function<foundation::runtime::Task<void>()>;

  // Re-seeds run `refresh` in tasks of `tasks` (the back end's group) spawned on `ex`; none
  // starts once the group is closed.
  PositionRefreshRequests(foundation::runtime::Executor ex, Refresh refresh,
                          foundation::runtime::TaskGroup tasks = {});

  // Starts a re-seed when none runs; otherwise marks that one more is due once it ends. Does
  // nothing once stopped.
  void request();

  // No re-seed starts from now on; the one running, if any, is aborted and awaited.
  [[nodiscard]] foundation::runtime::Task<void> stop();

  // Re-seeds started so far.
  [[nodiscard]] std::uint64_t started() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace revud_iri_diradad::lib
