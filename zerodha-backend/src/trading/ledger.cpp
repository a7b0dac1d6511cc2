/*
 * Writes placements into the ledger inside the session's generation check, so an entry is stored
 * only while the login it belongs to is still current.
 */
#include "zerodha-backend/src/trading/ledger.h"

#include "zerodha-backend/src/auth/session.h"

#include <iterator>
#include <mutex>

namespace zerodha_backend::trading {

std::expected<void, error::ApiError> record_acknowledged_placement(
    const auth::KiteSessionStore& session, app::Locked<PlacementLedger>& ledger,
    std::uint64_t generation, const std::string& order_id, const ValidatedLeg& leg) {
  return session.check_session_generation(generation, [&] {
    std::lock_guard lk(ledger.mu);
    auto& acknowledged = ledger.value.acknowledged;
    // Entries of earlier logins are dropped before the insert, so afterwards the map holds the
    // given generation alone.
    std::erase_if(acknowledged,
                  [generation](const auto& item) { return item.second.generation != generation; });
    acknowledged.insert_or_assign(order_id, PlacementEntry{generation, leg});
  });
}

std::expected<void, error::ApiError> record_unknown_placement(const auth::KiteSessionStore& session,
                                                              app::Locked<PlacementLedger>& ledger,
                                                              std::uint64_t generation,
                                                              const ValidatedLeg& leg) {
  return session.check_session_generation(generation, [&] {
    std::lock_guard lk(ledger.mu);
    // No order id is passed in, so nothing can be matched or replaced; a repeated call adds
    // another entry.
    ledger.value.unknown_outcome.push_back(PlacementEntry{generation, leg});
  });
}

}  // namespace zerodha_backend::trading
