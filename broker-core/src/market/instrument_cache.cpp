/*
 * Packs master rows into fixed-size records plus one shared character store, and rebuilds them on
 * demand. Writing goes through pack, which appends six texts in a fixed order, and reading through
 * fill, which walks them in that same order, so the two must change together. The token table maps
 * a key to a record's position, which stays valid because records are added only at the end and
 * removed only all at once.
 */
#include "broker-core/src/market/instrument_cache.h"

#include <sys/mman.h>

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string_view>

namespace broker_core::market {

namespace detail {

namespace {
// Below this a block comes from the ordinary heap.
constexpr std::size_t kMappedFrom = 256 * 1024;
}  // namespace

// Sizes below 262144 bytes come from the heap, and that size and above from mmap. A failed mapping
// is turned into std::bad_alloc, which the containers expect from an allocator.
void* allocate_cache_block(std::size_t bytes) {
  if (bytes < kMappedFrom) return ::operator new(bytes);
  void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  return block;
}

// `bytes` must equal the size that was allocated: it alone tells a heap block from a mapped one.
void free_cache_block(void* block, std::size_t bytes) noexcept {
  if (bytes < kMappedFrom) {
    ::operator delete(block);
    return;
  }
  ::munmap(block, bytes);
}

}  // namespace detail

const InstrumentCache::value_type& InstrumentCache::const_iterator::load() const {
  // The row is rebuilt once per position and kept, so repeated dereferences do not copy the texts
  // again; the increment resets it.
  if (!loaded_) {
    loaded_.emplace(cache_->rows_[row_].key, cache_->row_at(row_));
  }
  return *loaded_;
}

void InstrumentCache::fill(std::size_t row, MasterInstrument& r) const {
  const Packed& p = rows_[row];
  std::size_t at = p.text;
  // Call this once per field, in field order: for a long text it also moves `at` past the stored
  // length. A text of 254 bytes has its length in the byte itself, while one of 255 has 0xff there
  // and four length bytes before its characters.
  auto length = [&](int field) -> std::size_t {
    if (p.length[field] != kLongText) return p.length[field];
    std::uint32_t n = 0;
    // Copied bytewise because the length can lie at an unaligned offset.
    std::memcpy(&n, text_.data() + at, sizeof n);
    at += sizeof n;
    return n;
  };
  auto next = [&](std::string& out, int field) {
    const std::size_t n = length(field);
    out.assign(text_.data() + at, n);
    at += n;
  };
  r.instrument_token = p.instrument_token;
  r.exchange_token = p.exchange_token;
  next(r.tradingsymbol, 0);
  next(r.name, 1);
  r.last_price = p.last_price;
  if (p.flags & kHasExpiry) {
    // An expiry already present is kept, so that its string's room is reused.
    if (!r.expiry) r.expiry.emplace();
    next(*r.expiry, 2);
  } else {
    r.expiry.reset();
    // A row without an expiry was packed with an empty text, so the position does not move. The
    // flag, not the length, tells a missing expiry from an empty one.
    at += length(2);
  }
  r.strike = (p.flags & kHasStrike) ? std::optional<double>(p.strike) : std::nullopt;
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
  const std::uint32_t* row = index_.find(token);
  if (row == nullptr) return false;
  fill(*row, out);
  return true;
}

MasterInstrument InstrumentCache::at(std::uint32_t token) const {
  const std::uint32_t* row = index_.find(token);
  if (row == nullptr) throw std::out_of_range("InstrumentCache::at");
  return row_at(*row);
}

InstrumentCache::const_iterator InstrumentCache::find(std::uint32_t token) const {
  const std::uint32_t* row = index_.find(token);
  return row == nullptr ? end() : const_iterator(this, *row);
}

void InstrumentCache::pack(Packed& into, std::uint32_t key, const MasterInstrument& row) {
  const std::string_view fields[6] = {
      row.tradingsymbol,   row.name,    row.expiry ? std::string_view(*row.expiry) : "",
      row.instrument_type, row.segment, row.exchange};
  std::size_t bytes = 0;
  for (const std::string_view f : fields) {
    bytes += f.size() + (f.size() >= kLongText ? sizeof(std::uint32_t) : 0);
  }
  // Offsets are 32-bit, so the whole row is measured, long-text lengths included, before anything
  // is written. A throw here leaves the record and the store unchanged.
  if (text_.size() + bytes > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("InstrumentCache texts");
  }
  into.key = key;
  into.instrument_token = row.instrument_token;
  into.exchange_token = row.exchange_token;
  into.lot_size = row.lot_size;
  into.flags = std::uint8_t((row.expiry ? kHasExpiry : 0) | (row.strike ? kHasStrike : 0));
  into.last_price = row.last_price;
  into.strike = row.strike.value_or(0.0);
  into.tick_size = row.tick_size;
  into.text = std::uint32_t(text_.size());
  for (int i = 0; i < 6; ++i) {
    const std::string_view f = fields[i];
    if (f.size() >= kLongText) {
      into.length[i] = kLongText;
      const auto n = std::uint32_t(f.size());
      text_.append(reinterpret_cast<const char*>(&n), sizeof n);
    } else {
      into.length[i] = std::uint8_t(f.size());
    }
    text_ += f;
  }
}

std::pair<InstrumentCache::const_iterator, bool> InstrumentCache::emplace(
    std::uint32_t token, const MasterInstrument& row) {
  if (const std::uint32_t* at = index_.find(token)) return {const_iterator(this, *at), false};
  // The token is indexed last, once its record exists, so the table never names a row that is not
  // there.
  Packed p;
  pack(p, token, row);
  rows_.push_back(p);
  index_.insert_or_assign(token, std::uint32_t(rows_.size() - 1));
  return {const_iterator(this, rows_.size() - 1), true};
}

std::pair<InstrumentCache::const_iterator, bool> InstrumentCache::insert_or_assign(
    std::uint32_t token, const MasterInstrument& row) {
  if (const std::uint32_t* at = index_.find(token)) {
    // The record is overwritten in place, so the token keeps its row number and its turn in
    // iteration.
    pack(rows_[*at], token, row);
    return {const_iterator(this, *at), false};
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
  if (rows <= index_.size()) return;
  // A table made for `rows` entries is filled from the records' keys; positions do not change, so
  // the row numbers stay the same.
  TokenTable index(rows);
  for (std::size_t i = 0; i < rows_.size(); ++i) index.try_emplace(rows_[i].key, std::uint32_t(i));
  index_ = std::move(index);
}

void InstrumentCache::clear() {
  rows_.clear();
  text_.clear();
  index_ = TokenTable();
}

void InstrumentCache::swap(InstrumentCache& other) noexcept {
  rows_.swap(other.rows_);
  text_.swap(other.text_);
  std::swap(index_, other.index_);
}

}  // namespace broker_core::market
