/*
 * Runs the generation of the instrument master on request and answers questions about the loaded
 * registry: its status, underlyings, expiries and strikes. Generation runs as a tracked task that
 * the handler waits for, so the reply comes when it has finished. The other handlers work on
 * snapshots of the market state. The three list handlers answer not found without a registry and
 * otherwise wrap their list through ok.
 */
#include "revud-iri-diradad/src/market/routes/master.h"

#include "foundation/src/time/time.h"
#include "revud-iri-diradad/src/error/error.h"
#include "revud-iri-diradad/src/market/routes/router.h"

#include <nlohmann/json.hpp>

#include <set>

namespace revud_iri_diradad::market::routes {

namespace net = foundation::net;
namespace rt = foundation::runtime;

namespace {

net::Response not_found() {
  return error::kotak_error_response(KotakError::not_found());
}

net::Response ok(const char* key, nlohmann::json list) {
  nlohmann::json body = nlohmann::json::object();
  body[key] = std::move(list);
  body["success"] = true;
  return net::Response::json(200, body);
}

}  // namespace

// Gathers what a generation run needs into one object, so the run works from that and not from the
// whole application state.
master::KotakMasterInputs kotak_master_inputs(const lib::KotakAppState& state) {
  master::KotakMasterInputs in;
  in.data_dir = state.config.data_dir;
  in.rest = state.rest;
  in.store = state.storage;
  in.market = state.market;
  in.gate = state.master_gate;
  // The market state's clock, kept alive by the market state it belongs to.
  in.clock = std::shared_ptr<const rt::Clock>(state.market, &state.market->clock());
  return in;
}

rt::Task<net::Response> kotak_master_generate_handler(lib::SharedKotakAppState state) {
  auto ex = co_await rt::asio::this_coro::executor;
  // Spawning through the state's tasks gives the run a name and a handle to join; an empty handle
  // means the run was not started, which is answered as the back end stopping.
  auto run = state->tasks.spawn(ex, "master generation",
                                master::kotak_generate_master(kotak_master_inputs(*state)));
  if (!run) {
    co_return error::kotak_error_response(KotakError::storage("the back end is stopping"));
  }
  // Two failures are told apart in order: the task itself did not end normally, or it ended with
  // an error from the generator. After both tests the double dereference reaches the count.
  auto joined = co_await run->join();
  if (!joined) co_return error::kotak_error_response(KotakError::storage(joined.error().message));
  if (!*joined) co_return error::kotak_error_response(std::move(joined->error()));
  const std::size_t count = **joined;
  nlohmann::json body = nlohmann::json::object();
  body["success"] = true;
  body["message"] = "Master file generated successfully";
  body["instrument_count"] = count;
  body["count"] = count;
  co_return net::Response::json(200, body);
}

rt::Task<net::Response> kotak_master_status_handler(lib::SharedKotakAppState state) {
  // Status and stage are read one after the other, so the stage can be slightly newer than the
  // status.
  const auto status = state->market->kotak_master_status_snapshot();
  std::string stage = state->market->startup_stage();
  // Started as an object so that a status without counts is written as an empty object and not as
  // null.
  nlohmann::json counts = nlohmann::json::object();
  for (const auto& [segment, n] : status.counts) counts[segment] = n;
  nlohmann::json body = nlohmann::json::object();
  body["success"] = true;
  body["ready"] = status.loaded;
  body["exists"] = status.loaded;
  body["startup_stage"] = std::move(stage);
  body["segments"] = status.segments;
  body["counts"] = std::move(counts);
  body["last_updated"] = status.load_time ? nlohmann::json(foundation::time::format_rfc3339(
                                                *status.load_time, foundation::time::Offset::Utc))
                                          : nlohmann::json(nullptr);
  body["instrument_count"] = status.total;
  co_return net::Response::json(200, body);
}

rt::Task<net::Response> kotak_master_underlyings_handler(lib::SharedKotakAppState state) {
  const auto registry = state->market->kotak_registry_snapshot();
  if (!registry) co_return not_found();
  std::set<std::string> names;
  for (const auto& row : registry->rows) {
    // Rows without a name, and rows that are neither call nor put, are left out; the set gives
    // each remaining name once, in sorted order.
    if (row.instrument_name && (row.option_type == "CE" || row.option_type == "PE")) {
      names.insert(*row.instrument_name);
    }
  }
  co_return ok("underlyings", nlohmann::json(std::vector<std::string>(names.begin(), names.end())));
}

rt::Task<net::Response> kotak_master_expiries_handler(lib::SharedKotakAppState state,
                                                      net::Request request) {
  // The query is read before the registry is looked at, so a malformed query gets its own error
  // even when no registry is loaded.
  auto query = kotak_read_query<ExpiriesQuery>(request);
  if (!query) co_return std::move(query.error());
  const auto registry = state->market->kotak_registry_snapshot();
  if (!registry) co_return not_found();
  co_return ok("expiries", registry::kotak_registry_expiries(*registry, query->underlying,
                                                             query->exchange_segment));
}

rt::Task<net::Response> kotak_master_strikes_handler(lib::SharedKotakAppState state,
                                                     net::Request request) {
  auto query = kotak_read_query<StrikesQuery>(request);
  if (!query) co_return std::move(query.error());
  const auto registry = state->market->kotak_registry_snapshot();
  if (!registry) co_return not_found();
  // Strikes are narrowed by expiry as well as by underlying and segment, so the list belongs to
  // one chain.
  co_return ok("strikes", registry::kotak_registry_strikes(*registry, query->underlying,
                                                           query->expiry, query->exchange_segment));
}

}  // namespace revud_iri_diradad::market::routes
