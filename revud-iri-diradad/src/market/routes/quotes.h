// revud_iri_diradad::market::routes quotes: POST /api/market/quotes, a pass-through to Kotak's
// quotes service.
//
// The body (`QuotesRequest`) lists the instruments in the order wanted; they travel as
// segment|token pairs joined by commas, repeats kept, in one GET of the session's base URL +
// "/script-details/1.0/quotes/neosymbol/<pairs>/<quote type>" (the empty quote type asks for
// "all"). Every text from the request is percent-encoded as one path segment (everything but
// ASCII letters, digits and "-._~"), so no token can change the path or add a query; the bar
// and the commas stay as they are. The reply is {"data": <Kotak's reply unchanged>, "success":
// true}; an empty list answers 200 {"error": "instrument_tokens cannot be empty", "success":
// false} and sends nothing; a failed GET answers its error's kind and text. No cache, no retry.
//
// Thread safety: the handler may run in any number of tasks at once; the session's lock is
// held only to copy the base URL.
#pragma once

#include "foundation/src/net/http.h"
#include "foundation/src/runtime/runtime.h"
#include "revud-iri-diradad/src/lib/state.h"
#include "revud-iri-diradad/src/market/routes/requests.h"

#include <string>
#include <string_view>

namespace revud_iri_diradad::market::routes {

inline constexpr std::string_view kQuotesPath = "/script-details/1.0/quotes/neosymbol/";

// `text` percent-encoded as one URL path segment (see the top).
[[nodiscard]] std::string kotak_path_segment(std::string_view text);

// The quotes address under `base_url` for a request with at least one instrument.
[[nodiscard]] std::string kotak_quotes_url(std::string_view base_url, const QuotesRequest& request);

[[nodiscard]] foundation::runtime::Task<foundation::net::Response> kotak_quotes_handler(
    lib::SharedKotakAppState state, foundation::net::Request request);

}  // namespace revud_iri_diradad::market::routes
