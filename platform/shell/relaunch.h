// platform/shell relaunch: starting the program again in place, for the shell's restart.
//
// The running image is replaced (execv) by a new start of the same executable with the given
// arguments, so the process never runs twice. Every descriptor above standard error is marked
// close-on-exec first, so the new image inherits no lock, socket or file of the old one and
// its start proceeds exactly as a fresh one (it takes the instance lock anew).
//
// Thread safety: call from the main thread once the event loop has ended; on success it does
// not return.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace platform::shell {

using EnvChanges = std::vector<std::pair<std::string, std::string>>;

// Replaces the image with `program` (a path) and `argv` (argv[0] first), after setting `env`.
// Returns only when that fails, with the reason ("exec: <program>: <reason>").
[[nodiscard]] std::string exec_in_place(const std::string& program,
                                        const std::vector<std::string>& argv,
                                        const EnvChanges& env = {});

// exec_in_place of this process's own executable (/proc/self/exe), or of the program set with
// set_relaunch_program.
[[nodiscard]] std::string relaunch_self(const std::vector<std::string>& argv,
                                        const EnvChanges& env = {});

// Makes the next relaunch start `program` instead: an installed update has replaced the running
// executable's file, and the new program is what must start. Safe from any thread.
void set_relaunch_program(std::string program);

}  // namespace platform::shell
