// revud_iri_diradad::market::routes chain: the option-chain screen's routes.
//
// POST /api/market/option-chain/select (body `ChainSelectRequest`) selects a chain through the
// chain subscription (subscription/subscription.h), publishes the new "option_chain_snapshot" on
// the market channel and answers {"expiries", "selection", "success": true}; `selection` holds
// `underlying` and `master_name` (both the text as requested), `expiry`, `exchange`,
// `lot_size` (null unless every contract shares one positive size), `lower_strike`,
// `upper_strike` and `reference_spot`. Before the underlying's first spot price the selection
// stays pending and the reply is 200 {"error": "waiting for <underlying> spot price",
// "retryable": true, "success": false}. No registry: 404 "not found"; the subscription's other
// errors answer their kind's status ("feed error: unknown underlying: VIX").
//
// GET /api/market/option-chain answers {"expiries", "selection", "spots", "success",
// "underlyings"}: the underlyings of the registry's calls and puts, the index spots that have a
// price (only once a registry is loaded), and the current selection with its registry name,
// lot size, and its band around the index's last price (0 without one); never an error.
//
// GET /api/market/option-chain/contracts?underlying=&expiry= answers the calls and puts of one
// chain, one row per strike in paise ({"ce_id", "ce_lot", "pe_id", "pe_lot", "strike"}, the ids
// as token texts), after the sign-in check (401 "authentication error: Broker sign-in
// required"); no registry, or an underlying that is not an index with options: 404.
//
// Thread safety: the handlers may run in any number of tasks at once; each reads copies of the
// market state's slots, one lock at a time.
#pragma once

#include "foundation/src/net/http.h"
#include "foundation/src/runtime/runtime.h"
#include "revud-iri-diradad/src/error/error.h"
#include "revud-iri-diradad/src/lib/state.h"
#include "revud-iri-diradad/src/market/routes/requests.h"

#include <nlohmann/json_fwd.hpp>

#include <expected>

namespace revud_iri_diradad::market::routes {

// The selection's reply object (success or pending), or the error to answer (see the top).
[[nodiscard]] foundation::runtime::Task<std::expected<nlohmann::json, KotakError>>
select_option_chain(lib::SharedKotakAppState state, ChainSelectRequest request);

[[nodiscard]] foundation::runtime::Task<foundation::net::Response>
kotak_option_chain_select_handler(lib::SharedKotakAppState state, foundation::net::Request request);
[[nodiscard]] foundation::runtime::Task<foundation::net::Response> kotak_option_chain_handler(
    lib::SharedKotakAppState state);
[[nodiscard]] foundation::runtime::Task<foundation::net::Response>
kotak_option_chain_contracts_handler(lib::SharedKotakAppState state,
                                     foundation::net::Request request);

}  // namespace revud_iri_diradad::market::routes
