/*
 * Keeps the latest tick of each token with its receive time, judges freshness from that time, and
 * remembers a published pair per chain. Storing a tick stamps it, replacing one leaves the stamp
 * alone, and forgetting the times makes every quote stale until it is stored again. Quotes pass to
 * another cache either one by one or in two steps, gathered by copy_quotes_to and applied by
 * take_copied_quotes.
 */
#include "broker-core/src/market/quotes.h"

namespace broker_core::market {

QuoteCache::QuoteCache(std::shared_ptr<const foundation::runtime::Clock> clock)
    : clock_(std::move(clock)) {}

void QuoteCache::store_at(const Tick& tick, SystemTime now) {
  Entry& entry = entries_[tick.instrument_token];
  entry.received_at = now;
  entry.tick = tick;
}

void QuoteCache::store_tick(const Tick& tick) {
  store_at(tick, clock_->now());
}

void QuoteCache::store_ticks(std::span<const Tick> ticks) {
  // An empty message returns before the clock is read.
  if (ticks.empty()) return;
  const SystemTime now = clock_->now();
  for (const Tick& tick : ticks) store_at(tick, now);
}

void QuoteCache::replace_tick(const Tick& tick) {
  // For a new token the lookup creates an entry without a receive time, so it reads as not fresh.
  entries_[tick.instrument_token].tick = tick;
}

void QuoteCache::copy_quote(const QuoteCache& from, std::uint32_t token) {
  const auto it = from.entries_.find(token);
  if (it == from.entries_.end()) {
    // Absence is copied too; otherwise an older quote held here would outlive its source.
    entries_.erase(token);
  } else {
    entries_.insert_or_assign(token, it->second);
  }
}

void QuoteCache::copy_quotes_to(std::span<const std::uint32_t> tokens, CopiedQuotes& out) const {
  for (const std::uint32_t token : tokens) {
    const auto it = entries_.find(token);
    if (it == entries_.end()) {
      out.absent_.push_back(token);
    } else {
      // The whole entry is copied, so a tick without a receive time arrives without one.
      out.quotes_.emplace_back(token, it->second);
    }
  }
}

void QuoteCache::take_copied_quotes(CopiedQuotes& copied) {
  // Under one hold a token is either copied or absent, and its copies are alike.
  entries_.reserve(entries_.size() + copied.quotes_.size());
  for (const auto& [token, entry] : copied.quotes_) entries_.insert_or_assign(token, entry);
  for (const std::uint32_t token : copied.absent_) entries_.erase(token);
  copied.quotes_.clear();
  copied.absent_.clear();
}

void QuoteCache::forget_receive_times() noexcept {
  for (auto& [token, entry] : entries_) entry.received_at.reset();
}

bool QuoteCache::is_quote_fresh(std::uint32_t token) const {
  return is_quote_fresh_at(token, clock_->now());
}

bool QuoteCache::is_quote_fresh_at(std::uint32_t token, SystemTime now) const {
  const auto it = entries_.find(token);
  if (it == entries_.end() || !it->second.received_at) return false;
  // For a tick received at 10:00:00, a check at 10:00:15 is still fresh and one a nanosecond later
  // is not. A clock set back to 09:59:59 gives an age of -1 s, which is not fresh either.
  const auto age = now - *it->second.received_at;
  return age >= std::chrono::nanoseconds::zero() && age <= kQuoteFreshFor;
}

const Tick* QuoteCache::tick(std::uint32_t token) const {
  const auto it = entries_.find(token);
  return it == entries_.end() ? nullptr : &it->second.tick;
}

std::optional<SystemTime> QuoteCache::received_at(std::uint32_t token) const {
  const auto it = entries_.find(token);
  // An unknown token and a tick without a receive time both yield nothing; tick() tells them
  // apart.
  if (it == entries_.end()) return std::nullopt;
  return it->second.received_at;
}

std::optional<SyntheticPair> QuoteCache::published_synthetic(std::string_view underlying,
                                                             std::string_view expiry) const {
  const auto chains = published_synthetics_.find(underlying);
  if (chains == published_synthetics_.end()) return std::nullopt;
  const auto pair = chains->second.find(expiry);
  if (pair == chains->second.end()) return std::nullopt;
  return pair->second;
}

void QuoteCache::set_published_synthetic(std::string_view underlying, std::string_view expiry,
                                         SyntheticPair pair) {
  // Both levels are searched by view first, so a string is built only for a new underlying or
  // expiry.
  auto chains = published_synthetics_.find(underlying);
  if (chains == published_synthetics_.end()) {
    chains = published_synthetics_.try_emplace(std::string(underlying)).first;
  }
  auto slot = chains->second.find(expiry);
  if (slot == chains->second.end()) {
    chains->second.try_emplace(std::string(expiry), pair);
  } else {
    slot->second = pair;
  }
}

void QuoteCache::erase_published_synthetic(std::string_view underlying, std::string_view expiry) {
  const auto chains = published_synthetics_.find(underlying);
  if (chains == published_synthetics_.end()) return;
  if (const auto pair = chains->second.find(expiry); pair != chains->second.end()) {
    chains->second.erase(pair);
  }
  // An underlying is dropped with its last expiry, so no empty inner maps pile up.
  if (chains->second.empty()) published_synthetics_.erase(chains);
}

void QuoteCache::clear() {
  entries_.clear();
  published_synthetics_.clear();
  // The memo is reached elsewhere under its own mutex, so it is emptied under that one too.
  std::lock_guard lock(memo_mutex_);
  synthetic_memo_.clear();
}

}  // namespace broker_core::market
