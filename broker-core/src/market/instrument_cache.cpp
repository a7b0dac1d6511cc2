#include "broker-core/src/market/instrument_cache.h"

#include <sys/mman.h>

#include <new>
#include <stdexcept>
#include <string_view>

namespace broker_core::market {

namespace detail {

namespace {
// Below this a block comes from the ordinary heap.
constexpr std::size_t kMappedFrom = 256 * 1024;
}  // namespace

void* allocate_cache_block(std::size_t bytes) {
  if (bytes < kMappedFrom) return ::operator new(bytes);
  void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  return block;
}

void free_cache_block(void* block, std::size_t bytes) noexcept {
  if (bytes < kMappedFrom) {
    ::operator delete(block);
    return;
  }
  ::munmap(block, bytes);
}

}  // namespace detail

const InstrumentCache::value_type& InstrumentCache::const_iterator::load() const {
  if (!loaded_) {
    loaded_.emplace(cache_->rows_[row_].key, cache_->row_at(row_));
  }
  return *loaded_;
}

std::size_t InstrumentCache::home_of(std::uint32_t token) const {
  // Kite's tokens share their low byte (the segment): the top bits of a Fibonacci product
  // spread them where their low bits would crowd a few slots.
  return std::size_t((token * 0x9E3779B97F4A7C15ULL) >> (64 - bits_));
}

std::size_t InstrumentCache::slot_of(std::uint32_t token) const {
  if (slots_.empty()) return kNone;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = home_of(token);; i = (i + 1) & mask) {
    if (slots_[i] == 0) return kNone;
    if (rows_[slots_[i] - 1].key == token) return i;
  }
}

void InstrumentCache::fill(std::size_t row, MasterInstrument& r) const {
  const Packed& p = rows_[row];
  std::size_t at = p.text;
  auto next = [&](std::string& out, int field) {
    out.assign(text_.data() + at, p.length[field]);
    at += p.length[field];
  };
  r.instrument_token = p.instrument_token;
  r.exchange_token = p.exchange_token;
  next(r.tradingsymbol, 0);
  next(r.name, 1);
  r.last_price = p.last_price;
  if (p.has_expiry) {
    if (!r.expiry) r.expiry.emplace();
    next(*r.expiry, 2);
  } else {
    r.expiry.reset();
    at += p.length[2];
  }
  r.strike = p.has_strike ? std::optional<double>(p.strike) : std::nullopt;
  r.tick_size = p.tick_size;
  r.lot_size = p.lot_size;
  next(r.instrument_type, 3);
  next(r.segment, 4);
  next(r.exchange, 5);
}

MasterInstrument InstrumentCache::row_at(std::size_t row) const {
  MasterInstrument r;
  fill(row, r);
  return r;
}

bool InstrumentCache::read_into(std::uint32_t token, MasterInstrument& out) const {
  const std::size_t slot = slot_of(token);
  if (slot == kNone) return false;
  fill(slots_[slot] - 1, out);
  return true;
}

MasterInstrument InstrumentCache::at(std::uint32_t token) const {
  const std::size_t slot = slot_of(token);
  if (slot == kNone) throw std::out_of_range("InstrumentCache::at");
  return row_at(slots_[slot] - 1);
}

InstrumentCache::const_iterator InstrumentCache::find(std::uint32_t token) const {
  const std::size_t slot = slot_of(token);
  return slot == kNone ? end() : const_iterator(this, slots_[slot] - 1);
}

void InstrumentCache::pack(Packed& into, std::uint32_t key, const MasterInstrument& row) {
  into.key = key;
  into.instrument_token = row.instrument_token;
  into.exchange_token = row.exchange_token;
  into.lot_size = row.lot_size;
  into.has_expiry = row.expiry.has_value();
  into.has_strike = row.strike.has_value();
  into.last_price = row.last_price;
  into.strike = row.strike.value_or(0.0);
  into.tick_size = row.tick_size;
  into.text = text_.size();
  const std::string_view fields[6] = {
      row.tradingsymbol,   row.name,    row.expiry ? std::string_view(*row.expiry) : "",
      row.instrument_type, row.segment, row.exchange};
  for (int i = 0; i < 6; ++i) {
    into.length[i] = std::uint32_t(fields[i].size());
    text_ += fields[i];
  }
}

void InstrumentCache::grow_to(std::size_t rows) {
  int bits = bits_ == 0 ? 4 : bits_;
  while ((std::size_t{1} << bits) < 2 * rows) ++bits;
  if (bits == bits_) return;
  bits_ = bits;
  slots_.assign(std::size_t{1} << bits_, 0);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t row = 0; row < rows_.size(); ++row) {
    std::size_t i = home_of(rows_[row].key);
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = std::uint32_t(row + 1);
  }
}

std::pair<InstrumentCache::const_iterator, bool> InstrumentCache::emplace(
    std::uint32_t token, const MasterInstrument& row) {
  if (const std::size_t slot = slot_of(token); slot != kNone) {
    return {const_iterator(this, slots_[slot] - 1), false};
  }
  grow_to(rows_.size() + 1);
  Packed p;
  pack(p, token, row);
  rows_.push_back(p);
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = home_of(token);
  while (slots_[i] != 0) i = (i + 1) & mask;
  slots_[i] = std::uint32_t(rows_.size());
  return {const_iterator(this, rows_.size() - 1), true};
}

std::pair<InstrumentCache::const_iterator, bool> InstrumentCache::insert_or_assign(
    std::uint32_t token, const MasterInstrument& row) {
  if (const std::size_t slot = slot_of(token); slot != kNone) {
    const std::size_t at = slots_[slot] - 1;
    pack(rows_[at], token, row);
    return {const_iterator(this, at), false};
  }
  return emplace(token, row);
}

void InstrumentCache::reserve(std::size_t rows) {
  // Kite's rows carry about 60 bytes of text.
  reserve(rows, rows * 64);
}

void InstrumentCache::reserve(std::size_t rows, std::size_t text_bytes) {
  rows_.reserve(rows);
  text_.reserve(text_bytes);
  grow_to(rows);
}

void InstrumentCache::clear() {
  rows_.clear();
  text_.clear();
  slots_.clear();
  bits_ = 0;
}

void InstrumentCache::swap(InstrumentCache& other) noexcept {
  rows_.swap(other.rows_);
  text_.swap(other.text_);
  slots_.swap(other.slots_);
  std::swap(bits_, other.bits_);
}

}  // namespace broker_core::market
