// revud_iri_diradad::market::routes master: the master page's generate and status routes and
// the underlying, expiry and strike pickers.
//
// POST /api/market/master/generate runs the scrip-master download (master/download.h) under
// the back end's one master gate, as a task of its own so that a client going away does not cut
// a download short, and answers {"count": n, "instrument_count": n, "message": "Master file
// generated successfully", "success": true}; a failed download answers its error's status and
// text and leaves the installed registry as it was. A generate that waited for another download
// answers with that download's outcome.
//
// GET /api/market/master/status: {"counts", "exists", "instrument_count", "last_updated",
// "ready", "segments", "startup_stage", "success"}; `ready` and `exists` say a registry is
// installed (even an empty one); `last_updated` is the install time as RFC 3339 with +00:00 and
// the shortest exact fraction, null before the first install.
//
// The pickers (GET /underlyings, /expiries, /strikes) work on the installed registry snapshot
// and answer 404 {"error": "not found", "success": false} without one. Names, expiries and
// segments match byte for byte (no index aliases); underlyings come only from rows whose option
// type is exactly "CE" or "PE". A refused query is answered before the registry is touched.
//
// Thread safety: every handler may run in any number of tasks at once.
#pragma once

#include "foundation/src/net/http.h"
#include "foundation/src/runtime/runtime.h"
#include "revud-iri-diradad/src/lib/state.h"
#include "revud-iri-diradad/src/market/master/download.h"

namespace revud_iri_diradad::market::routes {

// What a download run of this back end uses: its data folder, REST client, tick store, market
// state (and the market state's clock) and master gate.
[[nodiscard]] master::KotakMasterInputs kotak_master_inputs(const lib::KotakAppState& state);

[[nodiscard]] foundation::runtime::Task<foundation::net::Response> kotak_master_generate_handler(
    lib::SharedKotakAppState state);
[[nodiscard]] foundation::runtime::Task<foundation::net::Response> kotak_master_status_handler(
    lib::SharedKotakAppState state);
[[nodiscard]] foundation::runtime::Task<foundation::net::Response> kotak_master_underlyings_handler(
    lib::SharedKotakAppState state);
[[nodiscard]] foundation::runtime::Task<foundation::net::Response> kotak_master_expiries_handler(
    lib::SharedKotakAppState state, foundation::net::Request request);
[[nodiscard]] foundation::runtime::Task<foundation::net::Response> kotak_master_strikes_handler(
    lib::SharedKotakAppState state, foundation::net::Request request);

}  // namespace revud_iri_diradad::market::routes
