/*
 * Replaces one owner's set of pinned instruments and brings the market feed in line with the
 * result. The handler checks the account, resolves tokens to keys, builds the new table as a copy,
 * and sends the feed only the difference between the old and new unions over all owners. The copy
 * becomes the live table last, so an earlier return leaves the pins untouched. The table's lock
 * spans these steps, so the difference cannot go stale while the feed answers.
 */
#include "revud-iri-diradad/src/market/pins/pins.h"

#include "foundation/src/net/extract.h"
#include "revud-iri-diradad/src/error/error.h"
#include "revud-iri-diradad/src/market/registry.h"
#include "revud-iri-diradad/src/market/routes/requests.h"
#include "revud-iri-diradad/src/market/routes/subscriptions.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>

namespace revud_iri_diradad::market::pins {

namespace net = foundation::net;
namespace rt = foundation::runtime;
namespace feed = market::feed::client;
using broadcast::InstrumentKey;
using nlohmann::json;

namespace {

constexpr auto kPinIntent = feed::FeedIntent::ScripsLite;
using Table = std::map<std::string, std::set<InstrumentKey>>;

net::Response refusal(std::string_view text) {
  json body = json::object();
  body["success"] = false;
  body["error"] = std::string(text);
  return net::Response::json(200, body);
}

// A key pinned by several owners appears once, so it counts once against the limit and stays
// subscribed until its last owner drops it.
std::set<InstrumentKey> universe(const Table& table) {
  std::set<InstrumentKey> all;
  for (const auto& [owner, keys] : table) all.insert(keys.begin(), keys.end());
  return all;
}

feed::InstrumentItems minus(const std::set<InstrumentKey>& a, const std::set<InstrumentKey>& b) {
  feed::InstrumentItems out;
  for (const auto& k : a) {
    if (!b.contains(k)) out.emplace_back(k.first, k.second);
  }
  return out;
}

}  // namespace

rt::Task<net::Response> kotak_pins_handler(lib::SharedKotakAppState state, net::Request request) {
  auto body = net::json_body<routes::PinRequest>(request);
  if (!body) co_return std::move(body.error());
  bool same_account = false;
  {
    // The inner scope releases the session before the wait for the pin table and the feed.
    auto session = co_await state->session->read();
    same_account = !session->token.empty() && session->ucc == body->account_id;
  }
  if (!same_account) {
    co_return error::kotak_error_response(KotakError::auth("Broker account changed"));
  }
  // Counts tokens as sent, so repeats count here although the set below merges them.
  if (body->owner.empty() || body->owner.size() > kMaxOwnerBytes ||
      body->tokens.size() > kMaxPinnedInstruments) {
    co_return refusal("Invalid Kotak subscription request");
  }

  auto& table = state->market->pins();
  auto held = co_await table.lock.lock();

  std::set<InstrumentKey> wanted;
  // An empty list needs no registry, so an owner can release its pins even when none is installed.
  if (!body->tokens.empty()) {
    const auto reg = state->market->kotak_registry_snapshot();
    if (!reg) co_return error::kotak_error_response(KotakError::not_found());
    for (const std::uint32_t token : body->tokens) {
      const std::string text = std::to_string(token);
      std::optional<std::string_view> found;
      bool ambiguous = false;
      // The search goes on after a hit, because a second segment with the same token makes it
      // ambiguous.
      for (const auto segment : kPinSegments) {
        if (!registry::kotak_registry_by_token(*reg, segment, text)) continue;
        if (found) {
          ambiguous = true;
          break;
        }
        found = segment;
      }
      if (!found || ambiguous) {
        co_return refusal("A requested Kotak instrument cannot be identified by token alone");
      }
      wanted.emplace(std::string(*found), text);
    }
  }

  Table next = table.pins;
  if (wanted.empty()) {
    // Erasing an unknown owner does nothing; the unions then match and the reply is success
    // without touching the feed.
    next.erase(body->owner);
  } else {
    next[body->owner] = std::move(wanted);
  }
  // Unions are compared, not the owner's own lists: if A holds {1, 2} and B {2, 3}, A sending {1}
  // changes nothing at the feed, since B still pins 2.
  const auto before = universe(table.pins);
  const auto after = universe(next);
  if (after.size() > kMaxPinnedInstruments) co_return refusal("Too many pinned instruments");

  const auto to_add = minus(after, before);
  const auto to_remove = minus(before, after);
  if (!to_add.empty() || !to_remove.empty()) {
    auto handle = co_await routes::kotak_feed_handle(*state);
    // Subscribing comes first, so a refusal here leaves nothing to undo and no pinned key has been
    // dropped yet.
    if (!to_add.empty()) {
      auto added = co_await feed::kotak_feed_request(handle, to_add, kPinIntent);
      if (!added) co_return error::kotak_error_response(std::move(added.error()));
    }
    if (!to_remove.empty()) {
      auto removed = co_await feed::kotak_feed_send(handle, to_remove, kPinIntent);
      if (!removed) {
        if (!to_add.empty()) {
          // Keeps the feed in step with the table, which stays as it was.
          (void)co_await feed::kotak_feed_send(handle, to_add, kPinIntent);
        }
        co_return error::kotak_error_response(std::move(removed.error()));
      }
    }
  }
  table.pins = std::move(next);
  co_return net::Response::json(200, json{{"success", true}});
}

}  // namespace revud_iri_diradad::market::pins
