// A guard that aborts a spawned task when the scope holding it is left, whichever way: a return,
// an exception, or the holder itself aborted (its frame unwinds). For a task that must never
// outlive the task that spawned it, since a dropped JoinHandle only detaches its task.
//
// The guard keeps its own copy of the handle, so the owner may still join or abort through its
// own; an empty handle makes the guard do nothing.
//
// Thread safety: as JoinHandle::abort, which may be called from any thread.
#pragma once

#include <utility>

#include "foundation/src/runtime/runtime.h"

namespace foundation::runtime {

template <class T>
class AbortOnExit {
 public:
  explicit AbortOnExit(JoinHandle<T> task) : task_(std::move(task)) {}
  ~AbortOnExit() { task_.abort(); }
  AbortOnExit(const AbortOnExit&) = delete;
  AbortOnExit& operator=(const AbortOnExit&) = delete;

 private:
  JoinHandle<T> task_;
};

}  // namespace foundation::runtime
