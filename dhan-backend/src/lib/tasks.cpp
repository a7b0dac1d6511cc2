/*
 * Repeats the sign-in pass until the back end's token fires, lending the same reporter to each
 * pass and pausing between passes in a sleep that the token can cut short.
 */
#include "dhan-backend/src/lib/tasks.h"

#include "dhan-backend/src/client/connect.h"

#include <chrono>

namespace dhan_backend::lib {

namespace rt = foundation::runtime;

namespace {

constexpr auto kConnectPeriod = std::chrono::seconds(30);

// True after the period, false once the token fired.
rt::Task<bool> pause_or_stop(const SharedDhanState& state) {
  auto clock = state->client->limits.clock;
  // Read once the pass is over, so passes lasting 10 s start 40 s apart.
  const auto until = clock->now() + kConnectPeriod;
  co_return co_await limits::dhan_sleep_or_stop(std::move(clock), until, state->token);
}

}  // namespace

rt::Task<void> dhan_connect(SharedDhanState state, SignInReporter reporter) {
  const SignInReporter report = std::move(reporter);
  while (!state->token.is_cancelled()) {
    co_await client::dhan_connect_pass(state, report);
    if (state->token.is_cancelled() || !co_await pause_or_stop(state)) break;
  }
}

}  // namespace dhan_backend::lib
