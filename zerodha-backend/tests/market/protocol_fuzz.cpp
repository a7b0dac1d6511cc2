// libFuzzer target for the ticker decoder: any input must decode or be refused cleanly, both
// entry points must agree, and a decoded message must account for every declared packet.
#include "zerodha-backend/src/market/protocol.h"

#include <cstdlib>

using zerodha_backend::market::decode_kite_message;
using zerodha_backend::market::parse_kite_ticks;
using zerodha_backend::market::TickBatch;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static TickBatch batch;
  const std::span<const std::byte> message(reinterpret_cast<const std::byte*>(data), size);
  const auto into_batch = decode_kite_message(message, batch);
  const auto as_list = parse_kite_ticks(message);
  if (into_batch.has_value() != as_list.has_value()) std::abort();
  if (!into_batch) {
    if (!batch.empty() || into_batch.error() != as_list.error()) std::abort();
    if (into_batch.error().offset > size) std::abort();
    return 0;
  }
  if (into_batch->size() != as_list->size()) std::abort();
  for (std::size_t i = 0; i < as_list->size(); ++i) {
    if (!((*into_batch)[i] == (*as_list)[i])) std::abort();
    if ((*as_list)[i].instrument_token == 0) std::abort();
  }
  if (size >= 2 && into_batch->size() != ((std::size_t{data[0]} << 8) | data[1])) std::abort();
  return 0;
}
