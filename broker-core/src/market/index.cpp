#include "broker-core/src/market/index.h"

#include "foundation/src/time/time.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>

namespace broker_core::market {

namespace ftime = foundation::time;

namespace {

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  // splitmix64 finaliser over the running value and the next input.
  std::uint64_t z = h ^ (v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

std::uint64_t mix_text(std::uint64_t h, std::string_view s) {
  h = mix(h, s.size());
  for (unsigned char c : s) h = mix(h, c);
  return h;
}

bool is_option_row(const MasterInstrument& r) {
  return r.instrument_type == "CE" || r.instrument_type == "PE";
}

const std::vector<std::uint32_t>& no_rows() {
  static const std::vector<std::uint32_t> empty;
  return empty;
}

}  // namespace

std::optional<foundation::runtime::SystemTime> expiry_cutoff(std::string_view expiry) {
  auto date = ftime::parse_date(expiry);
  if (!date) return std::nullopt;
  auto at = ftime::to_instant(ftime::CivilTime{*date, 15, 30, 0, 0}, ftime::kIstOffset);
  if (!at) return std::nullopt;
  return *at;
}

const std::vector<std::uint32_t>& LegGroup::legs_at(double strike) const {
  auto it = std::lower_bound(legs.begin(), legs.end(), strike,
                             [](const auto& entry, double s) { return entry.first < s; });
  if (it == legs.end() || !(it->first == strike)) return no_rows();
  return it->second;
}

std::optional<double> LegGroup::nearest_strike(double target) const {
  if (chain_strikes.empty()) return std::nullopt;
  // The scan keeps the first strike and takes a later one only when it is strictly nearer or as
  // near and lower: the lowest of the nearest strikes. Distances only grow away from the target
  // on either side, so the answer is beside the insertion point, or an equally near lower one.
  const auto dist = [target](double s) { return std::fabs(s - target); };
  auto it = std::lower_bound(chain_strikes.begin(), chain_strikes.end(), target);
  std::size_t best;
  if (it == chain_strikes.end()) {
    best = chain_strikes.size() - 1;
  } else {
    best = static_cast<std::size_t>(it - chain_strikes.begin());
    if (best > 0 && !(dist(chain_strikes[best]) < dist(chain_strikes[best - 1]))) --best;
  }
  while (best > 0 && dist(chain_strikes[best - 1]) == dist(chain_strikes[best])) --best;
  if (std::isnan(target)) return chain_strikes.front();
  return chain_strikes[best];
}

std::size_t MarketIndex::GroupKeyHash::operator()(
    const std::tuple<std::string_view, bool, std::string_view>& k) const {
  // Hashed once per master row: the library's string hash, not the per-byte mix.
  const std::hash<std::string_view> text;
  std::uint64_t h = mix(text(std::get<0>(k)), std::get<1>(k) ? 1 : 0);
  return static_cast<std::size_t>(mix(h, text(std::get<2>(k))));
}

MarketIndex::MarketIndex(const std::vector<MasterInstrument>& rows) : rows_(&rows) {
  const auto n = static_cast<std::uint32_t>(rows.size());
  first_of_token_ = TokenTable(n);
  next_same_.assign(n, kNoRow);
  is_index_.assign(n, 0);
  underlying_.resize(n);
  row_group_.assign(n, 0);

  // The last row so far of each token, kept at the token's first row.
  std::vector<std::uint32_t> last_of_token(n, kNoRow);
  // Groups are first keyed by the rows' own texts (they outlive this constructor), then re-keyed
  // by the groups' copies.
  std::unordered_map<std::tuple<std::string_view, bool, std::string_view>, std::uint32_t,
                     GroupKeyHash, GroupKeyEq>
      by_row_text;
  struct Building {
    std::vector<std::pair<double, std::uint32_t>> legs;  // (strike, row) in master order
    std::vector<double> chain;
    std::uint64_t fingerprint = 0;
  };
  std::vector<Building> building;
  std::tuple<std::string_view, bool, std::string_view> previous_key;

  for (std::uint32_t i = 0; i < n; ++i) {
    const MasterInstrument& r = rows[i];
    if (!first_of_token_.try_emplace(r.instrument_token, i)) {
      std::uint32_t& last = last_of_token[*first_of_token_.find(r.instrument_token)];
      next_same_[last] = i;
      last = i;
    } else {
      last_of_token[i] = i;
    }

    underlying_[i] = underlying_of_instrument(r);
    if (r.segment == "INDICES") {
      is_index_[i] = 1;
      index_rows_.push_back(i);
      if (underlying_[i]) {
        const std::string_view u = *underlying_[i];
        const bool seen = std::any_of(first_index_row_.begin(), first_index_row_.end(),
                                      [u](const auto& e) { return e.first == u; });
        if (!seen) first_index_row_.emplace_back(u, i);
      }
    }

    const std::tuple<std::string_view, bool, std::string_view> key{
        r.name, r.expiry.has_value(), r.expiry ? std::string_view(*r.expiry) : std::string_view()};
    // Rows of one group mostly come together: the previous row's group is tried before the
    // hash.
    std::uint32_t gi;
    if (i > 0 && key == previous_key) {
      gi = row_group_[i - 1];
    } else {
      auto [g, fresh] = by_row_text.try_emplace(key, static_cast<std::uint32_t>(groups_.size()));
      if (fresh) {
        LegGroup group;
        group.name = r.name;
        group.expiry = r.expiry;
        if (r.expiry) group.expires_at = expiry_cutoff(*r.expiry);
        groups_.push_back(std::move(group));
        building.emplace_back();
      }
      gi = g->second;
      previous_key = key;
    }
    row_group_[i] = gi;
    if (!is_option_row(r)) continue;
    Building& b = building[gi];
    if (!r.strike) {
      groups_[gi].strikeless.push_back(i);
      continue;
    }
    const double k = *r.strike;
    if (std::isnan(k)) continue;
    b.legs.emplace_back(k, i);
    if (r.expiry && std::isfinite(k) && k > 0) {
      b.chain.push_back(k);
      b.fingerprint = mix(b.fingerprint, r.instrument_token);
      b.fingerprint = mix_text(b.fingerprint, r.instrument_type);
      b.fingerprint = mix(b.fingerprint, std::bit_cast<std::uint64_t>(k));
    }
  }

  for (std::size_t gi = 0; gi < groups_.size(); ++gi) {
    LegGroup& group = groups_[gi];
    Building& b = building[gi];
    std::sort(b.chain.begin(), b.chain.end());
    b.chain.erase(std::unique(b.chain.begin(), b.chain.end()), b.chain.end());
    group.chain_strikes = std::move(b.chain);
    group.chain_fingerprint = b.fingerprint;
    // A stable sort by strike keeps master order among the rows of one strike.
    std::stable_sort(b.legs.begin(), b.legs.end(),
                     [](const auto& x, const auto& y) { return x.first < y.first; });
    for (const auto& [strike, row] : b.legs) {
      if (group.legs.empty() || !(group.legs.back().first == strike)) {
        group.legs.emplace_back(strike, std::vector<std::uint32_t>{});
      }
      group.legs.back().second.push_back(row);
    }
  }
  group_by_key_.reserve(groups_.size());
  for (std::size_t gi = 0; gi < groups_.size(); ++gi) {
    const LegGroup& group = groups_[gi];
    group_by_key_.emplace(
        std::tuple<std::string_view, bool, std::string_view>{
            group.name, group.expiry.has_value(),
            group.expiry ? std::string_view(*group.expiry) : std::string_view()},
        static_cast<std::uint32_t>(gi));
  }
}

std::uint32_t MarketIndex::first_row_of_token(std::uint32_t token) const {
  const std::uint32_t* row = first_of_token_.find(token);
  return row ? *row : kNoRow;
}

std::optional<std::string_view> MarketIndex::underlying(std::uint32_t i) const {
  return underlying_[i];
}

std::uint32_t MarketIndex::index_row(std::string_view underlying) const {
  for (const auto& [u, row] : first_index_row_) {
    if (u == underlying) return row;
  }
  return kNoRow;
}

const LegGroup* MarketIndex::group(std::string_view name,
                                   std::optional<std::string_view> expiry) const {
  auto it = group_by_key_.find(std::tuple<std::string_view, bool, std::string_view>{
      name, expiry.has_value(), expiry.value_or(std::string_view())});
  return it == group_by_key_.end() ? nullptr : &groups_[it->second];
}

}  // namespace broker_core::market
