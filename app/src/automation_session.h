// app automation session: the shared automation record as the back-end lifecycle and the broker
// commands see it.
//
// The automation engine itself (its document, commands and runtime loop) is not part of this
// build: the record holds only what those callers change. `invalidate_automation_session` sets
// the restarting flag, disarms, drops the loaded session and moves the generation on, so that
// work begun for an old session is never applied afterwards.
//
// Thread safety: the record is shared; every member is read and written under `mu`.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace app {

struct Automation {
  mutable std::mutex mu;
  bool restarting = false;
  bool armed = false;
  std::optional<std::string> session_account;  // the loaded broker account, if any
  std::uint64_t generation = 0;
};

[[nodiscard]] std::shared_ptr<Automation> new_automation_state();

// Never fails.
void invalidate_automation_session(Automation& automation);

}  // namespace app
