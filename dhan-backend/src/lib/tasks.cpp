#include "dhan-backend/src/lib/tasks.h"

namespace dhan_backend::lib {

namespace rt = foundation::runtime;

rt::Task<void> dhan_connect(SharedDhanState state, SignInReporter reporter) {
  const SignInReporter held = std::move(reporter);
  co_await state->token.cancelled();
}

rt::Task<void> dhan_run_market_feed(SharedDhanState state) {
  co_await state->token.cancelled();
}

rt::Task<void> dhan_run_order_feed(SharedDhanState state) {
  co_await state->token.cancelled();
}

}  // namespace dhan_backend::lib
