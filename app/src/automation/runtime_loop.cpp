/*
 * Drives the automation engine: run_automation_runtime sets up the LoopState, starts the market
 * socket task beside it and awaits one run_pass per tick. A pass is a chain of gates, where each
 * step either fills in the Pass for the steps after it or returns early. LoopState keeps what must
 * outlive a pass, such as the chain cache, the last pins, the last ready epoch and the last rows,
 * while the Pass is built anew. The PriceState is shared with the socket task and the record with
 * the commands, so what was read before a wait is checked again under both locks before planning.
 */
#include "app/src/automation/runtime_loop.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/src/automation/interest.h"
#include "app/src/automation/json_equal.h"
#include "app/src/automation/local_api.h"
#include "app/src/automation/market_stream.h"
#include "app/src/automation/protection_end.h"
#include "app/src/automation/runtime_pass.h"
#include "app/src/automation/store.h"
#include "foundation/src/json/members.h"
#include "foundation/src/net/url.h"
#include "foundation/src/runtime/abort_on_exit.h"
#include "foundation/src/text/ascii.h"

namespace app::automation {

namespace rt = foundation::runtime;
using foundation::json::find_member;
using foundation::json::is_true;
using nlohmann::json;

namespace {

const json* array_member(const json& object, std::string_view key) {
  const json* v = find_member(object, key);
  return v && v->is_array() ? v : nullptr;
}

void not_ready(Automation& automation, std::string_view reason) {
  std::lock_guard lk(automation.mu);
  set_not_ready(automation.state, reason);
}

bool is_restarting(Automation& automation) {
  std::lock_guard lk(automation.mu);
  return automation.state.restarting;
}

// `positions` when they belong to `account` (the last ready pass may have been another's).
std::span<const model::Position> positions_of_account(const std::vector<model::Position>& positions,
                                                      const std::string& account) {
  // The first row speaks for the whole list, which is stored in one piece from one account's pass.
  // Without this check, a long of one account and a short of another under the same key would look
  // like a change of side.
  if (!positions.empty() && positions.front().account_id != account) return {};
  return positions;
}

void add_plan_tokens(std::vector<std::uint32_t>& tokens, const Plan& plan) {
  for (const Order& o : plan.orders) tokens.push_back(o.token);
  for (const Order& o : plan.next) tokens.push_back(o.token);
}

// Whether `key` is due for a fetch at `now`.
bool chain_due(const LoopState& loop, const ChainKey& key, rt::TimePoint now) {
  auto attempt = loop.chain_attempts.find(key);
  if (attempt == loop.chain_attempts.end()) return true;
  // The cast cuts off fractions: a cached chain last tried 119.9 s ago counts as 119 and is not
  // due, at 120.0 s it is. The wait depends on the cache, not on the last result, so a failed
  // refetch of a cached chain also waits the longer time.
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - attempt->second);
  return waited >= (loop.chain_cache.contains(key) ? kCachedChainRefetch : kMissingChainRetry);
}

// Step 8: the chains of the needed pairs, fetched when due; the cache keeps only needed pairs.
rt::Task<void> refresh_chains(LoopState& loop, const Pass& pass) {
  const ChainKeySet needed = needed_chain_keys(pass.settings, pass.positions);
  std::erase_if(loop.chain_cache, [&](const auto& entry) { return !needed.contains(entry.first); });
  for (const ChainKey& key : needed) {
    const rt::TimePoint now = loop.clock->now();
    if (!chain_due(loop, key, now)) continue;
    // Stamped before the request, so a failed attempt counts as well; otherwise a missing chain
    // would be asked for on every tick.
    loop.chain_attempts[key] = now;
    auto reply = co_await local_api_get_json(loop.api, chain_contracts_path(key));
    if (!reply || !reply->is_object()) continue;
    const json* rows = array_member(*reply, "rows");
    // A failed, malformed or empty reply leaves the older cached chain in place instead of
    // replacing it.
    if (!rows || rows->empty()) continue;
    loop.chain_cache[key] = std::move(*reply);
  }
}

// Step 9: the fetched chains into the price state, and the tokens the engine needs streamed.
json interest_tokens(LoopState& loop, const Pass& pass) {
  std::vector<std::uint32_t> tokens;
  {
    // The price lock comes before the automation lock, as in step 11; taking them in opposite
    // orders could deadlock. The chains are stored before the interest is collected, so the
    // collector is handed this pass's chains.
    std::lock_guard prices_lock(loop.prices->mu);
    loop.prices->chains = loop.chain_cache;
    tokens = collect_automation_interest(pass.settings, pass.positions, *loop.prices, *loop.clock);
    std::lock_guard lk(loop.automation->mu);
    const Journal& journal = loop.automation->state.journal;
    if (journal.pending) add_plan_tokens(tokens, journal.pending->plan);
    if (journal.queued) add_plan_tokens(tokens, *journal.queued);
  }
  // Sorting brings equal tokens together for unique and gives each set one form: 9, 4, 9 becomes
  // 4, 9. The comparison with the last pins then reacts to a changed set, not to order or repeats.
  std::sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  json array = json::array();
  for (std::uint32_t t : tokens) array.push_back(t);
  return array;
}

// Steps 2 to 11 of one pass (step 1 is the caller's).
rt::Task<void> run_pass(LoopState& loop) {
  Automation& automation = *loop.automation;
  Pass pass;

  // 2. Account gate.
  auto readiness = co_await probe_backend_readiness(loop.api);
  if (!readiness) {
    std::lock_guard lk(automation.mu);
    set_not_ready(automation.state, kWaitingForAccount);
    // Losing the account also disarms, in the same locked section; the feeds and position gates
    // below only report that the engine is not ready.
    disarm(automation.state, kWaitingForAccount, false);
    co_return;
  }
  pass.account = readiness->account;

  // 3. The account's document.
  if (auto loaded = load_automation_store(automation, static_cast<BrokerKind>(loop.api.broker),
                                          pass.account, loop.data_dir);
      !loaded) {
    not_ready(automation, loaded.error());
    co_return;
  }

  // 4. Feeds gate.
  bool connected = false;
  {
    std::lock_guard lk(loop.prices->mu);
    // The flag and the epoch are read in one section so that they describe the same moment. The
    // epoch stays in the pass as the mark that step 11 compares against.
    connected = loop.prices->connected;
    pass.epoch = loop.prices->connection_epoch;
  }
  if (!readiness->feeds_ready || !connected) {
    not_ready(automation, kWaitingForFeeds);
    // Null matches no token array, not even an empty one, so the next pass that reaches step 9
    // posts its pins again.
    loop.last_pins = nullptr;
    co_return;
  }
  // The last epoch moves only in step 11, so after a reconnect each pass stays a refresh until one
  // gets that far. With an unchanged epoch, a record left not ready by an earlier gate has the
  // same effect.
  if (pass.epoch != loop.last_epoch) {
    pass.needs_refresh = true;
  } else {
    std::lock_guard lk(automation.mu);
    pass.needs_refresh = !automation.state.ready;
  }

  // 5. Position gate.
  auto positions = co_await fetch_synced_positions(loop.api, pass.account, pass.needs_refresh);
  if (!positions) {
    not_ready(automation, kWaitingForPositions);
    co_return;
  }
  pass.positions = std::move(*positions);
  {
    std::lock_guard lk(automation.mu);
    // Copied out so that the requests below can use it without holding the lock.
    pass.pending = automation.state.journal.pending;
  }

  // 6. Order snapshot.
  if (pass.needs_refresh || pass.pending) {
    auto reply = co_await local_api_get_json(loop.api, std::string(kOrderBookPath));
    if (reply) pass.orders = read_order_list(*reply);
    // A missing order list is fatal only to a refresh. With just a submission pending, the pass
    // goes on without one.
    if (!pass.orders && pass.needs_refresh) {
      not_ready(automation, kWaitingForOrderSnapshot);
      co_return;
    }
  }

  // 7. Pending orders missing from the order book.
  co_await look_up_missing_orders(loop, pass);

  // 8. Option chains.
  {
    std::lock_guard lk(automation.mu);
    pass.settings = automation.state.journal.settings;
  }
  co_await refresh_chains(loop, pass);

  // 9. Interest and pins.
  json tokens = interest_tokens(loop, pass);
  if (pass.needs_refresh) loop.last_pins = nullptr;
  if (!json_equal(tokens, loop.last_pins)) {
    json body = json::object();
    body["owner"] = kPinsOwner;
    body["account_id"] = pass.account;
    // The body gets a copy because the array itself becomes the last pins, and only after the post
    // succeeded. A failed post leaves the old value, so the next tick tries again.
    body["tokens"] = tokens;
    auto reply = co_await local_api_post_json(loop.api, std::string(kPinsPath), std::move(body));
    if (!reply) {
      not_ready(automation, kWaitingForSubscriptions);
      co_return;
    }
    loop.last_pins = std::move(tokens);
  }

  // 10. Completion check.
  if (!co_await check_completion(loop, pass)) co_return;

  // 11. Ready pass, under both locks (price state first), held on into tracking or planning.
  std::optional<Candidate> candidate;
  {
    std::lock_guard prices_lock(loop.prices->mu);
    std::lock_guard lk(automation.mu);
    AutomationState& state = automation.state;
    // The stream dropped or reconnected during the pass, or the back end is being torn down:
    // the world this pass checked is gone.
    if (!loop.prices->connected || loop.prices->connection_epoch != pass.epoch ||
        state.restarting) {
      // Nothing is recorded on this way out. If the pass began at epoch 3 and the stream dropped,
      // the next one reads 4, differs from the last ready epoch and refreshes.
      co_return;
    }
    // Protection ends with its position: nothing below may see it on the next one.
    const auto ended = ended_protection(state.journal.settings.rows, pass.positions,
                                        positions_of_account(state.positions, pass.account),
                                        loop.last_rows ? &*loop.last_rows : nullptr);
    // Must run before the record takes this pass's positions further down, because the side
    // comparison needs those of the last ready pass.
    if (auto written = end_protection(state, ended); !written) {
      set_not_ready(state, written.error());
      co_return;
    }
    // Taken after the removal, so protection set again for a removed key counts as newly saved
    // even when its values are the same, and is left alone for one pass.
    loop.last_rows = state.journal.settings.rows;
    if (pass.needs_refresh && state.session) state.session->confirmations.clear();
    loop.last_epoch = pass.epoch;
    state.ready = true;
    state.reason.clear();
    state.positions = pass.positions;
    // A pass that completed a submission only tracks it; planning is left to a later tick.
    if (pass.completed) {
      // 12. Tracking.
      track_completed(loop, pass, state, *loop.prices);
      co_return;
    }
    // 13. Planning.
    candidate = choose_plan(loop, pass, state, *loop.prices);
  }
  // 14 to 17. Re-checks, commit and sending.
  if (candidate) co_await commit_and_send(loop, pass, std::move(*candidate));
}

}  // namespace

