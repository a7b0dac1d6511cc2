/*
 * Caches two values derived from the master: the market index, rebuilt when the rows or the
 * revision differ, and the tracked chains, kept for one pair of subscription revision and index. A
 * new index fails the pointer test, so chains remembered against the old one are not returned.
 */
#include "zerodha-backend/src/market/index.h"

namespace zerodha_backend::market {

std::shared_ptr<const MarketIndex> ChainState::index_for(
    const std::vector<MasterInstrument>& rows) {
  const std::uint64_t revision = master_revision.load(std::memory_order_acquire);
  std::lock_guard lk(index_mu_);
  // Address and size catch replaced rows, the revision catches rows changed in place, and the last
  // test catches a buffer moved into another vector object.
  if (!index_ || index_rows_data_ != rows.data() || index_rows_size_ != rows.size() ||
      index_revision_ != revision || &index_->rows() != &rows) {
    index_ = std::make_shared<const MarketIndex>(rows);
    index_rows_data_ = rows.data();
    index_rows_size_ = rows.size();
    index_revision_ = revision;
  }
  return index_;
}

TrackedChains ChainState::tracked_chains(std::uint64_t revision, const MarketIndex* index) const {
  std::lock_guard lk(tracked_mu_);
  if (!tracked_ || tracked_revision_ != revision || tracked_index_.get() != index) return nullptr;
  return tracked_;
}

void ChainState::remember_tracked_chains(std::uint64_t revision,
                                         std::shared_ptr<const MarketIndex> index,
                                         TrackedChains chains) {
  std::lock_guard lk(tracked_mu_);
  tracked_revision_ = revision;
  // Owning the index keeps its address from being reused, so the pointer test cannot match a later
  // one.
  tracked_index_ = std::move(index);
  tracked_ = std::move(chains);
}

std::shared_ptr<ChainState> new_chain_state(std::optional<double> rate) {
  auto s = std::make_shared<ChainState>();
  s->rate = rate;
  return s;
}

}  // namespace zerodha_backend::market
