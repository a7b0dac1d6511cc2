/*
 * Ties a Fyers socket to its sign-in by comparing generations on a fresh session read, and sets
 * the retry pace and wake-up of its supervisor.
 */
#include "fyers-backend/src/feeds/socket_session.h"

#include "fyers-backend/src/client/client.h"

#include <utility>

namespace fyers_backend::feeds {

namespace rt = foundation::runtime;

rt::Task<std::optional<std::string>> fyers_socket_session_fault(
    std::shared_ptr<state::FyersState> state, std::uint64_t generation) {
  auto reading = client::fyers_current_session(std::move(state));
  auto session = co_await std::move(reading);
  if (!session) co_return session.error();
  // A usable session is not enough: a connection opened under generation 4 ends once the read
  // yields 5.
  if (session->session_generation != generation) {
    co_return std::string(kFyersSocketSessionChanged);
  }
  co_return std::nullopt;
}

// `wake` points at a member but shares ownership of the whole client, so the notifier cannot die
// while the options hold it.
broker_core::runtime::FeedOptions fyers_socket_feed_options(
    const std::shared_ptr<state::FyersState>& state) {
  broker_core::runtime::FeedOptions options;
  options.policy = {
      .attempts_per_round = 1, .delay = kFyersSocketPause, .max_delay = kFyersSocketPause};
  options.clock = state->client->limits->clock;
  options.stop = state->client->stop;
  // A sign-in (or a dropped session) ends the pause at once.
  options.wake = std::shared_ptr<rt::Notify>(state->client, &state->client->session_changes);
  return options;
}

}  // namespace fyers_backend::feeds
