/*
 * Ends a worker by cancelling its token before joining it, since the worker is expected to end by
 * itself.
 */
#include "broker-core/src/runtime/stop.h"

namespace broker_core::runtime {

foundation::runtime::Task<void> stop_background_task(
    foundation::runtime::CancellationToken token,
    std::optional<foundation::runtime::JoinHandle<void>> worker) {
  token.cancel();
  if (worker && worker->valid()) (void)co_await worker->join();
}

}  // namespace broker_core::runtime