void insert_chain_key(ChainKeySet& keys, const json* underlying, const json* expiry) {
  if (!underlying || !expiry || !underlying->is_string() || !expiry->is_string()) return;
  const auto& u = underlying->get_ref<const std::string&>();
  const auto& e = expiry->get_ref<const std::string&>();
  if (u.empty() || e.empty()) return;
  // Upper-casing makes "abc" and "ABC" one key, so the same chain is not fetched twice. The expiry
  // is compared exactly as written.
  keys.emplace(foundation::text::upper_ascii(u), e);
}

ChainKeySet needed_chain_keys(const Settings& settings,
                              std::span<const model::Position> positions) {
  ChainKeySet keys;
  const json& global = settings.global;
  const json* sl = find_member(global, "atmStraddleSL");
  const json* target = find_member(global, "atmStraddleTarget");
  if ((sl && sl->is_number()) || (target && target->is_number())) {
    insert_chain_key(keys, find_member(global, "index"), find_member(global, "expiry"));
  }
  if (const json* straddles = array_member(settings.rules, "straddleRules")) {
    for (const json& rule : *straddles) {
      if (!is_true(find_member(rule, "enabled"))) continue;
      insert_chain_key(keys, find_member(rule, "index"), find_member(rule, "expiry"));
    }
  }
  for (const model::Position& p : positions) {
    // Flat rows are skipped along with longs, so a closed position still in the list asks for no
    // chain.
    if (p.net_qty >= 0) continue;
    insert_chain_key(keys, find_member(p.instrument, "underlying"),
                     find_member(p.instrument, "expiry"));
  }
  return keys;
}

