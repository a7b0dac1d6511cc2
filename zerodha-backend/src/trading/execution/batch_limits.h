// zerodha_backend::trading::execution batch limits: how large one order batch of the Zerodha
// back end may be. A batch outside them is refused whole, before anything is placed. Kept apart
// from batch.h so that clients that size their batches (the automation engine) can read them
// without the back end's state.
#pragma once

#include <cstddef>

namespace zerodha_backend::trading::execution {

// Order legs in one batch: 1 to this many.
inline constexpr std::size_t kMaxBatchLegs = 100;
// Local slices (legs cut at their freeze quantities) in one batch.
inline constexpr std::size_t kMaxBatchSlices = 400;

}  // namespace zerodha_backend::trading::execution