std::string chain_contracts_path(const ChainKey& key) {
  std::string path(kChainContractsPath);
  path += '?';
  // An underlying of "A&B" is sent as "A%26B"; unencoded, the "&" would end the value and start
  // another parameter.
  path += foundation::net::form_encode_pairs({{"underlying", key.first}, {"expiry", key.second}});
  return path;
}

std::optional<json> read_order_list(const json& reply) {
  // The first array found wins. An empty one is still a valid list with no orders, unlike nullopt,
  // which step 6 treats as having no snapshot.
  if (const json* orders = array_member(reply, "orders")) return *orders;
  if (const json* data = find_member(reply, "data")) {
    if (data->is_object()) {
      if (const json* inner = array_member(*data, "data")) return *inner;
    }
    if (data->is_array()) return *data;
  }
  return std::nullopt;
}

rt::Task<void> run_automation_runtime(std::string session_token,
                                      std::filesystem::path local_data_dir,
                                      std::shared_ptr<Automation> automation, std::uint16_t port,
                                      std::uint8_t broker, RuntimeOptions options) {
  auto client = options.make_client ? options.make_client(options.limits)
                                    : make_local_api_client(options.limits);
  if (!client) co_return;

  LoopState loop;
  // Copied, since the token itself is moved into the market socket task further down.
  loop.api.session_token = session_token;
  loop.api.http = std::move(*client);
  loop.api.port = port;
  loop.api.broker = broker;
  loop.api.limits = options.limits;
  loop.data_dir = std::move(local_data_dir);
  loop.automation = std::move(automation);
  loop.clock = options.clock;
  {
    // The flag is cleared before the first tick; one left set by an earlier run would end this
    // loop at its first restart check.
    std::lock_guard lk(loop.automation->mu);
    loop.automation->state.api = loop.api;
    loop.automation->state.restarting = false;
  }

  // Each run starts with an empty price state, so no price or epoch is carried over from the run
  // before. Ownership is shared with the socket task, which keeps it valid for both.
  loop.prices = std::make_shared<PriceState>();
  MarketSocketOptions socket_options;
  socket_options.limits = options.limits;
  socket_options.clock = options.clock;
  socket_options.wall = options.wall;
  const rt::Executor ex = co_await rt::asio::this_coro::executor;
  // Aborted on every way out of this frame: the loop's return and its own abort alike.
  const rt::AbortOnExit market_socket(
      rt::spawn(ex, run_automation_market_socket(std::move(session_token), port, loop.prices,
                                                 std::move(socket_options))));

  rt::Interval ticker(kPassPeriod, options.clock, rt::MissedTicks::Skip);
  for (;;) {
    co_await ticker.tick();
    // 1. Restart check.
    if (is_restarting(*loop.automation)) co_return;
    co_await run_pass(loop);
    // Also called after a pass that stopped at a gate, since run_pass returns normally there.
    if (options.pass_ended) options.pass_ended(loop.prices);
  }
}

}  // namespace app::automation
